#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/webrtc_connection/webrtc_connection.hpp"

namespace lumora::tunnel::webrtc_connection {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kDeadline = 30s;

// The device's received control messages, with a wait.
class Received {
 public:
  void Add(std::string m) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      for (const auto& m : messages_) {
        if (m == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// A browser event of type "message" whose text holds `part`.
auto MessageWith(std::string part) {
  return [part = std::move(part)](const json& e) {
    return e.value("type", "") == "message" && e.value("text", "").find(part) != std::string::npos;
  };
}

TEST(BrowserSession, ChromiumTalksToTheDeviceOnControl) {
  if (!lumora::testing::netns::InTestNetwork()) GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
  if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;

  auto service = lumora::testing::test_cloud::TestSignalling::Start();
  ASSERT_TRUE(service) << service.error().message();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });

  // The device, with an empty ICE server list: host candidates only.
  auto device = webrtc_connection::Create(io, lumora::testing::test_executors::TestExecutors::Get().media(),
                                          Config{(*service)->Url(), webrtc_stack::Configuration{}});
  Received received;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  ASSERT_TRUE(device->On(kEventConnect, [&] {
    std::lock_guard lock(mu);
    connected = true;
    cv.notify_all();
  }));
  ASSERT_TRUE(device->On(kEventData,
                         [&](const emitter::Bytes& b) { received.Add(std::string(b.begin(), b.end())); }));
  Result<std::string> room = device->Start("", "panel-7", "room-pw");
  ASSERT_TRUE(room) << room.error().message();

  auto browser = lumora::testing::browser::Browser::Launch();
  ASSERT_TRUE(browser) << browser.error().message();
  const std::string page =
      lumora::testing::test_support::ReadFile(std::string(LUMORA_BROWSER_PAGES) + "/control_peer.html");
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE((*browser)->OpenHtml(
      page, {{"signalUrl", (*service)->Url()}, {"room", *room}, {"password", "room-pw"}}));

  auto open = (*browser)->WaitForEvent("open", kDeadline);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->value("label", ""), "control");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return connected; }));
  }
  EXPECT_FALSE(device->WsConnecting()) << "the device closed its signalling socket";

  // The device's announcement arrives as a binary message.
  auto info = (*browser)->WaitForEvent(MessageWith(R"("mode":"runtime")"), kDeadline);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->value("binary", false));
  EXPECT_EQ(json::parse(info->value("text", "")).value("type", ""), "info");

  // Device -> browser.
  Data greeting;
  greeting.type = "greeting";
  greeting.message = "grüße";
  ASSERT_TRUE(device->Send(greeting));
  auto got = (*browser)->WaitForEvent(MessageWith(R"("type":"greeting")"), kDeadline);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(json::parse(got->value("text", ""))["message"], "grüße");

  // Browser -> device, as a text and as a binary message.
  ASSERT_TRUE((*browser)->Evaluate(R"(sendControl('{"type":"as-text"}', false))"));
  ASSERT_TRUE((*browser)->Evaluate(R"(sendControl('{"type":"as-binary","message":"ü"}', true))"));
  EXPECT_TRUE(received.WaitFor(R"({"type":"as-text"})"));
  EXPECT_TRUE(received.WaitFor(R"({"type":"as-binary","message":"ü"})"));

  // The device's receive ceiling, as the browser sees it: it refuses to
  // send a message over 64 KiB.
  auto max_size = (*browser)->Evaluate("pc.sctp.maxMessageSize");
  ASSERT_TRUE(max_size) << max_size.error().message();
  EXPECT_EQ(*max_size, 65536);
  auto too_big = (*browser)->Evaluate("trySend(65537)");
  ASSERT_TRUE(too_big);
  EXPECT_NE(*too_big, "sent");

  // A screenshot of the page.
  lumora::testing::test_support::TempDir dir;
  const std::string png = dir.File("page.png");
  ASSERT_TRUE((*browser)->Screenshot("#state", png));
  EXPECT_EQ(lumora::testing::test_support::ReadFile(png).substr(0, 4), "\x89PNG");

  // The browser says goodbye, the device ends the session and the
  // browser's channel closes. (A browser that only closes its side is not
  // noticed by this WebRTC stack within the test's deadline, so the device
  // ends it here.)
  ASSERT_TRUE((*browser)->Evaluate(R"(sendControl('{"type":"disconnect"}', false))"));
  EXPECT_TRUE(received.WaitFor(R"({"type":"disconnect"})"));
  EXPECT_TRUE(device->GracefulDisconnect());
  (void)device->Reset();
  EXPECT_EQ(device->Peer(), nullptr);
  // The browser learns of it from the channel's close, or, when the stack
  // closed the transport before the channel's close went out, from its
  // connection checks.
  auto ended = (*browser)->WaitForEvent(
      [](const json& e) {
        const std::string type = e.value("type", "");
        const std::string state = e.value("state", "");
        return type == "channel-close" ||
               (type == "state" && (state == "disconnected" || state == "failed" || state == "closed"));
      },
      kDeadline);
  EXPECT_TRUE(ended) << ended.error().message();
  (*browser)->Close();
  work.reset();
  io.stop();
  io_thread.join();
}

}  // namespace
}  // namespace lumora::tunnel::webrtc_connection

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
