#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/parser/parser.hpp"

namespace lumora::foundation::setup {

// The setup file's name.
inline constexpr std::string_view kSetupFileName = ".setup.env";

// Installation-level settings: data and logs locations, local services and
// cloud endpoints. The file section comes from the setup file with the
// environment overriding it; the fixed section holds the deployment's
// values, which no file or environment can change.
class Setup {
 public:
  // Reads the setup file (a failure is logged and ignored) and fills DataPath
  // and LogsPath with the system defaults for `executableDir` when they are
  // still empty. Never fails.
  Setup(std::string fileName, std::string executableDir);

  // Fills the fixed section, then the file section from the environment and
  // the file.
  Status Load();
  // Writes the file section to the setup file.
  Status Save() const;

  // Whether DATA_PATH / LOGS_PATH were given (environment or file) when the
  // record was built.
  bool DataPathConfigured() const { return dataPathConfigured_; }
  bool LogsPathConfigured() const { return logsPathConfigured_; }

  const std::string& FileName() const { return fileName_; }

  // The file section, in declaration order.
  parser::Fields Fields();
  // The fixed section: default-only fields without a key.
  parser::Fields FixedFields();

  // File section.
  std::string TapDevice;
  std::string DataPath;
  std::string LogsPath;
  std::string RpcPort;
  std::string UdpBroadcastPort;
  bool SslEnabled = false;
  std::string SignalServerUrl;
  std::string StunServerUrl;
  std::string TurnServerUrl;
  std::string TurnUsername;
  std::string TurnPassword;

  // Fixed section.
  std::string RestfulApiUrl;
  std::int32_t CheckRequestsInterval = 0;  // milliseconds
  std::int32_t StatusInterval = 0;         // milliseconds
  std::string SecretKey;
  std::string MqttBrokerName;

 private:
  std::string fileName_;
  bool dataPathConfigured_ = false;
  bool logsPathConfigured_ = false;
};

// Whether `key` is given in the environment (even empty) or in the dotenv
// file `fileName`.
bool hasConfigValue(const std::string& fileName, std::string_view key);

// The DHCP lease file inside the data path of a fresh Setup.
std::string LeaseFilePath(const std::string& setupFileName, const std::string& executableDir);

// <system base>/lib/zk-lumora and <system base>/log/zk-lumora.
std::string DefaultSystemDataPath(const std::string& executableDir);
std::string DefaultSystemLogsPath(const std::string& executableDir);
// <user base>/data and <user base>/logs.
std::string DefaultUserDataPath();
std::string DefaultUserLogsPath();
// The platform's defaults; on Linux the system ones.
std::string DefaultDataPath(const std::string& executableDir);
std::string DefaultLogsPath(const std::string& executableDir);

// "/var", or <mount point>/var when the executable's directory lies on a
// file system mounted elsewhere than "/".
std::string defaultLinuxRuntimeBaseDir(const std::string& executableDir);

// The mount point of the file system holding `path`: the topmost ancestor
// on the same device. A blank path gives "".
Result<std::string> mountPointForPath(const std::string& path);

// $XDG_STATE_HOME/zk-lumora, else ~/.local/state/zk-lumora, else
// $TMPDIR/zk-lumora (or /tmp/zk-lumora).
std::string defaultUserRuntimeBaseDir();

}  // namespace lumora::foundation::setup
