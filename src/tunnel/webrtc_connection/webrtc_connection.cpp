#include "tunnel/webrtc_connection/webrtc_connection.hpp"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "foundation/descriptors/descriptors.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/printable/printable.hpp"
#include "foundation/safe_websocket/beast_connection.hpp"
#include "foundation/safe_websocket/safe_websocket.hpp"
#include "tunnel/session_limits/session_limits.hpp"
#include "tunnel/webrtc_connection/detail/url.hpp"
#include "tunnel/webrtc_stack/serial_executor.hpp"

namespace lumora::tunnel::webrtc_connection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using foundation::safe_websocket::BeastConnection;
using foundation::safe_websocket::SafeWebSocket;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Responses carry session descriptions: a few kilobytes.
constexpr std::size_t kMaxServiceMessage = 1 << 20;
// A write to the signalling socket that takes longer ends the socket.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// The close code of a socket lost without a close frame.
constexpr int kAbnormalClosure = 1006;
constexpr int kNormalClosure = 1000;

constexpr std::string_view kLogDialFailed = "signalling dial failed:";
constexpr std::string_view kLogCreated = "CREATED";
constexpr std::string_view kLogRequest = "REQUEST";
constexpr std::string_view kLogJoined = "JOINED";
constexpr std::string_view kLogSuggest = "SUGGEST";
constexpr std::string_view kLogUnsuggest = "UNSUGGEST";
constexpr std::string_view kLogPassword = "PASSWORD";
constexpr std::string_view kLogId = "ID";
constexpr std::string_view kLogParse = "ERR:";
constexpr std::string_view kLogPeerClosed = "Peer closed";
constexpr std::string_view kLogStartingRoom = "Starting room";
constexpr std::string_view kLogDisconnect = "Request to disconnect";

