// What the web interface and the local page read of the runtime's state
// from other subsystems: the update checker and its stored result, the VPN
// status record.

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "app/app/records.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/text/text.hpp"

namespace lumora::app {

std::optional<UpdateResult> App::latestUpdateResult() {
  if (!updater_) return std::nullopt;
  return updater_->LatestResult();
}

UpdateCheckSnapshot App::updateCheckSnapshot() {
  if (!updater_) return {};
  return updater_->CurrentSnapshot();
}

UpdateCheckSnapshot App::checkUpdatesAvailable(std::stop_token ctx) {
  if (!updater_) return {};
  return updater_->CheckUpdatesAvailable(std::move(ctx));
}

HostCapabilities App::UpdateCompatibility() {
  if (!updater_) return {};
  return updater_->Compatibility();
}

void to_json(nlohmann::ordered_json& j, const VpnRuntimeStatus& s) {
  j = nlohmann::ordered_json{{"connected", s.connected},
                             {"connectedClient", s.connectedClient},
                             {"connectedServer", s.connectedServer},
                             {"clientConnectionsAmount", s.clientConnectionsAmount},
                             {"serverConnectionsAmount", s.serverConnectionsAmount}};
  if (s.clientConnection) j["clientConnection"] = *s.clientConnection;
}

void to_json(nlohmann::ordered_json& j, const UpdateResult& r) {
  j = nlohmann::ordered_json{{"id", r.id}, {"status", r.status}};
  if (!r.code.empty()) j["code"] = r.code;
  if (!r.message.empty()) j["message"] = r.message;
  if (!r.channel.empty()) j["channel"] = r.channel;
  if (!r.fromVersion.empty()) j["fromVersion"] = r.fromVersion;
  if (!r.targetVersion.empty()) j["targetVersion"] = r.targetVersion;
  j["timestamp"] = foundation::clock::FormatRFC3339(r.timestamp);
}

void to_json(nlohmann::ordered_json& j, const HostCapabilities& c) {
  j = nlohmann::ordered_json{{"os", c.os}, {"arch", c.arch}};
  if (!c.variant.empty()) j["variant"] = c.variant;
  if (!c.libcFamily.empty()) j["libcFamily"] = c.libcFamily;
  if (!c.libcVersion.empty()) j["libcVersion"] = c.libcVersion;
  if (!c.osVersion.empty()) j["osVersion"] = c.osVersion;
  if (c.updateGuardProtocol != 0) j["updateGuardProtocol"] = c.updateGuardProtocol;
}

void to_json(nlohmann::ordered_json& j, const BrowserClientResponse& r) {
  j = nlohmann::ordered_json::object();
  if (!r.command.empty()) j["command"] = r.command;
  if (r.pid) j["_pid"] = *r.pid;
  if (r.connectionId != 0) j["connectionId"] = r.connectionId;
  if (r.message && !r.message->is_null()) j["message"] = *r.message;
  if (!r.error.empty()) j["error"] = r.error;
}

}  // namespace lumora::app
