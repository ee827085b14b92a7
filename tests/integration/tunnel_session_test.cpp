// A cloud-requested remote session from end to end: the core's poller gets a
// "webrtc" connection request from the test cloud, starts a tunnel through
// the real session manager, and headless Chromium joins it through the test
// signalling service. Runs in a private network namespace (needs root) and
// needs the system Chromium; otherwise it is skipped.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/device/device.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/tunnel_connection/features.hpp"

namespace lumora {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;
using testing::test_cloud::RecordedRequest;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

// What the tunnel's handlers saw, in order.
class HandlerLog {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool WaitForSize(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class Recorder final : public tunnel::tunnel_connection::ControlHandler {
 public:
  Recorder(std::string name, HandlerLog& log) : name_(std::move(name)), log_(log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& envelope, std::string_view) override {
    log_.Add(name_ + ":" + envelope.type);
  }

 private:
  std::string name_;
  HandlerLog& log_;
};

// Recording control handlers in the seven slots that take control messages
// (the gateway and remote-desktop slots need more than a message handler;
// they stay empty here except for their messages).
class GatewayRecorder final : public tunnel::tunnel_connection::GatewayHandler {
 public:
  GatewayRecorder(std::string name, HandlerLog& log) : recorder_(std::move(name), log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& e, std::string_view raw) override {
    recorder_.HandleControl(e, raw);
  }
  void Stop() override {}

 private:
  Recorder recorder_;
};

class RemoteDesktopRecorder final : public tunnel::tunnel_connection::RemoteDesktopHandler {
 public:
  explicit RemoteDesktopRecorder(HandlerLog& log) : recorder_("remote-desktop", log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& e, std::string_view raw) override {
    recorder_.HandleControl(e, raw);
  }
  void Initialize() override {}
  void AttachCursorChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>&) override {}
  void DataChannelState(std::string_view, bool) override {}
  void Stop() override {}

 private:
  Recorder recorder_;
};

class FileTransferRecorder final : public tunnel::tunnel_connection::FileTransferHandler {
 public:
  explicit FileTransferRecorder(HandlerLog& log) : recorder_("file-transfer", log), log_(log) {}
  void HandleControl(const tunnel::tunnel_connection::Data& e, std::string_view raw) override {
    recorder_.HandleControl(e, raw);
  }
  void AttachChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>&) override {
    log_.Add("attached");
  }

 private:
  Recorder recorder_;
  HandlerLog& log_;
};

tunnel::tunnel_connection::Features RecordingFeatures(HandlerLog& log) {
  tunnel::tunnel_connection::Features f;
  f.VncGateways = [&log](auto&) { return std::make_shared<GatewayRecorder>("vnc", log); };
  f.RdpGateways = [&log](auto&) { return std::make_shared<GatewayRecorder>("rdp", log); };
  f.RemoteDesktop = [&log](auto&) { return std::make_shared<RemoteDesktopRecorder>(log); };
  f.WebBookmarks = [&log](auto&) { return std::make_shared<Recorder>("web-bookmarks", log); };
  f.FileTransfer = [&log](auto&) { return std::make_shared<FileTransferRecorder>(log); };
  f.Console = [&log](auto&) { return std::make_shared<Recorder>("console", log); };
  f.Terminal = [&log](auto&) { return std::make_shared<Recorder>("terminal", log); };
  return f;
}

const std::vector<std::string> kHandlerOrder = {"vnc",           "rdp",     "remote-desktop", "web-bookmarks",
                                                "file-transfer", "console", "terminal"};

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string("<absent>") : it->second.front();
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

class TunnelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::session_harness::SessionHarnessOptions options;
    options.features = RecordingFeatures(handlers_);
    options.preferences = [](foundation::preferences::Preferences& p) {
      p.RemoteConsoleEnabled = true;
      p.RemoteDesktopInteraction = false;
      p.VpnWebBookmarks = "Router;http://192.0.2.1/";
    };
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override { h_.reset(); }

