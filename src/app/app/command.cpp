// POST "/command": one system action of the web interface (reboot, restart,
// service installation and removal, certificate repair, the two network
// searches, the time zone and the clock). The route's wrapper tests no
// capability; the handler takes it from the command's type, so that one
// endpoint can serve actions of very different weight.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/printable/printable.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "foundation/utils/process.hpp"
#include "netconfig/clock/clock.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {
namespace {

namespace hp = webserver::handler_pattern;
namespace logger = foundation::logger;

constexpr std::string_view kCommandPath = "/command";
constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kUnknownCommand = "Unknown command";
constexpr std::string_view kActionCommandExecute = "command.execute";
constexpr std::string_view kResultAccepted = "accepted";
constexpr std::string_view kStatusAccepted = "accepted";
constexpr std::string_view kTypeCertificatesGenerated = "certificatesGenerated";

constexpr std::string_view kCapSystemReboot = "system.reboot";
constexpr std::string_view kCapRuntimeServiceManage = "runtime-service.manage";
constexpr std::string_view kCapNetworkDiscoveryView = "network-discovery.view";
constexpr std::string_view kCapSystemSettingsManage = "system-settings.manage";

constexpr std::string_view kServiceInstall = "install";
constexpr std::string_view kServiceUninstall = "uninstall";

enum class Command {
  kReboot,
  kRestart,
  kInstallService,
  kUninstallService,
  kGenerateCertificates,
  kDiscoverDevices,
  kStopDiscoverDevices,
  kSearchNearRuntimes,
  kStopSearchNearRuntimes,
  kEditTimezone,
  kEditDateAndTime,
  kUnknown,
};

struct CommandInfo {
  std::string_view type;  // compared exactly: "Reboot" is no command
  Command command;
  std::string_view capability;
};

constexpr CommandInfo kCommands[] = {
    {"reboot", Command::kReboot, kCapSystemReboot},
    {"restart", Command::kRestart, kCapRuntimeServiceManage},
    {"installService", Command::kInstallService, kCapRuntimeServiceManage},
    {"uninstallService", Command::kUninstallService, kCapRuntimeServiceManage},
    {"generateCertificates", Command::kGenerateCertificates, kCapRuntimeServiceManage},
    {"discoverDevices", Command::kDiscoverDevices, kCapNetworkDiscoveryView},
    {"stopDiscoverDevices", Command::kStopDiscoverDevices, kCapNetworkDiscoveryView},
    {"searchNearRuntimes", Command::kSearchNearRuntimes, kCapNetworkDiscoveryView},
    {"stopSearchNearRuntimes", Command::kStopSearchNearRuntimes, kCapNetworkDiscoveryView},
    {"editTimezone", Command::kEditTimezone, kCapSystemSettingsManage},
    {"editDateAndTime", Command::kEditDateAndTime, kCapSystemSettingsManage},
};

// Any other type still needs the settings capability, so that probing for
// commands tells a caller without it nothing.
constexpr CommandInfo kUnknownCommandInfo{"", Command::kUnknown, kCapSystemSettingsManage};

const CommandInfo& Lookup(std::string_view type) {
  const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                               [type](const CommandInfo& c) { return c.type == type; });
  return it == std::end(kCommands) ? kUnknownCommandInfo : *it;
}

// The request body.
struct commandRequest {
  std::string type;
  std::optional<std::string> time;  // RFC 3339
  std::string timezone;
  std::vector<std::string> networkInterfaces;
};

