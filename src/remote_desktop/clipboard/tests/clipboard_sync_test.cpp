// A tunnel's clipboard over the real X11 back-end, on an Xvfb server of the
// test's own with xclip as the desktop's other program: what reaches the
// browser and when, the rights, the stop and the restart, the tunnel's end,
// and the choice of the back-end.
#include "remote_desktop/clipboard/clipboard_sync.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/x11_clipboard/native_backend.hpp"
#include "desktop/x11_clipboard/x11_clipboard.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xclip/xclip.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::remote_desktop::clipboard {
namespace {

using json = nlohmann::json;
using lumora::testing::test_support::LogCapture;
using lumora::testing::test_support::Scaled;
using lumora::testing::test_support::ScopedEnv;
using lumora::testing::xclip::Xclip;
using namespace std::chrono_literals;

// The browser's side of the tunnel: records every message sent, in order.
class FakeHost final : public ClipboardHost {
 public:
  bool remoteDesktopInteractionAllowed() override { return interaction; }
  Status Send(std::string_view type, const json& message) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({{"type", type}, {"message", message}});
      hook = std::move(on_send);
    }
    cv_.notify_all();
    if (hook) hook();
    if (fail_sends > 0) {
      --fail_sends;
      return Fail("the channel is full");
    }
    return Ok();
  }

  // The next clipboard text sent, waiting at most `wait`.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, Scaled(wait), [&] { return taken_ < sent_.size(); })) return std::nullopt;
    const json& m = sent_[taken_++];
    EXPECT_EQ(m["type"], "clipboard");
    return m["message"].is_string() ? m["message"].get<std::string>() : m["message"].dump();
  }

  std::atomic<bool> interaction{true};
  std::atomic<int> fail_sends{0};
  // Runs once, after the next send is recorded.
  std::function<void()> on_send;  // guarded by mu_

  std::mutex mu_;

 private:
  std::condition_variable cv_;
  std::vector<json> sent_;  // guarded by mu_
  std::size_t taken_ = 0;   // guarded by mu_
};

class ClipboardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Display()) GTEST_SKIP() << server_.Problem();
    env_.Set("DISPLAY", server_.Display()->c_str());
    env_.Unset("XDG_SESSION_TYPE");
    xclip_ = std::make_unique<Xclip>(*server_.Display());
    backends_ = std::make_shared<DesktopClipboardBackends>(threads_);
    clipboard_ = std::make_shared<RemoteDesktopClipboard>(host_, backends_, done_.get_token());
  }

  void TearDown() override {
    clipboard_.reset();
    backends_.reset();
    xclip_.reset();
  }

  LogCapture log_;
  ScopedEnv env_;
  foundation::io_threads::ThreadJoiner threads_;
  lumora::testing::xvfb::PrivateXvfb server_;
  std::unique_ptr<Xclip> xclip_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::stop_source done_;
  std::shared_ptr<DesktopClipboardBackends> backends_;
  std::shared_ptr<RemoteDesktopClipboard> clipboard_;
};

TEST_F(ClipboardSyncTest, SyncsOnlyWhileStartedAndOneWatcherAtATime) {
  ASSERT_TRUE(xclip_->Copy("copied before the start"));
  clipboard_->initRemoteDesktopClipboard();
  clipboard_->initRemoteDesktopClipboard();  // a second start: the same watcher
  ASSERT_TRUE(xclip_->Copy("copied after"));
  EXPECT_EQ(host_->Next(), "copied after") << "the text present at the start came first";
  ASSERT_TRUE(xclip_->Copy("once"));
  EXPECT_EQ(host_->Next(), "once");
  EXPECT_EQ(host_->Next(2500ms), std::nullopt) << "a second watcher sent it again";

  // The browser's text becomes the desktop's; it is not sent back.
  ASSERT_TRUE(clipboard_->writeRemoteDesktopClipboard("from the browser"));
  EXPECT_EQ(xclip_->Paste(), "from the browser");
  Status large = clipboard_->writeRemoteDesktopClipboard(std::string(1048577, 'x'));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "clipboard text exceeds 1048576 bytes");
  EXPECT_EQ(host_->Next(2500ms), std::nullopt);

  // Stopped: nothing goes to the browser, nothing comes from it.
  clipboard_->stopRemoteDesktopClipboard();
  ASSERT_TRUE(xclip_->Copy("copied while stopped"));
  EXPECT_EQ(host_->Next(2500ms), std::nullopt);
  Status refused = clipboard_->writeRemoteDesktopClipboard("while stopped");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kErrClipboardUnavailable);
  EXPECT_EQ(xclip_->Paste(), "copied while stopped");

  // A new start syncs again, from the text present then.
  clipboard_->initRemoteDesktopClipboard();
  ASSERT_TRUE(xclip_->Copy("after the restart"));
  EXPECT_EQ(host_->Next(), "after the restart");
  ASSERT_TRUE(clipboard_->writeRemoteDesktopClipboard("again from the browser"));
  EXPECT_EQ(xclip_->Paste(), "again from the browser");
}

