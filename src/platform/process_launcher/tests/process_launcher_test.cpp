#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::platform::process_launcher {
namespace {
namespace fs = std::filesystem;
using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;

// Runs the shell snippet through the launcher with its output into `out`,
// and returns the exit status.
struct Ran {
  ExitStatus status;
  std::string output;
};

Ran RunShell(const std::string& script, LaunchOptions options, const fs::path& out) {
  foundation::utils::UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid());
  options.argv = {"/bin/sh", "-c", script, "sh"};
  options.stdout_target = StdioTarget::Descriptor(file.get());
  Result<int> pid = SystemLauncher().Launch(options);
  file.Close();
  if (!pid) {
    ADD_FAILURE() << pid.error().message();
    return {};
  }
  Result<ExitStatus> status = WaitForExit(*pid);
  EXPECT_TRUE(status);
  return {status ? *status : ExitStatus{}, ReadFile(out)};
}

TEST(ProcessLauncherTest, GroupingAndStandardDescriptors) {
  TempDir dir;
  const fs::path out = dir.path() / "out";

  // "<pid> <pgid> <sid>" of the child against this process's group and
  // session.
  const std::string ids = "echo $$ $(ps -o pgid= -p $$) $(ps -o sid= -p $$)";
  auto fields = [](const std::string& text) {
    std::vector<long> v;
    std::istringstream in(text);
    for (long x; in >> x;) v.push_back(x);
    return v;
  };
  const long own_group = ::getpgrp();
  const long own_session = ::getsid(0);

  LaunchOptions inherit;
  auto same = fields(RunShell(ids, inherit, out).output);
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[1], own_group);
  EXPECT_EQ(same[2], own_session);

  LaunchOptions group;
  group.grouping = Grouping::kNewProcessGroup;
  auto grouped = fields(RunShell(ids, group, out).output);
  ASSERT_EQ(grouped.size(), 3u);
  EXPECT_EQ(grouped[1], grouped[0]);
  EXPECT_EQ(grouped[2], own_session);

  LaunchOptions session;
  session.grouping = Grouping::kNewSession;
  auto led = fields(RunShell(ids, session, out).output);
  ASSERT_EQ(led.size(), 3u);
  EXPECT_EQ(led[1], led[0]);
  EXPECT_EQ(led[2], led[0]);

  // Standard input from a path, standard error copied from the child's
  // standard output; every other descriptor closed; signals at their
  // defaults whatever this process blocks.
  const fs::path in = dir.path() / "in";
  testing::test_support::WriteFileWithParents(in, "from the file\n");
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  LaunchOptions stdio;
  stdio.stdin_target = StdioTarget::OpenPath(in.string(), O_RDONLY);
  stdio.stderr_target = StdioTarget::Descriptor(STDOUT_FILENO);
  stdio.working_directory = dir.path().string();
  const Ran ran = RunShell("cat; echo to-err >&2; [ -e /proc/self/fd/" + std::to_string(leaked) +
                               " ] && echo leaked; grep -c '^SigBlk:\\s*0*$' /proc/self/status; pwd",
                           stdio, out);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  EXPECT_TRUE(ran.status.Success()) << ran.status.StatusText();
  EXPECT_EQ(ran.output, "from the file\nto-err\n1\n" + dir.path().string() + "\n");
}

