#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/registry.hpp"
#include "privileged/rpc/token.hpp"

namespace boost::asio {
class io_context;
}

namespace lumora::foundation::io_threads {
class BlockingPool;
}

// The process's one privileged RPC instance: its port, the operations it
// serves and, in a serving process, its server.
namespace lumora::privileged::rpc {

inline constexpr std::string_view kErrServerRunning = "privileged RPC server is already running";

// The instance's port, trimmed ("42588" until set).
std::string CurrentPort();
// Trims the port; an empty value is ignored, otherwise it becomes the
// instance's port.
void SetPort(std::string_view port);

// The operations the instance serves. The privileged operations register
// here ("Ping" becomes "Handler.Ping"); they may be added at any time.
Registry& Handlers();

// Ensures the token (EnsureAuthToken, its error returned) and starts serving
// the instance's operations on 127.0.0.1 at `port`, on `io` and `blocking`
// (both outlive the serving, see Server::Start), with the token of this
// moment. The instance's port is not changed. Fails with "privileged
// RPC server is already running" while a server runs; listen errors come as
// the system gives them ("address already in use" with EADDRINUSE).
Status InitServer(boost::asio::io_context& io, foundation::io_threads::BlockingPool& blocking,
                  std::string_view port);

// Stops accepting connections and forgets the server (nothing to stop:
// success). A close error is returned and the server kept. Connections
// already accepted run to their end. Must not be called on an io thread of a
// single-threaded io_context (see Server::Stop).
Status Stop();

// One call at the instance's current port, without a time limit, on `io`
// (see callAtPort).
Status Call(boost::asio::io_context& io, std::string_view method, const nlohmann::json& params,
            nlohmann::json* reply);

}  // namespace lumora::privileged::rpc
