#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/base/result.hpp"
#include "platform/service_manager/service_manager.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::foundation::io_threads {
class IoThreads;
}  // namespace lumora::foundation::io_threads

// The service supervisor: the process the service manager runs. It serves
// the privileged RPC for the agent, makes sure the daily reboot service is
// installed and running, and keeps exactly one agent child running: it
// relaunches the agent after every exit, replaces a headless agent as soon
// as an interactive session appears, and on stop ends the agent gracefully,
// then forcibly.
namespace lumora::entry::service {

// Log texts.
inline constexpr std::string_view kLogStarting = "Starting ";
inline constexpr std::string_view kLogFromService = " from service";
inline constexpr std::string_view kLogStopping = "Stopping ";
inline constexpr std::string_view kLogExited = "program exited with status code {}";
inline constexpr std::string_view kLogSessionHandover =
    "Active user session detected, restarting runtime in user session context";
inline constexpr std::string_view kLogHandoverKillFailed =
    "Error stopping runtime during user-session handover: {}";
inline constexpr std::string_view kLogTermFailed =
    "Error signalling runtime process for graceful shutdown: {}";
inline constexpr std::string_view kLogNotGraceful = "Runtime process did not stop gracefully, killing it";
inline constexpr std::string_view kLogKillFailed = "Error killing runtime process: {}";
inline constexpr std::string_view kLogEdgeStopFailed = "Error stopping service-managed edge process";
inline constexpr std::string_view kLogReleasedStaleHelper = "Released stale privileged RPC helper on port {}";

// Error texts.
inline constexpr std::string_view kErrExecutableNotFound = "failed to find executable {}: {}";
inline constexpr std::string_view kErrRPCServer = "failed to start privileged RPC server";
inline constexpr std::string_view kErrNoLaunch = "the agent launch is not available in this build";

// The child's environment entries added at start.
inline constexpr std::string_view kEnvFromServiceEntry = "ZK_LUMORA_FROM_SERVICE=1";
inline constexpr std::string_view kEnvRPCToken = "ZK_LUMORA_PRIVILEGED_RPC_TOKEN";
inline constexpr std::string_view kEnvRPCPort = "ZK_LUMORA_PRIVILEGED_RPC_PORT";
inline constexpr std::string_view kEnvRPC = "ZK_LUMORA_PRIVILEGED_RPC";
inline constexpr std::string_view kEnvRuntimeMode = "ZK_LUMORA_RUNTIME_MODE";
inline constexpr std::string_view kRuntimeModeServiceUserAgent = "service-user-agent";

// Every wait of the supervisor and of the service control. Only tests
// shorten them.
struct Limits {
  // From a child's end (or a failed launch) to the next launch.
  std::chrono::milliseconds relaunchDelay{1000};
  // How often a headless child's watch looks for an interactive session.
  std::chrono::milliseconds handoverInterval{3000};
  // How long Stop gives the child after SIGTERM before SIGKILL.
  std::chrono::milliseconds stopGrace{10000};
  // How long the RPC server's bind is retried while its port is taken, and
  // how often.
  std::chrono::milliseconds bindRetryWindow{8000};
  std::chrono::milliseconds bindRetryInterval{250};
  // How long a stale helper on the RPC port gets after SIGTERM before
  // SIGKILL.
  std::chrono::milliseconds staleHelperGrace{2000};
  // Between the tries of "start" in an action list, and how many.
  std::chrono::milliseconds startRetryInterval{800};
  int startTries = 3;
};

// The supervisor's definition of its child.
struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // The executable's directory, and the path as the process found it.
  std::string Dir;
  std::string Exec;
  // "-d" in debug mode, then "-q" in quiet mode.
  std::vector<std::string> Args;
  // "NAME=value" entries; initially kEnvFromServiceEntry alone.
  std::vector<std::string> Env;
};

// One launched agent: its process id (a child of this process, which reaps
// it) and whether it runs headless, outside any user's session.
struct LaunchedChild {
  int pid = -1;
  bool headless = false;
};