// Decoded the way the web API decodes its bodies: member names matched
// without regard to letter case, other members ignored, an absent or null
// member left empty, and any other type (or a body that is not an object)
// refused as a whole, so that nothing runs on half a request.
Result<commandRequest> DecodeCommandRequest(const nlohmann::json& body) {
  if (!body.is_object()) return Fail("the body is not a JSON object");
  commandRequest out;
  const auto text = [&](std::string_view name, std::string& target) -> Status {
    const nlohmann::json* m = hp::FindMember(body, name);
    if (m == nullptr || m->is_null()) return Ok();
    if (!m->is_string()) return Fail(std::string(name) + ": not a string");
    target = m->get<std::string>();
    return Ok();
  };
  if (auto st = text("type", out.type); !st) return std::move(st).error();
  if (auto st = text("timezone", out.timezone); !st) return std::move(st).error();
  if (const nlohmann::json* m = hp::FindMember(body, "time"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return Fail("time: not a string");
    out.time = m->get<std::string>();
  }
  if (const nlohmann::json* m = hp::FindMember(body, "networkInterfaces"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return Fail("networkInterfaces: not a list");
    for (const nlohmann::json& item : *m) {
      if (!item.is_string()) return Fail("networkInterfaces: an item is not a string");
      out.networkInterfaces.push_back(item.get<std::string>());
    }
  }
  return out;
}

// A failed action: the failure text at info level, the error at error
// level, and the text alone to the caller.
void CommandFailed(webserver::http::ResponseWriter& w, std::string_view text, const Error& err) {
  logger::Info(text);
  logger::Error(err);
  webserver::http::Error(w, text, 500);
}

// The interface names as one printable line for the log.
std::string JoinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += foundation::printable::SanitizePrintable(name);
  }
  return out;
}

}  // namespace

void App::writeCommandAccepted(webserver::http::ResponseWriter& w, std::string_view command) {
  nlohmann::ordered_json body;
  body["status"] = kStatusAccepted;
  body["command"] = command;
  hp::writeJSON(w, 200, body);
}

Result<bool> App::RepairCertificates(const std::vector<webserver::certificates::IpAddress>& extraIPs) {
  if (!webServer_) return Fail("the web server is not available");
  auto made = webServer_->GenerateCertificatesChangedForSubjects(false, {}, extraIPs);
  if (!made) return std::move(made).error();
  if (!*made) return false;
  // The pages reload the certificate they trust; a client that cannot take
  // the message is dropped by its own writer, never waited for here.
  const nlohmann::json message = {{"type", kTypeCertificatesGenerated}};
  for (const auto& client : webClientsSnapshot()) client->AsyncWriteJSON(message, nullptr);
  return true;
}