asio::ssl::context& ClientTlsContext() {
  static asio::ssl::context* context = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    if (ec) foundation::logger::Error("cannot load the system's certificate authorities:", ec.message());
    c->set_verify_mode(asio::ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *context;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::string_view AsText(const emitter::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void LogUncaught(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    foundation::logger::Error("signalling task failed:", ex.what());
  } catch (...) {
    foundation::logger::Error("signalling task failed");
  }
}

}  // namespace

// ---- the strand, the socket and the wait of Start ----

struct WebrtcConnection::Net {
  explicit Net(asio::io_context& io)
      : strand(asio::make_strand(io)), ping(strand), connect_deadline(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer ping;
  asio::steady_timer connect_deadline;
  std::uint64_t ping_generation = 0;  // on the strand only
};

struct WebrtcConnection::Socket {
  std::uint64_t id = 0;
  std::shared_ptr<SafeWebSocket> writer;
  std::shared_ptr<foundation::safe_websocket::WebSocketConnection> conn;

  // One dial; `abandoned` is set (under wsMutex) when Create stopped
  // waiting for it.
  struct Dialing {
    std::promise<void> done;
    bool abandoned = false;
  };

  static asio::awaitable<void> DialTask(std::shared_ptr<WebrtcConnection> self, detail::WsUrl url,
                                        std::shared_ptr<Dialing> dialing) {
    auto executor = co_await asio::this_coro::executor;
    Status dialed = co_await Connect(self, url, dialing, executor);
    if (!dialed) foundation::logger::Error(kLogDialFailed, dialed.error());
    dialing->done.set_value();
  }

  static asio::awaitable<Status> Connect(const std::shared_ptr<WebrtcConnection>& self,
                                         const detail::WsUrl& url, const std::shared_ptr<Dialing>& dialing,
                                         const asio::any_io_executor& executor) {
    tcp::resolver resolver(executor);
    asio::steady_timer limit(executor);
    limit.expires_after(self->timing_.dial_timeout);
    limit.async_wait([&resolver](boost::system::error_code ec) {
      if (!ec) resolver.cancel();
    });
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kUseTuple);
    limit.cancel();
    if (resolve_ec) co_return Fail(Error::FromCode(resolve_ec).Wrap("resolve"));
    beast::tcp_stream tcp_stream(executor);
    tcp_stream.expires_after(self->timing_.dial_timeout);
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kUseTuple);
    if (connect_ec) co_return Fail(Error::FromCode(connect_ec).Wrap("connect"));
    if (!url.tls) {
      co_return co_await Handshake(self, url, dialing, PlainStream(std::move(tcp_stream)));
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), ClientTlsContext());
    if (SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1)
      co_return Fail("cannot set the TLS server name");
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    if (tls_ec) co_return Fail(Error::FromCode(tls_ec).Wrap("TLS handshake"));
    co_return co_await Handshake(self, url, dialing, TlsStream(std::move(tls)));
  }

  template <class Stream>
  static asio::awaitable<Status> Handshake(const std::shared_ptr<WebrtcConnection>& self,
                                           const detail::WsUrl& url, const std::shared_ptr<Dialing>& dialing,
                                           Stream ws) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = self->timing_.dial_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kMaxServiceMessage);
    // The upgrade reply is read by the stream's own response parser, whose
    // header limit (8 KiB) refuses an oversized header with
    // http::error::header_limit long before a single field could reach
    // the size at which the field container throws; the test with a
    // hostile service keeps that so.
    auto [ec] = co_await ws.async_handshake(url.host_header, url.target, kUseTuple);
    if (ec) co_return Fail(Error::FromCode(ec).Wrap("WebSocket handshake"));

    auto conn = foundation::safe_websocket::MakeBeastConnection(std::move(ws));
    auto socket = std::make_shared<Socket>();
    socket->writer = SafeWebSocket::NewWithWriteTimeout(conn, kWriteTimeout);
    socket->conn = conn;
    {
      std::lock_guard lock(self->wsMutex);
      if (dialing->abandoned) {
        conn->CloseNetwork();
        co_return Fail("dial abandoned");
      }
      socket->id = ++self->next_socket_id_;
      self->ws = socket;
    }
    // The read task, then the ping timer.
    asio::co_spawn(conn->strand(), ReadTask(self->weak_from_this(), conn, socket->id), LogUncaught);
    self->ArmPing(socket->id);
    co_return Ok();
  }

  template <class Stream>
  static asio::awaitable<void> ReadTask(std::weak_ptr<WebrtcConnection> weak,
                                        std::shared_ptr<BeastConnection<Stream>> conn, std::uint64_t id) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await conn->stream().async_read(buffer, kUseTuple);
      std::shared_ptr<WebrtcConnection> self = weak.lock();
      if (!self) co_return;
      if (ec == websocket::error::closed) {
        const websocket::close_reason& reason = conn->stream().reason();
        self->OnSocketEnded(id, reason.code, std::string(reason.reason.data(), reason.reason.size()));
        co_return;
      }
      if (ec) {
        self->OnSocketEnded(id, kAbnormalClosure, ec.message());
        co_return;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!self->OnServiceMessage(id, text)) co_return;
    }
  }
};

struct WebrtcConnection::StartWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> report;  // the first report only
  bool canceled = false;

  void Report(Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      if (report || canceled) return;
      report = std::move(r);
    }
    cv.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard lock(mu);
      canceled = true;
    }
    cv.notify_all();
  }
};

// ---- creation ----

std::shared_ptr<WebrtcConnection> Create(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                         std::shared_ptr<SharedConfig> config, Timing timing) {
  if (!config) config = std::make_shared<SharedConfig>();
  config->MergeDefaults();
  std::shared_ptr<WebrtcConnection> c(new WebrtcConnection(io, media, std::move(config), timing));
  c->Dial();
  return c;
}

std::shared_ptr<WebrtcConnection> Create(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                         Config config, Timing timing) {
  return Create(io, media, std::make_shared<SharedConfig>(std::move(config)), timing);
}

WebrtcConnection::WebrtcConnection(boost::asio::io_context& io, webrtc_stack::MediaLoop& media,
                                   std::shared_ptr<SharedConfig> config, Timing timing)
    : io_(io),
      media_(media),
      config_(std::move(config)),
      timing_(timing),
      emitter_(std::make_unique<emitter::EventEmitter>()),
      net_(std::make_shared<Net>(io)),
      control_(webrtc_stack::SerialExecutor::Start(io.get_executor())) {}

