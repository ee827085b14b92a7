#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "entry/command_line/command_line.hpp"
#include "entry/data_paths/data_paths.hpp"
#include "foundation/application/application.hpp"
#include "foundation/base/result.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// The entry point of zk-lumora-runtime: the process-wide values prepared
// before anything else runs, the option parsing, and the choice of the one
// role this process takes. Roles built by other components are reached
// through Hooks.
namespace lumora::entry::dispatch {

inline constexpr std::string_view kApplicationCode = "V48817.63";
inline constexpr std::string_view kApplicationName = "ZK Lumora Runtime";
// Read in development mode only, from the executable's directory.
inline constexpr std::string_view kBuildConfigFileName = "build.config";
inline constexpr std::string_view kBuildConfigVersionKey = "version";
// Log file names of a service-control process.
inline constexpr std::string_view kServiceCombineLogName = "combine-service.log";
inline constexpr std::string_view kServiceErrorLogName = "error-service.log";
inline constexpr std::string_view kResetLocalAdminDone = "Local administrator password reset successfully.";
inline constexpr std::string_view kExternalQuit = "External request to quit";
// A privileged helper with scope "vpn-driver" ends after this long.
inline constexpr std::chrono::milliseconds kVpnDriverHelperLifetime = std::chrono::seconds(300);

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;

// Values shared by the whole process, set once at start or by the dispatch.
struct ProcessValues {
  ProcessValues() = default;
  ProcessValues(const ProcessValues&) = delete;
  ProcessValues& operator=(const ProcessValues&) = delete;

  std::string executable;     // symbolic links resolved; empty when unknown
  std::string executableDir;  // "." when executable is empty
  foundation::application::Application applicationData;
  std::unique_ptr<foundation::setup::Setup> Setup;  // from executableDir/.setup.env
  foundation::utils::RuntimeMode currentRuntimeMode;
  // The stop signal: closed once, never reopened; long tasks wait on it.
  foundation::utils::StopSignal stopChan;
  // The entry point's closes of stopChan go through this.
  std::once_flag stopOnce;
  bool serviceInstalled = false;  // set before the runtime body runs
  bool remoteDesktopAvailable = false;
  bool serviceAvailable = false;
  // The built-in shell scripts, also handed to the utilities.
  std::shared_ptr<const foundation::utils::EmbedFS> cmdExecutables;
  // The options; read by the runtime body, the service definition and the
  // tray after parsing.
  std::unique_ptr<command_line::CommandLine> commandLine;
  // The process's argument list, program name first; with -u the list to
  // restart with after the update.
  std::vector<std::string> arguments;
  // Decided by the dispatch for a runtime process.
  bool fromService = false;
  bool privilegedHelper = false;
  bool serviceControlMode = false;
  data_paths::Layout layout;
  std::string rpcPort;  // the privileged RPC port in force
};

// The process's own values.
ProcessValues& Process();

// Closes the stop signal through stopOnce (for the tray's "Quit" and after
// an installation from the tray).
void exit();
// The same for the given values.
void CloseStop(ProcessValues& values);

// Entry points of roles and steps built elsewhere. A role whose hook is not
// set ends the process with "<role> is not available in this build" on
// standard error and status 1; an unset step hook is skipped.
struct Hooks {
  // Roles.
  std::function<Status(const std::string& transactionFile)> updateGuard;
  std::function<Status()> compatibilityProbe;
  // The annotation overlay helper on standard input and output.
  std::function<Status()> overlayHelper;
  // -show-initial-admin-password: prints and gives the exit status.
  std::function<int()> showInitialAdminPassword;
  std::function<Status()> resetLocalAdministratorPassword;
  // The privileged RPC helper's server (the entry point adopts the token
  // and sets the port itself), on the helper's io_context: the helper
  // process has no other executors and makes this one for its server,
  // joining its threads after stopRPCServer.
  std::function<Status(boost::asio::io_context& io, const std::string& port)> startRPCServer;
  std::function<void()> stopRPCServer;
  // -service-actions, -service <action>, -service= (the supervisor).
  std::function<Status(const std::vector<std::string>& actions)> manageServiceActions;
  std::function<Status(const std::string& action)> manageService;
  std::function<Status()> runSupervisor;
  // The runtime body; returns the exit status.
  std::function<int()> runtimeBody;

  // Steps.
  // Registers the browser URL scheme where the mode allows it.
  std::function<void(const foundation::utils::RuntimeMode& mode)> registerURLScheme;
  // Builds the service definition (skipped when unset).
  std::function<Status()> initService;
  // Whether the system service is installed (false when unset).
  std::function<bool()> isServiceInstalled;
  // The hand-over's start request (the own-service control when unset).
  std::function<Status()> startService;
};

// Time limits of the roles. Only test builds change them.
struct RunLimits {
  std::chrono::milliseconds vpnDriverHelperLifetime = kVpnDriverHelperLifetime;
};

// What the program hands to the start-up.
struct StartupConfig {
  // The built-in shell scripts; none means an empty set.
  std::shared_ptr<const foundation::utils::EmbedFS> scripts;
  // Replaces the running executable's path (tests).
  std::optional<std::string> executable;
  // The limits Main runs the roles with.
  RunLimits limits;
};

// The start-up before the options are parsed: build flags, scripts, the
// executable and its directory, the application record (in development mode
// with the version of build.config), the setup record and the options.
void Prepare(ProcessValues& values, const StartupConfig& startup);

// The application record for the executable's directory.
foundation::application::Application BuildApplicationData(const std::string& executableDir, bool development);

// Parses `argv` (program name first) and runs the role it asks for; returns
// the exit status. Values must have been prepared.
int Run(ProcessValues& values, const Hooks& hooks, const std::vector<std::string>& argv, std::ostream& out,
        std::ostream& err, const RunLimits& limits = {});

// Prepare and Run on the process's own values, standard output and error.
int Main(int argc, char** argv, const Hooks& hooks, const StartupConfig& startup = {});

}  // namespace lumora::entry::dispatch
