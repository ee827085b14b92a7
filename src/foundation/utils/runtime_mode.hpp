#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The role this process plays (decided once at start) and the readers of the
// environment switches that parent processes hand to their children.
namespace lumora::foundation::utils {

// The runtime-mode texts.
inline constexpr std::string_view kServiceSupervisor = "service-supervisor";
inline constexpr std::string_view kServiceUserAgent = "service-user-agent";
inline constexpr std::string_view kServiceHeadless = "service-headless";
inline constexpr std::string_view kStandaloneAdmin = "standalone-admin";
inline constexpr std::string_view kStandaloneUser = "standalone-user";
inline constexpr std::string_view kPrivilegedHelper = "privileged-helper";
inline constexpr std::string_view kUpdateHelper = "update-helper";

// Environment variables read and written here.
inline constexpr std::string_view kEnvRuntimeMode = "ZK_LUMORA_RUNTIME_MODE";
inline constexpr std::string_view kEnvFromService = "ZK_LUMORA_FROM_SERVICE";
inline constexpr std::string_view kEnvHeadlessService = "ZK_LUMORA_HEADLESS_SERVICE";
inline constexpr std::string_view kEnvPrivilegedRPCHelper = "ZK_LUMORA_PRIVILEGED_RPC_HELPER";
inline constexpr std::string_view kEnvUpdateHelper = "ZK_LUMORA_UPDATE_HELPER";
inline constexpr std::string_view kEnvPrivilegedRPC = "ZK_LUMORA_PRIVILEGED_RPC";
inline constexpr std::string_view kEnvNoTray = "ZK_LUMORA_NO_TRAY";
inline constexpr std::string_view kEnvIsDevelopment = "IS_DEVELOPMENT";
inline constexpr std::string_view kEnvUpdateTargetExe = "ZK_LUMORA_UPDATE_TARGET_EXE";
inline constexpr std::string_view kEnvUpdateChannel = "ZK_LUMORA_UPDATE_CHANNEL";
inline constexpr std::string_view kEnvUpdateVersion = "ZK_LUMORA_UPDATE_VERSION";
inline constexpr std::string_view kEnvUpdateConnectionID = "ZK_LUMORA_UPDATE_CONNECTION_ID";

// The value of a switch that is on; nothing else counts.
inline constexpr std::string_view kSwitchOn = "1";
// The value of IS_DEVELOPMENT that turns development mode on.
inline constexpr std::string_view kDevelopmentOn = "true";

// A runtime mode text. Any text can be held; IsKnown tells the seven roles.
class RuntimeMode {
 public:
  static constexpr std::string_view kServiceSupervisor = utils::kServiceSupervisor;
  static constexpr std::string_view kServiceUserAgent = utils::kServiceUserAgent;
  static constexpr std::string_view kServiceHeadless = utils::kServiceHeadless;
  static constexpr std::string_view kStandaloneAdmin = utils::kStandaloneAdmin;
  static constexpr std::string_view kStandaloneUser = utils::kStandaloneUser;
  static constexpr std::string_view kPrivilegedHelper = utils::kPrivilegedHelper;
  static constexpr std::string_view kUpdateHelper = utils::kUpdateHelper;

  RuntimeMode() = default;
  explicit RuntimeMode(std::string v) : value_(std::move(v)) {}

  // True for the seven role texts only (exact, case-sensitive).
  bool IsKnown() const;
  const std::string& str() const { return value_; }

  friend bool operator==(const RuntimeMode& a, const RuntimeMode& b) = default;
  friend bool operator==(const RuntimeMode& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

struct RuntimeModeOptions {
  std::string Explicit;
  bool ServiceSupervisor = false;
  bool FromService = false;
  bool HeadlessService = false;
  bool PrivilegedRPCServer = false;
  bool UpdateHelper = false;
  bool Elevated = false;
};

// Gathers the options from the command-line switches and the environment and
// decides the mode with DetectRuntimeMode.
RuntimeMode CurrentRuntimeMode(bool serviceSupervisor, bool fromService, bool privilegedRPCServer);

// First match wins: a known explicit mode, update helper, privileged helper,
// supervisor, service child (headless or user agent), elevated, ordinary user.
RuntimeMode DetectRuntimeMode(const RuntimeModeOptions& options);

// ZK_LUMORA_FROM_SERVICE or ZK_LUMORA_PRIVILEGED_RPC is on: privileged system
// changes go through the privileged RPC.
bool ShouldUsePrivilegedRPC();
// As ShouldUsePrivilegedRPC, or the explicit mode is a service child.
bool IsServiceManagedProcess();
// The effective user id is 0.
bool IsCurrentProcessElevated();
// The variable's value is exactly "1".
bool IsEnvEnabled(std::string_view name);

bool IsFromServiceProcess();
bool IsPrivilegedRPCForProcess();
bool IsPrivilegedRPCHelperProcess();
bool IsUpdateHelperProcess();
bool IsTrayDisabled();

// IS_DEVELOPMENT is exactly "true" and the process does not run as root:
// development mode never applies to a root process.
bool IsDevelopment();
// The decision of IsDevelopment for a given IS_DEVELOPMENT value and
// effective user id.
bool IsDevelopmentFor(std::string_view isDevelopmentValue, std::uint32_t effectiveUid);

// Sets the variable to "1" when enabled, else removes it.
void SetEnvEnabled(std::string_view name, bool enabled);
void MarkFromServiceProcess(bool enabled);
void MarkPrivilegedRPCForProcess(bool enabled);

// The update parameters handed to an update helper, blanks trimmed (empty
// when unset).
std::string UpdateTargetExecutable();
std::string UpdateRequestedChannel();
std::string UpdateRequestedVersion();
// The trimmed ZK_LUMORA_UPDATE_CONNECTION_ID as a decimal integer when it
// converts and is at least 1, else 0.
std::int64_t UpdateRequestedConnectionID();
// The same conversion for a given text.
std::int64_t ParseConnectionID(std::string_view text);

}  // namespace lumora::foundation::utils
