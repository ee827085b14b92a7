#include "app/command/command.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/printable/printable.hpp"
#include "foundation/utils/process.hpp"
#include "netconfig/clock/clock.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::command {
namespace {

namespace hp = webserver::handler_pattern;
namespace logger = foundation::logger;

constexpr std::string_view kCommandPath = "/command";
constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kUnknownCommand = "Unknown command";
constexpr std::string_view kActionCommandExecute = "command.execute";
constexpr std::string_view kResultAccepted = "accepted";
constexpr std::string_view kStatusAccepted = "accepted";

constexpr std::string_view kCapSystemReboot = "system.reboot";
constexpr std::string_view kCapRuntimeServiceManage = "runtime-service.manage";
constexpr std::string_view kCapNetworkDiscoveryView = "network-discovery.view";
constexpr std::string_view kCapSystemSettingsManage = "system-settings.manage";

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

void writeCommandAccepted(webserver::http::ResponseWriter& w, std::string_view command) {
  nlohmann::ordered_json body;
  body["status"] = kStatusAccepted;
  body["command"] = command;
  hp::writeJSON(w, 200, body);
}

CommandEndpoint::CommandEndpoint(Config config, Actions& actions, endpoint::Tasks& tasks,
                                 foundation::clock::Clock& clock,
                                 platform::process_launcher::ProcessLauncher& launcher)
    : config_(config), actions_(actions), tasks_(tasks), clock_(clock), launcher_(launcher) {}

void CommandEndpoint::ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  // The method, and the caller signed in.
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(kCommandPath, w, r, {"POST"})) return;
  endpoint::Access* access = config_.access;
  if (access == nullptr) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return;
  }
  if (auto st = hp::verifyMiddleware(access->Gate(), w, r); !st) return;

  // The body, decoded as a whole before anything runs.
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

  // The capability the type needs, and the audit record of an accepted
  // command. Legacy mode has no capabilities and no audit: verifyMiddleware's
  // settings password was the only test.
  if (access->HasStore()) {
    if (!access->RequireCapabilities(w, r, {std::string(info.capability)})) return;
    // An unknown type is refused below: nothing is recorded as accepted.
    if (info.command != Command::kUnknown)
      access->AuditRequest(r, kActionCommandExecute, info.type, kResultAccepted, "");
  }

  // The action; those that have not answered yet reply 200 with no body.
  bool reply = false;
  switch (info.command) {
    case Command::kReboot:
      reply = Reboot(w);
      break;
    case Command::kRestart:
      reply = Restart(w, info.type);
      break;
    case Command::kInstallService:
      reply = ServiceCommand(w, true);
      break;
    case Command::kUninstallService:
      reply = ServiceCommand(w, false);
      break;
    case Command::kGenerateCertificates:
      reply = GenerateCertificates(w);
      break;
    case Command::kDiscoverDevices:
      reply = DiscoverDevices(request.networkInterfaces);
      break;
    case Command::kStopDiscoverDevices:
      reply = StopDiscoverDevices();
      break;
    case Command::kSearchNearRuntimes:
      reply = SearchNearRuntimes(w);
      break;
    case Command::kStopSearchNearRuntimes:
      reply = StopSearchNearRuntimes();
      break;
    case Command::kEditTimezone:
      reply = EditTimezone(w, request.timezone);
      break;
    case Command::kEditDateAndTime:
      reply = EditDateAndTime(w, request.time);
      break;
    case Command::kUnknown:
      logger::Info(kUnknownCommand);
      webserver::http::Error(w, kUnknownCommand, 400);
      break;
  }
  if (reply) w.WriteHeader(200);
}

bool CommandEndpoint::Reboot(webserver::http::ResponseWriter& w) {
  logger::Info("Rebooting system...");
  if (auto st = platform::process_launcher::RebootSystem(); !st) {
    CommandFailed(w, "Error rebooting system", st.error());
    return false;
  }
  foundation::utils::CloseStopSignal(config_.stopChan);
  return true;
}

