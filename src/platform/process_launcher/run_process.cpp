#include "platform/process_launcher/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/process.hpp"

namespace lumora::platform::process_launcher {
namespace fs = std::filesystem;

namespace {

// One child of RunProcesses while its output is read.
struct Running {
  std::size_t index = 0;
  std::string program;
  int pid = -1;
  foundation::utils::UniqueFd output;
  ProcessOutput result;
};

// Starts one child whose standard output and error go to one pipe.
Result<Running> Start(ProcessLauncher& launcher, std::size_t index, const std::vector<std::string>& argv,
                      const ProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) return Fail("exec: no command");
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
  Running child;
  child.index = index;
  child.program = argv.front();
  child.pid = *pid;
  child.output = std::move(read_end);
  return child;
}

// Reaps the child; its run's outcome is `ended` when it was killed, else
// its exit status with the output read.
Result<ProcessOutput> Reap(Running& child, std::optional<Error> ended) {
  child.output.Close();
  Result<ExitStatus> status = WaitForExit(child.pid);
  if (!status)
    return Fail(Error::FromErrno(fmt::format("wait {}", child.program), status.error().sys().value()));
  if (ended) return Fail(std::move(*ended));
  static_cast<ExitStatus&>(child.result) = *status;
  return std::move(child.result);
}

// How often a stop is checked for when no descriptor can signal it.
constexpr int kStopCheckMs = 50;

Error Canceled(const std::string& program) {
  return Error(fmt::format("{}: canceled", program), std::make_error_code(std::errc::operation_canceled));
}

}  // namespace

void RunProcesses(ProcessLauncher& launcher, const std::vector<std::vector<std::string>>& argvs,
                  const ProcessOptions& options, const RunDone& done) {
  const auto report = [&done](std::size_t index, Result<ProcessOutput> result) {
    if (done) done(index, std::move(result));
  };
  // Wakes the poll below when a stop is requested. Declared before the
  // callback, which is removed (and waited for) first.
  foundation::utils::UniqueFd wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.valid()) {
      on_stop.emplace(options.stop, std::function<void()>([fd = wake.get()] {
                        const std::uint64_t one = 1;
                        (void)!::write(fd, &one, sizeof(one));
                      }));
    }
  }

  std::vector<Running> running;
  for (std::size_t i = 0; i < argvs.size(); ++i) {
    if (options.stop.stop_requested()) {
      report(i, Fail(Canceled(argvs[i].empty() ? std::string() : argvs[i].front())));
      continue;
    }
    Result<Running> child = Start(launcher, i, argvs[i], options);
    if (!child) {
      report(i, std::move(child).error());
      continue;
    }
    running.push_back(std::move(child).value());
  }

  const bool limited = options.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  char buf[16384];
  std::vector<pollfd> fds;
  while (!running.empty()) {
    if (options.stop.stop_requested()) break;
    int wait_ms = -1;
    if (limited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    // Without the wake-up descriptor a stop is seen at the next check.
    if (options.stop.stop_possible() && !wake.valid() && (wait_ms < 0 || wait_ms > kStopCheckMs))
      wait_ms = kStopCheckMs;
    fds.clear();
    for (const Running& child : running) fds.push_back({child.output.get(), POLLIN, 0});
    if (wake.valid()) fds.push_back({wake.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the checks above decide
    // From the back, so that a child that ended can be taken out.
    for (std::size_t k = running.size(); k-- > 0;) {
      if (fds[k].revents == 0) continue;
      Running& child = running[k];
      const ssize_t n = ::read(child.output.get(), buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        child.result.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // The end of its output (or a read error): the child has ended or
      // is about to.
      Running finished = std::move(child);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      report(finished.index, Reap(finished, std::nullopt));
    }
  }
  // Stopped or out of time: the children still running are killed.
  for (Running& child : running) ::kill(child.pid, SIGKILL);
  for (Running& child : running) {
    Error reason =
        timed_out ? Error(fmt::format("{}: timed out after {} ms", child.program, options.timeout.count()),
                          std::make_error_code(std::errc::timed_out))
                  : Canceled(child.program);
    report(child.index, Reap(child, std::move(reason)));
  }
}

Result<ProcessOutput> RunProcess(ProcessLauncher& launcher, const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  Result<ProcessOutput> outcome = Fail("exec: no command");
  RunProcesses(launcher, {argv}, options,
               [&outcome](std::size_t, Result<ProcessOutput> result) { outcome = std::move(result); });
  return outcome;
}

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return RunProcess(SystemLauncher(), argv, options);
}

Status RebootSystem() {
  auto run = RunProcess({std::string(kRebootCommand)});
  if (!run) return std::move(run).error();
  if (!run->Success()) return Fail(run->StatusText());
  return Ok();
}

}  // namespace lumora::platform::process_launcher
