#include "platform/service_control/detail/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "foundation/utils/detail/env.hpp"
#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/process_launcher.hpp"

extern char** environ;

namespace lumora::platform::service_control::detail {
namespace {

struct Pipe {
  foundation::utils::UniqueFd read;
  foundation::utils::UniqueFd write;
  Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return Ok();
  }
};

// Starts the program with its standard input from /dev/null and its output
// where `out` and `err` say.
Result<pid_t> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    process_launcher::StdioTarget out, process_launcher::StdioTarget err) {
  process_launcher::LaunchOptions options;
  options.argv = argv;
  options.environment = env;
  options.stdout_target = std::move(out);
  options.stderr_target = std::move(err);
  Result<int> pid = process_launcher::SystemLauncher().Launch(options);
  if (!pid) return std::move(pid).error();
  return static_cast<pid_t>(*pid);
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  auto env_lock = foundation::utils::detail::LockEnv();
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
  using process_launcher::StdioTarget;
  Result<pid_t> pid = Start(argv, env, StdioTarget::Descriptor(out.write.get()),
                            StdioTarget::Descriptor(mirror ? err.write.get() : out.write.get()));
  out.write.Close();
  err.write.Close();
  if (!pid) return std::move(pid).error();

  // Read until every pipe is at its end.
  struct Stream {
    foundation::utils::UniqueFd* fd;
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
        (void)foundation::utils::WriteAll(open[i].mirror_to,
                                          std::string_view(buf, static_cast<std::size_t>(n)), "");
    }
  }
  out.read.Close();
  err.read.Close();

  Result<process_launcher::ExitStatus> status = process_launcher::WaitForExit(*pid);
  if (!status) return std::move(status).error();
  if (status->Success()) return Ok();
  return Error(status->StatusText());
}

Result<pid_t> StartDiscarded(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return Start(argv, env, process_launcher::StdioTarget::NullDevice(),
               process_launcher::StdioTarget::NullDevice());
}

void KillAndWait(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)process_launcher::WaitForExit(pid);
}

}  // namespace lumora::platform::service_control::detail
