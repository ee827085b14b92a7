#include "webserver/webserver/detail/server.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "foundation/logger/logger.hpp"
#include "webserver/webserver/takeover.hpp"

namespace lumora::webserver::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// The first line of a plain-HTTP connection must end within this many bytes.
constexpr std::size_t kMaxRequestLine = 8 * 1024;
// After an error reply, unread input is drained for a short while so that
// closing does not reset the connection before the client reads the reply.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 256 * 1024;
// A full run closes its idle connections at most this often.
constexpr std::chrono::milliseconds kEvictionPause{100};
// What a connection over the caps gets before it is closed.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";
// Replies up to this size go out in one piece with their header.
constexpr std::size_t kCoalesceLimit = 64 * 1024;
// A connection keeps its output buffer between replies up to this size.
constexpr std::size_t kKeptOutputBuffer = 4 * 1024;
// While a blocking handler runs, a client that has sent more (a request
// ahead, a TLS record) is looked at again this often for its end.
constexpr std::chrono::milliseconds kClientCheckPause{100};

// Runs `f` through `exec` and resumes the calling coroutine on its own
// executor once `f` has returned. `f` must not throw.
template <class F>
asio::awaitable<bool> RunBlocking(HandlerLane& lane, F f) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&lane](auto handler, F fn) {
        using Handler = decltype(handler);
        struct State {
          Handler handler;
          F fn;
        };
        auto state = std::make_shared<State>(State{std::move(handler), std::move(fn)});
        const bool queued = lane.Post([state] {
          state->fn();
          auto ex = asio::get_associated_executor(state->handler);
          asio::post(ex, [state]() mutable { std::move(state->handler)(true); });
        });
        // Refused: the work never runs, and the connection hears so at once
        // instead of waiting for ever.
        if (!queued) {
          auto ex = asio::get_associated_executor(state->handler);
          asio::post(ex, [state]() mutable { std::move(state->handler)(false); });
        }
      },
      asio::use_awaitable, std::move(f));
}

// Runs a gate or handler of the server `name` on the request; what it
// throws is logged as the failure of `what` and makes the call false.
template <class F>
bool CallLogged(std::string_view what, std::string_view name, const http::Request& req, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    foundation::logger::Errorf("{} of {} failed for {} {}: {}", what, name, req.method, req.path, e.what());
  } catch (...) {
    foundation::logger::Errorf("{} of {} failed for {} {}", what, name, req.method, req.path);
  }
  return false;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The Host header value a server accepts: visible ASCII without the
// characters that cannot appear in an authority.
bool ValidHostHeader(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
           c != '{' && c != '|' && c != '}';
  });
}

