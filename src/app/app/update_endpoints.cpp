// The web API's update, release and disconnect-all endpoints of the main
// server, and what the updater asks of the App: the cloud report of a failed
// update, the integrity notice to the browsers and the service's update
// helper.

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "app/device_status/device_view.hpp"
#include "app/update_notice/update_notice.hpp"
#include "foundation/json_input/json_input.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/request/request.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "privileged/operations/client.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::app {

namespace hp = webserver::handler_pattern;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kUpdatePath = "/update";
constexpr std::string_view kLatestReleasesPath = "/latest-releases";
constexpr std::string_view kReleasesPath = "/releases";
constexpr std::string_view kDisconnectAllPath = "/disconnect-all";
constexpr std::string_view kActionDisconnectAll = "connections.disconnect_all";
constexpr std::string_view kResourceRuntime = "runtime";
constexpr std::string_view kResultSuccess = "success";
constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kErrorInvalidChannel = "Error invalid channel";
constexpr std::string_view kCodeCatalogUnavailable = "ERR_UPDATE_CATALOG_UNAVAILABLE";
constexpr std::string_view kMessageCatalogUnavailable = "Update catalogue unavailable";
constexpr std::string_view kErrNoUpdater = "updates are not available in this build";
constexpr std::string_view kErrSupervisorUnreachable =
    "the runtime service is not reachable from this process: update from the service's runtime or as root";

bool ValidChannel(std::string_view channel) {
  return channel == "alpha" || channel == "beta" || channel == "stable";
}

void ReplyCatalogueUnavailable(webserver::http::ResponseWriter& w) {
  hp::writeJSON(w, 503,
                ordered_json{{"code", kCodeCatalogUnavailable}, {"message", kMessageCatalogUnavailable}});
}

}  // namespace

void App::UpdateHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!device_status::OpenEndpoint(accessControl_.get(), kUpdatePath, {"GET", "POST"}, w, r)) return;
  if (r.method == "POST") {
    std::string channel;
    std::string version;
    try {
      Result<nlohmann::json> parsed = foundation::json_input::Parse(r.body);
      if (!parsed) throw std::runtime_error(parsed.error().message());
      const nlohmann::json& body = *parsed;
      if (!body.is_object())
        throw nlohmann::json::type_error::create(302, "the body is not an object", nullptr);
      if (auto it = body.find("channel"); it != body.end() && !it->is_null())
        channel = it->get<std::string>();
      if (auto it = body.find("version"); it != body.end() && !it->is_null())
        version = it->get<std::string>();
    } catch (const std::exception& e) {
      foundation::logger::Info(kErrorParsingData);
      foundation::logger::Error(e.what());
      webserver::http::Error(w, kErrorParsingData, 500);
      return;
    }
    if (!ValidChannel(channel)) {
      foundation::logger::Info(kErrorInvalidChannel);
      foundation::logger::Error("channel is not valid");
      webserver::http::Error(w, kErrorInvalidChannel, 500);
      return;
    }
    if (!updater_) {
      webserver::http::Error(w, std::string(kErrNoUpdater), 501);
      return;
    }
    std::shared_ptr<Updater> updater = updater_;
    const auto restartDelay = options_.restartDelay;
    auto done = updater->UpdateVersion(channel, version, foundation::utils::UpdateRequestedConnectionID(),
                                       [this, updater, restartDelay] {
                                         StartTask([updater, restartDelay] {
                                           foundation::logger::Info("Update installed, Preparing to restart");
                                           std::this_thread::sleep_for(restartDelay);
                                           updater->Restart();
                                         });
                                       });
    if (!done) {
      foundation::logger::Info("Error updating device");
      foundation::logger::Error(done.error());
      hp::writeJSON(w, 422, ordered_json(updater->PublicFailure(done.error())));
      return;
    }
    w.WriteHeader(200);
    return;
  }

  // GET: the general record with its update keys only.
  const UpdateCheckSnapshot snapshot = checkUpdatesAvailable(Context());
  for (const auto& [channel, err] : snapshot.errors) {
    foundation::logger::Infof("Error getting update for channel {}", channel);
    foundation::logger::Error(err);
  }
  std::map<std::string, std::string> releases;
  for (const auto& [channel, release] : snapshot.available) releases[channel] = release.Version;
  std::string latestChannel;
  std::string latestVersion;
  if (updater_ && !snapshot.available.empty()) {
    const std::string newest = updater_->GetLatest(snapshot.available).first;
    if (auto it = releases.find(newest); it != releases.end()) {
      latestChannel = newest;
      latestVersion = it->second;
    }
  }
  ordered_json g = ordered_json::object();
  g["version"] = "";
  g["platform"] = "";
  g["dateAndTime"] = "";
  g["updateCompatibility"] = ordered_json(HostCapabilities{});
  if (!latestVersion.empty()) g["updateVersion"] = latestVersion;
  g["updateRelease"] = ordered_json{{"channel", latestChannel}, {"version", latestVersion}};
  if (!releases.empty()) g["updateReleases"] = releases;
  g["updateCheck"] = ordered_json(snapshot.status);
  g["vpn"] = ordered_json(VpnRuntimeStatus{});
  g["controlConnectionsAmount"] = 0;
  g["systemInfo"] = "";
  g["serviceExists"] = false;
  g["vpnDriverReinstallAvailable"] = false;
  g["timezone"] = "";
  g["webServerPort"] = 0;
  g["localWebServerPort"] = 0;
  g["configuredWebServerPort"] = 0;
  g["configuredLocalWebServerPort"] = 0;
  g["configuredRpcPort"] = 0;
  g["configuredUdpBroadcastPort"] = 0;
  g["debugMode"] = false;
  g["silentMode"] = false;
  hp::writeJSONResult(w, g);
}

