#include "privileged/operations/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "privileged/operations/operations.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/rpc.hpp"

namespace lumora::privileged::operations {
namespace {

Result<nlohmann::json> CallHere(boost::asio::io_context& io, std::string_view method,
                                const nlohmann::json& params, std::chrono::milliseconds timeout) {
  nlohmann::json reply;
  LUMORA_TRY(rpc::callAtPort(io, rpc::CurrentPort(), method, params, &reply, timeout));
  return reply;
}

// An acknowledging operation succeeded only when it replied true.
Status Acknowledged(boost::asio::io_context& io, std::string_view method, const nlohmann::json& params,
                    std::chrono::milliseconds timeout) {
  auto reply = CallHere(io, method, params, timeout);
  if (!reply) return std::move(reply).error();
  if (!reply->is_boolean() || !reply->get<bool>()) {
    return Fail(fmt::format(fmt::runtime(kErrNotAcknowledged), method));
  }
  return Ok();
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
  return Acknowledged(io, kMethodServiceCommand, nlohmann::json{{kArgAction, action}}, timeout);
}

Status PrivilegedShutdownHelper(boost::asio::io_context& io, std::chrono::milliseconds timeout) {
  return Acknowledged(io, kMethodShutdownPrivilegedHelper, true, timeout);
}

}  // namespace lumora::privileged::operations
