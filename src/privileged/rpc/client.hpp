#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// The client of the privileged RPC. Each call opens its own connection to
// 127.0.0.1 (the one address the server binds), proves the token of this
// process, checks that the server holds it too, makes one call and closes.
namespace lumora::privileged::rpc {

inline constexpr std::string_view kErrTokenNotAvailable = "privileged RPC token is not available";
inline constexpr std::string_view kErrCallOnIoThread = "privileged RPC call waited for on its own io thread";

struct CallOptions {
  // Limit of the call after the handshake; zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds handshake_timeout{3000};
};

// One call of `method` ("Handler.Ping") with `params` at `port` (trimmed;
// empty means "42588"). Without a token in this process it fails with
// "privileged RPC token is not available" and connects to nothing. The
// result is the operation's reply value; an operation's error comes back
// with its text unchanged. Runs on a strand of its own made from the
// calling coroutine's executor.
boost::asio::awaitable<Result<nlohmann::json>> AsyncCallAtPort(std::string port, std::string method,
                                                               nlohmann::json params,
                                                               CallOptions options = {});

// The blocking form: one call at `port` with the time limit `timeout` on the
// call (zero for none). `reply` (may be null) is set only on success. The
// call runs on `io` (the process's shared io_context) while the caller
// waits, so it is refused on a thread of `io`, where the wait could hold up
// the very thread the call needs.
Status callAtPort(boost::asio::io_context& io, std::string_view port, std::string_view method,
                  const nlohmann::json& params, nlohmann::json* reply, std::chrono::milliseconds timeout);

}  // namespace lumora::privileged::rpc
