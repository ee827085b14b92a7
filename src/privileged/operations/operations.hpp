#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "privileged/operations/policy.hpp"
#include "privileged/operations/service_manager.hpp"

namespace lumora::privileged::rpc {
class Registry;
}  // namespace lumora::privileged::rpc

// The operations of the privileged service that make an endpoint known and
// act on the runtime's system service:
//
//   "Handler.Ping"                      argument ignored      reply true
//   "Handler.HelperScope"               argument ignored      reply the scope label
//   "Handler.ServiceCommand"            {"Action": text}      reply true
//   "Handler.ShutdownPrivilegedHelper"  argument ignored      reply true, then the helper ends
//
// Each checks the policy of its class first (a refusal is returned with
// nothing audited or done), then writes the audit line, then acts.
namespace lumora::privileged::operations {

inline constexpr std::string_view kOperationPing = "Ping";
inline constexpr std::string_view kOperationHelperScope = "HelperScope";
inline constexpr std::string_view kOperationServiceCommand = "ServiceCommand";
inline constexpr std::string_view kOperationShutdownPrivilegedHelper = "ShutdownPrivilegedHelper";

inline constexpr std::string_view kMethodPing = "Handler.Ping";
inline constexpr std::string_view kMethodHelperScope = "Handler.HelperScope";
inline constexpr std::string_view kMethodServiceCommand = "Handler.ServiceCommand";
inline constexpr std::string_view kMethodShutdownPrivilegedHelper = "Handler.ShutdownPrivilegedHelper";

// The argument member of "Handler.ServiceCommand".
inline constexpr std::string_view kArgAction = "Action";

// The service actions, after trimming and lowering.
inline constexpr std::string_view kActionInstall = "install";
inline constexpr std::string_view kActionUninstall = "uninstall";
inline constexpr std::string_view kActionStart = "start";
inline constexpr std::string_view kActionStop = "stop";

inline constexpr std::string_view kWordsServiceCommand = "service command";
inline constexpr std::string_view kLabelServicePrefix = "service:";
inline constexpr std::string_view kLabelServiceUnsupported = "service:unsupported";
inline constexpr std::string_view kLabelHelperShutdown = "helper:shutdown";

inline constexpr std::string_view kErrUnsupportedServiceCommand = "unsupported service command {}";
inline constexpr std::string_view kErrServiceCommandArgument =
    "privileged service command argument must be an object with a text \"Action\"";
inline constexpr std::string_view kErrShutdownDenied =
    "shutdown denied: process is not a vpn privileged helper";
inline constexpr std::string_view kErrNoServiceManager =
    "the runtime's system service is not part of this build";

// How long a helper that acknowledged its shutdown waits before it ends, so
// that the reply reaches the client.
inline constexpr std::chrono::milliseconds kShutdownDelay{150};

struct ServiceOperationsConfig {
  // The serving process (ServingProcess::FromEnvironment in a real server).
  ServingProcess process;
  // The system service; null when this build has none, so that every
  // service action fails with kErrNoServiceManager (after its audit line).
  std::shared_ptr<ServiceManager> services;
  // Ends the helper process; called once, kShutdownDelay after the first
  // acknowledged shutdown, on a thread of the operations.
  std::function<void()> endProcess;
  std::chrono::milliseconds shutdownDelay = kShutdownDelay;
};

// "Handler.ServiceCommand": policy class "service" (the supervisor, or a
// helper of scope "service"); the action trimmed and lowered picks the
// label "service:<action>" for the four actions, "service:unsupported" for
// anything else; then the audit line; then the action, or the error
// "unsupported service command "<action as received>"". True on success.
Result<bool> ServiceCommand(const ServingProcess& process, ServiceManager* services, std::string_view action);

// Registers the four operations on `registry`, served with `config`. The
// pending shutdown belongs to the registered operations: it is cancelled
// (and waited for) when the registry lets them go.
Status RegisterServiceOperations(rpc::Registry& registry, ServiceOperationsConfig config);

}  // namespace lumora::privileged::operations
