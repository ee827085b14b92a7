// A direct session from end to end: headless Chromium on a page of the
// device's own HTTPS origin, signed in with its real cookies, opens
// "/signaling" of the runtime's test build inside a private network
// namespace, answers the device's offer over it, and talks to the device on
// the session's "control" channel with no cloud service in between.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_runtime.hpp"
#include "local_access_harness.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

using ::lumora::integration::BrowserOnServingRuntime;
using ::lumora::integration::ReadAll;
using ::lumora::testing::test_support::Scaled;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;

// Installed into the device's page (evaluated as one expression): opens
// "/signaling", answers every offer of the device, sends this side's answer
// and candidates back over the socket, and reports the socket's and the
// control channel's events with lumoraEmit.
constexpr const char* kDirectScript = R"js((() => {
  window.direct = {
    open: () => {
      const emit = (type, extra) => window.lumoraEmit(Object.assign({ type }, extra || {}));
      const ws = new WebSocket(`wss://${location.host}/signaling`);
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.direct.ws = ws;
      window.direct.pc = pc;
      let chain = Promise.resolve();
      const send = (signal) => {
        if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'signal', signal }));
      };
      const apply = async (s) => {
        if (s.sdp) {
          await pc.setRemoteDescription({ type: s.type, sdp: s.sdp });
          if (s.type === 'offer') {
            const answer = await pc.createAnswer();
            await pc.setLocalDescription(answer);
            send({ type: answer.type, sdp: answer.sdp });
          }
        } else if (s.candidate) {
          await pc.addIceCandidate(s.candidate);
        }
      };
      pc.onicecandidate = (e) => {
        if (e.candidate) send({ type: 'candidate', candidate: e.candidate.toJSON() });
      };
      pc.onconnectionstatechange = () => emit('state', { state: pc.connectionState });
      pc.ondatachannel = (e) => {
        const channel = e.channel;
        window.direct.control = channel;
        channel.binaryType = 'arraybuffer';
        channel.onopen = () => emit('open', { label: channel.label });
        channel.onmessage = (m) => {
          const text = typeof m.data === 'string' ? m.data : new TextDecoder().decode(m.data);
          let data = null;
          try {
            data = JSON.parse(text);
          } catch (err) {
            data = null;
          }
          emit('message', { label: channel.label, data });
        };
      };
      ws.onopen = () => emit('ws-open');
      ws.onclose = (e) => emit('ws-close', { code: e.code });
      ws.onmessage = (m) => {
        let r = null;
        try {
          r = JSON.parse(m.data);
        } catch (err) {
          return;
        }
        if (r.type === 'signal' && r.signal) {
          chain = chain.then(() => apply(r.signal)).catch((err) => emit('fail', { error: String(err) }));
        }
      };
      return true;
    },
  };
  return true;
})())js";

class DirectSignalingBrowser : public BrowserOnServingRuntime {
 protected:
  DirectSignalingBrowser() : BrowserOnServingRuntime(kExecutable, "direct-signaling-browser-") {}

  json Await(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = Scaled(30s)) {
    auto event = browser_->WaitForEvent([&](const json& e) { return e.is_object() && match(e); }, timeout);
    EXPECT_TRUE(event) << event.error().message();
    return event ? *event : json();
  }
  json AwaitMessage(std::string_view type) {
    return Await([&](const json& e) {
      return e.value("type", "") == "message" && e["data"].is_object() && e["data"].value("type", "") == type;
    });
  }
};

TEST_F(DirectSignalingBrowser, ThePageAnswersTheOfferAndTalksOnControl) {
  ASSERT_TRUE(browser_->OpenUrl(Origin() + "/")) << "the device's page did not open over HTTPS";
  const std::string helpers = ReadAll(lumora::testing::browser::BrowserPagesDir() / "local_access.js");
  ASSERT_FALSE(helpers.empty());
  ASSERT_EQ(Eval(helpers), json(true));
  ASSERT_EQ(Eval(kDirectScript), json(true));
  ASSERT_EQ(Eval("localAccess.call('GET', '/auth/config')")["status"], 200);
  const json login = Eval("localAccess.call('POST', '/auth/login', {body: " +
                          json({{"username", "admin"}, {"password", password_}}).dump() + "})");
  ASSERT_EQ(login["status"], 200) << login;

  ASSERT_EQ(Eval("direct.open()"), json(true));
  const json open = Await([](const json& e) { return e.value("type", "") == "open"; });
  ASSERT_TRUE(open.is_object());
  EXPECT_EQ(open.value("label", ""), "control");

  const json info = AwaitMessage("info");
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["data"].value("mode", ""), "runtime");
  const json caps = AwaitMessage("runtime-capabilities");
  ASSERT_TRUE(caps.is_object());
  // The administrator holds every right.
  EXPECT_TRUE(caps["data"]["message"].value("remoteDesktop", false)) << caps;
  EXPECT_TRUE(caps["data"]["message"].value("fileTransfer", false)) << caps;

  // The page closes the socket once connected: the session goes on, and
  // negotiation now travels on "control".
  ASSERT_EQ(Eval("(direct.ws.close(), true)"), json(true));
  const json closed = Await([](const json& e) { return e.value("type", "") == "ws-close"; });
  ASSERT_TRUE(closed.is_object());
  ASSERT_EQ(
      Eval("(direct.control.send(JSON.stringify({type: 'signal', signal: {renegotiate: true}})), true)"),
      json(true));
  const json offer = AwaitMessage("signal");
  ASSERT_TRUE(offer.is_object());
  EXPECT_EQ(offer["data"]["signal"].value("type", ""), "offer") << offer;
  EXPECT_EQ(Eval("direct.pc.connectionState"), json("connected"));
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
