#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/console/console.hpp"
#include "channels/console/detail/console_internal.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::channels::console {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

// The shells start through the system's launcher.
platform::process_launcher::ProcessLauncher& Launcher() {
  return platform::process_launcher::SystemLauncher();
}

// Collects the events of runs; a test can wait for a given event.
class Recorder {
 public:
  EventSender Sender() {
    return [this](const Event& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      }
      cv_.notify_all();
    };
  }
  bool WaitFor(std::string_view type, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const Event& e : events_) {
        if (e.Type == type) return true;
      }
      return false;
    });
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct Outcome {
  Status status;
  std::vector<Event> events;

  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.Type);
    return out;
  }
  std::string Output(std::string_view stream = kStreamStdout) const {
    std::string out;
    for (const Event& e : events) {
      if (e.Type == kEventOutput && e.Stream == stream) out += e.Data;
    }
    return out;
  }
  const Event& Last() const { return events.back(); }
};

Outcome Execute(Session& session, Request request, std::stop_token stop = {}) {
  Recorder recorder;
  Outcome run;
  run.status = session.Execute(stop, std::move(request), recorder.Sender());
  run.events = recorder.Events();
  return run;
}

Request Command(std::string command, std::string cwd = {}) {
  Request r;
  r.ID = "req";
  r.Command = std::move(command);
  r.Cwd = std::move(cwd);
  return r;
}

std::string CurrentDir() { return fs::current_path().string(); }

TEST(ConsoleTest, CommandReportsStartedOutputAndDone) {
  TempDir dir;
  Session session(Launcher(), *foundation::clock::SystemClock());
  Request request = Command("echo hi; echo oops >&2", dir.str());
  request.ID = "  a  ";
  const auto before = std::chrono::system_clock::now();
  const Outcome run = Execute(session, request);
  ASSERT_TRUE(run.status) << run.status.error().message();

  ASSERT_GE(run.events.size(), 3u);
  EXPECT_EQ(run.events.front().Type, kEventStarted);
  EXPECT_EQ(run.events.front().Cwd, dir.str());
  EXPECT_EQ(run.Output(kStreamStdout), "hi\n");
  EXPECT_EQ(run.Output(kStreamStderr), "oops\n");
  EXPECT_EQ(run.Last().Type, kEventDone);
  EXPECT_EQ(run.Last().Cwd, dir.str());
  EXPECT_EQ(run.Last().ExitCode, 0);
  EXPECT_EQ(run.Last().Error, "");
  for (const Event& e : run.events) {
    EXPECT_EQ(e.ID, "a");
    ASSERT_TRUE(e.Timestamp);
    EXPECT_GE(*e.Timestamp, before);
  }
  // Every event carries the time of the session's clock when it was sent.
  testing::fake_clock::FakeClock clock;
  const auto date = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9);
  clock.SetWallNow(date);
  Session stamped(Launcher(), clock);
  const Outcome dated = Execute(stamped, Command("echo hi"));
  ASSERT_TRUE(dated.status) << dated.status.error().message();
  ASSERT_GE(dated.events.size(), 3u);
  for (const Event& e : dated.events) EXPECT_EQ(e.Timestamp, date) << e.Type;

  // Standard input is the null device: a reader ends at once.
  const Outcome cat = Execute(session, Command("cat"));
  ASSERT_TRUE(cat.status);
  EXPECT_EQ(cat.Types(), (std::vector<std::string>{"started", "done"}));
}