WebrtcConnection::~WebrtcConnection() {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(wsMutex);
    socket = std::move(ws);
  }
  if (socket) socket->conn->CloseNetwork();
  StopPing();
  StopConnectDeadline();
  std::shared_ptr<peer::Peer> p;
  {
    std::lock_guard lock(peer_mu_);
    p = std::move(Peer_);
  }
  if (p) {
    p->RemoveAllListeners();
    p->Destroy();
  }
  // What is still queued is dropped; the control strand runs out the tasks
  // posted to it, which find the connection gone.
  control_queue_.Close();
}

void WebrtcConnection::Dial() {
  Result<detail::WsUrl> url = detail::ParseWsUrl(config_->Get().SignalServerUrl);
  if (!url) {
    foundation::logger::Error(kLogDialFailed, url.error());
    return;
  }
  auto dialing = std::make_shared<Socket::Dialing>();
  std::future<void> done = dialing->done.get_future();
  asio::co_spawn(net_->strand, Socket::DialTask(shared_from_this(), *std::move(url), dialing), LogUncaught);
  // On a thread of the io_context the dial cannot be waited for.
  if (io_.get_executor().running_in_this_thread()) return;
  if (done.wait_for(timing_.dial_timeout + std::chrono::seconds(2)) == std::future_status::ready) return;
  std::lock_guard lock(wsMutex);
  dialing->abandoned = true;
}

// ---- the signalling socket ----

bool WebrtcConnection::OnServiceMessage(std::uint64_t socket_id, std::string_view text) {
  Result<Response> parsed = ParseResponse(text);
  if (!parsed) {
    foundation::logger::Error(parsed.error());
    return true;
  }
  const Response& r = *parsed;
  if (r.type == kTypePong) {
    ArmPing(socket_id);
  } else if (r.type == kTypeCreated) {
    foundation::logger::Debug(kLogCreated, r.room);
    EmitLogged(kEventRoom, MakeArgs(r.room));
  } else if (r.type == kTypeRequest) {
    foundation::logger::Debug(kLogRequest);
    MakePeer(true, nullptr);
  } else if (r.type == kTypeSignal) {
    if (r.signal) {
      if (std::shared_ptr<peer::Peer> p = Peer()) {
        if (Status st = p->Signal(*r.signal); !st) foundation::logger::Error(st.error());
      }
    }
  } else if (r.type == kTypeError) {
    foundation::logger::Debug(r.code, r.message);
    if (CloseSocket(socket_id)) onWsClose(0, "");
    EmitLogged(kEventError, MakeArgs(Error(r.message)));
    return false;
  } else if (r.type == kTypeJoined) {
    foundation::logger::Debug(kLogJoined);
  } else if (r.type == kTypeSuggest) {
    foundation::logger::Debug(kLogSuggest, RedactedResponse(r));
  } else if (r.type == kTypeUnsuggest) {
    foundation::logger::Debug(kLogUnsuggest, RedactedResponse(r));
  } else if (r.type == kTypePassword) {
    // The room password is never written to a log.
    foundation::logger::Debug(kLogPassword);
  } else if (r.type == kTypeConnected) {
    foundation::logger::Debug(kLogId, r.id);
  }
  return true;
}

void WebrtcConnection::OnSocketEnded(std::uint64_t socket_id, int code, const std::string& text) {
  // A socket this side closed has already been forgotten.
  if (!CloseSocket(socket_id)) return;
  onWsClose(code, text);
}

bool WebrtcConnection::CloseSocket(std::uint64_t socket_id) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(wsMutex);
    if (!ws || (socket_id != 0 && ws->id != socket_id)) return false;
    socket = std::move(ws);
  }
  socket->conn->CloseNetwork();
  return true;
}

void WebrtcConnection::onWsClose(int code, const std::string& text) {
  foundation::logger::Debug(kLogWsClosed, code, text);
  StopPing();
  if (code == kNormalClosure) return;
  std::shared_ptr<peer::Peer> p = Peer();
  if (!p || !p->Connected()) {
    foundation::logger::Error(kLogServerClosedEarly);
    (void)Reset();
  }
}

