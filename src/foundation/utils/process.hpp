#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

// Built-in scripts, running programs, the running executable, reboot and the
// process's stop signal.
namespace lumora::utils {

// Folder of the built-in scripts inside an EmbedFS.
inline constexpr std::string_view kEmbeddedScriptDir = "cmd/";
// In development mode scripts are read from this folder of the working
// directory instead.
inline constexpr std::string_view kDevelopmentScriptDir = "_cmd/linux-arm";
// In development mode GetExecutable names this file of the working directory.
inline constexpr std::string_view kDevelopmentMainSource = "apps/zk-lumora-runtime/main.cpp";
// The interpreter of the built-in scripts.
inline constexpr std::string_view kScriptShell = "/bin/bash";
inline constexpr std::string_view kRebootCommand = "/sbin/reboot";

// The built-in script names.
inline constexpr std::string_view kScriptInitFirewall = "initFirewall";
inline constexpr std::string_view kScriptResetFirewall = "resetFirewall";
inline constexpr std::string_view kScriptInitPortForwarding = "initPortForwarding";
inline constexpr std::string_view kScriptResetPortForwarding = "resetPortForwarding";
inline constexpr std::string_view kScriptInitOneToOneNat = "initOneToOneNat";
inline constexpr std::string_view kScriptResetOneToOneNat = "resetOneToOneNat";
inline constexpr std::string_view kScriptInitGatewayRoutes = "initGatewayRoutes";
inline constexpr std::string_view kScriptResetGatewayRoutes = "resetGatewayRoutes";
inline constexpr std::string_view kScriptInitRoutes = "initRoutes";
inline constexpr std::string_view kScriptResetRoutes = "resetRoutes";
inline constexpr std::string_view kScriptMacAddress = "macAddress";
inline constexpr std::string_view kScriptTapIp = "tapIp";

// Read-only set of files built into the program, by path ("cmd/initRoutes").
// Filled by the program entry before it is shared; not changed afterwards.
class EmbedFS {
 public:
  void Add(std::string name, std::string contents);
  // The file's contents, or "open <path>: file does not exist".
  Result<std::string> Read(std::string_view path) const;
  bool Contains(std::string_view path) const;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The built-in files used by PrepareExecutable; given by the program entry.
void SetEmbedFS(std::shared_ptr<const EmbedFS> fs);
std::shared_ptr<const EmbedFS> GetEmbedFS();

// Writes a runnable copy of the built-in script fileName to a new file in the
// temporary directory (TMPDIR, else "/tmp"), named after the script, "-", a
// random number and the script's extension, mode 0600. Returns the closed
// file's path; the caller runs it with /bin/bash and removes it. In
// development mode the script is read from "_cmd/linux-arm" instead.
Result<std::filesystem::path> PrepareExecutable(std::string_view fileName);

// Runs a copy of the built-in script with /bin/bash and the arguments, each
// passed as one argument, in this process's environment without SECRET_KEY.
// Returns the combined standard output and error.
// A failed run gives an Error whose text is the trimmed combined output, or
// the exit status when there was none, or the start error. The copy is
// always removed.
Result<std::string> RunBuiltinScript(std::string_view fileName, const std::vector<std::string>& args);

struct ProcessOptions {
  // The child's whole environment ("NAME=value"); nothing means this
  // process's.
  std::optional<std::vector<std::string>> environment;
  // Variables left out of this process's environment when the child inherits
  // it (ignored with an explicit environment).
  std::vector<std::string> remove_from_environment;
  // Also leaves out every variable IsSecretEnvironmentName names (ignored
  // with an explicit environment).
  bool remove_secrets = false;
  // The child's working directory; empty means this process's.
  std::filesystem::path working_directory;
  // Zero means no limit. On expiry the child is killed and the run fails
  // with a timed_out error.
  std::chrono::milliseconds timeout{0};
};

struct ProcessOutput {
  std::string output;  // standard output and standard error, interleaved
  int exit_code = -1;  // valid when term_signal is 0
  int term_signal = 0;

  bool Success() const { return term_signal == 0 && exit_code == 0; }
  // "exit status 3" or "signal: killed".
  std::string StatusText() const;
};

// True for the variables that carry the runtime's credentials and that no
// child started for a user gets: every ZK_LUMORA_PRIVILEGED_RPC* variable (the
// RPC marker, token, token file, port, scope and helper switch), the device
// secret key SECRET_KEY and the passwords of the settings records
// (PASSWORD, SETTINGS_PASSWORD, CONNECTIONS_PASSWORD, TURN_USERNAME and
// TURN_PASSWORD). Names are compared exactly.
bool IsSecretEnvironmentName(std::string_view name);

// This process's environment ("NAME=value", in its order) without the
// variables IsSecretEnvironmentName names.
std::vector<std::string> EnvironmentWithoutSecrets();

// Runs argv[0] (searched in PATH when it has no "/") with the argument
// vector, no shell involved. Standard input is /dev/null; standard output and
// error go to one pipe whose contents are returned. No other descriptor of
// this process reaches the child, and the child starts with default signal
// dispositions and an empty signal mask. Waits for the exit. An Error means
// the program could not be started (or timed out); an exit status other than
// 0 is reported in the output, not as an Error.
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The absolute path of the running executable, symbolic links resolved; in
// development mode the absolute path of the main source file in the working
// directory instead.
Result<std::filesystem::path> GetExecutable();

// Runs "/sbin/reboot" and waits for it.
Status RebootSystem();

// True for a path that is empty after trimming and cleaning, or that belongs
// to a temporary development build (a debugger's "__debug_bin*" or a build
// inside CMake's try-compile folders).
bool IsTransientExecutable(std::string_view executablePath);

// A one-shot, thread-safe stop signal. Closing it more than once is
// harmless; waiters and the stop token see the first close.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal; true for the call that actually closed it. Stop
  // callbacks registered on Token() run in that call.
  bool Close();
  bool Closed() const;
  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or the time has passed; true when closed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Stop requested once the signal is closed.
  std::stop_token Token() const { return source_.get_token(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::stop_source source_;
};

// Closes the signal; nothing happens for a null signal or a closed one.
void CloseStopSignal(StopSignal* signal);

}  // namespace lumora::utils