// "Date: ..." text of the current second, cached per thread.
const std::string& DateHeader() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Appends the status line and header of a reply to `out`. Header names
// that are not tokens are left out; line breaks inside values become
// spaces. Framing fields are the server's own.
void SerializeHead(const http::BufferedResponse& res, std::size_t body_size, bool keep_alive,
                   bool http10_keep_alive, std::string& out) {
  const int status = res.status();
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto text = http::StatusText(status);
  if (text.empty()) {
    out += fmt::format("status code {}", status);
  } else {
    out += text;
  }
  out += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : res.headers().entries()) {
    if (!ValidHeaderName(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    if (EqualFold(name, "Date")) has_date = true;
    out += name;
    out += ": ";
    const std::size_t start = out.size();
    out += value;
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateHeader();
    out += "\r\n";
  }
  if (BodyAllowed(status)) {
    out += "Content-Length: ";
    out += std::to_string(body_size);
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// A server-level error reply (the request never reached a handler).
http::BufferedResponse ErrorReply(int status, std::string_view text) {
  http::BufferedResponse res;
  http::Error(res, text, status);
  return res;
}

std::size_t HeaderLimit(const ServerSettings& s) {
  return s.max_header_bytes == 0 ? kMaxHeaderLimit : std::min(s.max_header_bytes, kMaxHeaderLimit);
}

// Bytes of the run's in-flight budget held for one request body of a peer.
class BodyReservation {
 public:
  BodyReservation(RunLimits& limits, const std::string& peer) : limits_(limits), peer_(peer) {}
  ~BodyReservation() {
    if (bytes_ != 0) limits_.Release(peer_, bytes_);
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  bool Take(std::size_t bytes) {
    if (!limits_.Reserve(peer_, bytes)) return false;
    bytes_ += bytes;
    return true;
  }

 private:
  RunLimits& limits_;
  const std::string& peer_;
  std::size_t bytes_ = 0;
};

// The address part of "ip:port" or "[ip]:port".
std::string PeerAddress(const std::string& endpoint) {
  const auto split = http::SplitHostPort(endpoint);
  return split ? std::string(split->first) : endpoint;
}

class Takeover final : public ConnectionTakeover {
 public:
  void Claim(std::function<void(TakenConnection)> take) override {
    std::lock_guard lock(mu_);
    take_ = std::move(take);
  }
  std::function<void(TakenConnection)> Take() {
    std::lock_guard lock(mu_);
    return std::move(take_);
  }

 private:
  std::mutex mu_;
  std::function<void(TakenConnection)> take_;
};

// The deferred reply of one request (http::DeferReply). The handler claims
// it before it returns; the writer it delivers later, from any thread, waits
// here until the connection's coroutine takes it. `wake` tells the
// connection (on its strand) that something changed.
class Deferral final : public http::ReplyDeferral {
 public:
  explicit Deferral(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool Claim() override {
    std::lock_guard lock(mu_);
    if (claimed_ || sealed_) return false;
    claimed_ = true;
    return true;
  }

  void Deliver(std::function<void(http::ResponseWriter&)> write) override {
    std::lock_guard lock(mu_);
    if (!claimed_ || delivered_ || !wake_) return;
    write_ = std::move(write);
    delivered_ = true;
    // A post never runs the handler here, and under the lock it cannot
    // race with Abandon: nothing reaches the connection once it stopped
    // waiting.
    wake_();
  }

  // Called once the handler has returned: no claim counts after it. True
  // when the handler left its reply for later.
  bool Seal() {
    std::lock_guard lock(mu_);
    sealed_ = true;
    return claimed_;
  }

  // The delivered writer; empty while there is none.
  std::function<void(http::ResponseWriter&)> Take() {
    std::lock_guard lock(mu_);
    return std::move(write_);
  }

  bool Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  // The connection no longer waits: later deliveries are dropped.
  void Abandon() {
    std::lock_guard lock(mu_);
    wake_ = nullptr;
    sealed_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> wake_;
  bool claimed_ = false;
  bool sealed_ = false;
  bool delivered_ = false;
  std::function<void(http::ResponseWriter&)> write_;
};

template <class Stream>
class Connection final : public TrackedConnection, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(std::shared_ptr<HttpServer> server, Stream stream, beast::flat_buffer buffer, std::string remote,
             std::string local, std::shared_ptr<void> slot)
      : server_(std::move(server)),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        remote_(std::move(remote)),
        peer_(PeerAddress(remote_)),
        local_(std::move(local)),
        slot_(std::move(slot)),
        wait_timer_(stream_.get_executor()),
        client_timer_(stream_.get_executor()),
        defer_timer_(stream_.get_executor()) {
    // What the buffer holds unparsed at once: a header, a chunk header or a
    // trailer (body bytes move on into the body). A trailer is not counted
    // by the header limit, so this bound is what keeps it in check.
    buffer_.max_size(HeaderLimit(server_->settings()) + kReadChunk);
  }

  // A connection whose coroutine was destroyed without finishing (a fault
  // that escaped into the network thread) still leaves the set.
  ~Connection() override {
    if (deferral_) deferral_->Abandon();
    server_->connections().Remove(this);
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Connection> self) {
    co_await self->Run();
    self->server_->connections().Remove(self.get());
  }

  // An idle connection closes now; one busy with a request closes once its
  // reply is out and it would wait for the next one (a request already
  // buffered is still served), so that a full run evicting its idle
  // connections also gets back the ones it caught between requests.
  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kIdle) {
        self->CloseSocket();
      } else if (self->state_ == State::kActive) {
        self->close_when_idle_ = true;
      }
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->state_ != State::kTaken) self->CloseSocket();
    });
  }

  auto executor() { return stream_.get_executor(); }

 private:
  enum class State { kActive, kIdle, kClosed, kTaken };

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void CloseSocket() {
    if (state_ == State::kClosed || state_ == State::kTaken) return;
    state_ = State::kClosed;
    waiting_ = false;
    wait_timer_.cancel();
    defer_timer_.cancel();  // a reply waited for is no longer wanted
    // A handler still running loses its client.
    if (watching_client_) handler_done_.request_stop();
    EndClientWatch();
    boost::system::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().close();
  }

  // The limit of a wait for the next request. The timer is moved only when
  // it would fire too late: a kept-alive connection re-arms it about once
  // per idle time-out instead of once per request.
  void BeginWait(std::chrono::milliseconds limit) {
    wait_deadline_ = Clock::now() + limit;
    waiting_ = true;
    if (timer_armed_ && wait_timer_.expiry() <= wait_deadline_) return;
    ArmWaitTimer();
  }
  void EndWait() { waiting_ = false; }

  void ArmWaitTimer() {
    timer_armed_ = true;
    wait_timer_.expires_at(wait_deadline_);
    wait_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      self->timer_armed_ = false;
      if (!self->waiting_ || self->state_ != State::kIdle) return;
      if (Clock::now() >= self->wait_deadline_) {
        self->CloseSocket();  // the pending read ends with an error
      } else {
        self->ArmWaitTimer();
      }
    });
  }

  // Watches the client while a blocking handler runs: the handler's
  // request context (handler_done_) is stopped when the client's side of
  // the connection ends. Nothing is read: the socket is only polled.
  std::stop_token BeginClientWatch() {
    handler_done_ = std::stop_source();
    watching_client_ = true;
    const std::uint64_t generation = ++client_watch_;
    Tcp().socket().async_wait(tcp::socket::wait_read,
                              [weak = this->weak_from_this(), generation](boost::system::error_code ec) {
                                auto self = weak.lock();
                                if (!self || ec || self->client_watch_ != generation) return;
                                self->CheckClient(generation);
                              });
    return handler_done_.get_token();
  }

  void EndClientWatch() {
    if (!watching_client_) return;
    watching_client_ = false;
    ++client_watch_;
    // Only the watch waits on the socket while a handler runs.
    boost::system::error_code ignored;
    Tcp().socket().cancel(ignored);
    client_timer_.cancel();
  }

  // The socket is readable: its end, or more input from a client that is
  // still there (then looked at again shortly).
  void CheckClient(std::uint64_t generation) {
    pollfd p{Tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0 || (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)) {
      handler_done_.request_stop();
      return;
    }
    client_timer_.expires_after(kClientCheckPause);
    client_timer_.async_wait([weak = this->weak_from_this(), generation](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || self->client_watch_ != generation) return;
      self->CheckClient(generation);
    });
  }

  // Writes `out_` (a reply's head), then `body`; in one piece when small.
  // A write that fails or ends short closes the connection: the peer could
  // not tell the rest of the reply from the next one.
  asio::awaitable<void> Write(std::string_view body) {
    bool whole = false;
    if (body.size() <= kCoalesceLimit) {
      out_.append(body);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), kTuple);
      whole = !ec && n == out_.size();
    } else if constexpr (kTls) {
      // Two writes: the TLS stream's buffer flattening, given the pair of
      // buffers once the head is out, sees an empty first buffer and writes
      // nothing, which ends the composed write early as if it were done.
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), kTuple);
      whole = !ec && n == out_.size();
      if (whole) {
        auto [bec, bn] = co_await asio::async_write(stream_, asio::buffer(body.data(), body.size()), kTuple);
        whole = !bec && bn == body.size();
      }
    } else {
      std::array<asio::const_buffer, 2> parts{asio::buffer(out_), asio::buffer(body.data(), body.size())};
      auto [ec, n] = co_await asio::async_write(stream_, parts, kTuple);
      whole = !ec && n == out_.size() + body.size();
    }
    if (!whole) CloseSocket();
    // Keeps the buffer for the next reply unless a large one grew it.
    if (out_.capacity() > kKeptOutputBuffer) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
  }

  // Reads the rest of a request's head into the parser: at most `limit`
  // bytes in all, `consumed` of them parsed already. Beast's own header
  // limit bounds only what one call to the parser sees, and the parser
  // takes complete fields as they come, so a head of endless small fields
  // would pass it and pile up in memory.
  asio::awaitable<boost::system::error_code> ReadHeader(bhttp::request_parser<bhttp::string_body>& parser,
                                                        std::size_t consumed, std::size_t limit) {
    boost::system::error_code ec = bhttp::error::need_more;
    while (ec == bhttp::error::need_more) {
      if (consumed + buffer_.size() >= limit) co_return bhttp::error::header_limit;
      const std::size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
      if (room == 0) co_return bhttp::error::header_limit;
      auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kTuple);
      if (rec) co_return rec == asio::error::eof ? bhttp::error::partial_message : rec;
      buffer_.commit(n);
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      consumed += used;
    }
    co_return ec;
  }

  // Writes a handler's reply (its head only for HEAD).
  asio::awaitable<void> WriteReply(http::BufferedResponse& res, bool head_request, bool keep, bool http10) {
    const int status = res.status();
    std::string_view body = BodyAllowed(status) ? std::string_view(res.body()) : std::string_view();
    if (BodyAllowed(status) && !body.empty() && !res.headers().Has("Content-Type")) {
      res.mutable_headers().Set("Content-Type", http::DetectContentType(body));
    }
    // A HEAD reply announces the length a GET would get: a handler that
    // leaves its body out for HEAD says it in its own Content-Length.
    std::size_t announced = body.size();
    if (head_request && body.empty()) {
      const std::string given = res.headers().Get("Content-Length");
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), n);
      if (!given.empty() && ec == std::errc() && end == given.data() + given.size()) announced = n;
    }
    out_.clear();
    SerializeHead(res, announced, keep, keep && http10, out_);
    // A peer that stops reading must not hold the connection (and the
    // reply in memory) for ever.
    Tcp().expires_after(server_->settings().timeouts.write);
    co_await Write(head_request ? std::string_view() : body);
    Tcp().expires_never();
  }

  // Writes a reply of the server's own and ends the connection.
  asio::awaitable<void> FailRequest(int status, std::string_view text) {
    const auto res = ErrorReply(status, text);
    Tcp().expires_after(server_->settings().timeouts.read);
    out_.clear();
    SerializeHead(res, res.body().size(), false, false, out_);
    co_await Write(res.body());
    co_await LingerClose();
  }

  // Half-closes, drains what the client still sends for a moment, closes.
  asio::awaitable<void> LingerClose() {
    if (state_ == State::kClosed) co_return;
    boost::system::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Tcp().expires_after(kLingerTime);
    std::size_t drained = 0;
    std::array<char, 4096> sink;
    while (drained < kLingerBytes) {
      auto [ec, n] = co_await Tcp().async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
      drained += n;
    }
    CloseSocket();
  }

  asio::awaitable<bool> Handshake() {
    if constexpr (kTls) {
      const auto& s = server_->settings();
      // The look-up never waits (a certificate being made replaces the
      // loaded one when it is done), so a handshake needs no thread of the
      // blocking pool: a pool busy with slow handlers never stalls it.
      const Result<std::shared_ptr<const certificates::ServerCertificate>> current =
          s.store->currentCertificate();
      if (!current) {
        foundation::logger::Debugf("TLS handshake error from {}: {}", remote_, current.error());
        co_return false;
      }
      SSL* ssl = stream_.native_handle();
      if (SSL_use_certificate(ssl, (*current)->X509Handle()) != 1 ||
          SSL_use_PrivateKey(ssl, (*current)->KeyHandle()) != 1) {
        co_return false;
      }
      Tcp().expires_after(s.timeouts.read_header);
      auto [ec, used] =
          co_await stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(), kTuple);
      if (ec) {
        foundation::logger::Debugf("TLS handshake error from {}: {}", remote_, ec.message());
        co_return false;
      }
      buffer_.consume(used);
      Tcp().expires_never();
    }
    co_return true;
  }

  // The request without its body.
  http::Request MakeHead(const bhttp::request<bhttp::string_body>& msg) {
    http::Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = static_cast<int>(msg.version());
    for (const auto& f : msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.host = std::string(msg[bhttp::field::host]);
    r.tls = kTls;
    r.remote_addr = remote_;
    r.local_addr = local_;
    return r;
  }

  // The classic read, handle, write cycle of an HTTP session: each step
  // works on the exchange in progress (exchange_) and says whether the
  // connection goes on.
  asio::awaitable<void> Run() {
    if (!co_await Handshake()) {
      CloseSocket();
      co_return;
    }
    bool first = true;
    for (;;) {
      if (!co_await AwaitRequest(first)) break;
      first = false;
      Exchange& x = exchange_.emplace(*server_->settings().limits, peer_);
      if (!co_await ReadRequest(x)) break;
      const Next next = co_await HandleRequest(x);
      if (next == Next::kTaken) {
        exchange_.reset();
        co_return;
      }
      if (next == Next::kClose) break;
      if (!co_await WriteResponse(x)) break;
      exchange_.reset();
    }
    exchange_.reset();
    CloseSocket();
  }

  // What a step leaves to the connection.
  enum class Next {
    kGoOn,   // the next step
    kClose,  // the connection ends (any reply is written)
    kTaken,  // the connection was handed over (HandOver)
  };

  // One request and its reply, from its first byte to its reply's last.
  struct Exchange {
    Exchange(RunLimits& limits, const std::string& peer) : reservation(limits, peer) {}
    Clock::time_point start;
    bhttp::request_parser<bhttp::string_body> parser;
    // A time limit was set on the stream while reading (cleared once read).
    bool timed = false;
    http::Request req;
    // The request's handler runs on the strand (a non-blocking route).
    bool run_inline = false;
    // The in-flight bytes held by the request's body until its reply is out.
    BodyReservation reservation;
    bhttp::request<bhttp::string_body> msg;  // the head, once the body is read
    std::shared_ptr<Takeover> takeover;      // when the request asks for an upgrade
    http::BufferedResponse res;
    // The client went away while the handler ran: no request after this one.
    bool client_gone = false;
  };

  // Waits for the first bytes of the next request, unless some are
  // buffered already. False when the connection ends instead: it is
  // stopping or closing, or the client closed or stayed silent too long.
  asio::awaitable<bool> AwaitRequest(bool first) {
    if (buffer_.size() != 0) co_return true;
    if (server_->ShuttingDown() || state_ == State::kClosed || close_when_idle_) co_return false;
    const ServerSettings& s = server_->settings();
    state_ = State::kIdle;
    BeginWait(first ? s.timeouts.read_header : s.timeouts.idle);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    EndWait();
    if (ec || state_ == State::kClosed) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Reads the request: its head, then (admitted by the head gate, within
  // the limits) its body. False when the connection ends: a refusal is
  // written then.
  asio::awaitable<bool> ReadRequest(Exchange& x) {
    state_ = State::kActive;
    x.start = Clock::now();
    if (!co_await ReadHead(x)) co_return false;
    if (!x.parser.is_done()) {
      // Not in one condition with the test above: a co_await inside && is
      // miscompiled by some compilers.
      const bool read = co_await ReadBody(x);
      if (!read) co_return false;
    }
    if (x.timed) Tcp().expires_never();
    x.req.body = std::move(x.parser.get().body());
    x.msg = x.parser.release();
    co_return true;
  }

  asio::awaitable<bool> ReadHead(Exchange& x) {
    const ServerSettings& s = server_->settings();
    auto& parser = x.parser;
    parser.header_limit(static_cast<std::uint32_t>(HeaderLimit(s)));
    parser.body_limit(s.max_body_bytes);
    // A request that came whole is parsed from the buffer; the rest of one
    // that did not is read within the header's time limit.
    boost::system::error_code hec;
    const std::size_t consumed = parser.put(buffer_.data(), hec);
    buffer_.consume(consumed);
    if (hec == bhttp::error::need_more) {
      x.timed = true;
      Tcp().expires_at(x.start + s.timeouts.read_header);
      hec = co_await ReadHeader(parser, consumed, HeaderLimit(s));
    }
    if (hec == bhttp::error::body_limit) {
      co_await FailRequest(413, "Request Entity Too Large");
      co_return false;
    }
    if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
      co_await FailRequest(431, "Request Header Fields Too Large");
      co_return false;
    }
    if (hec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
      co_await FailRequest(400, "400 Bad Request");
      co_return false;
    }
    if (hec) co_return false;  // closed, reset or too slow

    auto& header = parser.get();
    if (header.version() != 10 && header.version() != 11) {
      co_await FailRequest(505, "HTTP Version Not Supported");
      co_return false;
    }
    const auto host_count = header.count(bhttp::field::host);
    if ((host_count == 0 && header.version() == 11) || host_count > 1 ||
        !ValidHostHeader(header[bhttp::field::host])) {
      co_await FailRequest(400, "400 Bad Request");
      co_return false;
    }
    x.req = MakeHead(header);
    if (!http::ParseTarget(x.req)) {
      co_await FailRequest(400, "400 Bad Request");
      co_return false;
    }
    x.run_inline = s.non_blocking && s.non_blocking(x.req);
    co_return true;
  }

  // A body follows the head. Its route's limit, the head gate (which may
  // lower the limit for its caller) and the in-flight budget are settled
  // before a byte of it is read.
  asio::awaitable<bool> ReadBody(Exchange& x) {
    const ServerSettings& s = server_->settings();
    auto& parser = x.parser;
    std::size_t limit = s.body_limit ? std::min(s.max_body_bytes, s.body_limit(x.req)) : s.max_body_bytes;
    const auto length = parser.content_length();
    if (length && *length > limit) {
      co_await FailRequest(413, "Request Entity Too Large");
      co_return false;
    }
    if (s.head_gate) {
      const std::optional<std::size_t> gated = co_await GateHead(x, limit);
      if (!gated) co_return false;
      limit = *gated;
      if (length && *length > limit) {
        co_await FailRequest(413, "Request Entity Too Large");
        co_return false;
      }
    }
    if (!x.reservation.Take(length ? static_cast<std::size_t>(*length) : limit)) {
      co_await FailRequest(503, "Service Unavailable");
      co_return false;
    }
    parser.body_limit(limit);  // counts chunked bodies as they come
    if (!x.timed) {
      x.timed = true;
      Tcp().expires_at(x.start + s.timeouts.read_header);
    }
    auto& header = parser.get();
    if (header.version() == 11 && EqualFold(header[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (wec) co_return false;
    }
    Tcp().expires_at(x.start + s.timeouts.read);
    auto [bec, bn] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
    if (bec == bhttp::error::body_limit) {
      co_await FailRequest(413, "Request Entity Too Large");
      co_return false;
    }
    if (bec == bhttp::error::header_limit || bec == bhttp::error::buffer_overflow) {
      co_await FailRequest(431, "Request Header Fields Too Large");  // a trailer
      co_return false;
    }
    co_return !bec;
  }

  // Runs the head gate where the handler would run. The body limit it
  // leaves, or nothing when the request was refused (the refusal written)
  // or the connection closed meanwhile.
  asio::awaitable<std::optional<std::size_t>> GateHead(Exchange& x, std::size_t limit) {
    const ServerSettings& s = server_->settings();
    http::Request& req = x.req;
    http::BufferedResponse refusal;
    bool admitted = false;
    bool faulted = false;
    const auto gate_limit = std::make_shared<http::BodyLimit>(http::BodyLimit{limit});
    req.context.Set(http::kBodyLimitKey, gate_limit);
    auto gate = [&]() noexcept {
      faulted = !CallLogged("Request gate", s.name, req, [&] { admitted = s.head_gate(refusal, req); });
    };
    bool gated = true;
    if (x.run_inline) {
      gate();
    } else {
      gated = co_await RunBlocking(*s.blocking, gate);
    }
    if (state_ == State::kClosed) co_return std::nullopt;
    if (!gated) {
      co_await FailRequest(503, "Service Unavailable");
      co_return std::nullopt;
    }
    if (faulted) {
      co_await FailRequest(500, "Internal Server Error");
      co_return std::nullopt;
    }
    if (!admitted) {
      // The body stays unread: the connection cannot carry another request
      // after this reply.
      if (!refusal.status_written()) http::Error(refusal, "Forbidden", 403);
      Tcp().expires_after(s.timeouts.read);
      co_await WriteReply(refusal, req.method == "HEAD", false, false);
      co_await LingerClose();
      co_return std::nullopt;
    }
    co_return std::min(limit, gate_limit->bytes);
  }

  // Runs the handler (on the strand or the blocking pool), waits for a
  // reply it left for later, and hands the connection over when the
  // handler claimed it.
  asio::awaitable<Next> HandleRequest(Exchange& x) {
    const ServerSettings& s = server_->settings();
    http::Request& req = x.req;
    http::BufferedResponse& res = x.res;
    if (req.headers.Has("Upgrade")) {
      x.takeover = std::make_shared<Takeover>();
      req.context.Set<std::shared_ptr<ConnectionTakeover>>(kTakeoverKey, x.takeover);
    }
    if (deferral_) deferral_->Abandon();
    deferral_ = std::make_shared<Deferral>([weak = this->weak_from_this(), ex = stream_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->defer_timer_.cancel();
      });
    });
    req.context.Set<std::shared_ptr<http::ReplyDeferral>>(http::kReplyDeferralKey, deferral_);
    bool failed = false;
    auto call = [&]() noexcept {
      failed = !CallLogged("Handler", s.name, req, [&] { s.handler(res, req); });
    };
    bool called = true;
    if (x.run_inline) {
      call();
    } else {
      req.done = BeginClientWatch();
      called = co_await RunBlocking(*s.blocking, call);
    }
    // A reply the handler left for later is waited for here, on the
    // connection's strand: no thread is held meanwhile.
    if (deferral_->Seal() && called && !failed) {
      while (!deferral_->Delivered() && state_ != State::kClosed) {
        defer_timer_.expires_at(Clock::time_point::max());
        co_await defer_timer_.async_wait(kTuple);
      }
      if (auto write = deferral_->Take()) {
        try {
          write(res);
        } catch (const std::exception& e) {
          failed = true;
          foundation::logger::Errorf("Handler of {} failed for {} {}: {}", s.name, req.method, req.path,
                                     e.what());
        } catch (...) {
          failed = true;
          foundation::logger::Errorf("Handler of {} failed for {} {}", s.name, req.method, req.path);
        }
      }
    }
    deferral_->Abandon();
    if (!x.run_inline) {
      EndClientWatch();
      // The reply still goes out (a half-closed client reads it), but the
      // connection carries no further request.
      if (handler_done_.stop_requested()) x.client_gone = true;
    }
    if (state_ == State::kClosed) co_return Next::kClose;
    if (!called) {
      co_await FailRequest(503, "Service Unavailable");
      co_return Next::kClose;
    }
    if (failed) co_return Next::kClose;
    if (x.takeover) {
      if (auto take = x.takeover->Take()) {
        HandOver(std::move(take), std::move(x.msg), res.headers());
        co_return Next::kTaken;
      }
    }
    co_return Next::kGoOn;
  }

  // Writes the handler's reply. True when the connection stays open for
  // the next request.
  asio::awaitable<bool> WriteResponse(Exchange& x) {
    http::BufferedResponse& res = x.res;
    const int status = res.status();
    const bool handler_close = EqualFold(res.headers().Get("Connection"), "close");
    const bool keep = x.msg.keep_alive() && !handler_close && !x.client_gone &&
                      server_->KeepAlivesEnabled() && status >= 200;
    co_await WriteReply(res, x.req.method == "HEAD", keep, x.msg.version() == 10);
    co_return keep&& state_ != State::kClosed;
  }

  void HandOver(std::function<void(TakenConnection)> take, bhttp::request<bhttp::string_body> msg,
                const http::Headers& headers) {
    server_->connections().Remove(this);
    state_ = State::kTaken;
    // A taken connection (a WebSocket past the handler chain) is no longer
    // counted against the caps of the run.
    slot_.reset();
    Tcp().expires_never();
    TakenConnection taken{
        std::variant<PlainStream, TlsStream>(std::in_place_type<Stream>, std::move(stream_)),
        std::move(buffer_), std::move(msg), headers, server_->settings().ssl};
    try {
      take(std::move(taken));
    } catch (const std::exception& e) {
      foundation::logger::Errorf("Connection takeover on {} failed: {}", server_->settings().name, e.what());
    }
  }

  std::shared_ptr<HttpServer> server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  const std::string remote_;
  const std::string peer_;  // the address of remote_, the key of the peer's budget share
  const std::string local_;
  std::shared_ptr<void> slot_;
  // On the strand only.
  State state_ = State::kActive;
  std::string out_;  // the reply being written
  // The time limit of waiting for a request (BeginWait).
  asio::steady_timer wait_timer_;
  Clock::time_point wait_deadline_;
  bool waiting_ = false;
  bool close_when_idle_ = false;  // CloseIfIdle caught it busy
  bool timer_armed_ = false;
  // The client watch of a blocking handler (BeginClientWatch).
  asio::steady_timer client_timer_;
  std::stop_source handler_done_;
  bool watching_client_ = false;
  std::uint64_t client_watch_ = 0;  // the watch's generation
  // The current request's deferred reply, and the wait for its delivery
  // (cancelled to wake the connection).
  std::shared_ptr<Deferral> deferral_;
  asio::steady_timer defer_timer_;
  // The request being served (Run).
  std::optional<Exchange> exchange_;
};

template <class Stream>
void Launch(const std::shared_ptr<HttpServer>& server, Stream stream, beast::flat_buffer buffer,
            std::shared_ptr<void> slot) {
  auto& tcp_stream = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  const auto remote = tcp_stream.socket().remote_endpoint(ec);
  if (ec) return;
  const auto local = tcp_stream.socket().local_endpoint(ec);
  if (ec) return;
  auto conn =
      std::make_shared<Connection<Stream>>(server, std::move(stream), std::move(buffer),
                                           FormatEndpoint(remote), FormatEndpoint(local), std::move(slot));
  if (!server->connections().Add(conn)) return;  // the stream closes with conn
  const std::string name = server->settings().name;
  asio::co_spawn(conn->executor(), Connection<Stream>::Serve(conn), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      foundation::logger::Errorf("Connection of {} ended with an error: {}", name, ex.what());
    } catch (...) {
    }
  });
}