void WebrtcConnection::WriteSignalling(const Request& request, bool log_failure) {
  std::shared_ptr<SafeWebSocket> writer;
  {
    std::lock_guard lock(wsMutex);
    if (ws) writer = ws->writer;
  }
  if (!writer) return;
  writer->AsyncWriteJSON(nlohmann::json(request), [log_failure, type = request.type](Status written) {
    if (!written && log_failure)
      foundation::logger::Error("cannot send", type, "to the signalling service:", written.error());
  });
}

void WebrtcConnection::ArmPing(std::uint64_t socket_id) {
  asio::dispatch(net_->strand, [weak = weak_from_this(), net = net_, socket_id, timing = timing_] {
    const std::uint64_t generation = ++net->ping_generation;
    net->ping.cancel();
    net->ping.expires_after(timing.ping_interval);
    net->ping.async_wait([weak, net, generation, socket_id, timing](boost::system::error_code ec) {
      if (ec || generation != net->ping_generation) return;
      std::shared_ptr<WebrtcConnection> self = weak.lock();
      if (!self) return;
      Request ping;
      ping.type = std::string(kTypePing);
      self->WriteSignalling(ping, true);
      // The pong re-arms the timer (a new generation); without it this
      // deadline ends the socket, whose read would otherwise wait forever.
      net->ping.expires_after(timing.pong_timeout);
      net->ping.async_wait([weak, net, generation, socket_id](boost::system::error_code ec2) {
        if (ec2 || generation != net->ping_generation) return;
        std::shared_ptr<WebrtcConnection> owner = weak.lock();
        if (!owner) return;
        foundation::logger::Error(kLogPongMissed);
        owner->OnSocketEnded(socket_id, kAbnormalClosure, std::string(kLogPongMissed));
      });
    });
  });
}

void WebrtcConnection::StopPing() {
  asio::dispatch(net_->strand, [net = net_] {
    ++net->ping_generation;
    net->ping.cancel();
  });
}

bool WebrtcConnection::WsConnecting() const {
  std::lock_guard lock(wsMutex);
  return ws != nullptr;
}

// ---- requests ----

Result<std::string> WebrtcConnection::Start(std::string_view /*id*/, std::string_view name,
                                            std::string_view password) {
  auto wait = std::make_shared<StartWait>();
  {
    std::lock_guard lock(start_mu_);
    Cancel_ = wait;
  }
  auto on_room = [wait](const std::string& room) {
    foundation::logger::Info(kLogStartingRoom, room);
    wait->Report(room);
  };
  auto on_error = [wait](const Error& err) { wait->Report(err); };
  auto on_connect = [wait] { wait->Report(std::string()); };
  (void)On(kEventRoom, on_room);
  (void)On(kEventError, on_error);
  (void)On(kEventConnect, on_connect);

  Create(name, "", password, false);

  Result<std::string> result = Fail(std::string(kErrStartTimeout));
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait_for(lock, timing_.start_timeout, [&] { return wait->report || wait->canceled; });
    if (wait->report) {
      result = *wait->report;
    } else if (wait->canceled) {
      result = Fail(std::string(kErrStartCanceled));
    }
  }
  (void)Off(kEventRoom, on_room);
  (void)Off(kEventError, on_error);
  (void)Off(kEventConnect, on_connect);
  {
    std::lock_guard lock(start_mu_);
    if (Cancel_ == wait) Cancel_.reset();
  }
  return result;
}

void WebrtcConnection::Cancel() {
  std::shared_ptr<StartWait> wait;
  {
    std::lock_guard lock(start_mu_);
    wait = Cancel_;
  }
  if (wait) wait->Cancel();
}

void WebrtcConnection::Create(std::string_view name, std::string_view room, std::string_view password,
                              bool visible) {
  Request r;
  r.type = std::string(kTypeCreate);
  r.name = std::string(name);
  r.room = std::string(room);
  r.password = std::string(password);
  r.visible = visible;
  WriteSignalling(r, true);
}

