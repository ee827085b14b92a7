#include "foundation/setup/setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "foundation/setup/detail/deployment.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::foundation::setup {
namespace {

using utils::CleanPath;
using utils::DirName;
using utils::JoinPath;

constexpr std::string_view kTapDevice = "TAP_DEVICE";
constexpr std::string_view kDataPath = "DATA_PATH";
constexpr std::string_view kLogsPath = "LOGS_PATH";
constexpr std::string_view kRpcPort = "RPC_PORT";
constexpr std::string_view kUdpBroadcastPort = "UDP_BROADCAST_PORT";
constexpr std::string_view kSslEnabled = "SSL_ENABLED";
constexpr std::string_view kSignalServerUrl = "SIGNAL_SERVER_URL";
constexpr std::string_view kStunServerUrl = "STUN_SERVER_URL";
constexpr std::string_view kTurnServerUrl = "TURN_SERVER_URL";
constexpr std::string_view kTurnUsername = "TURN_USERNAME";
constexpr std::string_view kTurnPassword = "TURN_PASSWORD";

constexpr std::string_view kProductDir = "zk-lumora";
constexpr std::string_view kLibDir = "lib";
constexpr std::string_view kLogDir = "log";
constexpr std::string_view kVarDir = "var";
constexpr std::string_view kVarBase = "/var";
constexpr std::string_view kUserDataDir = "data";
constexpr std::string_view kUserLogsDir = "logs";
constexpr std::string_view kLocalDir = ".local";
constexpr std::string_view kStateDir = "state";
constexpr std::string_view kTmpFallback = "/tmp";
constexpr std::string_view kLeaseFile = "dnsmasq.leases";

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

Setup::Setup(std::string fileName, std::string executableDir) : fileName_(std::move(fileName)) {
  dataPathConfigured_ = hasConfigValue(fileName_, kDataPath);
  logsPathConfigured_ = hasConfigValue(fileName_, kLogsPath);
  if (!Load()) {
    // The engine has logged the failure and left the file section as it
    // was; fill it from the environment and the defaults instead, so that
    // an unreadable file never leaves TLS off or the ports empty.
    (void)parser::ParseEnv(Fields(), std::string());
  }
  if (DataPath.empty()) DataPath = DefaultDataPath(executableDir);
  if (LogsPath.empty()) LogsPath = DefaultLogsPath(executableDir);
}

parser::Fields Setup::Fields() {
  return {
      {kTapDevice, "zkl0", "", &TapDevice},
      {kDataPath, "", "", &DataPath},
      {kLogsPath, "", "", &LogsPath},
      {kRpcPort, "", "42588", &RpcPort},
      {kUdpBroadcastPort, "", "8830", &UdpBroadcastPort},
      {kSslEnabled, "", "true", &SslEnabled},
      {kSignalServerUrl, "", detail::kSignalServerUrl, &SignalServerUrl},
      {kStunServerUrl, "", detail::kStunServerUrl, &StunServerUrl},
      {kTurnServerUrl, "", detail::kTurnServerUrl, &TurnServerUrl},
      {kTurnUsername, "", "", &TurnUsername},
      {kTurnPassword, "", "", &TurnPassword},
  };
}

parser::Fields Setup::FixedFields() {
  return {
      {"", "", detail::kRestfulApiUrl, &RestfulApiUrl},
      {"", "", "3000", &CheckRequestsInterval},
      {"", "", "50000", &StatusInterval},
      {"", "", detail::kAppSecret, &SecretKey},
      {"", "", detail::kMqttBrokerName, &MqttBrokerName},
  };
}

Status Setup::Load() {
  LUMORA_TRY(parser::ParseStruct(FixedFields()));
  return parser::ParseEnv(Fields(), fileName_);
}

Status Setup::Save() const {
  // SaveEnv only reads through the bound pointers.
  return parser::SaveEnv(const_cast<Setup*>(this)->Fields(), fileName_);
}

bool hasConfigValue(const std::string& fileName, std::string_view key) {
  std::string name(text::TrimSpace(key));
  if (name.empty()) return false;
  if (std::getenv(name.c_str()) != nullptr) return true;
  if (text::TrimSpace(fileName).empty()) return false;
  auto values = parser::ReadEnvFile(fileName);
  return values && values->contains(name);
}

std::string LeaseFilePath(const std::string& setupFileName, const std::string& executableDir) {
  Setup s(setupFileName, executableDir);
  return JoinPath({s.DataPath, kLeaseFile});
}

std::string DefaultSystemDataPath(const std::string& executableDir) {
  return JoinPath({defaultLinuxRuntimeBaseDir(executableDir), kLibDir, kProductDir});
}

std::string DefaultSystemLogsPath(const std::string& executableDir) {
  return JoinPath({defaultLinuxRuntimeBaseDir(executableDir), kLogDir, kProductDir});
}

std::string DefaultUserDataPath() { return JoinPath({defaultUserRuntimeBaseDir(), kUserDataDir}); }

std::string DefaultUserLogsPath() { return JoinPath({defaultUserRuntimeBaseDir(), kUserLogsDir}); }

std::string DefaultDataPath(const std::string& executableDir) { return DefaultSystemDataPath(executableDir); }

std::string DefaultLogsPath(const std::string& executableDir) { return DefaultSystemLogsPath(executableDir); }

std::string defaultLinuxRuntimeBaseDir(const std::string& executableDir) {
  auto mount = mountPointForPath(executableDir);
  if (!mount || mount->empty() || *mount == "/") return std::string(kVarBase);
  return JoinPath({*mount, kVarDir});
}

Result<std::string> mountPointForPath(const std::string& path) {
  std::string_view trimmed = text::TrimSpace(path);
  if (trimmed.empty()) return std::string();
  std::string current = CleanPath(trimmed);
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) return Error::FromErrno("stat " + current, errno);
  const dev_t device = st.st_dev;
  while (true) {
    std::string parent = DirName(current);
    if (parent == current) break;
    struct stat parent_st {};
    if (::stat(parent.c_str(), &parent_st) != 0 || parent_st.st_dev != device) break;
    current = std::move(parent);
  }
  return current;
}

std::string defaultUserRuntimeBaseDir() {
  const std::string state = EnvOrEmpty("XDG_STATE_HOME");
  if (std::string_view trimmed = text::TrimSpace(state); !trimmed.empty())
    return JoinPath({trimmed, kProductDir});
  const std::string home = EnvOrEmpty("HOME");
  if (!text::TrimSpace(home).empty()) return JoinPath({home, kLocalDir, kStateDir, kProductDir});
  std::string tmp = EnvOrEmpty("TMPDIR");
  if (tmp.empty()) tmp = kTmpFallback;
  return JoinPath({tmp, kProductDir});
}

}  // namespace lumora::foundation::setup