// A new connection of a TLS port until its first bytes tell what it speaks.
class Pending final : public TrackedConnection, public std::enable_shared_from_this<Pending> {
 public:
  Pending(tcp::socket socket, std::shared_ptr<void> connection_slot)
      : stream(std::move(socket)), slot(std::move(connection_slot)) {}
  void CloseIfIdle() override { ForceClose(); }
  void ForceClose() override {
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      if (self->handed_over) return;
      self->closed = true;
      self->stream.close();
    });
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::shared_ptr<void> slot;
  // On the strand only.
  bool closed = false;
  bool handed_over = false;
};

enum class Kind { kNone, kTls, kHttp };

Kind ClassifyBytes(std::string_view data, bool* need_more) {
  *need_more = false;
  if (data.empty()) {
    *need_more = true;
    return Kind::kNone;
  }
  if (static_cast<unsigned char>(data[0]) == 0x16) {
    // A TLS record of type handshake, protocol major version 3.
    if (data.size() < 2) {
      *need_more = true;
      return Kind::kNone;
    }
    return static_cast<unsigned char>(data[1]) == 0x03 ? Kind::kTls : Kind::kNone;
  }
  if (!IsTokenChar(data[0])) return Kind::kNone;
  const auto nl = data.find('\n');
  if (nl == std::string_view::npos) {
    *need_more = data.size() < kMaxRequestLine;
    return Kind::kNone;
  }
  std::string_view line = data.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return IsHTTP1RequestLine(line) ? Kind::kHttp : Kind::kNone;
}