void WebrtcConnection::Join(std::string_view room, std::string_view password) {
  MakePeer(false, nullptr);
  Request r;
  r.type = std::string(kTypeJoin);
  r.room = std::string(room);
  r.password = std::string(password);
  WriteSignalling(r, true);
}

void WebrtcConnection::SetPassword(std::string_view password) {
  Request r;
  r.type = std::string(kTypePassword);
  r.password = std::string(password);
  WriteSignalling(r, true);
}

void WebrtcConnection::Direct(bool initiator,
                              std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) {
  MakePeer(initiator, std::move(client));
}

void WebrtcConnection::ArmConnectDeadline(const std::shared_ptr<peer::Peer>& made) {
  asio::dispatch(net_->strand,
                 [net = net_, weak = weak_from_this(), weak_peer = std::weak_ptr<peer::Peer>(made),
                  timeout = timing_.connect_timeout] {
                   // A new limit ends the wait of an earlier one.
                   net->connect_deadline.expires_after(timeout);
                   net->connect_deadline.async_wait([weak, weak_peer](boost::system::error_code ec) {
                     if (ec) return;
                     std::shared_ptr<WebrtcConnection> self = weak.lock();
                     std::shared_ptr<peer::Peer> p = weak_peer.lock();
                     if (!self || !p || !self->IsCurrent(p) || p->Connected()) return;
                     // Its "error" ends the connection like any failure of the peer.
                     p->Destroy(Error(std::string(kErrConnectTimeout)));
                   });
                 });
}

void WebrtcConnection::StopConnectDeadline() {
  asio::dispatch(net_->strand, [net = net_] { net->connect_deadline.cancel(); });
}

void WebrtcConnection::HandleWebSocketMessage(std::string_view bytes) {
  Result<DirectMessage> message = ParseDirectMessage(bytes);
  if (!message) {
    foundation::logger::Debug(kLogParse, message.error());
    return;
  }
  if (message->type != kTypeSignal || !message->signal) return;
  std::shared_ptr<peer::Peer> p = Peer();
  if (!p) return;
  if (Status st = p->Signal(*message->signal); !st) foundation::logger::Error(st.error());
}

// ---- sending on "control" ----

Status WebrtcConnection::Send(const nlohmann::json& value) {
  std::shared_ptr<peer::Peer> p = Peer();
  if (!p || !p->Connected()) return Ok();
  return p->Send(Dump(value));
}

Status WebrtcConnection::Send(const nlohmann::ordered_json& value) {
  std::shared_ptr<peer::Peer> p = Peer();
  if (!p || !p->Connected()) return Ok();
  return p->Send(Dump(value));
}

Status WebrtcConnection::Send(const Data& envelope) { return Send(nlohmann::json(envelope)); }

Status WebrtcConnection::Send(const Request& request) { return Send(nlohmann::json(request)); }

// ---- the peer ----

std::shared_ptr<peer::Peer> WebrtcConnection::Peer() const {
  std::lock_guard lock(peer_mu_);
  return Peer_;
}

bool WebrtcConnection::IsCurrent(const std::shared_ptr<peer::Peer>& p) const {
  std::lock_guard lock(peer_mu_);
  return p && Peer_ == p;
}

bool WebrtcConnection::IsReplaced(const std::shared_ptr<peer::Peer>& p) const {
  std::lock_guard lock(peer_mu_);
  return Peer_ && Peer_ != p;
}

