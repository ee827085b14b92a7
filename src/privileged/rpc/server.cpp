#include "privileged/rpc/server.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "privileged/rpc/detail/handshake.hpp"
#include "privileged/rpc/detail/protocol.hpp"
#include "privileged/rpc/port.hpp"

namespace lumora::privileged::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kErrOperationFailed = "privileged RPC operation failed";
constexpr std::string_view kErrServerStopping = "privileged RPC server is stopping";
constexpr std::string_view kErrServerBusy = "privileged RPC server is busy";

using Work = std::function<Result<json>()>;

void CloseStream(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Pause after an accept error that is not the peer's, such as running out of
// descriptors: doubled while the errors go on, so that a listener that cannot
// accept does not spin, and short enough that it serves again soon after the
// cause is gone.
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{500};

// Errors that belong to the one connection being accepted (it was reset or
// its network went away before accept returned it); the next one can be
// accepted at once.
bool IsPeerAcceptError(const boost::system::error_code& ec) {
  const std::error_code code(ec);
  for (const std::errc e :
       {std::errc::connection_aborted, std::errc::connection_reset, std::errc::interrupted,
        std::errc::resource_unavailable_try_again, std::errc::operation_would_block,
        std::errc::protocol_error, std::errc::no_protocol_option, std::errc::network_down,
        std::errc::network_unreachable, std::errc::host_unreachable, std::errc::operation_not_supported,
        std::errc::operation_not_permitted}) {
    if (code == e) return true;
  }
  return code.value() == EHOSTDOWN || code.value() == ENONET;
}

using Clock = std::chrono::steady_clock;

// One accepted connection during its handshake phase.
struct Connection {
  explicit Connection(tcp::socket socket)
      : fd(socket.native_handle()), stream(std::move(socket)), wake(stream.get_executor()) {}

  // True when the peer's bytes wait in the socket's receive buffer: it has
  // begun its handshake even if its strand has not read them yet. Asked by
  // the gate from the listener's strand, so it goes by the descriptor number
  // alone (a closed descriptor reads as nothing received).
  bool HasUnreadBytes() const {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
  }

  const int fd;
  beast::tcp_stream stream;
  // Wakes a connection that waits for a handshake slot; on the stream's
  // strand like the stream.
  asio::steady_timer wake;
  // When the handshake last made progress: set by the gate when it takes
  // its slot and by the connection's strand as each line arrives; read by
  // the gate from other strands.
  std::atomic<Clock::time_point> progress{Clock::time_point{}};

  enum class Slot { kSilent, kWaiting, kStarted, kCut, kDone };
  // Guarded by the gate's mutex.
  Slot slot = Slot::kSilent;
  // Its place in the gate's list for its slot: the unstarted ones while
  // silent or waiting, the started ones while started.
  std::list<std::shared_ptr<Connection>>::iterator place;
  // Its whole answer line had arrived when it asked for a slot.
  bool ready = false;
};

// Who may use the handshake phase: at most `max_silent` connections that
// have not begun (oldest cut first) and `max_started` that have, of which
// one that has stalled for `stall` gives its slot to a connection waiting
// for one. Called from the listener's strand and from the connections'
// strands, hence the mutex; it never waits and never calls out while held.
class HandshakeGate {
 public:
  HandshakeGate(std::size_t max_silent, std::size_t max_started, Clock::duration stall)
      : max_silent_(std::max<std::size_t>(max_silent, 1)),
        max_started_(std::max<std::size_t>(max_started, 1)),
        stall_(std::max<Clock::duration>(stall, std::chrono::milliseconds(1))) {}

  // A newly accepted connection joins the silent ones. Returns the one cut
  // to make room, if any; the caller stops its work.
  std::shared_ptr<Connection> Admit(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Connection> cut;
    if (unstarted_.size() >= max_silent_) {
      const auto victim = PickVictim();
      cut = std::move(*victim);
      unstarted_.erase(victim);
      cut->slot = Connection::Slot::kCut;
    }
    c->slot = Connection::Slot::kSilent;
    c->place = unstarted_.insert(unstarted_.end(), c);
    return cut;
  }

  // What a connection whose first bytes have arrived gets from Begin.
  struct Turn {
    // kStarted: a slot of its own; kWaiting: none yet; else it was cut.
    Connection::Slot slot = Connection::Slot::kCut;
    // A stalled connection whose slot was taken; the caller stops its work.
    std::shared_ptr<Connection> cut;
    // A waiting connection that was given that slot; the caller wakes it.
    std::shared_ptr<Connection> woken;
    // While waiting: when a holder may next be found stalled.
    Clock::time_point retry_at{};
  };

  // The peer's first bytes arrived (`ready`: its whole answer line with
  // them), or a waiting connection tries again: a free slot, else the slot
  // of the holder stalled longest, which goes to the waiting connection that
  // is first in line (see NextInLine); else a wait.
  Turn Begin(Connection& c, bool ready, Clock::time_point now) {
    std::lock_guard lock(mu_);
    Turn turn;
    if (c.slot == Connection::Slot::kSilent) {
      c.ready = ready;
      c.slot = Connection::Slot::kWaiting;
    }
    if (c.slot == Connection::Slot::kWaiting) {
      if (started_.size() < max_started_) {
        // Nobody else waits while a slot is free.
        Start(c.place, now);
      } else if (const auto stalled = MostStalled(now); stalled != started_.end()) {
        turn.cut = std::move(*stalled);
        started_.erase(stalled);
        turn.cut->slot = Connection::Slot::kCut;
        const auto next = NextInLine();
        Start(next, now);
        if (next->get() != &c) turn.woken = *next;
      }
    }
    if (c.slot == Connection::Slot::kWaiting) {
      turn.retry_at = Clock::time_point::max();
      for (const auto& holder : started_) {
        turn.retry_at = std::min(turn.retry_at, holder->progress.load() + stall_);
      }
    }
    turn.slot = c.slot;
    return turn;
  }

  // The connection's handshake phase is over. Returns whether it still held
  // its slot, and the waiting connection that takes the slot over, if any;
  // the caller wakes that one.
  std::pair<bool, std::shared_ptr<Connection>> Leave(Connection& c) {
    std::lock_guard lock(mu_);
    const Connection::Slot was = std::exchange(c.slot, Connection::Slot::kDone);
    if (was == Connection::Slot::kSilent || was == Connection::Slot::kWaiting) {
      unstarted_.erase(c.place);
      return {false, nullptr};
    }
    if (was != Connection::Slot::kStarted) return {false, nullptr};
    started_.erase(c.place);
    const auto next = NextInLine();
    if (next == unstarted_.end()) return {true, nullptr};
    Start(next, Clock::now());
    return {true, *next};
  }

 private:
  // The waiting connection that gets the next slot: the one that has waited
  // longest among those whose whole answer line had arrived (a client that
  // holds the token sends it at once, so a flood of peers that begin and
  // stall cannot push it back), else the one that has waited longest.
  // Called with mu_ held.
  std::list<std::shared_ptr<Connection>>::iterator NextInLine() {
    auto first = unstarted_.end();
    for (auto it = unstarted_.begin(); it != unstarted_.end(); ++it) {
      if ((*it)->slot != Connection::Slot::kWaiting) continue;
      if ((*it)->ready) return it;
      if (first == unstarted_.end()) first = it;
    }
    return first;
  }

  // Moves a connection from the unstarted list into a slot. Called with mu_
  // held; the iterator stays valid and then points into started_.
  void Start(std::list<std::shared_ptr<Connection>>::iterator it, Clock::time_point now) {
    Connection& c = **it;
    started_.splice(started_.end(), unstarted_, it);
    c.slot = Connection::Slot::kStarted;
    c.progress.store(now);
  }

  // The holder that has made no progress for longest, if that is at least
  // `stall_`. Called with mu_ held.
  std::list<std::shared_ptr<Connection>>::iterator MostStalled(Clock::time_point now) {
    auto found = started_.end();
    Clock::time_point oldest = now - stall_;
    for (auto it = started_.begin(); it != started_.end(); ++it) {
      const Clock::time_point progress = (*it)->progress.load();
      if (progress <= oldest) {
        oldest = progress;
        found = it;
      }
    }
    return found;
  }

  // The connection to cut, oldest first: one that has sent nothing, else
  // one whose bytes its strand has yet to read, else one that waits for a
  // slot. Called with mu_ held on a non-empty list.
  std::list<std::shared_ptr<Connection>>::iterator PickVictim() {
    auto fallback = unstarted_.end();
    for (auto it = unstarted_.begin(); it != unstarted_.end(); ++it) {
      if ((*it)->slot != Connection::Slot::kSilent) continue;
      if (!(*it)->HasUnreadBytes()) return it;
      if (fallback == unstarted_.end()) fallback = it;
    }
    return fallback != unstarted_.end() ? fallback : unstarted_.begin();
  }

  const std::size_t max_silent_;
  const std::size_t max_started_;
  const Clock::duration stall_;
  std::mutex mu_;
  std::list<std::shared_ptr<Connection>> unstarted_;  // guarded by mu_; in order of acceptance
  std::list<std::shared_ptr<Connection>> started_;    // guarded by mu_; the holders of slots
};

// Wakes a connection that waits for a slot, on its own strand.
void Wake(std::shared_ptr<Connection> c) {
  const auto executor = c->stream.get_executor();
  asio::post(executor, [c = std::move(c)] { c->wake.cancel(); });
}

// Ends the connection's handshake for good, on its own strand: whatever it
// waits for is interrupted, and a step already under way can neither read
// nor write any more.
void Interrupt(std::shared_ptr<Connection> c) {
  const auto executor = c->stream.get_executor();
  asio::post(executor, [c = std::move(c)] {
    boost::system::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.cancel();
    c->wake.cancel();
  });
}

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, foundation::io_threads::BlockingPool& pool, std::string token,
       std::shared_ptr<const Registry> operations, ServerOptions options)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        backoff_timer_(strand_),
        gate_(options.max_silent, options.max_handshakes, options.stall_timeout),
        pool_(pool),
        token_(std::move(token)),
        operations_(std::move(operations)),
        options_(options) {}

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
    std::unique_lock lock(work_mu_);
    work_closed_ = true;
    work_done_.wait(lock, [this] { return running_ == 0; });
  }

  Status Stop() {
    if (stop_called_.exchange(true)) return Ok();
    auto close = [this] {
      stopped_ = true;
      backoff_timer_.cancel();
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
    std::chrono::milliseconds backoff{0};
    for (;;) {
      if (self->stopped_) co_return;
      auto [ec, socket] = co_await self->acceptor_.async_accept(
          asio::any_io_executor(asio::make_strand(self->io_)), kNoThrow);
      if (self->stopped_ || !self->acceptor_.is_open()) co_return;
      if (ec) {
        if (IsPeerAcceptError(ec)) continue;
        // Out of descriptors, buffers or memory, or anything unforeseen:
        // the listener itself is still there, so wait and try again. The
        // connections being served free what they hold as they end.
        backoff = std::clamp(backoff * 2, kAcceptBackoffMin, kAcceptBackoffMax);
        self->backoff_timer_.expires_after(backoff);
        co_await self->backoff_timer_.async_wait(kNoThrow);
        continue;
      }
      backoff = std::chrono::milliseconds{0};
      auto connection = std::make_shared<Connection>(std::move(socket));
      if (auto cut = self->gate_.Admit(connection)) Interrupt(std::move(cut));
      const auto executor = connection->stream.get_executor();
      asio::co_spawn(executor, Serve(self, std::move(connection)), asio::detached);
    }
  }

  // Runs when the peer's first bytes have arrived: takes a handshake slot,
  // waiting for one until `deadline` when all are taken and none is held by
  // a stalled handshake.
  asio::awaitable<bool> TakeSlot(Connection& c, bool ready, Clock::time_point deadline) {
    for (;;) {
      HandshakeGate::Turn turn = gate_.Begin(c, ready, Clock::now());
      if (turn.cut) Interrupt(std::move(turn.cut));
      if (turn.woken) Wake(std::move(turn.woken));
      if (turn.slot == Connection::Slot::kStarted) co_return true;
      if (turn.slot != Connection::Slot::kWaiting || Clock::now() >= deadline) co_return false;
      // Leave() hands the slot over under the gate's mutex and then posts the
      // wake-up to this strand, which runs only once this wait is pending;
      // the next turn finds the slot taken over.
      c.wake.expires_at(std::min(deadline, turn.retry_at));
      co_await c.wake.async_wait(kNoThrow);
    }
  }

  // Ends a connection's handshake phase, handing its slot on. True when the
  // connection still held its slot.
  bool LeaveGate(Connection& c) {
    auto [held, next] = gate_.Leave(c);
    if (next) Wake(std::move(next));
    return held;
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> connection) {
    beast::tcp_stream& stream = connection->stream;
    detail::LineReader reader(stream);
    const detail::ServerHandshakeLimits limits{.timeout = self->options_.handshake_timeout,
                                               .first_bytes_timeout = self->options_.first_bytes_timeout};
    bool authenticated = false;
    {
      // Leaves the gate on every way out, also when the frame is destroyed
      // unfinished with its io_context, so no connection stays counted.
      struct LeaveOnExit {
        Impl& impl;
        Connection& connection;
        bool left = false;
        bool Leave() {
          left = true;
          return impl.LeaveGate(connection);
        }
        ~LeaveOnExit() {
          if (!left) impl.LeaveGate(connection);
        }
      } leave{*self, *connection};
      if (auto opened = co_await detail::ServerOpenHandshake(stream, reader, self->token_, limits)) {
        if (co_await self->TakeSlot(*connection, reader.HasLine(), opened->deadline)) {
          authenticated = co_await detail::ServerFinishHandshake(
              stream, reader, *opened, [&c = *connection] { c.progress.store(Clock::now()); });
        }
      }
      // A handshake that lost its slot meanwhile was cut, even if it has
      // just finished.
      authenticated = leave.Leave() && authenticated;
    }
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
  // executor with the result; once the work is closed, or when the pool
  // refuses it, fails at once.
  asio::awaitable<Result<json>> RunOnPool(Work work) {
    auto initiation = [this](auto handler, Work w) {
      using Handler = decltype(handler);
      auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
      using Guard = decltype(guard);
      // The pool takes copyable jobs: the handler and the work guard travel
      // in a shared state.
      struct Job {
        Handler handler;
        Guard guard;
        Work work;
      };
      auto job = std::make_shared<Job>(Job{std::move(handler), std::move(guard), std::move(w)});
      auto fail = [job](std::string_view text) {
        auto ex = job->guard.get_executor();
        asio::post(ex, [job, text] { std::move(job->handler)(Result<json>(Fail(std::string(text)))); });
      };
      std::lock_guard lock(work_mu_);
      if (work_closed_) {
        fail(kErrServerStopping);
        return;
      }
      const bool queued = pool_.Post([this, job] {
        Result<json> result = job->work();
        job->work = nullptr;
        // The handler and the work guard travel with the result, and the
        // strand is reached from an io thread: after this post the pool
        // thread holds nothing of the io_context, which may end as soon as
        // the reply is out.
        asio::post(io_, [job, result = std::move(result)]() mutable {
          auto ex = job->guard.get_executor();
          asio::dispatch(ex, [job, result = std::move(result)]() mutable {
            std::move(job->handler)(std::move(result));
          });
        });
        FinishWork();
      });
      if (queued) {
        ++running_;
      } else {
        fail(kErrServerBusy);
      }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<json>)>(
        initiation, asio::use_awaitable, std::move(work));
  }

  // A job of the pool has ended: the last touch of this object by a pool
  // thread.
  void FinishWork() {
    std::lock_guard lock(work_mu_);
    if (--running_ == 0) work_done_.notify_all();
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  // On strand_.
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_timer_;
  bool stopped_ = false;

  HandshakeGate gate_;

  std::mutex work_mu_;
  std::condition_variable work_done_;  // signalled when running_ drops to 0
  bool work_closed_ = false;           // guarded by work_mu_; once set, nothing more goes to the pool
  std::size_t running_ = 0;            // guarded by work_mu_; jobs the pool has accepted and not ended
  foundation::io_threads::BlockingPool& pool_;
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

Result<std::unique_ptr<Server>> Server::Start(asio::io_context& io,
                                              foundation::io_threads::BlockingPool& pool,
                                              std::string_view port, std::string token,
                                              std::shared_ptr<const Registry> operations,
                                              ServerOptions options) {
  auto number = ParsePort(port);
  if (!number) return std::move(number).error();
  auto impl = std::make_shared<Impl>(io, pool, std::move(token), std::move(operations), options);
  if (Status listening = impl->Listen(*number); !listening) return std::move(listening).error();
  impl->StartAccepting();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port(); }

Status Server::Stop() { return impl_->Stop(); }

}  // namespace lumora::privileged::rpc