TEST(ConsoleTest, WorkingDirectoryCarriesOverBetweenCommands) {
  TempDir dir;
  const std::string first = (dir.path() / "first").string();
  const std::string second = (dir.path() / "second dir").string();
  fs::create_directories(first);
  fs::create_directories(second);
  Session session(Launcher(), *foundation::clock::SystemClock());

  // A cd in one command is where the next one starts.
  ASSERT_TRUE(Execute(session, Command("cd " + detail::shellQuote(first))).status);
  Outcome pwd = Execute(session, Command("pwd"));
  ASSERT_TRUE(pwd.status);
  EXPECT_EQ(pwd.events.front().Cwd, first);
  EXPECT_EQ(pwd.Output(), first + "\n");

  // A failing command still moves the remembered directory.
  Outcome failed = Execute(session, Command("cd " + detail::shellQuote(second) + "; exit 4"));
  EXPECT_FALSE(failed.status);
  EXPECT_EQ(failed.Last().Cwd, second);
  pwd = Execute(session, Command("pwd"));
  EXPECT_EQ(pwd.events.front().Cwd, second);

  // A directory given with the request wins over the remembered one.
  pwd = Execute(session, Command("pwd", first));
  EXPECT_EQ(pwd.Output(), first + "\n");

  // A remembered directory that has gone is dropped: the next command starts
  // in the runtime's own directory, and so does the one after it.
  ASSERT_TRUE(Execute(session, Command("cd " + detail::shellQuote(second))).status);
  fs::remove(second);
  for (int i = 0; i < 2; ++i) {
    pwd = Execute(session, Command("pwd"));
    ASSERT_TRUE(pwd.status) << pwd.status.error().message();
    EXPECT_EQ(pwd.events.front().Cwd, CurrentDir());
    EXPECT_EQ(pwd.Output(), CurrentDir() + "\n");
  }
}

TEST(ConsoleTest, TrapWorksWhateverTheTemporaryDirectoryIsCalled) {
  // The trap's text for an ordinary path.
  EXPECT_EQ(detail::wrapCommand("ls -l", "/tmp/zk-lumora-console-cwd-1"),
            "trap \"code=\\$?; pwd > '/tmp/zk-lumora-console-cwd-1'; exit \\$code\" EXIT\nls -l");
  EXPECT_EQ(detail::shellQuote("a'b"), "'a'\"'\"'b'");

  // Names that would break a double-quoted trap, or be expanded by it.
  TempDir dir;
  for (const char* name : {"plain", "it's", "say \"hi\"", "$(touch expanded)", "back`tick`\\slash"}) {
    SCOPED_TRACE(name);
    const fs::path tmp = dir.path() / name;
    fs::create_directories(tmp);
    ScopedEnv env("TMPDIR", tmp.c_str());
    Session session(Launcher(), *foundation::clock::SystemClock());
    const Outcome cd = Execute(session, Command("cd /; exit 5"));
    EXPECT_EQ(cd.Last().ExitCode, 5);
    EXPECT_EQ(cd.Last().Cwd, "/");
    const Outcome pwd = Execute(session, Command("pwd", ""));
    EXPECT_EQ(pwd.events.front().Cwd, "/");
    // The working-directory file is removed after each run.
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "expanded"));
  EXPECT_FALSE(fs::exists("/expanded"));
}

TEST(ConsoleTest, InvalidRequestsGiveOneErrorEvent) {
  TempDir dir;
  const std::string file = dir.File("plain");
  testing::test_support::WriteFile(file, "x");
  const std::string missing = dir.File("missing");
  const std::string long_cwd = "/" + std::string(kMaxCwdBytes, 'd');
  struct Case {
    std::string command;
    std::string cwd;
    std::string error;  // empty: the command runs
  };
  const Case cases[] = {
      {"   ", "", "console command is empty"},
      {"true #" + std::string(kMaxCommandBytes - 6, 'x'), "", ""},
      {"true #" + std::string(kMaxCommandBytes - 5, 'x'), "", "console command exceeds 2048 bytes"},
      {std::string("echo a\0b", 8), "", "console command contains an invalid character"},
      {"true", long_cwd, "console working directory exceeds 4096 bytes"},
      {"true", std::string("/tmp\0x", 6), "console working directory contains an invalid character"},
      {"true", missing, "stat " + missing + ": no such file or directory"},
      {"true", file, "console working directory is not a directory"},
  };
  for (const Case& c : cases) {
    Session session(Launcher(), *foundation::clock::SystemClock());
    const Outcome run = Execute(session, Command(c.command, c.cwd));
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(run.status) << run.status.error().message();
      EXPECT_EQ(run.Last().Type, kEventDone);
      continue;
    }
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(), c.error);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].Type, kEventError);
    EXPECT_EQ(run.events[0].Error, c.error);
    EXPECT_EQ(run.events[0].Cwd, "");
    EXPECT_EQ(run.events[0].ID, "req");
  }

  // Surrounding spaces are trimmed and a relative directory is made absolute
  // against the runtime's directory.
  const std::string relative = fs::relative(dir.path(), fs::current_path()).string();
  Session session(Launcher(), *foundation::clock::SystemClock());
  const Outcome run = Execute(session, Command("pwd", "  " + relative + "  "));
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.events.front().Cwd, dir.str());
}

