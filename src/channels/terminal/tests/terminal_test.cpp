#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/terminal/detail/shell.hpp"
#include "channels/terminal/terminal.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::channels::terminal {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

// Reads everything the terminal prints on a thread of its own, so that a
// test can wait for a text with a deadline.
class Screen {
 public:
  explicit Screen(Session& session) : session_(session), reader_([this] { Loop(); }) {}
  ~Screen() {
    (void)session_.Close();  // ends a read that is waiting
    reader_.join();
  }

  // Waits until the output matches `pattern`; the first match and its
  // groups, empty when there was none in time.
  std::vector<std::string> WaitFor(const std::string& pattern, std::chrono::seconds timeout = 15s) {
    const std::regex re(pattern);
    std::vector<std::string> groups;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] {
      std::smatch match;
      if (!std::regex_search(text_, match, re)) return false;
      for (const auto& group : match) groups.push_back(group.str());
      return true;
    });
    return groups;
  }
  // Waits until the terminal's output has ended.
  bool WaitForEnd(std::chrono::seconds timeout = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool EndedWithError() const {
    std::lock_guard lock(mu_);
    return ended_ && failed_;
  }

 private:
  void Loop() {
    std::array<char, 4096> buf{};
    for (;;) {
      auto n = session_.Read(buf);
      std::lock_guard lock(mu_);
      if (!n || *n == 0) {
        ended_ = true;
        failed_ = !n;
        cv_.notify_all();
        return;
      }
      text_.append(buf.data(), *n);
      cv_.notify_all();
    }
  }

  Session& session_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  bool failed_ = false;
  std::thread reader_;
};

// A bash shell with a home of its own, so that no start-up file of the
// machine's user changes what it prints.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("SHELL", "/bin/bash");
    env_.Set("HOME", home_.str());
  }
  std::unique_ptr<Session> StartShell(Config config = {}) {
    auto session = Start(platform::process_launcher::SystemLauncher(), config);
    EXPECT_TRUE(session) << (session ? "" : session.error().message());
    return session ? std::move(*session) : nullptr;
  }

  TempDir home_;
  ScopedEnv env_;
};

bool IsGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool WaitGone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(TerminalTest, ShellEchoesAndRunsInput) {
  TempDir dir;
  auto session = StartShell({0, 0, dir.str()});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Shell(), "/bin/bash");
  EXPECT_EQ(session->WorkDir(), dir.str());
  Screen screen(*session);
  ASSERT_TRUE(session->Write("echo hel''lo-$((6*7)); pwd; tty\n"));
  EXPECT_FALSE(screen.WaitFor("hello-42").empty()) << screen.Text();
  EXPECT_FALSE(screen.WaitFor(dir.str()).empty()) << screen.Text();
  // The terminal is the shell's controlling terminal: job control is on.
  EXPECT_FALSE(screen.WaitFor("/dev/pts/[0-9]+").empty()) << screen.Text();
  ASSERT_TRUE(session->Write("case $- in *m*) echo JOBS-ON;; esac\n"));
  EXPECT_FALSE(screen.WaitFor("[\r\n]JOBS-ON").empty()) << screen.Text();
  EXPECT_EQ(screen.Text().find("no job control"), std::string::npos) << screen.Text();
}

TEST_F(TerminalTest, WindowSizeIsClamped) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  const Case cases[] = {
      {0, 0, 100, 30}, {10, 500, 20, 120},   {301, 4, 300, 5},
      {20, 5, 20, 5},  {300, 120, 300, 120}, {80, 24, 80, 24},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::size(c.cols, c.rows), std::make_pair(c.want_cols, c.want_rows))
        << c.cols << "x" << c.rows;
  }

  // What the shell itself sees, at start and after a resize.
  auto session = StartShell({10, 500, ""});
  ASSERT_TRUE(session);
  Screen screen(*session);
  ASSERT_TRUE(session->Write("echo SIZE-$(stty size)\n"));
  EXPECT_FALSE(screen.WaitFor("SIZE-120 20").empty()) << screen.Text();
  ASSERT_TRUE(session->Resize(0, 0));
  ASSERT_TRUE(session->Write("echo NEW-$(stty size)\n"));
  EXPECT_FALSE(screen.WaitFor("NEW-30 100").empty()) << screen.Text();
}

