#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entry/command_line/flag_set.hpp"
#include "foundation/base/result.hpp"

// The options of zk-lumora-runtime: their names, defaults and usage texts,
// the values they parse into, and the argument list used to restart the
// program after an update.
namespace lumora::entry::command_line {

// The program name shown in the usage output.
inline constexpr std::string_view kProgramName = "zk-lumora-runtime";

// Option names, in registration order.
inline constexpr std::string_view kOptVersion = "v";
inline constexpr std::string_view kOptDebug = "d";
inline constexpr std::string_view kOptQuiet = "q";
inline constexpr std::string_view kOptRegister = "r";
inline constexpr std::string_view kOptConnections = "c";
inline constexpr std::string_view kOptPassword = "p";
inline constexpr std::string_view kOptVpn = "n";
inline constexpr std::string_view kOptWebrtc = "e";
inline constexpr std::string_view kOptInteraction = "i";
inline constexpr std::string_view kOptService = "service";
inline constexpr std::string_view kOptServiceActions = "service-actions";
inline constexpr std::string_view kOptFromService = "fromService";
inline constexpr std::string_view kOptStandalone = "standalone";
inline constexpr std::string_view kOptPrivilegedRpcServer = "privilegedRpcServer";
inline constexpr std::string_view kOptWebServer = "w";
inline constexpr std::string_view kOptSave = "s";
inline constexpr std::string_view kOptUpdate = "u";
inline constexpr std::string_view kOptUpdateChannel = "update-channel";
inline constexpr std::string_view kOptUpdateVersion = "update-version";
inline constexpr std::string_view kOptOverlayHelper = "remoteDesktopOverlayHelper";
inline constexpr std::string_view kOptCompatibilityProbe = "update-compatibility-probe";
inline constexpr std::string_view kOptUpdateGuard = "update-guard";
inline constexpr std::string_view kOptResetLocalAdmin = "reset-local-admin";
inline constexpr std::string_view kOptShowInitialAdminPassword = "show-initial-admin-password";

// Usage texts.
inline constexpr std::string_view kUsageVersion = "Print the software version and quit";
inline constexpr std::string_view kUsageDebug = "Start the software in debug mode. Default: false";
inline constexpr std::string_view kUsageQuiet = "Start the software in quiet mode. Default: false";
inline constexpr std::string_view kUsageRegister = "Register the device for the first time. Default: false";
inline constexpr std::string_view kUsageConnections = "Enable the connection to the device. Default: true";
inline constexpr std::string_view kUsagePassword =
    "Configure a password to connect to the device. Default: (empty)";
inline constexpr std::string_view kUsageVpn = "Enable the VPN on the device. Default: true";
inline constexpr std::string_view kUsageWebrtc = "Enable the Webrtc on the device. Default: true";
inline constexpr std::string_view kUsageInteraction =
    "Enable the Remote Desktop Interaction on the device. Default: true";
inline constexpr std::string_view kUsageService = "Control the system service.";
inline constexpr std::string_view kUsageServiceActions = "Run comma-separated system service actions.";
inline constexpr std::string_view kUsageStandalone =
    "Run directly even if the system service is installed. Default: false";
inline constexpr std::string_view kUsageWebServer = "Enable the Web Server on the device. Default: true";
inline constexpr std::string_view kUsageSave = "Save these argument as default. Default: false";
inline constexpr std::string_view kUsageUpdate = "Update the software. Default: false";
inline constexpr std::string_view kUsageUpdateChannel =
    "Update channel to use with -u. Default: latest allowed channel";
inline constexpr std::string_view kUsageUpdateVersion =
    "Exact version to install with -u. Requires -update-channel";
inline constexpr std::string_view kUsageCompatibilityProbe =
    "Validate runtime loader compatibility and exit.";
inline constexpr std::string_view kUsageUpdateGuard =
    "Monitor an installed update and roll it back if startup fails.";
inline constexpr std::string_view kUsageResetLocalAdmin =
    "Reset the built-in local administrator password from this console and quit.";
inline constexpr std::string_view kUsageShowInitialAdminPassword =
    "Show the generated initial administrator password in this local terminal and quit.";

// The value type of -service: always takes a value, and remembers whether it
// was given, so that "-service=" (empty) differs from no -service at all.
class stringFlag final : public Value {
 public:
  Status Set(std::string_view text) override {
    value = std::string(text);
    set = true;
    return Ok();
  }
  std::string String() const override { return value; }

  bool set = false;
  std::string value;
};

// The parsed option values, named after their options.
struct Options {
  bool v = false;
  bool d = false;
  bool q = false;
  bool r = false;
  bool c = true;
  std::string p;
  bool n = true;
  bool e = true;
  bool i = true;
  stringFlag service;
  std::string serviceActions;
  bool fromService = false;
  bool standalone = false;
  bool privilegedRpcServer = false;
  bool w = true;
  bool s = false;
  bool u = false;
  std::string updateChannel;
  std::string updateVersion;
  bool remoteDesktopOverlayHelper = false;
  bool updateCompatibilityProbe = false;
  std::string updateGuard;
  bool resetLocalAdmin = false;
  bool showInitialAdminPassword = false;
};

// Registers every option of the table on `flags`, bound to `values`; the
// remote-desktop option only with `remoteDesktop`, the service options only
// with `service`.
void RegisterOptions(FlagSet& flags, Options& values, bool remoteDesktop, bool service);

// The option values and the parser bound to them, as one object that stays
// where it was made.
class CommandLine {
 public:
  CommandLine(bool remoteDesktop, bool service) : flags(std::string(kProgramName)) {
    RegisterOptions(flags, values, remoteDesktop, service);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Declared first: the parser points into it.
  Options values;
  FlagSet flags;
};

// The argument list to restart with after an update: `arguments` (program
// name first) without the options -u, -update-channel and -update-version
// and their values. The walk stops at "--", at the first argument that is not
// an option and at the first unknown option; from there on everything is
// kept as it is.
std::vector<std::string> argumentsAfterUpdate(const FlagSet& flags,
                                              const std::vector<std::string>& arguments);

}  // namespace lumora::entry::command_line