TEST(ConsoleTest, FailedShellReportsItsStatus) {
  Session session(Launcher(), *foundation::clock::SystemClock());
  const Outcome exit3 = Execute(session, Command("exit 3"));
  ASSERT_FALSE(exit3.status);
  EXPECT_EQ(exit3.status.error().message(), "exit status 3");
  EXPECT_EQ(exit3.Last().Type, kEventDone);
  EXPECT_EQ(exit3.Last().ExitCode, 3);
  EXPECT_EQ(exit3.Last().Error, "exit status 3");
  EXPECT_EQ(ToJson(exit3.Last())["exitCode"], 3);

  const Outcome killed = Execute(session, Command("kill -9 $$"));
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.Last().Type, kEventDone);
  EXPECT_EQ(killed.Last().ExitCode, -1);
  EXPECT_EQ(killed.Last().Error, "signal: killed");
  EXPECT_FALSE(killed.Last().Cwd.empty());
}

TEST(ConsoleTest, TimeLimitKillsTheProcessGroup) {
  struct Case {
    std::int64_t timeout_seconds;
    std::string text;
  };
  // A short default and maximum stand in for 120 s and 300 s.
  const Limits limits{1s, 1500ms};
  const Case cases[] = {
      {0, "console command timed out after 1s"},
      {-5, "console command timed out after 1s"},
      {1000, "console command timed out after 1.5s"},
  };
  for (const Case& c : cases) {
    Session session(Launcher(), *foundation::clock::SystemClock(), limits);
    // The background child keeps the output open; only killing the whole
    // group ends the run.
    Request request = Command("(sleep 30; echo late) & echo early; sleep 30");
    request.TimeoutSeconds = c.timeout_seconds;
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = Execute(session, request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(run.status.error().Is(std::errc::timed_out));
    EXPECT_EQ(run.status.error().message(), c.text);
    EXPECT_EQ(run.Output(), "early\n");
    EXPECT_EQ(run.Last().Type, kEventError);
    EXPECT_EQ(run.Last().Error, c.text);
    for (const Event& e : run.events) EXPECT_NE(e.Type, kEventDone);
  }

  const Limits standard;
  const std::pair<std::int64_t, std::chrono::milliseconds> timeouts[] = {
      {0, 120s}, {-5, 120s}, {1, 1s}, {299, 299s}, {300, 300s}, {301, 300s}, {1000, 300s}, {INT64_MAX, 300s},
  };
  for (const auto& [seconds, want] : timeouts) {
    EXPECT_EQ(detail::requestTimeout(seconds, standard), want) << seconds;
  }
  const std::pair<std::chrono::milliseconds, std::string> texts[] = {
      {120s, "2m0s"},    {300s, "5m0s"},   {1s, "1s"},       {3600s, "1h0m0s"},
      {3661s, "1h1m1s"}, {1500ms, "1.5s"}, {300ms, "300ms"}, {0ms, "0s"},
  };
  for (const auto& [d, want] : texts) EXPECT_EQ(detail::FormatDuration(d), want);
}

// True once the process has ended (gone or a zombie), within the deadline.
bool AwaitProcessEnd(pid_t pid, std::chrono::seconds deadline = 10s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat =
        testing::test_support::ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0) return true;
    std::this_thread::sleep_for(20ms);  // polling another process's end; nothing to wait on
  }
  return false;
}