asio::awaitable<void> Classify(std::shared_ptr<Pending> p, std::shared_ptr<Listener> listener,
                               std::shared_ptr<HttpServer> tls, std::shared_ptr<HttpServer> plain,
                               std::chrono::milliseconds timeout, ConnectionSet* pending) {
  p->stream.expires_after(timeout);
  Kind kind = Kind::kNone;
  for (;;) {
    bool need_more = false;
    const auto data = p->buffer.cdata();
    kind = ClassifyBytes(std::string_view(static_cast<const char*>(data.data()), data.size()), &need_more);
    if (!need_more) break;
    auto [ec, n] = co_await p->stream.async_read_some(p->buffer.prepare(kReadChunk), kTuple);
    if (ec || p->closed) {
      kind = Kind::kNone;
      break;
    }
    p->buffer.commit(n);
  }
  pending->Remove(p.get());
  if (p->closed || kind == Kind::kNone) {
    p->closed = true;
    p->stream.close();
    co_return;
  }
  p->handed_over = true;
  p->stream.expires_never();
  if (kind == Kind::kTls) {
    tls->ServeTls(std::move(p->stream), std::move(p->buffer), std::move(p->slot));
  } else {
    plain->ServePlain(std::move(p->stream), std::move(p->buffer), std::move(p->slot));
  }
  (void)listener;  // kept alive, with its pending set, until here
}