void WebrtcConnection::MakePeer(bool initiator,
                                std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) {
  // A peer opens tens of descriptors (hundreds on a host with many
  // addresses) inside libraries that abort when none is left; a session's
  // peer may be made long after the session was admitted (a cloud session's
  // when its browser joins), so the reserve is checked again here.
  if (const std::optional<std::size_t> free = foundation::descriptors::FreeDescriptors();
      free && *free < session_limits::kDescriptorReserve) {
    const Error refused{std::string(session_limits::kErrDescriptorReserve),
                        std::string(session_limits::kCodeSessionResources)};
    foundation::logger::Error("cannot make the peer:", refused);
    EmitLogged(kEventError, MakeArgs(refused));
    (void)Reset();
    EmitLogged(kEventClose, {});
    return;
  }
  peer::Config settings;
  settings.ChannelName = std::string(kControlChannel);
  settings.Initiator = initiator;
  settings.WebrtcConfig = config_->Get().Config;
  settings.Executor = io_.get_executor();
  settings.Media = &media_;
  Result<std::shared_ptr<peer::Peer>> made = peer::Peer::New(settings);
  if (!made) {
    foundation::logger::Error("cannot make the peer:", made.error());
    EmitLogged(kEventError, MakeArgs(made.error()));
    (void)Reset();
    EmitLogged(kEventClose, {});
    return;
  }
  std::shared_ptr<peer::Peer> p = *std::move(made);
  std::shared_ptr<peer::Peer> earlier;
  {
    std::lock_guard lock(peer_mu_);
    earlier = std::exchange(Peer_, p);
  }
  // The earlier peer's events no longer reach the connection (IsReplaced).
  if (earlier) earlier->Destroy();
  EmitLogged(kEventPeer, MakeArgs(p));
  RegisterPeerListeners(p, std::move(client));
  p->Init();
  // Every peer, the one a browser asked for through the service as much as
  // a direct one, connects within the limit or is destroyed.
  ArmConnectDeadline(p);
}

void WebrtcConnection::RegisterPeerListeners(
    const std::shared_ptr<peer::Peer>& made,
    std::shared_ptr<foundation::safe_websocket::SafeWebSocket> client) {
  const std::weak_ptr<WebrtcConnection> weak = weak_from_this();
  const std::weak_ptr<peer::Peer> weak_peer = made;
  // "error" and "close" of one peer end the session once.
  auto ended = std::make_shared<std::atomic<bool>>(false);

  (void)made->On(peer::kEventSignal, [weak, weak_peer, client](const peer::Signal& signal) {
    std::shared_ptr<WebrtcConnection> self = weak.lock();
    std::shared_ptr<peer::Peer> p = weak_peer.lock();
    if (!self || !p || !self->IsCurrent(p)) return;
    Request r;
    r.type = std::string(kTypeSignal);
    r.signal = signal;
    if (p->Connected()) {
      if (Status sent = self->Send(r); !sent)
        foundation::logger::Error("cannot send a signal on control:", sent.error());
      return;
    }
    if (client) {
      client->AsyncWriteJSON(nlohmann::json(r), nullptr);
      return;
    }
    self->WriteSignalling(r, false);
  });
  (void)made->On(peer::kEventConnect, [weak, weak_peer] {
    std::shared_ptr<WebrtcConnection> self = weak.lock();
    std::shared_ptr<peer::Peer> p = weak_peer.lock();
    if (!self || !p || !self->IsCurrent(p)) return;
    if (self->CloseSocket(0)) self->onWsClose(0, "");
    Data info;
    info.type = std::string(kTypeInfo);
    info.name = HostName();
    info.mode = std::string(kModeRuntime);
    if (Status sent = self->Send(info); !sent) foundation::logger::Debug("cannot send info:", sent.error());
    self->PostControl([](WebrtcConnection& c) { c.EmitLogged(kEventConnect, {}); });
  });
  (void)made->On(peer::kEventClose, [weak, weak_peer, ended] {
    std::shared_ptr<WebrtcConnection> self = weak.lock();
    if (!self || self->IsReplaced(weak_peer.lock()) || ended->exchange(true)) return;
    foundation::logger::Info(kLogPeerClosed);
    (void)self->Reset();
    // After the messages the peer delivered before it closed.
    self->PostControl([](WebrtcConnection& c) { c.EmitLogged(kEventClose, {}); });
  });
  (void)made->On(peer::kEventError, [weak, weak_peer, ended](const Error& err) {
    std::shared_ptr<WebrtcConnection> self = weak.lock();
    if (!self || self->IsReplaced(weak_peer.lock()) || ended->exchange(true)) return;
    foundation::logger::Error(err);
    (void)self->Reset();
    self->PostControl([err](WebrtcConnection& c) {
      c.EmitLogged(kEventError, MakeArgs(err));
      c.EmitLogged(kEventClose, {});
    });
  });
  (void)made->On(peer::kEventData, [weak, weak_peer](const emitter::Bytes& bytes) {
    std::shared_ptr<WebrtcConnection> self = weak.lock();
    std::shared_ptr<peer::Peer> p = weak_peer.lock();
    if (self && p) self->OnPeerData(p, bytes);
  });
}

