// The data messages of a tunnel that the core acts on: the host scan of the
// device's networks, the task manager and the runtime-log stream. The tunnel
// handles every other type itself.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "foundation/json_input/json_input.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/text/text.hpp"

namespace lumora::app {
namespace {

namespace logger = foundation::logger;

constexpr std::string_view kTypeDiscoverDevices = "discover-devices";
constexpr std::string_view kTypeStopDiscoverDevices = "stop-discover-devices";
constexpr std::string_view kTypeDiscoveredDevices = "discovered-devices";
constexpr std::string_view kTypeDiscoverDevicesError = "discover-devices-error";
constexpr std::string_view kTypeTaskManagerList = "task-manager-list";
constexpr std::string_view kTypeTaskManagerKill = "task-manager-kill";
constexpr std::string_view kTypeTaskManagerReboot = "task-manager-reboot";
constexpr std::string_view kTypeRuntimeLogsRequest = "runtime-logs-request";
constexpr std::string_view kTypeRuntimeLogsSubscribe = "runtime-logs-subscribe";
constexpr std::string_view kTypeRuntimeLogsUnsubscribe = "runtime-logs-unsubscribe";
constexpr std::string_view kCapabilityNetworkDiscovery = "network-discovery";
constexpr std::string_view kNetworkDiscoveryDenied = "network discovery permission denied";
constexpr std::string_view kFailedToDiscoverDevices = "Failed to discover devices";
constexpr std::string_view kKeyType = "type";
constexpr std::string_view kKeyMessage = "message";

// The two members of a control envelope the core reads.
struct Envelope {
  std::string type;
  nlohmann::json message;
};

// A control envelope: a JSON object (null reads as an empty one) whose
// "type", when given, is a text; its other members are the tunnel's.
Result<Envelope> DecodeEnvelope(std::string_view text) {
  Result<nlohmann::json> doc = foundation::json_input::Parse(text);
  if (!doc) return Fail(doc.error().Wrap("invalid control message"));
  Envelope envelope;
  if (doc->is_null()) return envelope;
  if (!doc->is_object()) return Fail("invalid control message: not an object");
  if (auto it = doc->find(kKeyType); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return Fail("invalid control message: \"type\" is not a text");
    envelope.type = it->get<std::string>();
  }
  if (auto it = doc->find(kKeyMessage); it != doc->end()) envelope.message = std::move(*it);
  return envelope;
}

// The names of a list preference, split at every "|".
std::vector<std::string> SplitAtBar(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    out.emplace_back(
        text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

// Sends {type, message}; a tunnel that has gone is no fault of the sender.
void SendOn(TunnelHandle& tunnel, std::string_view type, nlohmann::ordered_json message) {
  nlohmann::ordered_json envelope;
  envelope[std::string(kKeyType)] = type;
  envelope[std::string(kKeyMessage)] = std::move(message);
  if (Status sent = tunnel.Send(envelope); !sent)
    logger::Debug("cannot send", type,
                  "on the tunnel:", foundation::text::EscapeText(sent.error().message()));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DiscoveredDevice& d) {
  j = nlohmann::ordered_json{{"ip", d.ip},
                             {"macAddress", d.macAddress},
                             {"vendor", d.vendor},
                             {"hostname", d.hostname},
                             {"networkInterface", d.networkInterface}};
}

void App::onWebrtcData(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view message) {
  if (!tunnel) return;
  // One task per message: a scan that waits does not hold up the next
  // message (its stop, say). Refused once the shutdown has begun.
  StartTask([this, tunnel, text = std::string(message)] { handleWebrtcData(tunnel, text); },
            TaskLength::kLong);
}

void App::handleWebrtcData(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view message) {
  // Decode the message envelope.
  Result<Envelope> envelope = DecodeEnvelope(message);
  if (!envelope) {
    logger::Error(foundation::text::EscapeText(envelope.error().message()));
    return;
  }
  // Dispatch on the message type.
  const std::string& type = envelope->type;
  if (type == kTypeDiscoverDevices) {
    discoverDevicesForTunnel(*tunnel);
  } else if (type == kTypeStopDiscoverDevices) {
    if (hostScan_) hostScan_->StopDiscoverDevices();
  } else if (type == kTypeTaskManagerList) {
    handleWebrtcTaskManagerList(tunnel, envelope->message);
  } else if (type == kTypeTaskManagerKill) {
    handleWebrtcTaskManagerKill(tunnel, envelope->message);
  } else if (type == kTypeTaskManagerReboot) {
    handleWebrtcTaskManagerReboot(tunnel, envelope->message);
  } else if (type == kTypeRuntimeLogsRequest) {
    sendRuntimeLogBuffer(tunnel);
  } else if (type == kTypeRuntimeLogsSubscribe) {
    subscribeRuntimeLogs(tunnel);
  } else if (type == kTypeRuntimeLogsUnsubscribe) {
    unsubscribeRuntimeLogs(tunnel);
  }
}

void App::discoverDevicesForTunnel(TunnelHandle& tunnel) {
  if (!tunnel.CapabilityAllowed(kCapabilityNetworkDiscovery)) {
    SendOn(tunnel, kTypeDiscoverDevicesError, kNetworkDiscoveryDenied);
    return;
  }
  const std::vector<std::string> names = SplitAtBar(Preferences_->Read(
      [](const foundation::preferences::Values& p) { return p.VpnEnabledNetworkInterfaces; }));
  Status scanned = hostScan_ ? hostScan_->DiscoverDevices(names)
                             : Status(Fail("the host scan is not available in this build"));
  if (!scanned) {
    logger::Info(kFailedToDiscoverDevices);
    logger::Error(foundation::text::EscapeText(scanned.error().message()));
    SendOn(tunnel, kTypeDiscoverDevicesError, scanned.error().message());
    return;
  }
  // The current list: a scan that ran meanwhile is still filling it.
  SendOn(tunnel, kTypeDiscoveredDevices,
         hostScan_->DiscoveredDevices().value_or(std::vector<DiscoveredDevice>{}));
}

void App::handleWebrtcTaskManagerList(const std::shared_ptr<TunnelHandle>& tunnel,
                                      const nlohmann::json& message) {
  if (components_.taskManager) components_.taskManager->ListProcesses(tunnel, message);
}

void App::handleWebrtcTaskManagerKill(const std::shared_ptr<TunnelHandle>& tunnel,
                                      const nlohmann::json& message) {
  if (components_.taskManager) components_.taskManager->KillProcess(tunnel, message);
}

void App::handleWebrtcTaskManagerReboot(const std::shared_ptr<TunnelHandle>& tunnel,
                                        const nlohmann::json& message) {
  if (components_.taskManager) components_.taskManager->RebootMachine(tunnel, message);
}

void App::sendRuntimeLogBuffer(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (components_.runtimeLogs) components_.runtimeLogs->SendBuffer(tunnel);
}

void App::subscribeRuntimeLogs(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (components_.runtimeLogs) components_.runtimeLogs->Subscribe(tunnel);
}

void App::unsubscribeRuntimeLogs(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (components_.runtimeLogs) components_.runtimeLogs->Unsubscribe(tunnel);
}

}  // namespace lumora::app
