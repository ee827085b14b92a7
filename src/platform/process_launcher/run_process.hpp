#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "platform/process_launcher/process_launcher.hpp"

// Running a program to its end and collecting its output: outside programs,
// the built-in scripts and reboot.
namespace lumora::platform::process_launcher {

inline constexpr std::string_view kRebootCommand = "/sbin/reboot";

struct ProcessOptions {
  // The child's whole environment ("NAME=value"); nothing means this
  // process's.
  std::optional<std::vector<std::string>> environment;
  // Variables left out of the environment.
  std::vector<std::string> remove_from_environment;
  // The secrets (IsSecretEnvironmentName) the child keeps; every other one is
  // left out.
  std::vector<std::string> keep_secrets;
  // The child's working directory; empty means this process's.
  std::filesystem::path working_directory;
  // Zero means no limit. On expiry the child is killed and the run fails
  // with a timed_out error.
  std::chrono::milliseconds timeout{0};
  // Once a stop is requested, a child still running is killed and its run
  // fails with an operation_canceled error ("<program>: canceled"); a run
  // not started yet is not started.
  std::stop_token stop;
};

struct ProcessOutput : ExitStatus {
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (searched in PATH when it has no "/") with the argument
// vector, no shell involved, through `launcher`. Standard input is
// /dev/null; standard output and error go to one pipe whose contents are
// returned. Waits for the exit. An Error means the program could not be
// started (or timed out); an exit status other than 0 is reported in the
// output, not as an Error.
Result<ProcessOutput> RunProcess(ProcessLauncher& launcher, const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});
// The same through SystemLauncher().
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Called with the position of an argument vector and the outcome of its run.
using RunDone = std::function<void(std::size_t index, Result<ProcessOutput> result)>;

// Runs one child per argument vector, side by side, each as RunProcess runs
// it (one timeout for all, counted from the call). Everything happens on
// the calling thread, which starts no other: `done` is called there once per
// argument vector, as soon as that child has ended and been reaped (or at
// once when it could not be started). A child is reaped when its output
// ends, so one that closes its output and goes on is waited for there.
// Returns when every run has ended.
void RunProcesses(ProcessLauncher& launcher, const std::vector<std::vector<std::string>>& argvs,
                  const ProcessOptions& options, const RunDone& done);

// Runs a copy of the built-in script (utils::PrepareExecutable) with
// /bin/bash and the arguments, each passed as one argument, in this
// process's environment without secrets. Returns the combined standard
// output and error. A failed run gives an Error whose text is the trimmed
// combined output, or the exit status when there was none, or the start
// error. The copy is always removed.
Result<std::string> RunBuiltinScript(std::string_view fileName, const std::vector<std::string>& args);

// Runs "/sbin/reboot" and waits for it.
Status RebootSystem();

}  // namespace lumora::platform::process_launcher