void WebrtcConnection::OnPeerData(const std::shared_ptr<peer::Peer>& p, const emitter::Bytes& bytes) {
  if (!IsCurrent(p)) return;
  if (!allowIncomingMessage(bytes.size())) return;
  if (!control_queue_.TryPush(QueuedControl{p, bytes})) {
    bool report = false;
    {
      std::lock_guard lock(limiter_mu_);
      report = queue_full_report_.Due(ControlLimiter::Clock::now());
    }
    if (report && !control_queue_.Closed()) foundation::logger::Error(kErrQueueFull);
    return;
  }
  PostControl([](WebrtcConnection& c) { c.HandleQueuedControl(); });
}

void WebrtcConnection::HandleQueuedControl() {
  std::optional<QueuedControl> item = control_queue_.TryPop();
  if (!item) return;
  // A message of a peer that closed meanwhile is still handled (a
  // "disconnect" comes just before the close); one of a replaced peer not.
  std::shared_ptr<peer::Peer> p = item->from.lock();
  if (IsReplaced(p)) return;
  const emitter::Bytes& bytes = item->bytes;
  Result<Data> envelope = ParseData(AsText(bytes));
  if (!envelope) {
    foundation::logger::Error(envelope.error());
    return;
  }
  if (envelope->type == kTypeSignal) {
    if (envelope->signal && p) {
      if (Status st = p->Signal(*envelope->signal); !st) foundation::logger::Error(st.error());
    }
  } else if (envelope->type == kTypeDisconnect) {
    foundation::logger::Info(kLogDisconnect);
    gracefulDisconnect = true;
  } else if (envelope->type == kTypeInfo) {
    // The browser's texts go to the log without line breaks or controls.
    foundation::logger::Infof("Connection estabilished with {} in {} mode\n",
                              foundation::printable::SanitizePrintable(envelope->name),
                              foundation::printable::SanitizePrintable(envelope->mode));
  }
  EmitLogged(kEventData, MakeArgs(bytes));
}

bool WebrtcConnection::allowIncomingMessage(std::size_t size) {
  ControlLimiter::Verdict verdict;
  bool report = false;
  {
    std::lock_guard lock(limiter_mu_);
    const auto now = ControlLimiter::Clock::now();
    verdict = limiter_.Allow(size, now);
    // A flood costs one line per window, not one per message.
    report = limiter_.ShouldReport(verdict, now);
  }
  switch (verdict) {
    case ControlLimiter::Verdict::kAllowed:
      return true;
    case ControlLimiter::Verdict::kTooLarge:
      if (report) foundation::logger::Error(kErrSizeLimit);
      return false;
    case ControlLimiter::Verdict::kTooMany:
      if (report) foundation::logger::Error(kErrRateLimit);
      return false;
  }
  return false;
}

void WebrtcConnection::PostControl(std::function<void(WebrtcConnection&)> task) {
  (void)control_->Post([weak = weak_from_this(), task = std::move(task)] {
    if (std::shared_ptr<WebrtcConnection> self = weak.lock()) task(*self);
  });
}

// ---- reset ----

Status WebrtcConnection::Reset() {
  if (CloseSocket(0)) onWsClose(0, "");
  StopPing();
  StopConnectDeadline();
  std::shared_ptr<peer::Peer> p;
  {
    std::lock_guard lock(peer_mu_);
    p = std::move(Peer_);
  }
  if (p) p->Destroy();
  return Ok();
}

// ---- emitter ----

void WebrtcConnection::EmitLogged(std::string_view event, emitter::Args args) {
  Result<bool> emitted = emitter_->EmitArgs(event, args);
  if (!emitted) foundation::logger::Debug("listener of", event, "failed:", emitted.error());
}

}  // namespace lumora::tunnel::webrtc_connection