TEST(ConsoleTest, ChildrenThatKeepTheOutputDoNotHoldTheRun) {
  struct Case {
    std::string name;
    std::string command;
    std::string want_last;    // type of the last event
    std::string want_output;  // what must have been passed on
  };
  TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  const Case cases[] = {
      // The shell ends at once; the child left the group and sleeps on with
      // the output open.
      {"setsid sleep", "setsid sleep 20 & echo started", "done", "started\n"},
      // The same under a shell that reaches the time limit.
      {"setsid under time limit", "setsid sleep 20 & sleep 30", "error", ""},
      // A child that never ends and keeps writing.
      {"endless setsid writer",
       "setsid sh -c 'echo $$ > " + pid_file + "; while :; do echo tick; sleep 0.1; done' & sleep 0.3",
       "done", "tick\n"},
      // Output written soon after the shell has ended still arrives.
      {"late output in the group", "(sleep 0.2; echo late) & echo early", "done", "early\nlate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    Session session(Launcher(), *foundation::clock::SystemClock(), Limits{2s, 2s});
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = Execute(session, Command(c.command));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.Last().Type, c.want_last) << run.Last().Error;
    EXPECT_EQ(run.Output().substr(0, c.want_output.size()), c.want_output);
    // The session is free for the next command at once.
    const auto next_start = std::chrono::steady_clock::now();
    const Outcome next = Execute(session, Command("echo next"));
    EXPECT_TRUE(next.status) << next.status.error().message();
    EXPECT_EQ(next.Output(), "next\n");
    EXPECT_LT(std::chrono::steady_clock::now() - next_start, 5s);
    if (fs::exists(pid_file)) {
      const pid_t child = static_cast<pid_t>(std::stol(testing::test_support::ReadFile(pid_file)));
      EXPECT_TRUE(AwaitProcessEnd(child)) << "the child holding the output was left running";
    }
  }
}

// Every process the command started ends with the run, also one that left
// the command's group and session and holds none of its output, whether the
// shell ended by itself or at the time limit.
TEST(ConsoleTest, NoProcessOfTheCommandOutlivesTheRun) {
  struct Case {
    std::string name;
    std::string command;  // "{}" stands for the file that gets the escaped process's id
    std::string want_last;
    std::string want_error;
  };
  const Case cases[] = {
      {"setsid, output to the null device",
       "setsid sh -c 'echo $$ > {}; exec sleep 313' >/dev/null 2>&1 </dev/null &", "done", ""},
      {"orphaned by its parent, descriptors closed",
       "(setsid sh -c 'echo $$ > {}; exec sleep 313 <&- >&- 2>&-' &)", "done", ""},
      {"setsid, shell at the time limit",
       "setsid sh -c 'echo $$ > {}; exec sleep 313' >/dev/null 2>&1 </dev/null & sleep 30", "error",
       "console command timed out after 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    std::string command = c.command;
    command.replace(command.find("{}"), 2, pid_file);
    // The shell goes on only once the escaped process has written its id.
    command += "\nwhile [ ! -s " + pid_file + " ]; do sleep 0.01; done";
    Session session(Launcher(), *foundation::clock::SystemClock(), Limits{2s, 2s});
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = Execute(session, Command(command));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.Last().Type, c.want_last) << run.Last().Error;
    EXPECT_EQ(run.Last().Error, c.want_error);
    const std::string id = testing::test_support::ReadFile(pid_file);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(AwaitProcessEnd(static_cast<pid_t>(std::stol(id)))) << "the escaped process was left running";
  }
}

