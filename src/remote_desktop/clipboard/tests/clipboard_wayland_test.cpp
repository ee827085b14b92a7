// A tunnel's remote desktop on a Wayland session without a capture broker:
// its start finds no screens, and the clipboard still follows the browser's
// through the compositor's data-control protocol (a headless sway, with
// wl-clipboard as the desktop's other program); a compositor without that
// protocol (a headless weston) leaves the tunnel without a clipboard.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/io_threads/thread_joiner.hpp"
#include "remote_desktop/clipboard/clipboard_sync.hpp"
#include "remote_desktop/input/tests/fakes.hpp"
#include "remote_desktop/quality/tests/clock_monitor_timer.hpp"
#include "remote_desktop/session/remote_desktop_session.hpp"
#include "testing/test_support/test_support.hpp"

extern char** environ;

namespace lumora::remote_desktop::clipboard {
namespace {

using json = nlohmann::json;
using lumora::testing::test_support::LogCapture;
using lumora::testing::test_support::Scaled;
using lumora::testing::test_support::ScopedEnv;
using lumora::testing::test_support::TempDir;
using namespace std::chrono_literals;

std::string SocketOf(const char* name) {
  const char* dir = std::getenv("LUMORA_WAYLAND_DIR");
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// A child process of the test, ended and reaped at the end of its life.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stdin_path, const std::string& stdout_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child's end; its exit status, or -1 when it ran too long.
  int Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      ::close(pidfd);
      if (n <= 0) return -1;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The tunnel as its remote desktop and its clipboard see it: both rights,
// a connected peer without media, and every message sent, in order.
class FakeTunnel final : public session::SessionHost, public ClipboardHost {
 public:
  bool remoteDesktopAllowed() override { return true; }
  bool remoteDesktopInteractionAllowed() override { return true; }
  Status Send(std::string_view type, const json& message) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({{"type", type}, {"message", message}});
    }
    cv_.notify_all();
    return Ok();
  }
  bool HasPeer() override { return true; }
  bool PeerConnected() override { return true; }
  Status AddStream(const std::shared_ptr<tunnel::peer::MediaStream>&) override {
    return Fail("no media here");
  }
  Status RemoveStream(const std::shared_ptr<tunnel::peer::MediaStream>&) override { return Ok(); }
  Status DetachTrackForReplacement(const std::shared_ptr<tunnel::peer::Track>&,
                                   const std::shared_ptr<tunnel::peer::MediaStream>&) override {
    return Ok();
  }
  Status ReplaceTrack(const std::shared_ptr<tunnel::peer::Track>&,
                      const std::shared_ptr<tunnel::peer::Track>&,
                      const std::shared_ptr<tunnel::peer::MediaStream>&,
                      const std::shared_ptr<tunnel::peer::MediaStream>&) override {
    return Ok();
  }
  std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector() override { return nullptr; }
  bool PeerHasCodecSelector() override { return false; }
  void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector>) override {}
  std::optional<quality::StatsReport> GetStats() override { return std::nullopt; }

  // The next message of this type, waiting at most `wait`; the others are
  // passed over.
  std::optional<json> Next(std::string_view type, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, Scaled(wait), [&] {
      for (; taken_ < sent_.size(); ++taken_) {
        if (sent_[taken_]["type"] == type) {
          found = sent_[taken_++]["message"];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;  // guarded by mu_
  std::size_t taken_ = 0;   // guarded by mu_
};

// One tunnel's remote-desktop session with the clipboard's hooks, as the
// composition root makes it.
struct Tunnel {
  explicit Tunnel(std::shared_ptr<DesktopClipboardBackends> backends) {
    session::SessionDeps deps;
    deps.registry = std::make_shared<tunnel::streams::Streams>();
    deps.h264 = [](const quality::H264EncoderParams&) { return nullptr; };
    deps.monitorTimer = std::make_unique<quality::fakes::ClockMonitorTimer>(foundation::clock::SystemClock());
    deps.pool = &quality::fakes::TickPool();
    deps.clock = foundation::clock::SystemClock();
    deps.inputPaths = input::InputPaths{std::make_shared<input::testing::FakeRobot>(),
                                        std::make_shared<input::testing::FakeKeyboard>(), nullptr};
    AddClipboardHooks(deps.hooks,
                      std::make_shared<RemoteDesktopClipboard>(host, std::move(backends), done.get_token()));
    session = std::make_unique<session::RemoteDesktopSession>(*host, std::move(deps), done.get_token());
  }
  ~Tunnel() {
    done.request_stop();
    session.reset();
  }

  void Message(std::string_view type, const json& message) {
    tunnel::tunnel_connection::Data d;
    d.type = std::string(type);
    d.message = message;
    session->HandleControl(d, json{{"type", type}, {"message", message}}.dump());
  }

  std::shared_ptr<FakeTunnel> host = std::make_shared<FakeTunnel>();
  std::stop_source done;
  std::unique_ptr<session::RemoteDesktopSession> session;
};

class WaylandClipboardTest : public ::testing::Test {
 protected:
  // The compositor of the fixture's socket `name`, for the session's
  // environment: Wayland, no capture broker, no X display.
  bool UseCompositor(const char* name) {
    socket_ = SocketOf(name);
    if (socket_.empty() || !std::filesystem::exists(socket_)) return false;
    env_.Set("XDG_SESSION_TYPE", "wayland");
    env_.Set("XDG_RUNTIME_DIR", std::filesystem::path(socket_).parent_path().c_str());
    env_.Set("WAYLAND_DISPLAY", socket_.c_str());
    env_.Unset("DISPLAY");
    env_.Unset("ZK_LUMORA_WAYLAND_DESKTOP_FD");
    ::signal(SIGPIPE, SIG_IGN);
    backends_ = std::make_shared<DesktopClipboardBackends>(threads_);
    return true;
  }

  void TearDown() override {
    backends_.reset();
    if (copiers_.empty()) return;
    // The last copier ends by itself once it loses the selection.
    Child clear({"wl-copy", "--clear"}, "/dev/null", "/dev/null");
    clear.Wait(10s);
    for (auto& c : copiers_) c->Wait(10s);
  }

  // Makes the text the selection through wl-copy, which serves it until
  // another client copies.
  void Copy(const std::string& text) {
    const std::string input = dir_.File("copy-" + std::to_string(copies_++));
    std::ofstream(input, std::ios::binary) << text;
    copiers_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"wl-copy", "--foreground", "--type", "text/plain"}, input, "/dev/null"));
  }

  std::optional<std::string> Paste() {
    const std::string out = dir_.File("paste");
    Child paste({"wl-paste", "--no-newline", "--type", "text/plain"}, "/dev/null", out);
    if (paste.Wait(10s) != 0) return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool WaitSelection(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Paste() == text) return true;
    }
    return false;
  }