void App::CommandHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  // 1.
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kCommandPath, w, r, {"POST"})) return;
  if (!accessControl_) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  if (auto st = hp::verifyMiddleware(accessControl_->Gate(), w, r); !st) return;

  // 2.
  Result<commandRequest> decoded = [&]() -> Result<commandRequest> {
    auto body = hp::parseBody(r.body);
    if (!body) return std::move(body).error();
    return DecodeCommandRequest(*body);
  }();
  if (!decoded) {
    logger::Info(kErrorParsingData);
    logger::Error(decoded.error());
    webserver::http::Error(w, kErrorParsingData, 500);
    return;
  }
  const commandRequest& request = *decoded;
  const CommandInfo& info = Lookup(request.type);

  // 3. Legacy mode has no capabilities and no audit: verifyMiddleware's
  // settings password was the only test.
  if (accessControl_->HasStore()) {
    if (!accessControl_->RequireCapabilities(w, r, {std::string(info.capability)})) return;
    // An unknown type is refused below: nothing is recorded as accepted.
    if (info.command != Command::kUnknown)
      accessControl_->AuditRequest(r, kActionCommandExecute, info.type, kResultAccepted, "");
  }

  // 4.
  switch (info.command) {
    case Command::kReboot: {
      logger::Info("Rebooting system...");
      if (auto st = platform::process_launcher::RebootSystem(); !st) {
        CommandFailed(w, "Error rebooting system", st.error());
        return;
      }
      foundation::utils::CloseStopSignal(stopChan_);
      break;
    }
    case Command::kRestart: {
      logger::Info("Restarting application...");
      writeCommandAccepted(w, info.type);
      auto updater = updater_;
      if (!updater) {
        logger::Error("the restart is not available: this build has no updater");
        return;
      }
      // The reply goes out first; the restart hook runs after the delay,
      // unless the runtime is shutting down by then anyway.
      const auto delay = options_.restartDelay;
      std::shared_ptr<foundation::clock::Clock> clock = context_.sharedClock();
      if (!StartTask([updater, delay, clock, ctx = ctx_.get_token()] {
            if (!clock->SleepFor(delay, ctx) || ctx.stop_requested()) return;
            updater->Restart();
          }))
        logger::Error("the restart could not be scheduled");
      return;
    }
    case Command::kInstallService: {
      logger::Info("Installing service...");
      if (auto st =
              runServiceCommandWithElevation(kServiceInstall, [this] { return installServiceLocally(); });
          !st) {
        CommandFailed(w, "Error installing service", st.error());
        return;
      }
      // The installed service's agent takes over.
      foundation::utils::CloseStopSignal(stopChan_);
      break;
    }
    case Command::kUninstallService: {
      logger::Info("Uninstalling service...");
      if (auto st =
              runServiceCommandWithElevation(kServiceUninstall, [this] { return uninstallServiceLocally(); });
          !st) {
        CommandFailed(w, "Error uninstalling service", st.error());
        return;
      }
      foundation::utils::CloseStopSignal(stopChan_);
      break;
    }
    case Command::kGenerateCertificates: {
      logger::Info("Generating certificates...");
      if (auto made = RepairCertificates({}); !made) {
        CommandFailed(w, "Error generating certificates", made.error());
        return;
      }
      logger::Info("Certificates generated successfully");
      break;
    }
    case Command::kDiscoverDevices: {
      logger::Info("Discovering devices on networks:", JoinedNames(request.networkInterfaces));
      auto scan = hostScan_;
      if (!scan) {
        logger::Error("the host scan is not available in this build");
        break;
      }
      // Not awaited: a scan that cannot start shows only in the log.
      if (!StartTask(
              [scan, names = request.networkInterfaces] {
                if (auto st = scan->DiscoverDevices(names); !st) {
                  logger::Info("Error discovering devices");
                  logger::Error(st.error());
                }
              },
              TaskLength::kLong))
        logger::Error("the host scan could not be started");
      break;
    }
    case Command::kStopDiscoverDevices: {
      logger::Info("Stopping discovering devices...");
      if (hostScan_) hostScan_->StopDiscoverDevices();
      logger::Info("Discovering devices stopped successfully");
      break;
    }
    case Command::kSearchNearRuntimes: {
      logger::Info("Searching near runtimes...");
      if (!UdpBroadcast_) {
        CommandFailed(w, "Error searching near runtimes",
                      Error("the near-runtime search is not available in this build"));
        return;
      }
      if (auto st = UdpBroadcast_->SearchNearRuntimes(); !st) {
        CommandFailed(w, "Error searching near runtimes", st.error());
        return;
      }
      logger::Info("Search near runtimes started successfully");
      break;
    }
    case Command::kStopSearchNearRuntimes: {
      logger::Info("Stopping search near runtimes...");
      if (UdpBroadcast_) UdpBroadcast_->StopSearch();
      logger::Info("Search near runtimes stopped successfully");
      break;
    }
    case Command::kEditTimezone: {
      logger::Info("Editing system timezone...");
      // An empty or malformed name is refused before the tool runs.
      if (auto st = netconfig::clock::SetTimezone(context_.launcher(), request.timezone); !st) {
        CommandFailed(w, "Error editing system timezone", st.error());
        return;
      }
      break;
    }
    case Command::kEditDateAndTime: {
      logger::Info("Editing system time...");
      // Without a valid time there is nothing to set: a missing one must
      // never become the zero time.
      Result<netconfig::clock::WallTime> instant =
          request.time ? netconfig::clock::ParseRFC3339(*request.time) : Fail("no time given");
      if (!instant) {
        CommandFailed(w, "Error editing system time", instant.error());
        return;
      }
      if (auto st = netconfig::clock::SetDateAndTime(context_.launcher(), *instant); !st) {
        CommandFailed(w, "Error editing system time", st.error());
        return;
      }
      break;
    }
    case Command::kUnknown: {
      logger::Info(kUnknownCommand);
      webserver::http::Error(w, kUnknownCommand, 400);
      return;
    }
  }

  // 5.
  w.WriteHeader(200);
}

}  // namespace lumora::app
