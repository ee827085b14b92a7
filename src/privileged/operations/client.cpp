#include "privileged/operations/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "privileged/operations/operations.hpp"
#include "privileged/operations/records.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/rpc.hpp"

namespace lumora::privileged::operations {
namespace {

using nlohmann::json;
namespace nr = foundation::network_records;

Result<json> CallHere(boost::asio::io_context& io, std::string_view method, const json& params,
                      std::chrono::milliseconds timeout) {
  json reply;
  LUMORA_TRY(rpc::callAtPort(io, rpc::CurrentPort(), method, params, &reply, timeout));
  return reply;
}

// An acknowledging operation succeeded only when it replied true.
Status Acknowledged(boost::asio::io_context& io, std::string_view method, const json& params,
                    std::chrono::milliseconds timeout) {
  auto reply = CallHere(io, method, params, timeout);
  if (!reply) return std::move(reply).error();
  if (!reply->is_boolean() || !reply->get<bool>()) {
    return Fail(fmt::format(fmt::runtime(kErrNotAcknowledged), method));
  }
  return Ok();
}

json Texts(const std::vector<std::string>& items) {
  json list = json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

Status PrivilegedPing(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodPing, true, timeout);
}

Result<std::string> PrivilegedHelperScope(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  auto reply = CallHere(io, kMethodHelperScope, true, timeout);
  if (!reply) return std::move(reply).error();
  if (!reply->is_string()) return Fail(std::string(kErrScopeNotText));
  return reply->get<std::string>();
}

Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action,
                                std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodServiceCommand, ToRpc(ServiceCommandArgs{std::string(action)}), timeout);
}

Status PrivilegedServiceInstall(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return PrivilegedServiceCommand(io, kActionInstall, timeout);
}

Status PrivilegedServiceUninstall(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return PrivilegedServiceCommand(io, kActionUninstall, timeout);
}

Status PrivilegedServiceStop(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return PrivilegedServiceCommand(io, kActionStop, timeout);
}

Status PrivilegedShutdownHelper(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodShutdownPrivilegedHelper, true, timeout);
}

Status PrivilegedSetDhcpServer(boost::asio::io_context& io, bool enabled,
                               const std::vector<nr::DhcpServerRule>& rules,
                               const std::vector<nr::DhcpServerReservation>& reservations,
                               std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodSetDhcpServer, ToRpc(SetDhcpServerArgs{enabled, rules, reservations}),
                      timeout);
}

Result<std::vector<nr::DhcpLease>> PrivilegedGetDhcpLeases(boost::asio::io_context& io,
                                                           std::chrono::milliseconds timeout) {
  auto reply = CallHere(io, kMethodGetDhcpLeases, true, timeout);
  if (!reply) return std::move(reply).error();
  return LeasesFromRpc(*reply);
}

Status PrivilegedSetNetworkInterface(boost::asio::io_context& io, std::string_view name, const json* profile,
                                     std::chrono::milliseconds timeout) {
  SetNetworkInterfaceArgs args;
  args.Name = std::string(name);
  if (profile != nullptr && !profile->is_null()) args.Profile = *profile;
  return Acknowledged(io, kMethodSetNetworkInterface, ToRpc(args), timeout);
}

Status PrivilegedSetNtp(boost::asio::io_context& io, std::string_view clientMode,
                        const std::vector<std::string>& clientServers, std::optional<bool> serverEnabled,
                        std::chrono::milliseconds timeout) {
  SetNtpArgs args;
  args.ClientMode = std::string(clientMode);
  args.ClientServers = clientServers;
  args.ServerEnabledSet = serverEnabled.has_value();
  args.ServerEnabled = serverEnabled.value_or(false);
  return Acknowledged(io, kMethodSetNtp, ToRpc(args), timeout);
}

Status PrivilegedStartUpdateHelper(boost::asio::io_context& io, std::string_view targetExecutable,
                                   std::string_view channel, std::string_view version,
                                   std::int64_t connectionId, std::chrono::milliseconds timeout) {
  const UpdateHelperArgs args{std::string(targetExecutable), std::string(channel), std::string(version),
                              connectionId};
  return Acknowledged(io, kMethodStartUpdateHelper, ToRpc(args), timeout);
}

Status PrivilegedNightWardenPrepareForUpdate(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodNightWardenPrepareForUpdate, true, timeout);
}

Status PrivilegedMarkUpdateHealthy(boost::asio::io_context& io, std::string_view version,
                                   std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodMarkUpdateHealthy, ToRpc(MarkUpdateHealthyArgs{std::string(version)}),
                      timeout);
}

Result<std::string> PrivilegedVpnGetTapIp(boost::asio::io_context& io, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
  auto reply = CallHere(io, kMethodVpnGetTapIp, Texts(args), timeout);
  if (!reply) return std::move(reply).error();
  return TextFromRpc(*reply, kErrReplyType);
}

Result<std::int64_t> PrivilegedVpnStartEdge(boost::asio::io_context& io, std::string_view edgePath,
                                            const std::vector<std::string>& args, std::string_view pidFile,
                                            std::chrono::milliseconds timeout) {
  const VpnStartEdgeArgs request{std::string(edgePath), args, std::string(pidFile)};
  auto reply = CallHere(io, kMethodVpnStartEdge, ToRpc(request), timeout);
  if (!reply) return std::move(reply).error();
  VpnStartEdgeReply started;
  LUMORA_TRY(FromRpc(*reply, started));
  return started.Pid;
}

Status PrivilegedVpnStopEdge(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodVpnStopEdge, true, timeout);
}

EdgeRunning PrivilegedVpnEdgeRunning(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  auto reply = CallHere(io, kMethodVpnEdgeRunning, true, timeout);
  if (!reply) return {false, std::move(reply).error()};
  auto running = BoolFromRpc(*reply, kErrReplyType);
  if (!running) return {false, std::move(running).error()};
  return {*running, Ok()};
}

}  // namespace lumora::privileged::operations
