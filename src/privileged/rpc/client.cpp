#include "privileged/rpc/client.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "privileged/rpc/detail/handshake.hpp"
#include "privileged/rpc/detail/protocol.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/token.hpp"

namespace lumora::privileged::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kErrCallAborted = "privileged RPC call aborted";

void CloseStream(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

asio::awaitable<Result<json>> DoCall(std::string port, std::string method, json params, CallOptions options) {
  std::string token = CurrentAuthToken();
  if (token.empty()) co_return Fail(std::string(kErrTokenNotAvailable));
  auto number = ParsePort(port);
  if (!number) co_return std::move(number).error();

  const tcp::endpoint endpoint(asio::ip::make_address_v4(kLoopbackAddress), *number);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(options.connect_timeout);
  auto [connect_ec] = co_await stream.async_connect(endpoint, kNoThrow);
  if (connect_ec) {
    co_return Error::FromCode(std::error_code(connect_ec))
        .Wrap(fmt::format("connect {}:{}", kLoopbackAddress, *number));
  }
  stream.expires_never();

  detail::LineReader reader(stream);
  Status authenticated =
      co_await detail::ClientHandshake(stream, reader, std::move(token), options.handshake_timeout);
  if (!authenticated) {
    CloseStream(stream);
    co_return std::move(authenticated).error();
  }

  if (options.timeout.count() > 0) stream.expires_after(options.timeout);
  Status sent = co_await detail::WriteAll(stream, detail::EncodeCall(method, params));
  if (!sent) {
    CloseStream(stream);
    co_return std::move(sent).error();
  }
  auto line = co_await reader.ReadLine(detail::kMessageMax, detail::kErrMessageTooLong);
  CloseStream(stream);
  if (!line) co_return std::move(line).error();
  co_return detail::DecodeReply(*line);
}

}  // namespace

asio::awaitable<Result<json>> AsyncCallAtPort(std::string port, std::string method, json params,
                                              CallOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, DoCall(std::move(port), std::move(method), std::move(params), options), asio::use_awaitable);
}

Status callAtPort(asio::io_context& io, std::string_view port, std::string_view method, const json& params,
                  json* reply, std::chrono::milliseconds timeout) {
  if (io.get_executor().running_in_this_thread()) return Fail(std::string(kErrCallOnIoThread));
  CallOptions options;
  options.timeout = timeout;
  // Set by the completion, or by its destruction unrun when the io_context
  // stops first (the promise then breaks).
  auto done = std::make_shared<std::promise<Result<json>>>();
  std::future<Result<json>> outcome = done->get_future();
  asio::co_spawn(asio::make_strand(io), DoCall(std::string(port), std::string(method), params, options),
                 [done](std::exception_ptr e, Result<json> result) {
                   if (e) {
                     done->set_value(Fail(std::string(kErrCallAborted)));
                   } else {
                     done->set_value(std::move(result));
                   }
                 });
  done.reset();
  Result<json> got = Fail(std::string(kErrCallAborted));
  try {
    got = outcome.get();
  } catch (const std::future_error&) {
    // The io_context went away with the call.
  }
  if (!got) return std::move(got).error();
  if (reply != nullptr) *reply = std::move(*got);
  return Ok();
}

}  // namespace lumora::privileged::rpc
