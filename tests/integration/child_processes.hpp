#pragma once

// Child processes of the root-only integration tests that start programs as
// a user of their own: a child with its output in a file, waited for with a
// deadline, the children reparented to the test (a subreaper), and the
// throwaway user the test makes and removes again.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "runtime_harness.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::integration {

// Starts `args` (argv[0] a path) with exactly `env` as its environment,
// secrets included (the test names what the child needs), standard input
// from /dev/null, standard output and error into `output` (made afresh,
// mode 0600). With Grouping::kNewSession it leads a session of its own, so
// that no terminal of the test's is there for a program to ask on. The
// child's id, or -1 when it could not be started.
inline pid_t SpawnInto(
    const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output,
    platform::process_launcher::Grouping grouping = platform::process_launcher::Grouping::kInherit) {
  namespace pl = platform::process_launcher;
  if (!WriteAll(output, "")) return -1;
  pl::LaunchOptions options;
  options.argv = args;
  options.environment = env;
  for (const std::string& entry : env) options.keep_secrets.push_back(entry.substr(0, entry.find('=')));
  options.stdout_target = pl::StdioTarget::OpenPath(output.string(), O_WRONLY | O_TRUNC);
  options.stderr_target = pl::StdioTarget::Descriptor(STDOUT_FILENO);
  options.grouping = grouping;
  const Result<int> pid = pl::SystemLauncher().Launch(options);
  return pid ? static_cast<pid_t>(*pid) : -1;
}

// The exit status of the child `pid` (128 + signal when a signal ended it),
// waited for at most `deadline`; nothing when it had not ended by then.
inline std::optional<int> AwaitChild(pid_t pid, std::chrono::milliseconds deadline) {
  foundation::utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return std::nullopt;
  pollfd p{pidfd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(deadline.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a system tool to its end with a plain search path; its exit status,
// -1 when it could not be started or did not end within a minute.
inline int RunToEnd(const std::vector<std::string>& args, const fs::path& output) {
  const pid_t pid = SpawnInto(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, output);
  if (pid < 0) return -1;
  return AwaitChild(pid, testing::test_support::Scaled(std::chrono::seconds(60))).value_or(-1);
}

// The children of this process (with a subreaper, also the descendants
// reparented here once their parent ended); with `argument`, only those
// that have it as one of their arguments.
inline std::vector<pid_t> Children(std::string_view argument = {}) {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  const std::string wanted = std::string(argument) + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    if (!argument.empty() && ReadAll(entry.path() / "cmdline").find(wanted) == std::string::npos) continue;
    found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Kills and reaps the children that Children(argument) finds.
inline void EndChildren(std::string_view argument = {}) {
  for (pid_t child : Children(argument)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// The regular files below `dir`, joined.
inline std::string ReadTree(const fs::path& dir) {
  std::string text;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) text += ReadAll(it->path());
  }
  return text;
}

// A system user without a home or a login shell, made with useradd unless
// it exists and removed again at the end of its life when made here (after
// the test's processes of that user have ended). Needs root.
class ThrowawayUser {
 public:
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  static constexpr const char* kUseradd = "/usr/sbin/useradd";
  static constexpr const char* kUserdel = "/usr/sbin/userdel";

  // The tool of the three that is not installed; empty when all are.
  static std::string MissingTool() {
    for (const char* tool : {kSetpriv, kUseradd, kUserdel}) {
      if (::access(tool, X_OK) != 0) return tool;
    }
    return {};
  }

  // The tools' output goes to files in `scratch`, which outlives the user.
  ThrowawayUser(std::string name, fs::path scratch) : name_(std::move(name)), scratch_(std::move(scratch)) {}
  ~ThrowawayUser() {
    if (created_) (void)RunToEnd({kUserdel, name_}, scratch_ / "userdel.txt");
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  // Empty when the user exists now; otherwise what went wrong.
  std::string Make() {
    if (::getpwnam(name_.c_str()) == nullptr) {
      const fs::path output = scratch_ / "useradd.txt";
      if (RunToEnd({kUseradd, "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                    "/usr/sbin/nologin", name_},
                   output) != 0) {
        return "useradd failed: " + ReadAll(output);
      }
      created_ = true;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return "no user " + name_ + " after useradd";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    return {};
  }

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // `dir` becomes the user's, mode 0700; false when it could not.
  bool Own(const fs::path& dir) const {
    return ::chown(dir.c_str(), uid_, gid_) == 0 && ::chmod(dir.c_str(), 0700) == 0;
  }

  // The start of a command line that runs the rest as the user (its user
  // and group, no supplementary groups).
  std::vector<std::string> AsUser() const {
    return {kSetpriv, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
            "--"};
  }

 private:
  std::string name_;
  fs::path scratch_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace lumora::integration