// Answers a connection over the caps and closes it, without waiting: the
// request already received is read away first so that the close does not
// reset the connection before the client reads the answer.
void RefuseBusy(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> sink;
  for (int i = 0; i < 4 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
  ec = {};
  socket.write_some(asio::buffer(kBusyReply), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr std::string_view kHttp11 = "http/1.1";
  unsigned int i = 0;
  while (i < inlen) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kHttp11) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ------------------------------------------------------------------ Event

void Event::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Event::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

// ---------------------------------------------------------- ConnectionSet

bool ConnectionSet::Add(const std::shared_ptr<TrackedConnection>& c) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  conns_[c.get()] = c;
  return true;
}

void ConnectionSet::Remove(const TrackedConnection* c) {
  {
    std::lock_guard lock(mu_);
    if (conns_.erase(c) == 0) return;
  }
  cv_.notify_all();
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionSet::Snapshot() const {
  std::vector<std::shared_ptr<TrackedConnection>> out;
  std::lock_guard lock(mu_);
  out.reserve(conns_.size());
  for (const auto& [key, weak] : conns_) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

bool ConnectionSet::WaitEmpty(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return conns_.empty(); });
}

void ConnectionSet::CloseAll() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  for (auto& c : Snapshot()) c->ForceClose();
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// ------------------------------------------------------------- HttpServer

void HttpServer::ServePlain(beast::tcp_stream stream, beast::flat_buffer buffer, std::shared_ptr<void> slot) {
  Launch(shared_from_this(), std::move(stream), std::move(buffer), std::move(slot));
}

void HttpServer::ServeTls(beast::tcp_stream stream, beast::flat_buffer buffer, std::shared_ptr<void> slot) {
  Launch(shared_from_this(), TlsStream(std::move(stream), *settings_.ssl), std::move(buffer),
         std::move(slot));
}

// -------------------------------------------------------------- RunLimits

std::shared_ptr<void> RunLimits::AdmitConnection(const asio::ip::address& peer, bool* run_full,
                                                 bool overdraft) {
  auto address = peer;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string key = address.to_string();
  if (run_full != nullptr) *run_full = false;
  {
    std::lock_guard lock(mu_);
    std::size_t& mine = per_peer_[key];
    const std::size_t cap = overdraft ? max_connections_ + max_connections_ / 4 : max_connections_;
    if (connections_ >= cap || mine >= max_per_peer_) {
      if (run_full != nullptr) *run_full = mine < max_per_peer_;
      if (mine == 0) per_peer_.erase(key);
      return nullptr;
    }
    ++mine;
    ++connections_;
  }
  class Slot {
   public:
    Slot(std::shared_ptr<RunLimits> limits, std::string peer)
        : limits_(std::move(limits)), peer_(std::move(peer)) {}
    ~Slot() { limits_->ReleaseConnection(peer_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<RunLimits> limits_;
    std::string peer_;
  };
  return std::make_shared<Slot>(shared_from_this(), std::move(key));
}

void RunLimits::ReleaseConnection(const std::string& peer) {
  std::lock_guard lock(mu_);
  --connections_;
  if (auto it = per_peer_.find(peer); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

bool RunLimits::Reserve(const std::string& peer, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > max_in_flight_ - in_flight_) return false;
  const auto mine = in_flight_per_peer_.find(peer);
  const std::size_t held = mine == in_flight_per_peer_.end() ? 0 : mine->second;
  if (bytes > max_in_flight_per_peer_ || held > max_in_flight_per_peer_ - bytes) return false;
  in_flight_ += bytes;
  if (bytes != 0) in_flight_per_peer_[peer] = held + bytes;
  return true;
}

void RunLimits::Release(const std::string& peer, std::size_t bytes) {
  std::lock_guard lock(mu_);
  in_flight_ -= std::min(bytes, in_flight_);
  if (auto it = in_flight_per_peer_.find(peer); it != in_flight_per_peer_.end()) {
    it->second -= std::min(bytes, it->second);
    if (it->second == 0) in_flight_per_peer_.erase(it);
  }
}

std::size_t RunLimits::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::size_t RunLimits::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  keep_alives_.store(false);
  shutting_down_.store(true);
  for (auto& c : conns_.Snapshot()) c->CloseIfIdle();
  return conns_.WaitEmpty(deadline);
}

void HttpServer::Close() {
  keep_alives_.store(false);
  shutting_down_.store(true);
  conns_.CloseAll();
}

// --------------------------------------------------------------- Listener

Listener::Listener(asio::io_context& io, std::string address)
    : io_(io), strand_(asio::make_strand(io_)), acceptor_(strand_), address_(std::move(address)) {}

Result<std::shared_ptr<Listener>> Listener::Bind(asio::io_context& io, const std::string& host, int port) {
  const std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                  : fmt::format("{}:{}", host, port);
  std::shared_ptr<Listener> l(new Listener(io, address));
  asio::io_context& ioc = io;
  auto fail = [&](const boost::system::error_code& ec) {
    return Error(fmt::format("listen tcp {}: {}", address, ec.message()), std::error_code(ec));
  };
  if (port < 0 || port > 65535) return Fail(fmt::format("listen tcp {}: invalid port", address));

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    candidates.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return fail(ec);
    std::optional<tcp::endpoint> chosen;
    for (const auto& entry : results) {
      if (!chosen || (entry.endpoint().address().is_v4() && !chosen->address().is_v4()))
        chosen = entry.endpoint();
    }
    if (!chosen) return Fail(fmt::format("listen tcp {}: no address", address));
    candidates.push_back(*chosen);
  }

  boost::system::error_code last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    boost::system::error_code e;
    l->acceptor_.open(ep.protocol(), e);
    if (!e && ep.address().is_v6() && host.empty()) l->acceptor_.set_option(asio::ip::v6_only(false), e);
    if (!e) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) l->acceptor_.bind(ep, e);
    if (!e) l->acceptor_.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      l->port_ = l->acceptor_.local_endpoint(e).port();
      if (!e) return l;
    }
    last = e;
    boost::system::error_code ignored;
    l->acceptor_.close(ignored);
    // All interfaces: IPv4 only where the machine has no IPv6.
    const bool no_v6 = e == asio::error::address_family_not_supported ||
                       e == std::make_error_code(std::errc::address_not_available) ||
                       e == asio::error::operation_not_supported;
    if (!(host.empty() && i == 0 && no_v6)) break;
  }
  return fail(last);
}

