#include "app/task_manager/task_manager.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "channels/task_manager/task_manager.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/utils/process.hpp"

namespace lumora::app::task_manager {
namespace {

namespace tm = channels::task_manager;

constexpr std::string_view kReplyList = "task-manager-list";
constexpr std::string_view kReplyKill = "task-manager-kill-result";
constexpr std::string_view kReplyReboot = "task-manager-reboot-result";
constexpr std::string_view kCapability = "task-manager";
constexpr std::string_view kErrDisabled = "remote administrative tools disabled";
constexpr std::string_view kLogFailed = "Task manager request failed";
constexpr std::string_view kUnknownError = "unknown error";

class TunnelTools final : public TunnelTaskManager {
 public:
  explicit TunnelTools(Config config) : config_(std::move(config)) {
    config_.clock = foundation::clock::Required(std::move(config_.clock), "the tunnel task manager");
  }

  void ListProcesses(const std::shared_ptr<TunnelHandle>& tunnel, const nlohmann::json& message) override {
    const tm::ControlMessage request = tm::ParseControlMessage(message);
    if (!Allowed(tunnel, kReplyList, request)) return;
    auto snapshot = tm::List(*config_.clock);
    if (!snapshot) return SendError(tunnel, kReplyList, request, &snapshot.error());
    tm::Response reply;
    reply.RequestID = request.RequestID;
    reply.Success = true;
    reply.Generated = snapshot->Generated;
    reply.Total = snapshot->Total;
    reply.Processes = std::move(snapshot->Processes);
    // A listing larger than the tunnel carries in one message is refused
    // by its channel: the browser then gets the failure, not silence.
    if (Status sent = Send(tunnel, kReplyList, reply); !sent)
      SendError(tunnel, kReplyList, request, &sent.error());
  }

  void KillProcess(const std::shared_ptr<TunnelHandle>& tunnel, const nlohmann::json& message) override {
    const tm::ControlMessage request = tm::ParseControlMessage(message);
    if (!Allowed(tunnel, kReplyKill, request)) return;
    if (Status st = tm::Kill({}, request.PID, request.Force); !st) {
      return SendError(tunnel, kReplyKill, request, &st.error());
    }
    tm::Response reply;
    reply.RequestID = request.RequestID;
    reply.Success = true;
    reply.PID = request.PID;
    (void)Send(tunnel, kReplyKill, reply);
  }

  void RebootMachine(const std::shared_ptr<TunnelHandle>& tunnel, const nlohmann::json& message) override {
    const tm::ControlMessage request = tm::ParseControlMessage(message);
    if (!Allowed(tunnel, kReplyReboot, request)) return;
    // The shutdown starts only once the answer is on its way: started
    // first, it could close the tunnel before the answer went out.
    if (Status st = tm::rebootDevice(nullptr, config_.reboot); !st) {
      return SendError(tunnel, kReplyReboot, request, &st.error());
    }
    tm::Response reply;
    reply.RequestID = request.RequestID;
    reply.Success = true;
    (void)Send(tunnel, kReplyReboot, reply);
    foundation::utils::CloseStopSignal(config_.stopChan);
  }

 private:
  // verifyTaskManagerWebrtcAccess: the preference and the tunnel's rights.
  bool Allowed(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view type,
               const tm::ControlMessage& request) {
    bool enabled = false;
    if (config_.preferences) {
      enabled = config_.preferences->Read(
          [](const foundation::preferences::Values& p) { return p.RemoteConsoleEnabled; });
    }
    if (enabled && tunnel && tunnel->CapabilityAllowed(kCapability)) return true;
    tm::Response reply;
    reply.RequestID = request.RequestID;
    reply.ErrorText = std::string(kErrDisabled);
    (void)Send(tunnel, type, reply);
    return false;
  }

  // sendTaskManagerWebrtcError.
  static void SendError(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view type,
                        const tm::ControlMessage& request, const Error* error) {
    foundation::logger::Info(kLogFailed);
    foundation::logger::Error(error != nullptr ? error->message() : std::string(kUnknownError));
    tm::Response reply;
    reply.RequestID = request.RequestID;
    reply.ErrorText = std::string(tm::ClientError(error));
    (void)Send(tunnel, type, reply);
  }

  // A tunnel that has gone is no one's to tell: only the listing looks at
  // the result.
  static Status Send(const std::shared_ptr<TunnelHandle>& tunnel, std::string_view type,
                     const tm::Response& reply) {
    if (!tunnel) return Ok();
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["type"] = type;
    envelope["message"] = tm::ToJSON(reply);
    return tunnel->Send(envelope);
  }

  Config config_;
};

}  // namespace

std::shared_ptr<TunnelTaskManager> New(Config config) {
  return std::make_shared<TunnelTools>(std::move(config));
}

}  // namespace lumora::app::task_manager
