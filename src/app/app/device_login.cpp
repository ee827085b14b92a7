// Device login and registration, the device's description of itself, the
// secret key and the connection bookkeeping calls.

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/loop/loop.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/printable/printable.hpp"
#include "foundation/request/request.hpp"
#include "foundation/scheduler/scheduler.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/text/text.hpp"

namespace lumora::app {
namespace {

constexpr std::string_view kModelFile = "/sys/firmware/devicetree/base/model";
constexpr std::string_view kTypeCodeDefault = "default";
constexpr std::size_t kSecretKeyRandomBytes = 24;  // 32 characters of base64
constexpr std::string_view kLogStartingTimerStatus = "Starting timer status";
constexpr std::string_view kLogStopTimerStatus = "Stop timer status";

// The operating system and processor family of the build.
constexpr std::string_view kBuildOs = "linux";
#if defined(__aarch64__)
constexpr std::string_view kBuildArch = "arm64";
#elif defined(__arm__)
constexpr std::string_view kBuildArch = "arm";
#elif defined(__x86_64__)
constexpr std::string_view kBuildArch = "amd64";
#elif defined(__i386__)
constexpr std::string_view kBuildArch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kBuildArch = "riscv64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) return "";
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Splits at every "|" (no escapes).
std::vector<std::string> SplitPlain(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = s.find('|', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// The gateway lists read with the key the device had (or as plain text
// without one), and the texts they become under a new key.
template <typename Gateway>
std::string RewriteGateways(const std::vector<Gateway>& gateways, std::string_view key,
                            Result<std::string> (*writer)(const Gateway&, std::string_view)) {
  std::vector<std::string> texts;
  texts.reserve(gateways.size());
  for (const auto& g : gateways) {
    auto text = writer(g, key);
    if (!text) {
      foundation::logger::Info("Error encrypting gateway password");
      foundation::logger::Error(text.error());
      continue;
    }
    texts.push_back(std::move(text).value());
  }
  return Join(texts, foundation::preferences::kListSeparator);
}

// Writes the rewritten gateway lists to the preferences file. Only those two
// keys change there: the record in memory may hold values given for this run
// only (the command-line overrides), which must not become the defaults of
// later starts.
Status SaveGatewayLists(const std::string& fileName, const foundation::preferences::Values& current) {
  foundation::preferences::Preferences onFile = foundation::preferences::Preferences::New(fileName);
  onFile.FirewallVncGateways = current.FirewallVncGateways;
  onFile.FirewallRdpGateways = current.FirewallRdpGateways;
  return onFile.Save();
}

}  // namespace

// ------------------------------------------------------------------ login

void App::InitDevice() {
  if (stopping_.load() || ctx_.stop_requested()) return;
  std::lock_guard init(initMutex);
  if (logged_.load()) return;

  foundation::loop::WaitUntilTrue(
      ctx_.get_token(),
      [this] {
        bool login = false;
        {
          std::lock_guard lock(deviceMu_);
          login = Device_->Id != 0 && !Device_->Password.empty();
        }
        const Status st = login ? loginDevice() : RegisterDevice();
        return st.has_value();
      },
      options_.loginRetryPeriod);

  if (logged_.load() && updater_) {
    StartTask([updater = updater_] { updater->ReportStoredUpdateFailure(); });
  }
  refreshWebrtcIceConfiguration();
  if (components_.mqtt) {
    StartTask([this, mqtt = components_.mqtt] { mqtt->Run(*this, ctx_.get_token()); });
  }
  StartTask([this] { InitTimerStatus(); });
  StartTask([this] { InitTimerCheckRequests(); });
  TimerCheckRequestsFallback();
}

std::int32_t App::DeviceId() const {
  std::lock_guard lock(deviceMu_);
  return Device_ ? Device_->Id : 0;
}

std::string App::MqttBrokerName() const { return Setup_ ? Setup_->MqttBrokerName : std::string(); }

void App::InitTimerStatus() {
  // Without a status reporter in this build there is nothing to schedule.
  if (!components_.status) return;
  foundation::logger::Debug(kLogStartingTimerStatus);
  if (statusScheduler_->IsRunning()) {
    statusScheduler_->Trigger();
    return;
  }
  // The context ends it (the shutdown).
  statusScheduler_->Start();
  foundation::logger::Debug(kLogStopTimerStatus);
}

std::map<std::string, std::vector<std::string>> App::DeviceForm(const DeviceInfo& info) const {
  foundation::request::Form form;
  // An empty list of interfaces is sent as the empty text; the member is
  // left out only when the look-up itself failed.
  if (info.macAddress) form["macAddress"] = {Join(*info.macAddress, '|')};
  form["networkInterfaces"] = {NetworkInterfacesJSON(info)};
  form["features"] = {FeaturesJSON(info)};
  form["capabilities"] = {CapabilitiesJSON(info)};
  form["version"] = {info.version};
  if (!info.systemInfo.empty()) form["systemInfo"] = {info.systemInfo};
  form["secretKey"] = {Setup_->SecretKey};
  return form;
}

Result<DeviceInfo> App::requestDeviceLogin() {
  auto info = GetDeviceInfo();
  if (!info) return std::move(info).error();
  foundation::request::Form form = DeviceForm(*info);
  std::int32_t id = 0;
  {
    std::lock_guard lock(deviceMu_);
    id = Device_->Id;
    form["password"] = {Device_->Password};
  }
  // Nothing is read from the reply: any 2xx is a login, also one with an
  // empty body or one that is not JSON.
  const Status st = request_->PostUnauthenticated("devices/" + std::to_string(id) + "/login", form);
  if (!st) {
    recordDeviceLoginError(st.error());
    foundation::logger::Info("Error during login of the device");
    foundation::logger::Error(st.error());
    return st.error();
  }
  recordDeviceLoginError(Ok());
  foundation::logger::Info("Device " + std::to_string(id) + " logged successfully");
  return info;
}

Status App::loginDevice() {
  auto info = requestDeviceLogin();
  if (!info) return std::move(info).error();
  bool hasKey = false;
  {
    std::lock_guard lock(deviceMu_);
    hasKey = !Device_->SecretKey.empty();
  }
  if (!hasKey) LUMORA_TRY(createSecretKey(std::nullopt));
  {
    std::lock_guard lock(systemInfoMu_);
    SystemInfo_ = info->systemInfo;
  }
  logged_.store(true);
  return Ok();
}

Status App::RegisterDevice() {
  auto info = GetDeviceInfo();
  if (!info) return std::move(info).error();
  foundation::request::Form form = DeviceForm(*info);
  form["typeCode"] = {std::string(kTypeCodeDefault)};

  nlohmann::json reply;
  Status st = request_->Post("devices", form, nullptr, &reply);
  Registration registration;
  if (st) {
    // The reply {id, password}; a device without both has no identity.
    try {
      if (reply.contains("id") && reply["id"].is_number_integer()) {
        registration.id = reply["id"].get<std::int32_t>();
      }
      if (reply.contains("password") && reply["password"].is_string()) {
        registration.password = reply["password"].get<std::string>();
      }
    } catch (const nlohmann::json::exception& e) {
      st = Error(std::string("invalid registration reply: ") + e.what());
    }
    if (st && (registration.id <= 0 || registration.password.empty())) {
      st = Error("invalid registration reply: no device id and password");
    }
  }
  if (!st) {
    foundation::logger::Info("Error during register of the device");
    foundation::logger::Error(st.error());
    return st;
  }
  foundation::logger::Info("Device registered successfully");
  LUMORA_TRY(createSecretKey(registration));
  {
    std::lock_guard lock(systemInfoMu_);
    SystemInfo_ = info->systemInfo;
  }
  logged_.store(true);
  return Ok();
}

void App::recordDeviceLoginError(const Status& err) {
  std::string code;
  if (!err) {
    code = std::string(kErrDeviceLogin);
    if (auto re = foundation::request::AsResponseError(err.error()); re && re->Code == kErrMacAddress)
      code = std::string(kErrMacAddress);
  }
  std::unique_lock lock(deviceLoginMu);
  deviceLoginErrorCode_ = std::move(code);
}

Status App::renewDeviceAuthentication() {
  if (stopping_.load() || ctx_.stop_requested()) return Fail(std::string(kContextCanceled));
  bool known = false;
  {
    std::lock_guard lock(deviceMu_);
    known = Device_->Id > 0 && !Device_->Password.empty();
  }
  if (!known) return Fail(std::string(kDeviceCredentialsNotAvailable));
  auto info = requestDeviceLogin();
  if (!info) return std::move(info).error();
  return Ok();
}

// ------------------------------------------------------------- secret key

Result<std::string> GenerateSecretKey(const std::function<Result<std::string>(std::size_t)>& random) {
  auto bytes =
      random ? random(kSecretKeyRandomBytes) : foundation::crypto::GenerateRandomBytes(kSecretKeyRandomBytes);
  if (!bytes) return std::move(bytes).error();
  if (bytes->size() != kSecretKeyRandomBytes) return Fail("short read from the random source");
  std::string key = foundation::crypto::Encode(*bytes);
  std::replace(key.begin(), key.end(), '+', '-');
  std::replace(key.begin(), key.end(), '/', '_');
  key.erase(std::remove(key.begin(), key.end(), '='), key.end());
  return key;
}

// After a login without a key and after every registration. The stored
// gateway passwords (VNC and RDP lists) are read with the key the device
// had, if any, and written back encrypted with the new key. The device file
// is saved before anything else changes: when that fails the attempt fails
// and the device record and the preferences stay as they were, so no key is
// ever used that a restart would not find again. The key stays in the device
// record (and the legacy token secret); it is never put in the process
// environment, which other threads read while this runs.
Status App::createSecretKey(const std::optional<Registration>& registration) {
  std::lock_guard keyLock(secretKeyMu_);
  std::string oldKey;
  {
    std::lock_guard lock(deviceMu_);
    oldKey = Device_->SecretKey;
  }
  const foundation::preferences::Values before = Preferences_->Snapshot();
  const auto vnc = foundation::preferences::ParseVncGatewayList(before.FirewallVncGateways, oldKey);
  const auto rdp = foundation::preferences::ParseRdpGatewayList(before.FirewallRdpGateways, oldKey);

  auto key = GenerateSecretKey(context_.random());
  if (!key) {
    foundation::logger::Info("Error during generation of secret key");
    foundation::logger::Error(key.error());
    return std::move(key).error();
  }

  {
    std::lock_guard lock(deviceMu_);
    const std::int32_t oldId = Device_->Id;
    const std::string oldPassword = Device_->Password;
    Device_->SecretKey = *key;
    if (registration) {
      Device_->Id = registration->id;
      Device_->Password = registration->password;
    }
    if (Status saved = Device_->Save(); !saved) {
      Device_->SecretKey = oldKey;
      Device_->Id = oldId;
      Device_->Password = oldPassword;
      foundation::logger::Info("Error saving the device file");
      foundation::logger::Error(saved.error());
      return saved;
    }
  }

  setAuthSecret(*key);
  std::string vncText = RewriteGateways(vnc, *key, &foundation::preferences::StringifyVncGateway);
  std::string rdpText = RewriteGateways(rdp, *key, &foundation::preferences::StringifyRdpGateway);
  const foundation::preferences::Values after = Preferences_->Update([&](foundation::preferences::Values& p) {
    p.FirewallVncGateways = std::move(vncText);
    p.FirewallRdpGateways = std::move(rdpText);
    return p;
  });
  if (Status saved = SaveGatewayLists(Preferences_->fileName, after); !saved) {
    foundation::logger::Info("Error saving preferences");
    foundation::logger::Error(saved.error());
  }
  return Ok();
}

// ------------------------------------------------------ device description

Result<DeviceInfo> App::GetDeviceInfo() {
  DeviceInfo info;
  if (!components_.network) {
    const Error err("network inventory is not available in this build");
    foundation::logger::Info("Error getting Mac Address");
    foundation::logger::Error(err);
    return err;
  }
  auto macs = components_.network->NativeMacAddresses();
  if (!macs) {
    foundation::logger::Info("Error getting Mac Address");
    foundation::logger::Error(macs.error());
    return std::move(macs).error();
  }
  info.macAddress = std::move(macs).value();
  auto interfaces = components_.network->Interfaces();
  if (!interfaces) {
    foundation::logger::Info("Error getting interfaces");
    foundation::logger::Error(interfaces.error());
    return std::move(interfaces).error();
  }
  for (auto& [name, subnets] : *interfaces) {
    if (isNotHiddenNetworkInterfaces(name)) info.networkInterfaces[name] = std::move(subnets);
  }
  info.dhcpServer = Features_->DhcpServer;
  info.ntpServer = Features_->NtpServer;
  info.apn = Features_->Apn;
  info.discoverDevices = Features_->DiscoverDevices;
  info.capabilities = lumoraCapabilitySnapshot();
  info.version = currentVersion_;
  info.systemInfo = readVersions();
  return info;
}

bool App::isNotHiddenNetworkInterfaces(std::string_view name) {
  const auto hidden = SplitPlain(
      Preferences_->Read([](const foundation::preferences::Values& p) { return p.HiddenNetworkInterfaces; }));
  return std::find(hidden.begin(), hidden.end(), name) == hidden.end();
}

std::map<std::string, bool> App::lumoraCapabilitySnapshot() {
  const foundation::preferences::Values p = Preferences_->Snapshot();
  const bool connections = p.ConnectionsEnabled;
  const bool webrtc = connections && p.WebrtcEnabled;
  const bool interaction = p.RemoteDesktopInteraction;
  const bool overlay = components_.annotationOverlayAvailable && components_.annotationOverlayAvailable();
  const bool accessControl = accessControl_ && accessControl_->HasStore() && !accessControl_->FailedClosed();
  return {
      {"runtimeLogs", true},
      {"networkDiscovery", true},
      {"runtimeUpdate", true},
      {"connections", connections},
      {"vpn", connections && p.VpnEnabled},
      {"webrtc", webrtc},
      {"remoteDesktop", webrtc},
      {"remoteDesktopInteraction", interaction},
      {"remoteDesktopReadOnly", !interaction},
      {"remoteDesktopAnnotations", webrtc && interaction && overlay},
      {"fileTransfer", webrtc},
      {"remoteConsole", p.RemoteConsoleEnabled},
      {"taskManager", p.RemoteConsoleEnabled},
      {"vncGateways", !foundation::text::TrimSpace(p.FirewallVncGateways).empty()},
      {"rdpGateways", !foundation::text::TrimSpace(p.FirewallRdpGateways).empty()},
      {"webBookmarks", !foundation::text::TrimSpace(p.VpnWebBookmarks).empty()},
      {"localAdminRecovery", accessControl && webrtc},
  };
}

std::string App::readVersions() {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["os"] = std::string(kBuildOs) + " " + std::string(kBuildArch);
  if (const std::string host = HostName(); !host.empty()) record["hostname"] = host;
  if (auto model = getModel(); model && !model->empty()) record["model"] = *model;
  try {
    return record.dump();
  } catch (const nlohmann::json::exception& e) {
    foundation::logger::Info("Error stringify",
                             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    foundation::logger::Error(e.what());
    return "";
  }
}

Result<std::string> getModel() { return getModelFrom(std::string(kModelFile)); }

Result<std::string> getModelFrom(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("open " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::FromErrno("read " + path, errno);
  return foundation::printable::SanitizePrintable(foundation::text::TrimSpace(text.str()));
}

// ------------------------------------------------- connection bookkeeping

void App::deleteDeviceConnection(std::int64_t connectionID) {
  if (connectionID <= 0 || !request_) return;
  nlohmann::json reply;
  if (Status st =
          request_->Delete("connections/" + std::to_string(connectionID) + "/device", {}, nullptr, &reply);
      !st) {
    foundation::logger::Infof("Error deleting closed connection #{} from backend", connectionID);
    foundation::logger::Error(st.error());
  }
}

}  // namespace lumora::app
