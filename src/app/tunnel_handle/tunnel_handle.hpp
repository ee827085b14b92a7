#pragma once

// One tunnel as the core's message handlers see it, and the tunnel tools
// that answer on it (the task manager, the runtime log).

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

namespace lumora::app::tunnel_handle {

// What a tunnel may do. Each member is absent or present: a present
// capability object decides alone (a missing key is false), else a present
// code list decides, else everything is allowed.
struct TunnelRights {
  std::optional<std::vector<std::string>> permissionCodes;
  std::optional<std::map<std::string, bool>> capabilities;
};

// One tunnel as the core's message handlers see it. A handle may outlive
// its tunnel: it then allows nothing and its sends fail.
class TunnelHandle {
 public:
  virtual ~TunnelHandle() = default;
  // The tunnel's own rights test for one capability code.
  virtual bool CapabilityAllowed(std::string_view code) const = 0;
  // Writes one control envelope on the tunnel, its members in their order.
  virtual Status Send(const nlohmann::ordered_json& envelope) = 0;
  // Stopped when the tunnel's context ends; a handle that cannot tell
  // returns a token that never stops.
  virtual std::stop_token Done() const { return {}; }
};

// The text of a send to a tunnel that has gone.
inline constexpr std::string_view kErrTunnelClosed = "the tunnel is closed";

// The task manager as tunnels use it. Each call applies its own rights test
// and answers on the tunnel itself; `message` is the envelope's "message"
// value.
class TunnelTaskManager {
 public:
  virtual ~TunnelTaskManager() = default;
  // "task-manager-list": the process snapshot.
  virtual void ListProcesses(const std::shared_ptr<TunnelHandle>& tunnel, const nlohmann::json& message) = 0;
  // "task-manager-kill": ends a process.
  virtual void KillProcess(const std::shared_ptr<TunnelHandle>& tunnel, const nlohmann::json& message) = 0;
  // "task-manager-reboot": answers, then reboots the machine.
  virtual void RebootMachine(const std::shared_ptr<TunnelHandle>& tunnel, const nlohmann::json& message) = 0;
};

// The runtime's log lines as tunnels receive them: the recent lines on
// request and a live subscription per tunnel (its handle names it). Each call
// applies its own rights test.
class TunnelRuntimeLogs {
 public:
  virtual ~TunnelRuntimeLogs() = default;
  // "runtime-logs-request": the buffered lines.
  virtual void SendBuffer(const std::shared_ptr<TunnelHandle>& tunnel) = 0;
  // "runtime-logs-subscribe" / "runtime-logs-unsubscribe".
  virtual void Subscribe(const std::shared_ptr<TunnelHandle>& tunnel) = 0;
  virtual void Unsubscribe(const std::shared_ptr<TunnelHandle>& tunnel) = 0;
};

}  // namespace lumora::app::tunnel_handle