void Listener::Serve(std::shared_ptr<HttpServer> primary, std::shared_ptr<HttpServer> plain,
                     std::chrono::milliseconds classify, std::shared_ptr<RunLimits> limits,
                     std::function<void(boost::system::error_code)> done) {
  auto self = shared_from_this();
  auto loop = [](std::shared_ptr<Listener> l, std::shared_ptr<HttpServer> first,
                 std::shared_ptr<HttpServer> second, std::chrono::milliseconds timeout,
                 std::shared_ptr<RunLimits> caps) -> asio::awaitable<boost::system::error_code> {
    asio::steady_timer backoff(l->strand_);
    std::chrono::milliseconds delay{0};
    Clock::time_point last_eviction{};
    for (;;) {
      auto [ec, socket] =
          co_await l->acceptor_.async_accept(asio::any_io_executor(asio::make_strand(l->io_)), kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !l->acceptor_.is_open())
          co_return boost::system::error_code{};
        if (FatalAcceptError(ec)) co_return ec;
        // Out of descriptors the pending connection stays queued and the
        // socket stays readable: without the pause this would spin.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        foundation::logger::Errorf("Error accepting connection: {}; retrying in {} ms", ec.message(),
                                   delay.count());
        backoff.expires_after(delay);
        co_await backoff.async_wait(kTuple);
        if (!l->acceptor_.is_open()) co_return boost::system::error_code{};
        continue;
      }
      delay = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      if (ignored) continue;  // already gone
      bool run_full = false;
      std::shared_ptr<void> slot = caps->AdmitConnection(peer.address(), &run_full);
      if (!slot && run_full) {
        // The run is full. Connections waiting for a request (never sent
        // one, or idle between requests) are the cheapest to lose and what a
        // flood of silent connections consists of: they are closed, at most
        // every kEvictionPause, and the newcomer gets a slot in the overdraft
        // that bounds the run until they are gone.
        const auto now = Clock::now();
        if (now - last_eviction >= kEvictionPause) {
          last_eviction = now;
          for (const auto& c : l->pending_.Snapshot()) c->CloseIfIdle();
          for (auto* server : {first.get(), second.get()}) {
            if (server == nullptr) continue;
            for (const auto& c : server->connections().Snapshot()) c->CloseIfIdle();
          }
        }
        slot = caps->AdmitConnection(peer.address(), nullptr, true);
      }
      if (!slot) {
        RefuseBusy(socket);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
      if (!second) {
        first->ServePlain(beast::tcp_stream(std::move(socket)), beast::flat_buffer(), std::move(slot));
        continue;
      }
      auto p = std::make_shared<Pending>(std::move(socket), std::move(slot));
      if (!l->pending_.Add(p)) continue;
      auto ex = p->stream.get_executor();
      asio::co_spawn(ex, Classify(p, l, first, second, timeout, &l->pending_), [](std::exception_ptr) {});
    }
  };
  asio::co_spawn(strand_, loop(self, std::move(primary), std::move(plain), classify, std::move(limits)),
                 [done = std::move(done)](std::exception_ptr e, boost::system::error_code ec) {
                   if (e && !ec) ec = asio::error::fault;
                   done(ec);
                 });
}