TEST_F(ClipboardSyncTest, TheRightIsTestedForEachTextAndTheSendGoesOn) {
  clipboard_->initRemoteDesktopClipboard();
  host_->interaction = false;
  ASSERT_TRUE(xclip_->Copy("not for the browser"));
  EXPECT_EQ(host_->Next(2500ms), std::nullopt);
  host_->interaction = true;
  // Seen while the right was missing: the same text is not new.
  ASSERT_TRUE(xclip_->Copy("not for the browser"));
  EXPECT_EQ(host_->Next(2500ms), std::nullopt);

  host_->fail_sends = 1;
  ASSERT_TRUE(xclip_->Copy("lost on the way"));
  EXPECT_EQ(host_->Next(), "lost on the way");
  EXPECT_TRUE(log_.WaitFor("the channel is full", Scaled(5s)));
  ASSERT_TRUE(xclip_->Copy("after the failed send"));
  EXPECT_EQ(host_->Next(), "after the failed send");
}

TEST_F(ClipboardSyncTest, TheTunnelsEndEndsTheWatchAndClosesTheBackend) {
  clipboard_->initRemoteDesktopClipboard();
  done_.request_stop();
  ASSERT_TRUE(xclip_->Copy("after the end"));
  EXPECT_EQ(host_->Next(2500ms), std::nullopt);
  // The closed back-end stays until the stop; a start keeps it.
  clipboard_->initRemoteDesktopClipboard();
  EXPECT_TRUE(lumora::testing::test_support::Eventually(
      [&] {
        Status s = clipboard_->writeRemoteDesktopClipboard("late");
        return !s && s.error().message() == desktop::x11_clipboard::kErrBackendClosed;
      },
      Scaled(5s)));
  clipboard_->stopRemoteDesktopClipboard();
  EXPECT_EQ(clipboard_->writeRemoteDesktopClipboard("late").error().message(), kErrClipboardUnavailable);
}

TEST_F(ClipboardSyncTest, TheTunnelCanEndOnTheWatchersThread) {
  clipboard_->initRemoteDesktopClipboard();
  // The send lets go of the last reference, as a tunnel's last owner can.
  std::weak_ptr<RemoteDesktopClipboard> weak = clipboard_;
  {
    std::lock_guard lock(host_->mu_);
    host_->on_send = [held = std::move(clipboard_)]() mutable { held.reset(); };
  }
  ASSERT_TRUE(xclip_->Copy("the last text"));
  EXPECT_EQ(host_->Next(), "the last text");
  EXPECT_TRUE(lumora::testing::test_support::Eventually([&] { return weak.expired(); }, Scaled(5s)));
  threads_.Stop();  // the watcher has ended
}

TEST(ClipboardBackendChoiceTest, X11IsOpenedOncePerProcessAndWaylandHasNoFallback) {
  lumora::testing::xvfb::PrivateXvfb server;
  if (!server.Display()) GTEST_SKIP() << server.Problem();
  LogCapture log;
  foundation::io_threads::ThreadJoiner threads;
  ScopedEnv env("XDG_SESSION_TYPE", nullptr);
  env.Unset("DISPLAY");
  auto host = std::make_shared<FakeHost>();
  {
    auto backends = std::make_shared<DesktopClipboardBackends>(threads);
    RemoteDesktopClipboard clipboard(host, backends, {});
    for (int start = 0; start < 2; ++start) {
      clipboard.initRemoteDesktopClipboard();
      env.Set("DISPLAY", server.Display()->c_str());  // too late: the first result stays
    }
    EXPECT_EQ(log.Count(kLogClipboardNotSupported), 2) << log.Text();
    EXPECT_EQ(log.Count(desktop::x11_clipboard::kErrNoDisplay), 2) << log.Text();
    EXPECT_EQ(clipboard.writeRemoteDesktopClipboard("text").error().message(), kErrClipboardUnavailable);
  }

  // A Wayland session never takes the X display, in any spelling.
  for (const char* session : {"wayland", " Wayland\t", "WAYLAND"}) {
    SCOPED_TRACE(session);
    ScopedEnv wayland("XDG_SESSION_TYPE", session);
    wayland.Unset("WAYLAND_DISPLAY");
    DesktopClipboardBackends backends(threads);
    auto made = backends.newDesktopClipboardBackend();
    ASSERT_FALSE(made);
    EXPECT_EQ(
        made.error().message(),
        "Wayland clipboard unavailable: Wayland clipboard requires XDG_RUNTIME_DIR and WAYLAND_DISPLAY");
  }
  for (const char* session : {"x11", "", "tty", "wayland-x11"}) {
    SCOPED_TRACE(session);
    ScopedEnv other("XDG_SESSION_TYPE", session);
    DesktopClipboardBackends backends(threads);
    auto made = backends.newDesktopClipboardBackend();
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_NE(dynamic_cast<desktop::x11_clipboard::nativeDesktopClipboardBackend*>(made->get()), nullptr);
  }
}

}  // namespace
}  // namespace lumora::remote_desktop::clipboard