  std::vector<RecordedRequest> Puts(std::int64_t id) {
    return h_->cloud().Requests("PUT", "/connections/" + std::to_string(id));
  }
  std::size_t Deletes(std::int64_t id) {
    return h_->cloud().Requests("DELETE", "/connections/" + std::to_string(id) + "/device").size();
  }

  // The room and password the device answered a request with.
  json Answer(std::int64_t id) {
    auto puts = Puts(id);
    EXPECT_EQ(puts.size(), 1u);
    if (puts.empty()) return {};
    EXPECT_EQ(FormValue(puts[0], "status"), "webrtc-created");
    return json::parse(FormValue(puts[0], "data"), nullptr, false);
  }

  // The next envelope the device sent to the page.
  json NextEnvelope() {
    auto m = h_->browser().WaitForEvent("message", kDeadline);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->value("envelope", json()) : json();
  }

  // Before the harness: the tunnels' handlers write here until the core is
  // gone.
  HandlerLog handlers_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(TunnelSessionTest, CloudRequestedSessionFromRequestToClose) {
  foundation::network_records::VncGateway lab{"lab", {"", "vnc-pw"}, {"192.0.2.10", 5900}};
  // Stored as the device stores it: under its secret key.
  auto stored = foundation::preferences::StringifyVncGateway(lab, h_->device().SecretKey);
  ASSERT_TRUE(stored) << stored.error().message();
  h_->preferences().FirewallVncGateways = *stored;

  // 1. The cloud lists a request; the device starts a tunnel and answers
  // with the room and its password.
  h_->List({testing::session_harness::ConnectionRecord(
      21, "request", "webrtc",
      R"({"userCapabilities":{"vnc-gateways":true,"web-bookmarks":true,"remote-console":true,)"
      R"("remote-desktop":false,"file-transfer":false}})")});
  h_->Poll();
  const json room = Answer(21);
  ASSERT_TRUE(room.is_object()) << "the answer is JSON";
  ASSERT_TRUE(room.contains("room") && room.contains("password"));
  EXPECT_EQ(room["password"].get<std::string>().size(), 7u);
  ASSERT_EQ(h_->sessions().Sessions().size(), 1u);
  EXPECT_EQ(h_->signalling().Rooms(), std::vector<std::string>{room["room"].get<std::string>()});

  // 2. The browser joins through the signalling service.
  ASSERT_TRUE(h_->OpenPage("tunnel_session.html", h_->JoinParams(room)));
  auto open = h_->browser().WaitForEvent("open", kDeadline);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->value("label", ""), "control");