void Listener::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  pending_.CloseAll();
}

// -------------------------------------------------------------------- TLS

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext() {
  static constexpr const char* kCiphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Fail(fmt::format("TLS context: {}", e.what()));
  }
  SSL_CTX* c = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return Fail("TLS context: minimum version");
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(c, kCiphers) != 1) return Fail("TLS context: cipher suites");
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  return ctx;
}

// ---------------------------------------------------------------- helpers

std::string FormatEndpoint(const tcp::endpoint& e) {
  auto address = e.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), e.port());
  return fmt::format("{}:{}", address.to_string(), e.port());
}

bool FatalAcceptError(const boost::system::error_code& ec) {
  // Compared as conditions: a system error from accept() equals these
  // whatever its category.
  namespace errc = boost::system::errc;
  return ec == errc::bad_file_descriptor || ec == errc::invalid_argument || ec == errc::not_a_socket ||
         ec == errc::bad_address;
}

bool IsHTTP1RequestLine(std::string_view line) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const std::string_view method = line.substr(0, sp1);
  if (!std::all_of(method.begin(), method.end(), IsTokenChar)) return false;
  const std::string_view rest = line.substr(sp1 + 1);
  const auto sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return false;
  const std::string_view proto = rest.substr(sp2 + 1);
  return proto.size() == 8 && proto.substr(0, 7) == "HTTP/1." && proto[7] >= '0' && proto[7] <= '9';
}

}  // namespace lumora::webserver::detail