TEST(ProcessLauncherTest, StartErrorsNameTheirCause) {
  TempDir dir;
  struct Case {
    LaunchOptions options;
    std::string text;
    std::errc code;
  };
  LaunchOptions missing;
  missing.argv = {"/nonexistent/program"};
  LaunchOptions not_searched;
  not_searched.argv = {"sh", "-c", "true"};  // a bare name needs search_path
  LaunchOptions gone_dir;
  gone_dir.argv = {"/bin/true"};
  gone_dir.working_directory = (dir.path() / "gone").string();
  const Case cases[] = {
      {missing, "exec /nonexistent/program: no such file or directory", std::errc::no_such_file_or_directory},
      {not_searched, "exec sh: no such file or directory", std::errc::no_such_file_or_directory},
      {gone_dir, "chdir " + gone_dir.working_directory + ": no such file or directory",
       std::errc::no_such_file_or_directory},
  };
  // A child that keeps a descriptor is started another way; it reports the
  // same failures.
  foundation::utils::UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(kept.valid());
  for (const bool keeps : {false, true}) {
    for (Case c : cases) {
      if (keeps) c.options.inherited_fds = {{kept.get(), 3}};
      Result<int> pid = SystemLauncher().Launch(c.options);
      ASSERT_FALSE(pid) << c.text;
      EXPECT_EQ(pid.error().message(), c.text);
      EXPECT_TRUE(pid.error().Is(c.code)) << c.text;
      // A detached start reports the same failure, told by its intermediate.
      Status detached = SystemLauncher().LaunchDetached(c.options);
      ASSERT_FALSE(detached) << c.text;
      EXPECT_EQ(detached.error().message(), c.text);
      EXPECT_TRUE(detached.error().Is(c.code)) << c.text;
    }
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a failed start leaves no child behind";
  EXPECT_EQ(SystemLauncher().Launch({}).error().message(), "exec: no command");
  EXPECT_EQ(SystemLauncher().LaunchDetached({}).error().message(), "exec: no command");

  for (const bool keeps : {false, true}) {
    LaunchOptions searched;
    searched.argv = {"sh", "-c", "exit 3"};
    searched.search_path = true;
    if (keeps) searched.inherited_fds = {{kept.get(), 3}};
    Result<int> pid = SystemLauncher().Launch(searched);
    ASSERT_TRUE(pid) << pid.error().message();
    Result<ExitStatus> ended = WaitForExit(*pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->StatusText(), "exit status 3");
  }
}

TEST(ProcessLauncherTest, InheritedDescriptorsArriveAtTheirNumbers) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  testing::test_support::WriteFileWithParents(dir.path() / "a", "first\n");
  testing::test_support::WriteFileWithParents(dir.path() / "b", "second\n");
  foundation::utils::UniqueFd a(::open((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC));
  foundation::utils::UniqueFd b(::open((dir.path() / "b").c_str(), O_RDONLY | O_CLOEXEC));
  foundation::utils::UniqueFd again(::open((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC));
  foundation::utils::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(a.valid() && b.valid() && again.valid() && leaked.valid());
  const std::string fa = std::to_string(a.get());
  const std::string fb = std::to_string(b.get());

  // Each one moves to the other's number; a third goes to 9 (the shell
  // reads single-digit descriptors only); nothing else
  // of this process's reaches the child, and the standard descriptors are
  // set as ever.
  LaunchOptions swap;
  ASSERT_LT(std::max({a.get(), b.get(), again.get()}), 9);
  swap.inherited_fds = {{a.get(), b.get()}, {b.get(), a.get()}, {again.get(), 9}};
  swap.stderr_target = StdioTarget::Descriptor(STDOUT_FILENO);
  swap.grouping = Grouping::kNewSession;
  const Ran ran =
      RunShell("cat <&" + fb + "; cat <&" + fa + "; cat <&9; echo err >&2; [ -e /proc/self/fd/" +
                   std::to_string(leaked.get()) + " ] && echo leaked; ps -o sid= -p $$ | tr -d ' '",
               swap, out);
  EXPECT_TRUE(ran.status.Success()) << ran.status.StatusText() << ran.output;
  EXPECT_EQ(ran.output.substr(0, ran.output.rfind("err\n") + 4), "first\nsecond\nfirst\nerr\n");
  const std::string session = ran.output.substr(ran.output.rfind("err\n") + 4);
  EXPECT_NE(session, std::to_string(::getsid(0)) + "\n") << "the child leads its own session";

  struct Case {
    std::vector<InheritedFd> inherited;
    std::string text;
  };
  const int closed = [] {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
  }();
  const Case refused[] = {
      {{{a.get(), 2}}, "inherit descriptor 2: invalid argument"},
      {{{a.get(), 7}, {b.get(), 7}}, "inherit descriptor 7: invalid argument"},
      {{{closed, 9}}, "inherit descriptor 9: bad file descriptor"},
  };
  for (const Case& c : refused) {
    LaunchOptions options;
    options.argv = {"/bin/true"};
    options.inherited_fds = c.inherited;
    Result<int> pid = SystemLauncher().Launch(options);
    ASSERT_FALSE(pid) << c.text;
    EXPECT_EQ(pid.error().message(), c.text);
  }
}

TEST(ProcessLauncherTest, CredentialsDropEveryGroup) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  LaunchOptions options;
  options.credentials = Credentials{65534, 65534};
  options.stderr_target = StdioTarget::Descriptor(STDOUT_FILENO);
  if (::geteuid() != 0) {
    // Without the right to change identity the start fails and says so.
    options.argv = {"/bin/true"};
    Result<int> pid = SystemLauncher().Launch(options);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message(), "setgroups: operation not permitted");
    GTEST_SKIP() << "the child's identity can only be changed by root";
  }
  // The test runs as root, whose supplementary groups must not survive.
  ASSERT_EQ(::setgroups(1, std::vector<gid_t>{0}.data()), 0);
  const Ran ran =
      RunShell("id -u; id -g; id -G; cat /proc/self/status | grep -E '^(Uid|Gid|Groups):'", options, out);
  EXPECT_TRUE(ran.status.Success()) << ran.status.StatusText() << ran.output;
  EXPECT_EQ(ran.output,
            "65534\n65534\n65534\nUid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\n"
            "Groups:\t \n");

  // A child that may not run as that user cannot start its program.
  fs::permissions(dir.path(), fs::perms::owner_all);
  testing::test_support::WriteFileWithParents(dir.path() / "script", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir.path() / "script", fs::perms::owner_all);
  options.argv = {(dir.path() / "script").string()};
  Result<int> pid = SystemLauncher().Launch(options);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "exec " + options.argv[0] + ": permission denied");
}