TEST(ConsoleTest, OutputBudgetEdges) {
  struct Case {
    std::int64_t bytes;
    std::int64_t passed;
    bool truncated;
  };
  const Case cases[] = {
      {kMaxOutputBytes - 1, kMaxOutputBytes - 1, false},
      {kMaxOutputBytes, kMaxOutputBytes, false},
      {kMaxOutputBytes + 1, kMaxOutputBytes, true},
      {3 * kMaxOutputBytes, kMaxOutputBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Session session(Launcher(), *foundation::clock::SystemClock());
    const Outcome run = Execute(session, Command("yes | head -c " + std::to_string(c.bytes)));
    ASSERT_TRUE(run.status) << run.status.error().message();
    std::int64_t passed = 0;
    int truncations = 0;
    for (const Event& e : run.events) {
      if (e.Type == kEventOutput) passed += static_cast<std::int64_t>(e.Data.size());
      if (e.Type == kEventError) {
        ++truncations;
        EXPECT_EQ(e.Error, "console output truncated after 1048576 bytes");
        EXPECT_EQ(e.Stream, kStreamStdout);
      }
    }
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(truncations, c.truncated ? 1 : 0);
    // The run's outcome is unaffected.
    EXPECT_EQ(run.Last().Type, kEventDone);
    EXPECT_EQ(run.Last().ExitCode, 0);
    EXPECT_FALSE(ToJson(run.Last()).contains("exitCode"));
  }

  // One byte below the budget on one stream: the other stream gets that one
  // byte, is truncated once, and everything after is dropped silently.
  {
    Session session(Launcher(), *foundation::clock::SystemClock());
    const Outcome run =
        Execute(session, Command("yes | head -c " + std::to_string(kMaxOutputBytes - 1) +
                                 "; sleep 0.2; echo ab >&2; sleep 0.2; echo cd >&2; echo ef"));
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.Output(kStreamStdout).size(), static_cast<std::size_t>(kMaxOutputBytes - 1));
    EXPECT_EQ(run.Output(kStreamStderr), "a");
    int truncations = 0;
    for (const Event& e : run.events) {
      if (e.Type != kEventError) continue;
      ++truncations;
      EXPECT_EQ(e.Stream, kStreamStderr);
    }
    EXPECT_EQ(truncations, 1);
    EXPECT_EQ(run.Last().Type, kEventDone);
  }

  // Both streams share the one budget.
  Session session(Launcher(), *foundation::clock::SystemClock());
  const Outcome both = Execute(session, Command("yes | head -c 600000; yes | head -c 600000 >&2"));
  ASSERT_TRUE(both.status);
  EXPECT_EQ(both.Output(kStreamStdout).size() + both.Output(kStreamStderr).size(),
            static_cast<std::size_t>(kMaxOutputBytes));
  int truncations = 0;
  for (const Event& e : both.events) truncations += e.Type == kEventError ? 1 : 0;
  EXPECT_EQ(truncations, 1);

  // The allowance itself, at the edges of the remaining budget.
  std::atomic<std::int64_t> counter{0};
  EXPECT_EQ(detail::allowedOutputBytes(counter, 7, 10), 7);
  EXPECT_EQ(detail::allowedOutputBytes(counter, 7, 10), 3);
  EXPECT_EQ(detail::allowedOutputBytes(counter, 1, 10), 0);
  EXPECT_EQ(counter.load(), 10);
}

TEST(ConsoleTest, CancelEndsTheRunningCommand) {
  Session session(Launcher(), *foundation::clock::SystemClock());
  session.Cancel();  // idle: nothing happens
  ASSERT_TRUE(Execute(session, Command("true")).status);

  Recorder recorder;
  Status status;
  const auto start = std::chrono::steady_clock::now();
  std::thread runner([&] { status = session.Execute({}, Command("sleep 30"), recorder.Sender()); });
  ASSERT_TRUE(recorder.WaitFor(kEventStarted));

  // A second command while one runs is refused at once; the first goes on.
  Request second = Command("echo second");
  second.ID = "second";
  const Outcome refused = Execute(session, second);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message(), "console command already running");
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_EQ(refused.events[0].ID, "second");
  EXPECT_EQ(refused.events[0].Error, "console command already running");

  session.Cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(std::errc::operation_canceled));
  EXPECT_EQ(status.error().message(), "console command canceled: context canceled");
  const std::vector<Event> events = recorder.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Type, kEventCanceled);
  EXPECT_EQ(events.back().Error, "console command canceled: context canceled");

  // The owner's context ending cancels the same way.
  std::stop_source parent;
  Recorder second_recorder;
  std::thread second_runner(
      [&] { status = session.Execute(parent.get_token(), Command("sleep 30"), second_recorder.Sender()); });
  ASSERT_TRUE(second_recorder.WaitFor(kEventStarted));
  parent.request_stop();
  second_runner.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(std::errc::operation_canceled));
  EXPECT_EQ(second_recorder.Events().back().Type, kEventCanceled);

  // An owner whose context has already ended runs nothing.
  const Outcome already = Execute(session, Command("echo never"), parent.get_token());
  ASSERT_FALSE(already.status);
  EXPECT_EQ(already.Types(), (std::vector<std::string>{"canceled"}));

  // The session is free again.
  EXPECT_TRUE(Execute(session, Command("true")).status);
}

