#include "privileged/rpc/server.hpp"

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "privileged/rpc/detail/handshake.hpp"
#include "privileged/rpc/detail/protocol.hpp"
#include "privileged/rpc/port.hpp"

namespace lumora::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kErrOperationFailed = "privileged RPC operation failed";
constexpr std::string_view kErrServerStopping = "privileged RPC server is stopping";

using Work = std::function<Result<json>()>;

void CloseStream(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, std::string token, std::shared_ptr<const Registry> operations,
       ServerOptions options)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        slot_timer_(strand_),
        pool_(options.worker_threads > 0 ? options.worker_threads : 1),
        token_(std::move(token)),
        operations_(std::move(operations)),
        options_(options) {
    if (options_.max_handshakes == 0) options_.max_handshakes = 1;
  }

  ~Impl() { OPENSSL_cleanse(token_.data(), token_.size()); }

  Status Listen(std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4(kLoopbackAddress), port);
    const std::string where = fmt::format("listen tcp {}:{}", kLoopbackAddress, port);
    boost::system::error_code ec;
    if (acceptor_.open(endpoint.protocol(), ec); ec) return Error::FromCode(std::error_code(ec)).Wrap(where);
    if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
      return Error::FromCode(std::error_code(ec)).Wrap(where);
    }
    if (acceptor_.bind(endpoint, ec); ec) return Error::FromCode(std::error_code(ec)).Wrap(where);
    if (acceptor_.listen(tcp::acceptor::max_listen_connections, ec); ec) {
      return Error::FromCode(std::error_code(ec)).Wrap(where);
    }
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return Error::FromCode(std::error_code(ec)).Wrap(where);
    return Ok();
  }

  void StartAccepting() { asio::co_spawn(strand_, AcceptLoop(shared_from_this()), asio::detached); }

  std::uint16_t port() const { return port_; }

  // Refuses further operations and waits for the running ones to end, so
  // that no worker thread touches the io_context afterwards.
  void CloseWork() {
    {
      std::lock_guard lock(work_mu_);
      work_closed_ = true;
    }
    pool_.join();
  }

  Status Stop() {
    if (stop_called_.exchange(true)) return Ok();
    auto close = [this] {
      stopped_ = true;
      slot_timer_.cancel();
      boost::system::error_code ec;
      acceptor_.close(ec);
      return ec;
    };
    boost::system::error_code ec;
    if (strand_.running_in_this_thread() || io_.stopped()) {
      ec = close();
    } else {
      std::promise<boost::system::error_code> closed;
      auto done = closed.get_future();
      asio::post(strand_, [&closed, &close] { closed.set_value(close()); });
      ec = done.get();
    }
    if (ec) return Error::FromCode(std::error_code(ec)).Wrap("close listener");
    return Ok();
  }

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      // Wait for a free handshake slot; the other connections wait in the
      // listen backlog meanwhile.
      while (!self->stopped_ && self->in_flight_ >= self->options_.max_handshakes) {
        self->slot_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await self->slot_timer_.async_wait(kNoThrow);
      }
      if (self->stopped_) co_return;
      auto [ec, socket] = co_await self->acceptor_.async_accept(
          asio::any_io_executor(asio::make_strand(self->io_)), kNoThrow);
      if (ec) {
        // A peer that gave up before it was accepted; anything else means
        // the listener is closed or broken, which ends the accept task.
        if (ec == asio::error::connection_aborted && !self->stopped_) continue;
        co_return;
      }
      ++self->in_flight_;
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, Serve(self, std::move(socket)), asio::detached);
    }
  }

  // Gives a handshake slot back, on the listener's strand.
  void ReleaseHandshake() {
    asio::post(strand_, [self = shared_from_this()] {
      --self->in_flight_;
      self->slot_timer_.cancel();
    });
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    detail::LineReader reader(stream);
    const bool authenticated =
        co_await detail::ServerHandshake(stream, reader, self->token_, self->options_.handshake_timeout);
    self->ReleaseHandshake();
    if (!authenticated) {
      CloseStream(stream);
      co_return;
    }

    auto line = co_await reader.ReadLine(detail::kMessageMax, detail::kErrMessageTooLong);
    if (!line) {
      CloseStream(stream);
      co_return;
    }
    json reply = co_await self->Dispatch(*line);
    if (!co_await detail::WriteAll(stream, detail::EncodeLine(reply))) {
      CloseStream(stream);
      co_return;
    }

    // One call per connection: end the sending side, then let the peer
    // close, so that nothing it still sends resets the reply away.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(self->options_.handshake_timeout);
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
    }
    CloseStream(stream);
  }

  asio::awaitable<json> Dispatch(const std::string& line) {
    auto call = detail::DecodeCall(line);
    if (!call) co_return detail::ErrorReply(call.error().message());
    std::optional<Operation> operation = operations_ ? operations_->Find(call->method) : std::nullopt;
    if (!operation)
      co_return detail::ErrorReply(fmt::format(fmt::runtime(detail::kErrMethodNotFound), call->method));
    Work work = [op = std::move(*operation), params = std::move(call->params)]() -> Result<json> {
      // An operation must not throw; one that does fails its call, not the
      // process.
      try {
        return op(params);
      } catch (const std::exception& e) {
        return Fail(std::string(e.what()));
      } catch (...) {
        return Fail(std::string(kErrOperationFailed));
      }
    };
    Result<json> result = co_await RunOnPool(std::move(work));
    if (!result) co_return detail::ErrorReply(result.error().message());
    co_return detail::ResultReply(std::move(*result));
  }

  // Runs `work` on the pool and resumes the calling coroutine on its own
  // executor with the result; once the work is closed, fails at once.
  asio::awaitable<Result<json>> RunOnPool(Work work) {
    auto initiation = [this](auto handler, Work w) {
      auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
      std::lock_guard lock(work_mu_);
      if (work_closed_) {
        asio::post(guard.get_executor(), [handler = std::move(handler)]() mutable {
          std::move(handler)(Result<json>(Fail(std::string(kErrServerStopping))));
        });
        return;
      }
      asio::post(pool_, [handler = std::move(handler), w = std::move(w), guard = std::move(guard)]() mutable {
        Result<json> result = w();
        auto ex = guard.get_executor();
        asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<json>)>(
        initiation, asio::use_awaitable, std::move(work));
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  // On strand_.
  tcp::acceptor acceptor_;
  asio::steady_timer slot_timer_;
  std::size_t in_flight_ = 0;
  bool stopped_ = false;

  std::mutex work_mu_;
  bool work_closed_ = false;  // guarded by work_mu_; once set, nothing more goes to the pool
  asio::thread_pool pool_;
  std::string token_;
  const std::shared_ptr<const Registry> operations_;
  ServerOptions options_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_called_{false};
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  (void)impl_->Stop();
  impl_->CloseWork();
}

Result<std::unique_ptr<Server>> Server::Start(asio::io_context& io, std::string_view port, std::string token,
                                              std::shared_ptr<const Registry> operations,
                                              ServerOptions options) {
  auto number = ParsePort(port);
  if (!number) return std::move(number).error();
  auto impl = std::make_shared<Impl>(io, std::move(token), std::move(operations), options);
  if (Status listening = impl->Listen(*number); !listening) return std::move(listening).error();
  impl->StartAccepting();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port(); }

Status Server::Stop() { return impl_->Stop(); }

}  // namespace lumora::rpc
