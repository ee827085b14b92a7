#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// The calls of the four operations, each one privileged RPC call at the RPC
// instance's current port, made on `io` (the process's io_context) while the
// caller waits, so never on a thread of `io`. `timeout` limits the call after
// its handshake; zero means none.
namespace lumora::privileged::operations {

inline constexpr std::string_view kErrNotAcknowledged = "privileged RPC operation {} was not acknowledged";
inline constexpr std::string_view kErrScopeNotText = "privileged RPC endpoint answered no scope text";

// "Handler.Ping": success while an endpoint answers.
Status PrivilegedPing(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});
// "Handler.HelperScope": the endpoint's scope label.
Result<std::string> PrivilegedHelperScope(boost::asio::io_context& io,
                                          std::chrono::milliseconds timeout = {});
// "Handler.ServiceCommand" with {"Action": action}.
Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action,
                                std::chrono::milliseconds timeout = {});
// "Handler.ShutdownPrivilegedHelper".
Status PrivilegedShutdownHelper(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});

}  // namespace lumora::privileged::operations