  // 3. On connect the device leaves the signalling service and announces
  // itself, its lists and what the session offers.
  EXPECT_TRUE(h_->signalling().WaitForOpen(0, kDeadline)) << "both sides closed their signalling sockets";
  const json info = NextEnvelope();
  EXPECT_EQ(info.value("type", ""), "info");
  EXPECT_EQ(info.value("mode", ""), "runtime");
  EXPECT_EQ(info.value("name", ""), HostName());
  const json vnc = NextEnvelope();
  EXPECT_EQ(vnc.value("type", ""), "vnc-gateways");
  EXPECT_EQ(vnc["message"], json::parse(R"([{"name":"lab","credentials":{"username":"","password":"vnc-pw"},)"
                                        R"("destination":{"ip":"192.0.2.10","port":5900}}])"));
  const json rdp = NextEnvelope();
  EXPECT_EQ(rdp.value("type", ""), "rdp-gateways");
  EXPECT_EQ(rdp["message"], json::array()) << "no right, no list";
  const json bookmarks = NextEnvelope();
  EXPECT_EQ(bookmarks.value("type", ""), "web-bookmarks");
  EXPECT_EQ(bookmarks["message"], json::parse(R"([{"name":"Router","url":"http://192.0.2.1/"}])"));
  const json caps = NextEnvelope();
  EXPECT_EQ(caps.value("type", ""), "runtime-capabilities");
  EXPECT_EQ(caps["message"],
            json::parse(R"({"remoteDesktop":false,"remoteDesktopInteraction":false,)"
                        R"("fileTransfer":false,"fileTransferRead":false,"fileTransferWrite":false,)"
                        R"("remoteConsole":true,"runtimeLogs":false,"taskManager":false,)"
                        R"("vncGateways":true,"rdpGateways":false,"webBookmarks":true,)"
                        R"("networkDiscovery":false})"));

  // 4. Every message on "control" reaches the seven handlers in the fixed
  // order, message after message.
  const std::vector<std::string> sent = {"start-vnc", "terminal", "web-bookmark-resource", "console"};
  for (const std::string& type : sent) {
    ASSERT_TRUE(h_->browser().Evaluate("sendControl(" +
                                       json{{"type", type}, {"message", json::object()}}.dump() + ")"));
  }
  ASSERT_TRUE(handlers_.WaitForSize(sent.size() * kHandlerOrder.size()));
  std::vector<std::string> expected;
  for (const std::string& type : sent) {
    for (const std::string& h : kHandlerOrder) expected.push_back(h + ":" + type);
  }
  EXPECT_EQ(handlers_.Entries(), expected);

  // 5. A "file" channel without a file-transfer right is closed at once.
  ASSERT_TRUE(h_->browser().Evaluate("openChannel('file')"));
  auto closed = h_->browser().WaitForEvent(
      [](const json& e) { return e.value("type", "") == "channel-close" && e.value("label", "") == "file"; },
      kDeadline);
  ASSERT_TRUE(closed) << closed.error().message();

  // 6. A later poll confirms the session and sends its heart-beat.
  h_->List({testing::session_harness::ConnectionRecord(21, "webrtc-created", "webrtc")});
  h_->Poll();
  EXPECT_EQ(h_->cloud().Requests("GET", "/connections/21/heart-beat-device").size(), 1u);
  EXPECT_EQ(h_->sessions().Sessions().size(), 1u);
  EXPECT_EQ(Deletes(21), 0u);

  // 7. The browser says goodbye (a message like any other for the
  // handlers) and leaves: the session is removed once and the cloud is told.
  ASSERT_TRUE(h_->browser().Evaluate(R"(sendControl({"type":"disconnect"}))"));
  for (const std::string& h : kHandlerOrder) expected.push_back(h + ":disconnect");
  ASSERT_TRUE(handlers_.WaitForSize(expected.size()));
  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  ASSERT_TRUE(h_->cloud().WaitFor(
      [](const std::vector<RecordedRequest>& rs) {
        for (const auto& r : rs) {
          if (r.method == "DELETE" && r.path == "/connections/21/device") return true;
        }
        return false;
      },
      kDeadline));
  EXPECT_TRUE(h_->sessions().Sessions().empty());
  // Nothing else would remove it a second time.
  h_->List({});
  h_->Poll();
  EXPECT_EQ(Deletes(21), 1u);
  EXPECT_EQ(handlers_.Entries(), expected);
}

TEST_F(TunnelSessionTest, SessionTheCloudNoLongerListsIsClosedAtTheNextPoll) {
  h_->List({testing::session_harness::ConnectionRecord(22, "request", "webrtc")});
  h_->Poll();
  ASSERT_TRUE(Answer(22).is_object());
  ASSERT_TRUE(h_->signalling().WaitForOpen(1, kDeadline)) << "the device's signalling socket";

  // Listed: confirmed while its signalling socket is open.
  h_->List({testing::session_harness::ConnectionRecord(22, "webrtc-created", "webrtc")});
  h_->Poll();
  EXPECT_EQ(h_->sessions().Sessions().size(), 1u);
  EXPECT_EQ(Deletes(22), 0u);

  // No longer listed: closed at this poll, its socket closed, the cloud
  // told once.
  h_->List({});
  h_->Poll();
  EXPECT_TRUE(h_->sessions().Sessions().empty());
  EXPECT_TRUE(h_->signalling().WaitForOpen(0, kDeadline));
  EXPECT_EQ(Deletes(22), 1u);
  h_->Poll();
  EXPECT_EQ(Deletes(22), 1u);
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  lumora::foundation::logger::SetDebug(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
