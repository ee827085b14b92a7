#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"

// Starting child processes: the one place that turns a plain description of
// a child (program, arguments, environment, standard descriptors, working
// directory, process group) into a running process. Callers never see the C
// spawn interface.
namespace lumora::platform::process_launcher {

// Where one of the child's standard descriptors (0, 1 or 2) comes from.
struct StdioTarget {
  enum class Kind {
    kNullDevice,  // /dev/null, read-only for input and write-only for output
    kDescriptor,  // a copy of `fd` as the child sees it at that point
    kOpenPath,    // `path` opened in the child with `flags`
  };
  Kind kind = Kind::kNullDevice;
  int fd = -1;
  std::string path;
  int flags = 0;

  static StdioTarget NullDevice() { return {}; }
  // A descriptor of this process (a pipe's write end, say); the launcher
  // neither closes nor changes it. The child's descriptors 0 to 2 are set in
  // that order, so Descriptor(0) for standard output copies the child's
  // fresh standard input.
  static StdioTarget Descriptor(int fd) { return {Kind::kDescriptor, fd, {}, 0}; }
  // Opened after the child has joined its new session, so that a terminal
  // opened without O_NOCTTY becomes the session's controlling terminal.
  static StdioTarget OpenPath(std::string path, int flags) {
    return {Kind::kOpenPath, -1, std::move(path), flags};
  }
};

// The process group and session a child starts in.
enum class Grouping {
  kInherit,          // this process's group and session
  kNewProcessGroup,  // a group of its own (id = the child's id) in this session
  kNewSession,       // the leader of a new session and group
};

// The identity a child runs with: its user and primary group, and no
// supplementary group at all.
struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// A descriptor of this process that the child gets as `child_fd` (3 or
// more). The launcher neither closes nor changes `fd`.
struct InheritedFd {
  int fd = -1;
  int child_fd = -1;
};

// A child whose descendants all end with it. Its program runs under a
// runner: a copy of this process made with fork, which runs no other program
// and holds none of this process's descriptors but `ended_fd`, and which is
// a child subreaper (PR_SET_CHILD_SUBREAPER) for the program's descendants
// alone, so that none of them escapes it, neither by leaving the program's
// group or session nor when its own parent ends. Launch returns the runner's
// id; `grouping` applies to the program, and the runner stays in this
// process's group.
//   - When the program has ended, the runner closes its copy of `ended_fd`
//     (if given: a pipe's write end, say, of 3 or more; the program does not
//     get it), which tells the program's end apart from the runner's.
//   - Once the program has ended and no descendant is left, the runner ends.
//   - SIGTERM to the runner kills the program, if it still runs, and every
//     descendant left, with SIGKILL, and the runner ends once none is left.
//   - The runner ends with the program's wait status: the same exit code, or
//     the same signal.
// The runner is never killed with SIGKILL: its descendants would escape to
// init. While it lives, the memory this process changes is copied once for
// it (the copy-on-write of fork), so it suits children that run for minutes
// rather than for the life of the device.
struct Containment {
  int ended_fd = -1;
};

// One child to start.
struct LaunchOptions {
  // argv[0] is the program: a path, or a bare name looked up in this
  // process's PATH when `search_path` is set. No shell is involved.
  std::vector<std::string> argv;
  bool search_path = false;
  // The child's whole environment ("NAME=value"); nothing means this
  // process's.
  std::optional<std::vector<std::string>> environment;
  // Variables left out of the environment (exact names).
  std::vector<std::string> remove_from_environment;
  // The device's secrets (IsSecretEnvironmentName) never reach a child,
  // whichever environment it gets, except the ones named here: the few
  // children that need a credential ask for it by name.
  std::vector<std::string> keep_secrets;
  // The child's working directory; empty means this process's.
  std::string working_directory;
  StdioTarget stdin_target = StdioTarget::NullDevice();
  StdioTarget stdout_target = StdioTarget::NullDevice();
  StdioTarget stderr_target = StdioTarget::NullDevice();
  Grouping grouping = Grouping::kInherit;
  // Set: the child drops its supplementary groups, then takes the group and
  // then the user, before its program runs (this process must be allowed to
  // change them, which in practice means root).
  std::optional<Credentials> credentials;
  // Descriptors the child keeps besides its standard ones, at the numbers
  // given (each number once).
  std::vector<InheritedFd> inherited_fds;
  // Set: the child runs under a runner that ends every descendant with it
  // (see Containment). A detached child cannot be contained.
  std::optional<Containment> containment;
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;  // valid when term_signal is 0
  int term_signal = 0;

  bool Success() const { return term_signal == 0 && exit_code == 0; }
  // "exit status 3" or "signal: killed".
  std::string StatusText() const;
  // From a waitpid status word.
  static ExitStatus FromWaitStatus(int status);
};

// Starts child processes. Every child gets, whatever the options say: no
// descriptor of this process other than its standard ones and the inherited
// ones it names, default signal
// dispositions and an empty signal mask, and no secret it did not ask for.
// Safe to use from several threads.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts the child and gives its process id; the caller reaps it (for
  // instance with WaitForExit). Fails with "exec: no command" for an empty
  // argv, "chdir <dir>: <reason>" when the working directory cannot be
  // entered and "exec <program>: <reason>" when the program cannot be run;
  // with credentials, "setgroups: <reason>", "setgid <gid>: <reason>" or
  // "setuid <uid>: <reason>" when the child cannot take them; an inherited
  // descriptor below 3, named twice or not open gives "inherit descriptor
  // <child_fd>: <reason>", a containment's end descriptor below 3 or not
  // open "containment end descriptor: <reason>". The error carries the
  // system's error.
  virtual Result<int> Launch(const LaunchOptions& options) = 0;

  // Starts the child as the leader of a new session (whatever `grouping`
  // says) and lets it go: an intermediate process starts it and ends at
  // once, and is reaped here, so that the child is adopted by init (or the
  // nearest subreaper), this process keeps no handle on it and no zombie is
  // left behind. Returns once the child's program runs, with the errors of
  // Launch when it cannot be started.
  virtual Status LaunchDetached(const LaunchOptions& options) = 0;
};

// The process's launcher (the Linux one), shared.
ProcessLauncher& SystemLauncher();

// Reaps the child, resuming after signals.
Result<ExitStatus> WaitForExit(int pid);

}  // namespace lumora::platform::process_launcher
