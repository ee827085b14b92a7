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

// Built-in scripts, the running executable and the process's stop signal.
// Running programs is the process launcher's (platform/process_launcher).
namespace lumora::foundation::utils {

// Folder of the built-in scripts inside an EmbedFS.
inline constexpr std::string_view kEmbeddedScriptDir = "cmd/";
// In development mode scripts are read from this folder of the working
// directory instead.
inline constexpr std::string_view kDevelopmentScriptDir = "_cmd/linux-arm";
// In development mode GetExecutable names this file of the working directory.
inline constexpr std::string_view kDevelopmentMainSource = "apps/zk-lumora-runtime/main.cpp";
// The interpreter of the built-in scripts.
inline constexpr std::string_view kScriptShell = "/bin/bash";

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

// The absolute path of the running executable, symbolic links resolved; in
// development mode the absolute path of the main source file in the working
// directory instead.
Result<std::filesystem::path> GetExecutable();
// The path of a running binary that was replaced on disk, from the link text
// of /proc/self/exe ("<path> (deleted)"): that path when a regular file is
// there again, else nothing.
std::optional<std::filesystem::path> ReplacedExecutable(std::string_view link);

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
    // The system's steady clock: the deadline of a condition variable's wait.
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

}  // namespace lumora::foundation::utils
