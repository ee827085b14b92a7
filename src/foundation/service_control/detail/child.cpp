#include "foundation/service_control/detail/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "foundation/utils/fd.hpp"
#include "foundation/utils/process.hpp"

extern char** environ;

namespace lumora::service_control::detail {
namespace {

struct Pipe {
  utils::UniqueFd read;
  utils::UniqueFd write;
  Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return Ok();
  }
};

// The spawn settings, released on every way out.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  int rc = 0;

  Spawn() {
    rc = posix_spawn_file_actions_init(&actions);
    actions_ready = rc == 0;
    if (rc == 0) rc = posix_spawnattr_init(&attr);
    attr_ready = actions_ready && rc == 0;
    if (rc != 0) return;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~Spawn() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
  void Dup(int from, int to) {
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, from, to);
  }
  void Discard(int to) {
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
  }

  Result<pid_t> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty() || argv.front().empty()) return Fail("exec: no command");
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc != 0) return Error::FromErrno("exec " + argv.front(), rc);
    std::vector<char*> c_argv;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attr, c_argv.data(), c_env.data());
    if (err != 0) return Error::FromErrno("exec " + argv.front(), err);
    return pid;
  }
};

Result<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno("wait", errno);
  }
  return status;
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string> LookPath(const std::string& name, const std::string& searchPath) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  std::size_t pos = 0;
  while (pos <= searchPath.size()) {
    std::size_t end = searchPath.find(':', pos);
    if (end == std::string::npos) end = searchPath.size();
    const std::string dir = searchPath.substr(pos, end - pos);
    pos = end + 1;
    // A relative entry would find programs by the working directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

Status RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool mirror,
                std::string& output) {
  Pipe out;
  Pipe err;
  LUMORA_TRY(out.Open());
  if (mirror) LUMORA_TRY(err.Open());
  Spawn spawn;
  spawn.Dup(out.write.get(), STDOUT_FILENO);
  spawn.Dup(mirror ? err.write.get() : out.write.get(), STDERR_FILENO);
  Result<pid_t> pid = spawn.Run(argv, env);
  out.write.Close();
  err.write.Close();
  if (!pid) return std::move(pid).error();

  // Read until every pipe is at its end.
  struct Stream {
    utils::UniqueFd* fd;
    int mirror_to;
  };
  std::vector<Stream> open = {{&out.read, STDOUT_FILENO}};
  if (mirror) open.push_back({&err.read, STDERR_FILENO});
  char buf[16384];
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd->get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i].fd->Close();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      output.append(buf, static_cast<std::size_t>(n));
      // This process's own output is best effort.
      if (mirror)
        (void)utils::WriteAll(open[i].mirror_to, std::string_view(buf, static_cast<std::size_t>(n)), "");
    }
  }
  out.read.Close();
  err.read.Close();

  Result<int> status = Wait(*pid);
  if (!status) return std::move(status).error();
  utils::ProcessOutput result;
  if (WIFSIGNALED(*status)) {
    result.term_signal = WTERMSIG(*status);
  } else if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  }
  if (result.Success()) return Ok();
  return Error(result.StatusText());
}

Result<pid_t> StartDiscarded(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Spawn spawn;
  spawn.Discard(STDOUT_FILENO);
  spawn.Discard(STDERR_FILENO);
  return spawn.Run(argv, env);
}

void KillAndWait(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)Wait(pid);
}

}  // namespace lumora::service_control::detail