TEST(ProcessLauncherTest, DetachedChildIsLetGo) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  // The child reports "<pid> <parent> <session>" and its environment.
  LaunchOptions options;
  options.argv = {"/bin/sh", "-c", "{ echo $$ $PPID $(ps -o sid= -p $$); env; } > out.tmp && mv out.tmp out"};
  options.working_directory = dir.str();
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "SECRET_KEY=device-key", "SHOWN=yes"};
  options.grouping = Grouping::kInherit;  // a detached child leads its own session whatever this says
  ASSERT_TRUE(SystemLauncher().LaunchDetached(options));

  // Its intermediate is reaped already: this process has no child left.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(testing::test_support::Eventually([&] { return fs::exists(out); },
                                                testing::test_support::Scaled(std::chrono::seconds(10))));
  std::istringstream report(ReadFile(out));
  long pid = 0;
  long parent = 0;
  long session = 0;
  report >> pid >> parent >> session;
  EXPECT_GT(pid, 0);
  EXPECT_NE(parent, ::getpid());
  EXPECT_EQ(session, pid) << "the child leads a session of its own";
  const std::string env = ReadFile(out);
  EXPECT_NE(env.find("\nSHOWN=yes\n"), std::string::npos);
  EXPECT_EQ(env.find("device-key"), std::string::npos);
}

