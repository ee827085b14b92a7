// The back-end on real compositors: a headless sway with wl-clipboard as the
// other client, and a headless weston that has no data-control manager.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/wayland_clipboard/backend.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/test_support/test_support.hpp"

extern char** environ;

namespace lumora::desktop::wayland_clipboard {
namespace {

using testing::test_support::LogCapture;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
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

class SwayClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = SocketOf("sway-socket");
    if (socket_.empty() || !std::filesystem::exists(socket_))
      GTEST_SKIP() << "no headless sway (wayland fixture)";
    env_.Set("XDG_SESSION_TYPE", "wayland");
    env_.Set("XDG_RUNTIME_DIR", std::filesystem::path(socket_).parent_path().c_str());
    env_.Set("WAYLAND_DISPLAY", socket_.c_str());
    ::signal(SIGPIPE, SIG_IGN);
  }

  // The last copier ends by itself (removing its buffer) once it loses the
  // selection; the others already did.
  void TearDown() override {
    if (copiers_.empty()) return;
    for (const bool primary : {false, true}) {
      std::vector<std::string> argv = {"wl-copy", "--clear"};
      if (primary) argv.push_back("--primary");
      Child clear(argv, "/dev/null", "/dev/null");
      clear.Wait(10s);
    }
    for (auto& c : copiers_) c->Wait(10s);
  }

  // Makes the text the selection through wl-copy, as text unless the
  // options say otherwise (wl-copy guesses a type from the bytes, and a
  // short text may pass for binary). The copying process serves until
  // another client copies.
  void Copy(const std::string& text, const std::vector<std::string>& options = {"--type", "text/plain"}) {
    const std::string input = dir_.File("copy-" + std::to_string(copies_++));
    std::ofstream(input, std::ios::binary) << text;
    std::vector<std::string> argv = {"wl-copy", "--foreground"};
    argv.insert(argv.end(), options.begin(), options.end());
    copiers_.push_back(std::make_unique<Child>(argv, input, "/dev/null"));
  }

  // What wl-paste gets for this type; nothing when it failed.
  std::optional<std::string> Paste(const std::string& type, const std::vector<std::string>& options = {}) {
    const std::string out = dir_.File("paste");
    std::vector<std::string> argv = {"wl-paste", "--no-newline", "--type", type};
    argv.insert(argv.end(), options.begin(), options.end());
    Child paste(argv, "/dev/null", out);
    if (paste.Wait(10s) != 0) return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until a paste of the regular selection gives the text.
  bool WaitSelection(const std::string& text, const std::string& type = "text/plain") {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Paste(type) == text) return true;
    }
    return false;
  }

  std::unique_ptr<waylandDesktopClipboardBackend> Create() {
    auto backend = newWaylandDesktopClipboardBackend(threads_);
    EXPECT_TRUE(backend) << (backend ? "" : backend.error().message());
    return backend ? std::move(*backend) : nullptr;
  }

  foundation::io_threads::ThreadJoiner threads_;  // outlives the back-ends
  LogCapture log_;
  ScopedEnv env_;
  TempDir dir_;
  std::string socket_;
  int copies_ = 0;
  std::vector<std::unique_ptr<Child>> copiers_;
  std::stop_source stop_;
};

TEST_F(SwayClipboardTest, DeliversCopiesButNotTheInitialTextOrItsOwnWrites) {
  Copy("present before");
  ASSERT_TRUE(WaitSelection("present before"));
  auto backend = Create();
  ASSERT_TRUE(backend);
  auto updates = backend->Watch(stop_.get_token());
  // The watch takes the selection it finds when it has connected as its
  // start and delivers only what changes after; a copy made before that is
  // the start. So copy new texts until one comes: the text present before
  // never does, and a copy that came late comes before the later ones.
  std::vector<std::string> sent;
  std::optional<std::string> got;
  for (int i = 0; i < 5 && !got; ++i) {
    sent.push_back("first " + std::to_string(i));
    Copy(sent.back());
    got = updates->Pop(stop_.get_token(), 3s);
  }
  ASSERT_TRUE(got) << "no copy came through the watch";
  while (got && *got != sent.back()) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), *got), sent.end()) << *got;  // never "present before"
    got = updates->Pop(stop_.get_token(), 10s);
  }
  EXPECT_EQ(got, sent.back());

  // The watch runs now: our own text comes back through it and is held back.
  ASSERT_TRUE(backend->Write("from the browser"));
  for (const char* type : {"UTF8_STRING", "text/plain", "text/plain;charset=utf-8"}) {
    EXPECT_EQ(Paste(type), "from the browser") << type;
  }
  Copy("A");
  EXPECT_EQ(updates->Pop(stop_.get_token(), 10s), "A");  // our echo did not come first
  Copy("A");
  ASSERT_TRUE(WaitSelection("A"));
  Copy("\x89PNG", {"--type", "image/png"});
  ASSERT_TRUE(WaitSelection("\x89PNG", "image/png"));
  Copy("A");
  EXPECT_EQ(updates->Pop(stop_.get_token(), 10s), "A");  // after the image, A again
  Copy("primary", {"--primary", "--type", "text/plain"});
  Copy("B");
  EXPECT_EQ(updates->Pop(stop_.get_token(), 10s), "B");  // the primary selection was never delivered
  EXPECT_FALSE(updates->Pop(stop_.get_token(), 300ms));
}

TEST_F(SwayClipboardTest, OneMebibytePassesBothWays) {
  auto backend = Create();
  ASSERT_TRUE(backend);
  auto updates = backend->Watch(stop_.get_token());
  const std::string limit(kWaylandClipboardLimit, 'm');
  Copy("watching");
  ASSERT_EQ(updates->Pop(stop_.get_token(), 10s), "watching");

  ASSERT_TRUE(backend->Write(limit));
  auto pasted = Paste("UTF8_STRING");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), limit.size());
  EXPECT_EQ(backend->Write(limit + "x").error().message(), "clipboard text exceeds 1048576 bytes");

  // Our own text came back and was recorded, so the copies differ from it.
  Copy(std::string(kWaylandClipboardLimit + 1, 'x'));
  EXPECT_TRUE(log_.WaitFor("Wayland clipboard text exceeds 1048576 bytes", 10s));
  const std::string copied(kWaylandClipboardLimit, 'c');
  Copy(copied);
  auto got = updates->Pop(stop_.get_token(), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), copied.size());
  EXPECT_EQ(*got, copied);
}

TEST(WestonClipboardTest, NoDataControlManagerMeansNoBackend) {
  const std::string socket = SocketOf("weston-socket");
  if (socket.empty() || !std::filesystem::exists(socket))
    GTEST_SKIP() << "no headless weston (wayland fixture)";
  ScopedEnv env("XDG_SESSION_TYPE", "wayland");
  env.Set("XDG_RUNTIME_DIR", std::filesystem::path(socket).parent_path().c_str());
  env.Set("WAYLAND_DISPLAY", socket.c_str());
  foundation::io_threads::ThreadJoiner threads;
  auto backend = newWaylandDesktopClipboardBackend(threads);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().message(),
            "Wayland compositor does not expose a supported data-control protocol (requires "
            "ext_data_control_manager_v1 or zwlr_data_control_manager_v1)");
}

}  // namespace
}  // namespace lumora::desktop::wayland_clipboard