  // Copies new texts until one reaches the browser (the watch connects to
  // the compositor on its own thread: a copy before that is the text
  // present at the start); the text that did.
  std::optional<std::string> CopyUntilSent(Tunnel& t, const std::string& stem) {
    for (int i = 0; i < 5; ++i) {
      const std::string text = stem + " " + std::to_string(i);
      Copy(text);
      if (std::optional<json> got = t.host->Next("clipboard", 5s)) {
        EXPECT_EQ(*got, text);
        return got->get<std::string>();
      }
    }
    return std::nullopt;
  }

  LogCapture log_;
  ScopedEnv env_;
  TempDir dir_;
  foundation::io_threads::ThreadJoiner threads_;
  std::shared_ptr<DesktopClipboardBackends> backends_;
  std::string socket_;
  int copies_ = 0;
  std::vector<std::unique_ptr<Child>> copiers_;
};

TEST_F(WaylandClipboardTest, WithoutScreensTheClipboardStillSyncs) {
  if (!UseCompositor("sway-socket")) GTEST_SKIP() << "no headless sway (wayland fixture)";
  Copy("present before the start");
  ASSERT_TRUE(WaitSelection("present before the start"));
  Tunnel t(backends_);
  t.Message("start-remote-desktop", json::object());
  EXPECT_EQ(t.host->Next("screens"), json::array());
  EXPECT_EQ(t.host->Next("remote-desktop-error"), json({{"code", "no-screens"}}));

  ASSERT_TRUE(CopyUntilSent(t, "copied on the device"));
  // The browser's text becomes the selection and does not come back.
  t.Message("clipboard", "from the browser");
  EXPECT_EQ(Paste(), "from the browser");
  Copy("copied after the write");
  EXPECT_EQ(t.host->Next("clipboard"), "copied after the write");

  // Bad input changes nothing.
  t.Message("clipboard", 42);
  t.Message("clipboard", {{"text", "object"}});
  EXPECT_EQ(log_.Count("Invalid remote desktop clipboard message"), 2);
  EXPECT_EQ(Paste(), "copied after the write");

  // Stopped, nothing passes either way; a new start syncs again.
  t.Message("stop-remote-desktop", json());
  Copy("copied while stopped");
  EXPECT_EQ(t.host->Next("clipboard", 2500ms), std::nullopt);
  t.Message("clipboard", "while stopped");
  EXPECT_TRUE(log_.HasLine("error", kErrClipboardUnavailable)) << log_.Text();
  EXPECT_EQ(Paste(), "copied while stopped");
  t.Message("start-remote-desktop", json::object());
  ASSERT_TRUE(CopyUntilSent(t, "copied after the restart"));
  t.Message("clipboard", "after the restart");
  EXPECT_EQ(Paste(), "after the restart");
}

TEST_F(WaylandClipboardTest, WithoutDataControlEveryStartAndWriteFails) {
  if (!UseCompositor("weston-socket")) GTEST_SKIP() << "no headless weston (wayland fixture)";
  Tunnel t(backends_);
  const std::string reason =
      "Wayland clipboard unavailable: Wayland compositor does not expose a supported data-control protocol "
      "(requires ext_data_control_manager_v1 or zwlr_data_control_manager_v1)";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    t.Message("start-remote-desktop", json::object());
    EXPECT_EQ(log_.Count(kLogClipboardNotSupported), start) << log_.Text();
    EXPECT_EQ(log_.Count(reason), start) << log_.Text();
    t.Message("clipboard", "from the browser");
    EXPECT_EQ(log_.Count("Unable to update the local clipboard"), start);
    EXPECT_EQ(log_.Count(kErrClipboardUnavailable), start);
  }
}

}  // namespace
}  // namespace lumora::remote_desktop::clipboard