// Reads `fd` until its end within the deadline; nothing when the end did
// not come.
std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string data;
  char buf[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// A contained child: its end descriptor closes when the program ends, its
// runner keeps none of this process's descriptors, lives on while a
// descendant does and ends every one of them on SIGTERM, and passes the
// program's status on. No descendant is left once the runner is reaped.
TEST(ProcessLauncherTest, AContainedChildEndsWithEveryDescendant) {
  struct Case {
    const char* name;
    // "{}" stands for the file that gets the id of a descendant that escapes
    // the program's group and session.
    std::string script;
    bool escapes;
    // SIGTERM to the runner while the program still runs.
    bool terminate_running;
    std::string want_status;
  };
  const std::string wait_for_id = "while [ ! -s {} ]; do sleep 0.01; done; ";
  const Case cases[] = {
      {"exit code", "echo ran; exit 3", false, false, "exit status 3"},
      {"signal", "echo ran; kill -9 $$", false, false, "signal: killed"},
      {"setsid, output to the null device",
       "echo ran; setsid sh -c 'echo $$ > {}; exec sleep 313' >/dev/null 2>&1 </dev/null & " + wait_for_id +
           "exit 4",
       true, false, "exit status 4"},
      {"orphaned by its parent, descriptors closed",
       "echo ran; (setsid sh -c 'echo $$ > {}; exec sleep 313 <&- >&- 2>&-' &); " + wait_for_id + "exit 0",
       true, false, "exit status 0"},
      {"terminated while running",
       "echo ran; setsid sh -c 'echo $$ > {}; exec sleep 313' >/dev/null 2>&1 </dev/null & sleep 313", true,
       true, "signal: killed"},
  };
  const auto deadline = testing::test_support::Scaled(std::chrono::seconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string id_file = (dir.path() / "id").string();
    std::string script = c.script;
    for (auto at = script.find("{}"); at != std::string::npos; at = script.find("{}")) {
      script.replace(at, 2, id_file);
    }
    int out[2];
    int ended[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
    foundation::utils::UniqueFd out_read(out[0]);
    foundation::utils::UniqueFd out_write(out[1]);
    foundation::utils::UniqueFd ended_read(ended[0]);
    foundation::utils::UniqueFd ended_write(ended[1]);
    LaunchOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.stdout_target = StdioTarget::Descriptor(out_write.get());
    options.grouping = Grouping::kNewProcessGroup;
    options.containment = Containment{.ended_fd = ended_write.get()};
    Result<int> runner = SystemLauncher().Launch(options);
    out_write.Close();
    ended_write.Close();
    ASSERT_TRUE(runner) << runner.error().message();

    pid_t escaped = 0;
    if (c.escapes) {
      ASSERT_TRUE(testing::test_support::Eventually([&] { return !ReadFile(id_file).empty(); }, deadline));
      escaped = static_cast<pid_t>(std::stol(ReadFile(id_file)));
    }
    if (c.terminate_running) {
      ASSERT_EQ(::kill(*runner, SIGTERM), 0);
    }
    EXPECT_EQ(ReadToEnd(ended_read.get(), deadline), "") << "the end descriptor closes with the program";
    EXPECT_EQ(ReadToEnd(out_read.get(), deadline), "ran\n") << "the runner holds no copy of the output";
    if (c.escapes && !c.terminate_running) {
      EXPECT_EQ(::waitpid(*runner, nullptr, WNOHANG), 0) << "the runner waits for its descendant";
      EXPECT_EQ(::kill(escaped, 0), 0) << "the descendant runs on until the runner is told";
      ASSERT_EQ(::kill(*runner, SIGTERM), 0);
    }
    Result<ExitStatus> status = WaitForExit(*runner);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->StatusText(), c.want_status);
    if (c.escapes) {
      EXPECT_NE(::kill(escaped, 0), 0) << "the runner ends only after every descendant";
      EXPECT_EQ(errno, ESRCH);
    }
  }

  LaunchOptions detached;
  detached.argv = {"/bin/true"};
  detached.containment = Containment{};
  const Status refused = SystemLauncher().LaunchDetached(detached);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exec: a contained child cannot be detached");
}

TEST(ProcessLauncherTest, SecretsReachAChildOnlyByName) {
  ScopedEnv env;
  env.Set("ZK_LUMORA_PRIVILEGED_RPC_TOKEN", "token-value");
  env.Set("ZK_LUMORA_PRIVILEGED_RPC_PORT", "port-value");
  env.Set("TURN_USERNAME", "turn-user");
  env.Set("LAUNCHER_TEST_VISIBLE", "shown");
  env.Set("LAUNCHER_TEST_REMOVED", "removed");
  TempDir dir;
  const fs::path out = dir.path() / "out";

  LaunchOptions plain;
  plain.remove_from_environment = {"LAUNCHER_TEST_REMOVED"};
  const std::string all = RunShell("env", plain, out).output;
  EXPECT_NE(all.find("LAUNCHER_TEST_VISIBLE=shown\n"), std::string::npos);
  for (const char* hidden : {"token-value", "port-value", "turn-user", "removed"}) {
    EXPECT_EQ(all.find(hidden), std::string::npos) << hidden;
  }

  // The privileged helper's launch names the RPC variables it needs.
  LaunchOptions helper;
  helper.keep_secrets = {"ZK_LUMORA_PRIVILEGED_RPC_TOKEN", "ZK_LUMORA_PRIVILEGED_RPC_PORT"};
  const std::string kept = RunShell("env", helper, out).output;
  EXPECT_NE(kept.find("ZK_LUMORA_PRIVILEGED_RPC_TOKEN=token-value\n"), std::string::npos);
  EXPECT_NE(kept.find("ZK_LUMORA_PRIVILEGED_RPC_PORT=port-value\n"), std::string::npos);
  EXPECT_EQ(kept.find("turn-user"), std::string::npos);

  EXPECT_EQ(FilterEnvironment({"A=1", "SECRET_KEY=k", "PASSWORD", "B=2=3", "TURN_PASSWORD=t"}, {"A"},
                              {"TURN_PASSWORD"}),
            (std::vector<std::string>{"B=2=3", "TURN_PASSWORD=t"}));
}

}  // namespace
}  // namespace lumora::platform::process_launcher