bool CommandEndpoint::Restart(webserver::http::ResponseWriter& w, std::string_view type) {
  logger::Info("Restarting application...");
  writeCommandAccepted(w, type);
  std::function<void()> restart = actions_.Restarter();
  if (!restart) {
    logger::Error("the restart is not available: this build has no updater");
    return false;
  }
  // The reply goes out first; the restart hook runs after the delay,
  // unless the runtime is shutting down by then anyway.
  if (!tasks_.Start(
          [restart = std::move(restart), delay = config_.restartDelay, &clock = clock_,
           ctx = tasks_.Context()] {
            if (!clock.SleepFor(delay, ctx) || ctx.stop_requested()) return;
            restart();
          },
          endpoint::Tasks::Length::kLong))
    logger::Error("the restart could not be scheduled");
  return false;
}

bool CommandEndpoint::ServiceCommand(webserver::http::ResponseWriter& w, bool install) {
  logger::Info(install ? "Installing service..." : "Uninstalling service...");
  if (auto st = install ? actions_.InstallService() : actions_.UninstallService(); !st) {
    CommandFailed(w, install ? "Error installing service" : "Error uninstalling service", st.error());
    return false;
  }
  // The installed service's agent takes over.
  foundation::utils::CloseStopSignal(config_.stopChan);
  return true;
}

bool CommandEndpoint::GenerateCertificates(webserver::http::ResponseWriter& w) {
  logger::Info("Generating certificates...");
  if (auto made = actions_.RepairCertificates(); !made) {
    CommandFailed(w, "Error generating certificates", made.error());
    return false;
  }
  logger::Info("Certificates generated successfully");
  return true;
}

bool CommandEndpoint::DiscoverDevices(const std::vector<std::string>& names) {
  logger::Info("Discovering devices on networks:", JoinedNames(names));
  if (!actions_.HasHostScan()) {
    logger::Error("the host scan is not available in this build");
    return true;
  }
  // Not awaited: a scan that cannot start shows only in the log.
  if (!tasks_.Start(
          [&actions = actions_, names] {
            if (auto st = actions.DiscoverDevices(names); !st) {
              logger::Info("Error discovering devices");
              logger::Error(st.error());
            }
          },
          endpoint::Tasks::Length::kLong))
    logger::Error("the host scan could not be started");
  return true;
}

bool CommandEndpoint::StopDiscoverDevices() {
  logger::Info("Stopping discovering devices...");
  if (actions_.HasHostScan()) actions_.StopDiscoverDevices();
  logger::Info("Discovering devices stopped successfully");
  return true;
}

bool CommandEndpoint::SearchNearRuntimes(webserver::http::ResponseWriter& w) {
  logger::Info("Searching near runtimes...");
  if (!actions_.HasNearRuntimeSearch()) {
    CommandFailed(w, "Error searching near runtimes",
                  Error("the near-runtime search is not available in this build"));
    return false;
  }
  if (auto st = actions_.SearchNearRuntimes(); !st) {
    CommandFailed(w, "Error searching near runtimes", st.error());
    return false;
  }
  logger::Info("Search near runtimes started successfully");
  return true;
}

bool CommandEndpoint::StopSearchNearRuntimes() {
  logger::Info("Stopping search near runtimes...");
  if (actions_.HasNearRuntimeSearch()) actions_.StopSearchNearRuntimes();
  logger::Info("Search near runtimes stopped successfully");
  return true;
}

bool CommandEndpoint::EditTimezone(webserver::http::ResponseWriter& w, const std::string& timezone) {
  logger::Info("Editing system timezone...");
  // An empty or malformed name is refused before the tool runs.
  if (auto st = netconfig::clock::SetTimezone(launcher_, timezone); !st) {
    CommandFailed(w, "Error editing system timezone", st.error());
    return false;
  }
  return true;
}

bool CommandEndpoint::EditDateAndTime(webserver::http::ResponseWriter& w,
                                      const std::optional<std::string>& time) {
  logger::Info("Editing system time...");
  // Without a valid time there is nothing to set: a missing one must
  // never become the zero time.
  Result<netconfig::clock::WallTime> instant =
      time ? netconfig::clock::ParseRFC3339(*time) : Fail("no time given");
  if (!instant) {
    CommandFailed(w, "Error editing system time", instant.error());
    return false;
  }
  if (auto st = netconfig::clock::SetDateAndTime(launcher_, *instant); !st) {
    CommandFailed(w, "Error editing system time", st.error());
    return false;
  }
  return true;
}

}  // namespace lumora::app::command