TEST(ConsoleTest, ChildEnvironmentHasNoSecrets) {
  const char* secrets[] = {"SECRET_KEY",
                           "ZK_LUMORA_PRIVILEGED_RPC",
                           "ZK_LUMORA_PRIVILEGED_RPC_TOKEN",
                           "ZK_LUMORA_PRIVILEGED_RPC_TOKEN_FILE",
                           "ZK_LUMORA_PRIVILEGED_RPC_PORT",
                           "SETTINGS_PASSWORD",
                           "CONNECTIONS_PASSWORD"};
  ScopedEnv env;
  for (const char* name : secrets) env.Set(name, "hidden-value");
  env.Set("CONSOLE_TEST_VISIBLE", "shown");
  Session session(Launcher(), *foundation::clock::SystemClock());
  const Outcome run = Execute(session, Command("env"));
  ASSERT_TRUE(run.status);
  const std::string out = run.Output();
  EXPECT_NE(out.find("CONSOLE_TEST_VISIBLE=shown\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden-value"), std::string::npos) << out;
}

// The body of the child: 0 when the command failed cleanly and left no
// process, else another exit code.
int RunOutOfTasks() {
  const uid_t uid = 3'900'000'000u + static_cast<uid_t>(::getpid());
  const rlimit three{3, 3};
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
      ::setrlimit(RLIMIT_NPROC, &three) != 0) {
    return 2;
  }
  Session session(Launcher(), *foundation::clock::SystemClock());
  const Outcome run = Execute(session, Command("sleep 30", "/"));
  // The shell cannot start its command: it fails, and the run reports it as
  // its last event.
  const bool failed = !run.status && run.events.size() >= 2 && run.events.front().Type == kEventStarted &&
                      run.Last().Type == kEventDone && run.Last().Error == run.status.error().message();
  // The shell was reaped and nothing of it is left.
  const bool none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
  return failed && none_left ? 0 : 1;
}

// Out of tasks (the system's limit) once the shell runs, the command fails
// and nothing of it is left: no crash, no shell running unwatched. The run
// itself needs no thread. The child of the death test runs as a user of its
// own that may have three tasks at once: itself, the shell's runner and the
// shell.
TEST(ConsoleTest, OutOfTasksFailsTheCommandAndLeavesNoProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user with a task limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(RunOutOfTasks()), ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleTest, JsonForms) {
  Event bare;
  bare.Type = "done";
  EXPECT_EQ(ToJson(bare).dump(), R"({"timestamp":"0001-01-01T00:00:00Z","type":"done"})");

  Event full;
  full.ID = "x";
  full.Type = "output";
  full.Stream = "stdout";
  full.Data =
      "a\xff"
      "b\xe2\x82";  // not valid UTF-8
  full.Cwd = "/tmp";
  full.ExitCode = -1;
  full.Error = "e";
  const nlohmann::json j = ToJson(full);
  EXPECT_EQ(j["data"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(j["exitCode"], -1);
  EXPECT_EQ(j["id"], "x");
  EXPECT_EQ(j["cwd"], "/tmp");
  EXPECT_EQ(j["error"], "e");
  EXPECT_EQ(j["stream"], "stdout");
  EXPECT_EQ(foundation::text::ToValidUtf8("h\xc3\xa9 \xf0\x9f\x98\x80"), "h\xc3\xa9 \xf0\x9f\x98\x80");

  {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1715000000)) + 123450000ns;
    EXPECT_EQ(FormatTimestamp(when), "2024-05-06T12:53:20.12345Z");
    EXPECT_EQ(FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1715000000))),
              "2024-05-06T12:53:20Z");
  }
  {
    ScopedEnv tz("TZ", "XYZ-02:30");
    ::tzset();
    EXPECT_EQ(FormatTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1715000000))),
              "2024-05-06T15:23:20+02:30");
  }
  ::tzset();

  auto request =
      ParseRequest(nlohmann::json::parse(R"({"id":"1","command":"ls","cwd":"/","timeoutSeconds":5,"x":1})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ID, "1");
  EXPECT_EQ(request->Command, "ls");
  EXPECT_EQ(request->Cwd, "/");
  EXPECT_EQ(request->TimeoutSeconds, 5);
  EXPECT_TRUE(ParseRequest(nlohmann::json::parse(R"({"command":"ls","timeoutSeconds":null})")));
  for (const char* bad :
       {R"("ls")", R"([1])", R"({"command":5})", R"({"timeoutSeconds":"5"})", R"({"timeoutSeconds":1.5})"}) {
    EXPECT_FALSE(ParseRequest(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace lumora::channels::console