// Starts one agent from the executable, its directory, its arguments and
// its environment. The environment holds the RPC token: an implementation
// never logs it.
using LaunchFunction = std::function<Result<LaunchedChild>(const std::string& exe, const std::string& dir,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env)>;

// What the supervisor works with; unset functions take the defaults named.
struct ProgramOptions {
  Config config;
  // The privileged RPC port it serves.
  std::string port;
  // Debug and quiet switches handed to the daily reboot service.
  bool debug = false;
  bool quiet = false;
  // The agent launch; unset, every launch fails with kErrNoLaunch.
  LaunchFunction launch;
  // Whether an interactive user session exists (false when unset).
  std::function<bool()> hasInteractiveUserSession;
  // Serves the privileged operations on `io` at the port (privileged
  // rpc::InitServer), and stops serving (rpc::Stop).
  std::function<Status(boost::asio::io_context& io, const std::string& port)> startRPCServer;
  std::function<Status()> stopRPCServer;
  // Installs and starts the daily reboot service (its installer's Init).
  std::function<Status(bool debug, bool quiet)> initRebootService;
  Limits limits;
  // The process table, and the executable whose stale helpers on the RPC
  // port are ended (this process's own).
  std::string procRoot = "/proc";
  std::string ownExecutable = "/proc/self/exe";
  // Threads of the supervisor's own io_context (the RPC server and the
  // supervisor's calls to it).
  int ioThreads = 2;
};

// The supervisor handed to the service manager interface.
//
// Thread contract: Start and Stop are called from one thread (the service
// manager's main task), Start first; Stop ends and joins every thread the
// supervisor started. The destructor stops a started supervisor.
class program final : public platform::service_manager::Program {
 public:
  explicit program(ProgramOptions options);
  ~program() override;
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Finds the executable, starts the RPC server (retrying a taken port),
  // completes the child's environment, ensures the daily reboot service and
  // starts the child task.
  Status Start() override;
  // Ends the child (SIGTERM, then SIGKILL after the grace), stops the
  // service-managed VPN edge and the RPC server. Always succeeds.
  Status Stop() override;

 private:
  // Starts the RPC server at `port`, retrying every bindRetryInterval for
  // bindRetryWindow while the address is in use; after the first such
  // failure a stale helper of this executable holding the port is ended.
  Status initPrivilegedRPCServerWithRecovery(const std::string& port);
  // The child task: one run pass per child, a relaunch pause between them.
  void runLoop(std::stop_token stop);
  void run();
  // True when the next pass should run (not stopping after the pause).
  bool relaunch(std::stop_token stop);
  void monitorUserSessionHandover(std::stop_token stop, int pid);
  void stopServiceManagedEdge();
  // Waits `d` unless stopping or `stop` comes first; true when it waited.
  bool Pause(std::stop_token stop, std::chrono::milliseconds d);

  ProgramOptions options_;
  std::string fullExec_;
  std::vector<std::string> env_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  // Guards proc_ and procDone_; cv_ is told when the child ends and when
  // stopping is set. A signal goes to proc_ only while procDone_ is false:
  // the child is not reaped before procDone_ is set, so its id cannot have
  // been reused.
  std::mutex procMu_;
  std::condition_variable_any cv_;
  int proc_ = -1;
  bool procDone_ = true;

  std::unique_ptr<foundation::io_threads::IoThreads> io_;
  std::jthread runThread_;
};

// True for the system error EADDRINUSE, or a text that, lowered, holds
// "address already in use" or "only one usage of each socket address".
bool isAddressAlreadyInUseError(const Error& error);

// The child's environment: `base`, then the token and the port appended,
// then ZK_LUMORA_PRIVILEGED_RPC=1 and ZK_LUMORA_RUNTIME_MODE=
// service-user-agent, each replacing the first entry of its name or
// appended.
std::vector<std::string> ChildEnvironment(std::vector<std::string> base, std::string_view token,
                                          std::string_view port);

// The executable found as a program search would: a path holding "/" is
// checked as it is, a bare name is looked up in PATH.
Result<std::string> lookPath(const std::string& file);

}  // namespace lumora::entry::service