TEST_F(TerminalTest, ShellChoice) {
  TempDir dir;
  auto make = [&](const std::string& name, mode_t mode) {
    const std::string path = dir.File(name);
    testing::test_support::WriteFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string good = make("good", 0755);
  const std::string other = make("other", 0700);
  const std::string plain = make("plain", 0644);
  const std::string nologin = make("nologin", 0755);
  const std::string falsy = make("false", 0755);
  const std::string folder = dir.File("folder");
  fs::create_directories(folder);
  const std::string_view candidates[] = {"/nonexistent/sh", std::string_view(other), std::string_view(good)};

  struct Case {
    std::string shell_env;
    std::vector<std::string> allowed;
    std::string want;
  };
  const Case cases[] = {
      // Any existing executable absolute path when nothing is listed.
      {good, {}, good},
      {dir.str() + "//./good", {}, good},
      // Not usable: fall back to the first usable candidate.
      {nologin, {}, other},
      {falsy, {}, other},
      {plain, {}, other},
      {folder, {}, other},
      {"good", {}, other},
      {"", {}, other},
      {dir.File("missing"), {}, other},
      // A non-empty list must hold the shell; entries are trimmed and cleaned.
      {good, {other}, other},
      {good, {"  " + dir.str() + "/./good  ", other}, good},
      // No candidate usable at all.
      {nologin, {"/elsewhere"}, "/bin/sh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::chooseInteractiveShell(c.shell_env, c.allowed, candidates), c.want) << c.shell_env;
  }

  const std::string shells = dir.File("shells");
  testing::test_support::WriteFile(shells, "# comment\n\n  /bin/bash  \n/usr/bin/zsh\n   # indented\n");
  EXPECT_EQ(detail::readLoginShells(shells), (std::vector<std::string>{"/bin/bash", "/usr/bin/zsh"}));
  EXPECT_TRUE(detail::readLoginShells(dir.File("none")).empty());

  // Started for real: SHELL is taken when usable.
  auto session = StartShell();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Shell(), "/bin/bash");
}

TEST_F(TerminalTest, EnvironmentAndStartingDirectory) {
  const std::vector<std::string> runtime = {"TERM=dumb",    "A=1",      "SHELL=/x",
                                            "COLORTERM=no", "NOEQUALS", "PS1=mine"};
  EXPECT_EQ(detail::withTerminalEnv(runtime, "/bin/bash"),
            (std::vector<std::string>{"A=1", "NOEQUALS", "PS1=mine", "TERM=xterm-256color",
                                      "COLORTERM=truecolor", "SHELL=/bin/bash"}));
  EXPECT_EQ(detail::withTerminalEnv({"A=1"}, "/bin/bash"),
            (std::vector<std::string>{"A=1", "TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=/bin/bash",
                                      "PS1=\\u@\\h:\\w\\$ "}));
  EXPECT_EQ(detail::withTerminalEnv({}, "/usr/bin/zsh").back(), "PROMPT=%n@%m:%~%# ");
  EXPECT_EQ(detail::withTerminalEnv({"PS1=x"}, "/usr/bin/zsh").back(), "PROMPT=%n@%m:%~%# ");
  EXPECT_EQ(detail::withTerminalEnv({}, "/bin/dash").back(), "SHELL=/bin/dash");

  // A missing directory starts the shell in HOME.
  EXPECT_EQ(detail::initialWorkDir(home_.File("missing")), home_.str());
  {
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(detail::initialWorkDir(""), fs::current_path().string());
  }

  // The shell gets the terminal's variables and none of the runtime's
  // secrets.
  ScopedEnv env;
  for (const char* name : {"SECRET_KEY", "ZK_LUMORA_PRIVILEGED_RPC", "ZK_LUMORA_PRIVILEGED_RPC_TOKEN",
                           "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE", "SETTINGS_PASSWORD"}) {
    env.Set(name, "hidden-value");
  }
  env.Set("TERM", "vt100");
  env.Set("TERMINAL_TEST_VISIBLE", "shown");
  auto session = StartShell({0, 0, home_.File("missing")});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->WorkDir(), home_.str());
  Screen screen(*session);
  ASSERT_TRUE(session->Write("env; echo END-$((1+1))\n"));
  ASSERT_FALSE(screen.WaitFor("END-2").empty()) << screen.Text();
  const std::string text = screen.Text();
  EXPECT_EQ(text.find("hidden-value"), std::string::npos) << text;
  // Each variable is one line; the first may follow terminal control codes.
  auto values = [&text](const std::string& name) {
    std::vector<std::string> out;
    const std::regex re("[\r\n]" + name + "=([^\r\n]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  EXPECT_EQ(values("TERMINAL_TEST_VISIBLE"), std::vector<std::string>{"shown"});
  EXPECT_EQ(values("COLORTERM"), std::vector<std::string>{"truecolor"});
  EXPECT_EQ(values("SHELL"), std::vector<std::string>{"/bin/bash"});
  const std::vector<std::string> terms = values("TERM");
  EXPECT_EQ(terms, std::vector<std::string>{"xterm-256color"});
}

TEST_F(TerminalTest, WaitGivesTheExitStatus) {
  {
    auto session = StartShell();
    ASSERT_TRUE(session);
    Screen screen(*session);
    // A wait whose context ends first leaves the result for later.
    std::stop_source stopped;
    stopped.request_stop();
    auto early = session->Wait(stopped.get_token());
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(std::errc::operation_canceled));

    ASSERT_TRUE(session->Write("exit 7\n"));
    auto code = session->Wait();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 7);
    // The output ends quietly once the shell has gone.
    EXPECT_TRUE(screen.WaitForEnd());
    EXPECT_FALSE(screen.EndedWithError());
    // The single result has been taken.
    auto again = session->Wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
  }
  {
    auto session = StartShell();
    ASSERT_TRUE(session);
    Screen screen(*session);
    ASSERT_TRUE(session->Write("kill -KILL $$\n"));
    auto code = session->Wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, -1);
  }
}

