// The clipboard of a remote-desktop session from end to end: the core's
// poller gets a cloud request, the real session manager starts a tunnel with
// the remote-desktop session and its clipboard over the X11 back-end, and
// headless Chromium joins it; xclip is the desktop's other program on the
// shared Xvfb. Texts copied on the device reach the page while the remote
// desktop runs and the user may interact, the page's texts become the
// device's. Runs in a private network namespace (needs root), with the
// shared Xvfb and the system Chromium; skipped otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/x11_capture/screen.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/preferences/preferences.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "remote_desktop/clipboard/clipboard_sync.hpp"
#include "remote_desktop/cursor/cursor_transport.hpp"
#include "remote_desktop/session/tunnel_session_host.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xclip/xclip.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora {
namespace {

namespace md = mediadevices;
using json = nlohmann::json;
using testing::test_cloud::RecordedRequest;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;
// Longer than two of the watch's readings, once a second.
constexpr auto kQuiet = 2500ms;

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string() : it->second.front();
}

class RemoteDesktopClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::optional<std::string> display = lumora::testing::xvfb::XvfbDisplay(24);
    if (!display) GTEST_SKIP() << lumora::testing::xvfb::XvfbProblem(24);
    env_.Set("DISPLAY", display->c_str());
    env_.Unset("XDG_SESSION_TYPE");
    xclip_ = std::make_unique<lumora::testing::xclip::Xclip>(*display);

    // The remote desktop of this build: the X11 screens, the cursor and the
    // clipboard, whose tasks run on a joiner of the test's (the process's,
    // in the runtime).
    backends_ = std::make_shared<remote_desktop::clipboard::DesktopClipboardBackends>(threads_);
    remote_desktop::session::RemoteDesktopOptions rd;
    rd.pool = &lumora::testing::test_executors::TestExecutors::Get().blocking();
    rd.clock = foundation::clock::SystemClock();
    rd.hooks = [backends = backends_, &threads = threads_](
                   tunnel::tunnel_connection::TunnelConnection& tunnel,
                   remote_desktop::session::RemoteDesktopSession& s) {
      remote_desktop::session::Hooks hooks = remote_desktop::cursor::CursorTransportHooks(s, threads);
      remote_desktop::clipboard::AddClipboardHooks(hooks, tunnel, backends);
      return hooks;
    };
    testing::session_harness::SessionHarnessOptions options;
    remote_desktop::session::InstallRemoteDesktop(options.features, std::move(rd));
    options.preferences = [](foundation::preferences::Preferences& p) { p.RemoteDesktopInteraction = true; };
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override {
    h_.reset();
    backends_.reset();
    xclip_.reset();
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label.rfind("X11Screen", 0) == 0) md::driver::GetManager().Delete(d.DeviceID);
    }
  }

  // Opens a session of connection `id` with the user's capabilities, and
  // the page that joins it.
  void Join(int id, const std::string& capabilities) {
    h_->List({testing::session_harness::ConnectionRecord(id, "request", "webrtc",
                                                         R"({"userCapabilities":)" + capabilities + "}")});
    h_->Poll();
    auto puts = h_->cloud().Requests("PUT", "/connections/" + std::to_string(id));
    ASSERT_EQ(puts.size(), 1u);
    const json room = json::parse(FormValue(puts[0], "data"), nullptr, false);
    ASSERT_TRUE(room.is_object() && room.contains("room") && room.contains("password"));
    ASSERT_TRUE(
        h_->OpenPage("remote_desktop.html", h_->JoinParams(room), {.deadline = std::chrono::minutes(4)}));
    ASSERT_TRUE(h_->browser().WaitForEvent("open", kDeadline)) << "the control channel did not open";
  }

  bool Send(std::string_view type, const json& message) {
    Result<json> sent =
        h_->browser().Evaluate("sendControl(" + json{{"type", type}, {"message", message}}.dump() + ")");
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.has_value();
  }

  // The next envelope of this type the device sent, within `wait`.
  std::optional<json> Next(std::string_view type, std::chrono::milliseconds wait = kDeadline) {
    auto m = h_->browser().WaitForEvent(
        [&](const json& e) {
          return e.value("type", "") == "message" && e.contains("envelope") && e["envelope"].is_object() &&
                 e["envelope"].value("type", "") == type;
        },
        lumora::testing::test_support::Scaled(wait));
    if (!m) return std::nullopt;
    return (*m)["envelope"];
  }

  // The next clipboard text the device sent, within `wait`.
  std::optional<std::string> NextText(std::chrono::milliseconds wait = 10s) {
    std::optional<json> e = Next("clipboard", wait);
    if (!e) return std::nullopt;
    return (*e)["message"].is_string() ? (*e)["message"].get<std::string>() : (*e)["message"].dump();
  }

  // Every earlier control message has been handled once this one is
  // answered: the device handles them in order.
  void Barrier() {
    ASSERT_TRUE(Send("screen", 0));
    ASSERT_TRUE(Next("remote-desktop-screen-active")) << "no answer to the barrier";
  }

  void Start() {
    ASSERT_TRUE(Send("start-remote-desktop", json::object()));
    ASSERT_TRUE(Next("screens"));
    // The start has read the desktop's text by now.
    Barrier();
  }

  lumora::testing::test_support::LogCapture log_;
  lumora::testing::test_support::ScopedEnv env_;
  std::unique_ptr<lumora::testing::xclip::Xclip> xclip_;
  // Outlives the session's tasks.
  foundation::io_threads::ThreadJoiner threads_;
  std::shared_ptr<remote_desktop::clipboard::DesktopClipboardBackends> backends_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(RemoteDesktopClipboardTest, FollowsTheBrowserWhileTheRemoteDesktopRuns) {
  Join(41, R"({"remote-desktop":true,"remote-desktop-interaction":true})");
  ASSERT_TRUE(xclip_->Copy("copied before the start"));
  Start();

  // 1. A copy on the device reaches the page within about a second; the
  // text present at the start never does.
  const auto copied = std::chrono::steady_clock::now();
  ASSERT_TRUE(xclip_->Copy("copied after the start \xe2\x9c\x93"));
  EXPECT_EQ(NextText(), "copied after the start \xe2\x9c\x93") << "the text present at the start came first";
  std::printf("from the copy to the page: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - copied)
                                         .count()));

  // 2. The same text again, an emptied clipboard, a clipboard without an
  // owner: nothing; the next text comes.
  ASSERT_TRUE(xclip_->Copy("copied after the start \xe2\x9c\x93"));
  EXPECT_EQ(NextText(kQuiet), std::nullopt);
  ASSERT_TRUE(xclip_->Copy(""));
  EXPECT_EQ(NextText(kQuiet), std::nullopt);
  xclip_->EndCopiers();
  EXPECT_EQ(NextText(kQuiet), std::nullopt);
  ASSERT_TRUE(xclip_->Copy("second text"));
  EXPECT_EQ(NextText(), "second text");

  // 3. The page's text becomes the device's, and is not sent back.
  ASSERT_TRUE(Send("clipboard", "from the browser \xe2\x9c\x93"));
  EXPECT_TRUE(xclip_->WaitPaste("from the browser \xe2\x9c\x93"));
  ASSERT_TRUE(xclip_->Copy("copied after the browser's"));
  EXPECT_EQ(NextText(), "copied after the browser's");

  // 4. A number or an object is no text: logged, nothing changes.
  ASSERT_TRUE(Send("clipboard", 42));
  ASSERT_TRUE(Send("clipboard", {{"text", "in an object"}}));
  Barrier();
  EXPECT_EQ(log_.Count("Invalid remote desktop clipboard message"), 2) << log_.Text();
  EXPECT_EQ(xclip_->Paste(), "copied after the browser's");

  // 5. A second start keeps the one watcher: a copy comes once.
  Start();
  ASSERT_TRUE(xclip_->Copy("after the second start"));
  EXPECT_EQ(NextText(), "after the second start");
  EXPECT_EQ(NextText(kQuiet), std::nullopt) << "a second watcher sent it again";

  // 6. Stopped: the page's text is refused (which also shows the stop was
  // handled), and nothing of the device's reaches the page.
  ASSERT_TRUE(Send("stop-remote-desktop", json()));
  ASSERT_TRUE(Send("clipboard", "after the stop"));
  EXPECT_TRUE(
      log_.WaitFor("desktop clipboard is unavailable", lumora::testing::test_support::Scaled(kDeadline)))
      << log_.Text();
  EXPECT_TRUE(log_.HasLine("info", "Unable to update the local clipboard"));
  ASSERT_TRUE(xclip_->Copy("copied while stopped"));
  EXPECT_EQ(NextText(2 * kQuiet), std::nullopt);
  EXPECT_EQ(xclip_->Paste(), "copied while stopped");

  // 7. A fresh start syncs again, from the text present then.
  Start();
  ASSERT_TRUE(xclip_->Copy("after the fresh start"));
  EXPECT_EQ(NextText(), "after the fresh start");
  ASSERT_TRUE(Send("clipboard", "after the fresh start, from the browser"));
  EXPECT_TRUE(xclip_->WaitPaste("after the fresh start, from the browser"));

  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  EXPECT_TRUE(lumora::testing::test_support::Eventually([&] { return h_->sessions().Sessions().empty(); },
                                                        lumora::testing::test_support::Scaled(kDeadline)))
      << "the session was not removed";
}

TEST_F(RemoteDesktopClipboardTest, WithoutTheInteractionRightNothingPasses) {
  Join(42, R"({"remote-desktop":true,"remote-desktop-interaction":false})");
  ASSERT_TRUE(xclip_->Copy("before"));
  Start();
  ASSERT_TRUE(xclip_->Copy("not for a viewer"));
  EXPECT_EQ(NextText(2 * kQuiet), std::nullopt);
  ASSERT_TRUE(Send("clipboard", "from a viewer"));
  Barrier();
  EXPECT_EQ(xclip_->Paste(), "not for a viewer");
  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  EXPECT_TRUE(lumora::testing::test_support::Eventually([&] { return h_->sessions().Sessions().empty(); },
                                                        lumora::testing::test_support::Scaled(kDeadline)));
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
