#include "app/task_manager_routes/task_manager_routes.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channels/task_manager/task_manager.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::task_manager_routes {
namespace {

namespace hp = webserver::handler_pattern;
namespace logger = foundation::logger;
namespace tm = channels::task_manager;

constexpr std::string_view kListPath = "/task-manager";
constexpr std::string_view kKillPath = "/task-manager/kill";
constexpr std::string_view kRebootPath = "/task-manager/reboot";
constexpr std::string_view kRemoteToolsDisabled = "Remote administrative tools disabled";
constexpr std::string_view kRequiresSettingsAuth = "Task manager requires settings authentication";
constexpr std::string_view kErrorListing = "Error listing processes";
constexpr std::string_view kErrorParsingKill = "Error parsing task manager kill request";
constexpr std::string_view kErrorParsingData = "Error parsing the data";
constexpr std::string_view kErrorKilling = "Error killing process";
constexpr std::string_view kErrorRebooting = "Error rebooting device";

// writeTaskManagerJSON.
void WriteReply(webserver::http::ResponseWriter& w, const tm::Response& reply) {
  hp::writeJSON(w, 200, tm::ToJSON(reply));
}

void Failed(webserver::http::ResponseWriter& w, std::string_view text, const Error& err,
            std::string_view answer, int status) {
  logger::Info(text);
  logger::Error(err);
  webserver::http::Error(w, answer, status);
}

}  // namespace

TaskManagerEndpoints::TaskManagerEndpoints(foundation::preferences::Preferences& preferences,
                                           endpoint::Access* access, foundation::utils::StopSignal* stopChan,
                                           foundation::clock::Clock& clock)
    : preferences_(preferences), access_(access), stopChan_(stopChan), clock_(clock) {}

bool TaskManagerEndpoints::VerifyLocalAccess(webserver::http::ResponseWriter& w, webserver::http::Request& r,
                                             std::string_view path, std::string_view method) {
  hp::addCorsHeader(w, r);
  if (!hp::manageHandler(path, w, r, {method})) return false;
  bool enabled = false;
  bool requireAuth = false;
  preferences_.Read([&](const foundation::preferences::Values& p) {
    enabled = p.RemoteConsoleEnabled;
    requireAuth = p.SettingsRequireAuth;
  });
  if (!enabled) {
    webserver::http::Error(w, kRemoteToolsDisabled, 403);
    return false;
  }
  if (!requireAuth) {
    webserver::http::Error(w, kRequiresSettingsAuth, 403);
    return false;
  }
  if (access_ == nullptr) {
    hp::writeAccessError(w, 503, hp::kCodeAccessControlUnavailable, hp::kMessageAccessControlUnavailable);
    return false;
  }
  return hp::verifyMiddleware(access_->Gate(), w, r).has_value();
}

void TaskManagerEndpoints::List(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!VerifyLocalAccess(w, r, kListPath, "GET")) return;
  auto snapshot = tm::List(clock_);
  if (!snapshot) return Failed(w, kErrorListing, snapshot.error(), kErrorListing, 500);
  tm::Response reply;
  reply.Success = true;
  reply.Generated = snapshot->Generated;
  reply.Total = snapshot->Total;
  reply.Processes = std::move(snapshot->Processes);
  WriteReply(w, reply);
}

void TaskManagerEndpoints::Kill(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!VerifyLocalAccess(w, r, kKillPath, "POST")) return;
  auto body = hp::parseBody(r.body);
  if (!body) return Failed(w, kErrorParsingKill, body.error(), kErrorParsingData, 400);
  const tm::ControlMessage request = tm::ParseControlMessage(*body);
  if (Status st = tm::Kill({}, request.PID, request.Force); !st) {
    return Failed(w, kErrorKilling, st.error(), tm::ClientError(&st.error()),
                  tm::IsKillRefusal(st.error()) ? 400 : 500);
  }
  tm::Response reply;
  reply.Success = true;
  reply.PID = request.PID;
  WriteReply(w, reply);
}

void TaskManagerEndpoints::Reboot(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  if (!VerifyLocalAccess(w, r, kRebootPath, "POST")) return;
  if (Status st = RebootDevice(); !st)
    return Failed(w, kErrorRebooting, st.error(), tm::kErrRequestFailed, 500);
  tm::Response reply;
  reply.Success = true;
  WriteReply(w, reply);
}

Status TaskManagerEndpoints::RebootDevice() { return tm::rebootDevice(stopChan_); }

}  // namespace lumora::app::task_manager_routes
