#include "platform/process_launcher/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/process.hpp"

namespace lumora::platform::process_launcher {
namespace fs = std::filesystem;

Result<ProcessOutput> RunProcess(ProcessLauncher& launcher, const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) return Fail("exec: no command");
  const std::string& program = argv.front();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  foundation::utils::UniqueFd read_end(pipe_fds[0]);
  foundation::utils::UniqueFd write_end(pipe_fds[1]);

  LaunchOptions launch;
  launch.argv = argv;
  launch.search_path = true;
  launch.environment = options.environment;
  launch.remove_from_environment = options.remove_from_environment;
  launch.keep_secrets = options.keep_secrets;
  launch.working_directory = options.working_directory.string();
  launch.stdout_target = StdioTarget::Descriptor(write_end.get());
  launch.stderr_target = StdioTarget::Descriptor(write_end.get());
  Result<int> pid = launcher.Launch(launch);
  write_end.Close();
  if (!pid) return std::move(pid).error();

  ProcessOutput result;
  const bool limited = options.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  char buf[16384];
  for (;;) {
    if (limited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the deadline check above decides
    }
    const ssize_t n = ::read(read_end.get(), buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) ::kill(*pid, SIGKILL);
  read_end.Close();

  Result<ExitStatus> status = WaitForExit(*pid);
  if (!status) return Fail(Error::FromErrno(fmt::format("wait {}", program), status.error().sys().value()));
  if (timed_out) {
    return Fail(Error(fmt::format("{}: timed out after {} ms", program, options.timeout.count()),
                      std::make_error_code(std::errc::timed_out)));
  }
  static_cast<ExitStatus&>(result) = *status;
  return result;
}

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return RunProcess(SystemLauncher(), argv, options);
}

Result<std::string> RunBuiltinScript(std::string_view fileName, const std::vector<std::string>& args) {
  auto path = foundation::utils::PrepareExecutable(fileName);
  if (!path) return std::move(path).error();

  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.emplace_back(foundation::utils::kScriptShell);
  argv.push_back(path->string());
  argv.insert(argv.end(), args.begin(), args.end());
  // The scripts have no use for any of the device's secrets.
  auto run = RunProcess(argv);

  std::error_code ec;
  if (!fs::remove(*path, ec) && ec) foundation::logger::Debugf("remove {}: {}", path->string(), ec.message());

  if (!run) return std::move(run).error();
  if (!run->Success()) {
    const std::string_view text = foundation::text::TrimSpace(run->output);
    return Fail(text.empty() ? run->StatusText() : std::string(text));
  }
  return std::move(run->output);
}

Status RebootSystem() {
  auto run = RunProcess({std::string(kRebootCommand)});
  if (!run) return std::move(run).error();
  if (!run->Success()) return Fail(run->StatusText());
  return Ok();
}

}  // namespace lumora::platform::process_launcher