TEST_F(TerminalTest, CloseKillsTheGroupAndLeavesNoZombie) {
  auto session = StartShell();
  ASSERT_TRUE(session);
  Screen screen(*session);
  // One child in the shell's own process group, one in a job of its own.
  ASSERT_TRUE(session->Write(
      "echo SHELL=$$; set +m; sleep 1001 & echo GROUP=$!; set -m; sleep 1002 & echo JOB=$!\n"));
  const std::vector<std::string> shell_match = screen.WaitFor("SHELL=([0-9]+)");
  const std::vector<std::string> group_match = screen.WaitFor("GROUP=([0-9]+)");
  const std::vector<std::string> job_match = screen.WaitFor("JOB=([0-9]+)");
  ASSERT_FALSE(shell_match.empty() || group_match.empty() || job_match.empty()) << screen.Text();
  const pid_t shell = std::stoi(shell_match[1]);
  const pid_t group = std::stoi(group_match[1]);
  const pid_t job = std::stoi(job_match[1]);
  EXPECT_FALSE(IsGone(group));
  EXPECT_FALSE(IsGone(job));

  EXPECT_TRUE(session->Close());
  // The shell is reaped by Close; its children are killed.
  EXPECT_NE(::kill(shell, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(WaitGone(group));
  EXPECT_TRUE(WaitGone(job));
  // The reader that was waiting has been woken with an error.
  EXPECT_TRUE(screen.WaitForEnd());
  EXPECT_TRUE(screen.EndedWithError());

  // Later calls fail or do nothing.
  EXPECT_TRUE(session->Close());
  EXPECT_FALSE(session->Write("x"));
  EXPECT_FALSE(session->Resize(80, 24));
  std::array<char, 16> buf{};
  auto read = session->Read(buf);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read /dev/ptmx: file already closed");
  auto code = session->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, -1);  // killed
}

// The body of the child: 0 when the shell ran under the limit and its close
// left no process, else another exit code.
int RunOutOfTasks() {
  const uid_t uid = 3'900'000'000u + static_cast<uid_t>(::getpid());
  const rlimit two{2, 2};
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
      ::setrlimit(RLIMIT_NPROC, &two) != 0) {
    return 2;
  }
  Config config;
  config.WorkDir = "/";
  auto started = Start(platform::process_launcher::SystemLauncher(), config);
  if (!started) return 1;
  const bool closed = static_cast<bool>((*started)->Close());
  auto code = (*started)->Wait();
  const bool killed = code && *code == -1;
  const bool none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
  return closed && killed && none_left ? 0 : 1;
}

// Out of tasks (the system's limit) once the shell runs, the session still
// works (it needs no thread of its own) and its close kills and reaps the
// shell: no crash, no shell left behind. The child of the death test runs
// as a user of its own that may have two tasks at once: itself and the
// shell.
TEST(TerminalLimitTest, OutOfTasksTheShellStillRunsAndItsCloseLeavesNoProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user with a task limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RunOutOfTasks()), ::testing::ExitedWithCode(0), "");
}

// The close scans /proc for the members of the shell's session while other
// processes come and go: a process that ends between the open and the read
// of its stat file is skipped, not a failure that escapes the close.
TEST(TerminalStatTest, SessionOfALiveProcessAndNothingForOneThatEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    std::_Exit(0);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/stat";
  const int live = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int ended = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::kill(child, SIGKILL);
  ASSERT_GE(live, 0);
  ASSERT_GE(ended, 0);
  // A zombie's stat still reads.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(detail::statSession(live), std::optional<long>(::getsid(0)));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  std::optional<long> gone = 0;
  EXPECT_NO_THROW(gone = detail::statSession(ended));
  EXPECT_EQ(gone, std::nullopt);
  ::close(live);
  ::close(ended);

  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(detail::statSession(null), std::nullopt);
  ::close(null);
}

TEST(TerminalUserTest, CurrentUsernameIsKnown) { EXPECT_FALSE(CurrentUsername().empty()); }

}  // namespace
}  // namespace lumora::channels::terminal