void App::LatestReleasesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!device_status::OpenEndpoint(accessControl_.get(), kLatestReleasesPath, {"GET"}, w, r)) return;
  if (!updater_) {
    webserver::http::Error(w, std::string(kErrNoUpdater), 501);
    return;
  }
  const LatestReleaseList latest = updater_->LatestReleases(Context());
  if (!latest.errors.empty()) {
    for (const auto& [channel, err] : latest.errors) {
      foundation::logger::Infof("Error getting update for channel {}", channel);
      foundation::logger::Error(err);
    }
    ReplyCatalogueUnavailable(w);
    return;
  }
  ordered_json reply = ordered_json::object();
  for (const auto& [channel, release] : latest.releases) reply[channel] = release.Version;
  hp::writeJSONResult(w, reply);
}

void App::ReleasesHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!device_status::OpenEndpoint(accessControl_.get(), kReleasesPath, {"GET"}, w, r)) return;
  if (!updater_) {
    webserver::http::Error(w, std::string(kErrNoUpdater), 501);
    return;
  }
  const ReleaseLists lists = updater_->GetReleases(Context());
  if (!lists.errors.empty()) {
    for (const auto& [channel, err] : lists.errors) {
      foundation::logger::Infof("Error getting releases for channel {}", channel);
      foundation::logger::Error(err);
    }
    ReplyCatalogueUnavailable(w);
    return;
  }
  ordered_json reply = ordered_json::object();
  for (const auto& [channel, releases] : lists.releases) {
    std::vector<std::string> versions;
    for (const ReleaseInfo& release : releases) {
      if (!release.Version.empty()) versions.push_back(release.Version);
    }
    if (!versions.empty()) reply[channel] = versions;
  }
  hp::writeJSONResult(w, reply);
}

Status App::reportUpdateFailure(std::int64_t connectionID, const std::string& data) {
  if (!request_) return Fail(std::string("no cloud client"));
  foundation::request::Form form{{"status", {"error"}}, {"data", {data}}};
  nlohmann::json reply;
  return request_->Put("connections/" + std::to_string(connectionID), form, nullptr, &reply);
}

void App::notifyUpdateIntegrityViolation(std::string_view channel, std::string_view version,
                                         const Status& error) {
  update_notice::notifyUpdateIntegrityViolation(
      channel, version, error,
      [this](std::string_view command, const nlohmann::json& message, std::string_view text) {
        broadcastBrowserResponse(
            BrowserClientResponse{.command = std::string(command),
                                  .message = std::make_shared<const nlohmann::json>(message),
                                  .error = std::string(text)});
      });
}

Status App::startPrivilegedUpdateHelper(std::string_view target, std::string_view channel,
                                        std::string_view version, std::int64_t connectionID) {
  // Only the service's supervisor starts an update helper; the service's own
  // runtime reaches it, a process the service did not start has no way to.
  if (!fromService_ && !foundation::utils::ShouldUsePrivilegedRPC()) {
    return Fail(std::string(kErrSupervisorUnreachable));
  }
  return privileged::operations::PrivilegedStartUpdateHelper(context_.io(), target, channel, version,
                                                             connectionID);
}

void App::DisconnectAllHandler(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!device_status::OpenEndpoint(accessControl_.get(), kDisconnectAllPath, {"POST"}, w, r)) return;
  cancelVpnClientStart();
  if (vpn_) vpn_->DisconnectAll();
  if (webrtcManager_) webrtcManager_->RemoveAllConnections(Ok());
  // Closing a direct session takes the lock again: the ids are copied first.
  std::vector<std::int64_t> direct;
  {
    std::lock_guard lock(trayDirectMu);
    direct.reserve(trayDirectSessions.size());
    for (const auto& [id, session] : trayDirectSessions) direct.push_back(id);
  }
  for (const std::int64_t id : direct) (void)disconnectTrayDirectSession(id);
  if (accessControl_ && accessControl_->HasStore()) {
    accessControl_->AuditRequest(r, kActionDisconnectAll, kResourceRuntime, kResultSuccess, "");
  }
  if (!browserClientsSnapshot().empty()) broadcastBrowserInfo(false);
  hp::writeJSON(w, 200, ordered_json{{"disconnectRequested", true}});
}

}  // namespace lumora::app
