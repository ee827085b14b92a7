#include "app/mqtt_link/detail/client.hpp"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "foundation/logger/logger.hpp"

namespace lumora::app::mqtt_link::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLoopTimeoutMs = 1000;
// How long a stopping connection may take to write its DISCONNECT.
constexpr auto kStopGrace = 2s;
constexpr int kReasonGrantedQosLimit = 128;
constexpr unsigned char kAlpn[] = {4, 'm', 'q', 't', 't'};

// The library is initialised once per process and never cleaned up: other
// clients may still be in use when one goes.
void EnsureLibrary() {
  static const int init = mosquitto_lib_init();
  (void)init;
}

std::string OpenSslErrorText() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

std::string FormatSeconds(std::chrono::milliseconds d) {
  return fmt::format("{}.{:03}s", d.count() / 1000, d.count() % 1000);
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct MosqDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
using Mosq = std::unique_ptr<mosquitto, MosqDeleter>;

struct PropertiesDeleter {
  void operator()(mosquitto_property* p) const { mosquitto_property_free_all(&p); }
};
using Properties = std::unique_ptr<mosquitto_property, PropertiesDeleter>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Calls `fn`, logging what it throws: nothing escapes into the C library.
template <typename Fn>
void Guarded(std::string_view where, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    foundation::logger::Error(fmt::format("MQTT {} handler failed: {}", where, e.what()));
  } catch (...) {
    foundation::logger::Error(fmt::format("MQTT {} handler failed", where));
  }
}

}  // namespace

Result<BrokerAddress> ParseBrokerUrl(std::string_view url) {
  constexpr std::string_view kScheme = "tls://";
  if (!url.starts_with(kScheme)) return Fail(fmt::format("unsupported broker URL scheme in {:?}", url));
  std::string_view rest = url.substr(kScheme.size());
  BrokerAddress out;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return Fail(fmt::format("invalid broker address in {:?}", url));
    }
    out.host = std::string(rest.substr(1, close - 1));
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(AF_INET6, out.host.c_str(), buf) != 1) {
      return Fail(fmt::format("invalid broker address in {:?}", url));
    }
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("missing port in broker URL {:?}", url));
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return Fail(fmt::format("missing host in broker URL {:?}", url));
    for (const char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
      if (!ok) return Fail(fmt::format("invalid character in broker host {:?}", host));
    }
    out.host = std::string(host);
    port = rest.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return Fail(fmt::format("invalid port in broker URL {:?}", url));
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return Fail(fmt::format("invalid port in broker URL {:?}", url));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return Fail(fmt::format("invalid port in broker URL {:?}", url));
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

struct Client::Impl {
  enum class Phase { kConnecting, kUp, kFailed, kDown };

  ClientSettings settings;
  ClientEvents events;
  SslCtx ssl;
  Mosq mosq;
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // Written on the network thread only; read anywhere.
  std::atomic<Phase> phase{Phase::kConnecting};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> disconnectSent{false};
  std::atomic<Clock::time_point::rep> stopAt{0};

  // Subscriptions and publishes waiting for the broker's answer, by message
  // id, and answers that came before their request was recorded.
  std::mutex opsMu;
  std::map<int, Completion> pending;  // guarded by opsMu
  std::map<int, int> early;           // guarded by opsMu
  bool opsClosed = false;             // guarded by opsMu

  std::mutex libErrorMu;
  std::string lastLibError;  // guarded by libErrorMu

  std::mutex finishedMu;
  std::condition_variable finishedCv;
  bool finished = false;  // guarded by finishedMu

  std::mutex threadMu;
  std::jthread thread;  // guarded by threadMu
  bool started = false;

  std::mutex stopMu;  // serialises the stop request

  // ------------------------------------------------------------ errors
  std::string LastLibError() {
    std::lock_guard lock(libErrorMu);
    return lastLibError;
  }

  std::string ErrorText(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO) return std::error_code(savedErrno, std::generic_category()).message();
    std::string text = mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_TLS) {
      if (const std::string detail = LastLibError(); !detail.empty()) text += " (" + detail + ")";
    }
    return text;
  }

  // ------------------------------------------------------- completions
  void Record(int mid, Completion done) {
    std::optional<int> answered;
    {
      std::lock_guard lock(opsMu);
      if (opsClosed) {
        answered.reset();
      } else if (auto it = early.find(mid); it != early.end()) {
        answered = it->second;
        early.erase(it);
      } else {
        pending.emplace(mid, std::move(done));
        return;
      }
    }
    if (answered) {
      Guarded("completion", [&] { done(*answered); });
    } else {
      Guarded("completion", [&] { done(Fail("connection lost")); });
    }
  }

  void Complete(int mid, int reasonCode) {
    Completion done;
    {
      std::lock_guard lock(opsMu);
      auto it = pending.find(mid);
      if (it == pending.end()) {
        if (!opsClosed) early[mid] = reasonCode;
        return;
      }
      done = std::move(it->second);
      pending.erase(it);
    }
    Guarded("completion", [&] { done(reasonCode); });
  }

  void FailPending() {
    std::map<int, Completion> left;
    {
      std::lock_guard lock(opsMu);
      opsClosed = true;
      left.swap(pending);
      early.clear();
    }
    for (auto& [mid, done] : left) {
      Guarded("completion", [&] { done(Fail("connection lost")); });
    }
  }

  // ------------------------------------------------------------ events
  void ConnectionError(const Error& err) {
    phase.store(Phase::kFailed);
    if (stopRequested.load()) return;
    if (events.connectionError) Guarded("connection error", [&] { events.connectionError(err); });
  }

  void Down() {
    phase.store(Phase::kDown);
    FailPending();
    if (events.connectionDown) Guarded("connection down", [&] { events.connectionDown(); });
  }

  void OnConnect(int rc) {
    if (phase.load() != Phase::kConnecting) return;
    if (rc != 0) {
      ConnectionError(Error(fmt::format("connection refused: {}", mosquitto_reason_string(rc))));
      return;
    }
    phase.store(Phase::kUp);
    if (events.connectionUp) Guarded("connection up", [&] { events.connectionUp(); });
  }

  void OnDisconnect(int rc, const mosquitto_property* props) {
    const int savedErrno = errno;
    const Phase now = phase.load();
    if (now == Phase::kConnecting) {
      ConnectionError(Error(ErrorText(rc, savedErrno)));
      return;
    }
    if (now != Phase::kUp) return;
    const bool ours = stopRequested.load();
    // The library reports the broker's DISCONNECT with the packet's reason
    // code (0, or 128 and above) and its own failures with its error codes.
    if (!ours && (rc == 0 || rc >= kReasonGrantedQosLimit)) {
      std::optional<std::string> reason;
      if (props != nullptr) {
        reason.emplace();
        char* value = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_REASON_STRING, &value, false) != nullptr &&
            value != nullptr) {
          *reason = value;
        }
        std::free(value);
      }
      if (events.serverDisconnect) Guarded("server disconnect", [&] { events.serverDisconnect(rc, reason); });
    } else if (!ours && rc != 0) {
      if (events.clientError) {
        Guarded("client error", [&] { events.clientError(Error(ErrorText(rc, savedErrno))); });
      }
    }
    Down();
  }

  void OnLog(int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    std::lock_guard lock(libErrorMu);
    lastLibError = text;
  }

  // ----------------------------------------------------------- the loop
  bool ShouldRun() {
    const Phase now = phase.load();
    if (now != Phase::kConnecting && now != Phase::kUp) return false;
    if (!stopRequested.load()) return true;
    if (now != Phase::kUp) return false;
    // Up and stopping: a little time to write the DISCONNECT.
    const Clock::time_point since{Clock::duration(stopAt.load())};
    return Clock::now() - since < kStopGrace;
  }

  // Waits for the TCP connection of the asynchronous connect; false (with
  // the error reported) when it failed or the time ran out, or on a stop.
  bool AwaitTcp(Clock::time_point deadline) {
    const int fd = mosquitto_socket(mosq.get());
    if (fd < 0) {
      ConnectionError(Error("no socket to the broker"));
      return false;
    }
    for (;;) {
      if (stopRequested.load()) {
        phase.store(Phase::kFailed);
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        ConnectionError(Error(fmt::format("connect {}:{}: timed out", settings.host, settings.port)));
        return false;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
      const int n =
          ::poll(fds, 2, static_cast<int>(std::min<std::chrono::milliseconds>(left, 1000ms).count()));
      if (n < 0 && errno != EINTR) {
        ConnectionError(Error(std::error_code(errno, std::generic_category()).message()));
        return false;
      }
      if (n <= 0 || (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      int soError = 0;
      socklen_t len = sizeof(soError);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      if (soError != 0) {
        ConnectionError(Error(fmt::format("connect {}:{}: {}", settings.host, settings.port,
                                          std::error_code(soError, std::generic_category()).message())));
        return false;
      }
      // The library's first TLS write may have taken the socket's error
      // already: a socket without a peer never connected.
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof(peer);
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        ConnectionError(Error(fmt::format("connect {}:{}: no connection (refused or unreachable)",
                                          settings.host, settings.port)));
        return false;
      }
      return true;
    }
  }

  void Run() {
    const Clock::time_point deadline = Clock::now() + settings.connectTimeout;
    Connect(deadline);
    while (ShouldRun()) {
      const int rc = mosquitto_loop(mosq.get(), kLoopTimeoutMs, 1);
      const int savedErrno = errno;
      const Phase now = phase.load();
      if (now == Phase::kConnecting && Clock::now() >= deadline) {
        ConnectionError(Error(fmt::format("no answer from {}:{} within {}", settings.host, settings.port,
                                          FormatSeconds(settings.connectTimeout))));
        break;
      }
      if (rc == MOSQ_ERR_SUCCESS) continue;
      // The library reported the end through its disconnect callback, or
      // did not (a failed TLS handshake): report it here.
      if (now == Phase::kConnecting) {
        ConnectionError(Error(ErrorText(rc, savedErrno)));
      } else if (now == Phase::kUp) {
        if (!stopRequested.load() && events.clientError) {
          Guarded("client error", [&] { events.clientError(Error(ErrorText(rc, savedErrno))); });
        }
        Down();
      }
      break;
    }
    if (phase.load() == Phase::kUp) Down();
    if (phase.load() == Phase::kConnecting) phase.store(Phase::kFailed);
    FailPending();
    {
      std::lock_guard lock(finishedMu);
      finished = true;
    }
    finishedCv.notify_all();
  }

  void Connect(Clock::time_point deadline) {
    // The asynchronous connect takes no CONNECT properties; the library
    // keeps those of its MQTT 5 connect for the connects that follow. That
    // call stops at its argument check (no host), before any connection.
    mosquitto_property* raw = nullptr;
    if (mosquitto_property_add_int32(&raw, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(settings.sessionExpiry.count())) !=
        MOSQ_ERR_SUCCESS) {
      mosquitto_property_free_all(&raw);
      ConnectionError(Error("unable to set the session expiry"));
      return;
    }
    const Properties props(raw);
    const int keepAlive = static_cast<int>(settings.keepAlive.count());
    (void)mosquitto_connect_bind_v5(mosq.get(), nullptr, settings.port, keepAlive, nullptr, props.get());
    errno = 0;
    const int rc =
        mosquitto_connect_bind_async(mosq.get(), settings.host.c_str(), settings.port, keepAlive, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      const int savedErrno = errno;
      ConnectionError(
          Error(fmt::format("connect {}:{}: {}", settings.host, settings.port, ErrorText(rc, savedErrno))));
      return;
    }
    (void)AwaitTcp(deadline);
  }

  Status RequestStop(int reasonCode) {
    std::lock_guard lock(stopMu);
    if (stopRequested.load()) return Ok();
    const Phase now = phase.load();
    stopAt.store(Clock::now().time_since_epoch().count());
    stopRequested.store(true);
    const std::uint64_t one = 1;
    if (wake.get() >= 0) (void)!::write(wake.get(), &one, sizeof(one));
    if (now != Phase::kUp) {
      // Not connected: the loop ends at its next turn; this wakes it.
      (void)mosquitto_disconnect_v5(mosq.get(), reasonCode, nullptr);
      return Fail(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    }
    const int rc = mosquitto_disconnect_v5(mosq.get(), reasonCode, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(mosquitto_strerror(rc));
    disconnectSent.store(true);
    return Ok();
  }

  // The library's callbacks, on the network thread.
  static Impl* Of(void* obj) { return static_cast<Impl*>(obj); }
  static void CbConnect(mosquitto* /*m*/, void* obj, int rc, int /*flags*/,
                        const mosquitto_property* /*props*/) {
    Guarded("connect", [&] { Of(obj)->OnConnect(rc); });
  }
  static void CbDisconnect(mosquitto* /*m*/, void* obj, int rc, const mosquitto_property* props) {
    Guarded("disconnect", [&] { Of(obj)->OnDisconnect(rc, props); });
  }
  static void CbPublish(mosquitto* /*m*/, void* obj, int mid, int reasonCode,
                        const mosquitto_property* /*props*/) {
    Guarded("publish", [&] { Of(obj)->Complete(mid, reasonCode); });
  }
  static void CbSubscribe(mosquitto* /*m*/, void* obj, int mid, int count, const int* granted,
                          const mosquitto_property* /*props*/) {
    Guarded("subscribe", [&] { Of(obj)->Complete(mid, count > 0 && granted != nullptr ? granted[0] : 128); });
  }
  static void CbMessage(mosquitto* /*m*/, void* obj, const mosquitto_message* msg,
                        const mosquitto_property* /*props*/) {
    Impl* impl = Of(obj);
    if (msg == nullptr || !impl->events.message) return;
    Guarded("message", [&] {
      const std::string_view topic =
          msg->topic != nullptr ? std::string_view(msg->topic) : std::string_view();
      impl->events.message(topic, msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0,
                           msg->retain);
    });
  }
  static void CbLog(mosquitto* /*m*/, void* obj, int level, const char* text) {
    Guarded("log", [&] { Of(obj)->OnLog(level, text); });
  }
};

Result<std::unique_ptr<Client>> Client::Create(ClientSettings settings, ClientEvents events,
                                               const std::function<void(const Error&)>& onCertPoolError) {
  EnsureLibrary();
  auto impl = std::make_shared<Impl>();
  impl->settings = std::move(settings);
  impl->events = std::move(events);
  const ClientSettings& s = impl->settings;
  if (impl->wake.get() < 0) return Fail(Error::FromErrno("eventfd", errno));

  // TLS: at least 1.3, the system's trust anchors (SSL_CERT_FILE and
  // SSL_CERT_DIR are honoured), the peer's certificate checked for the
  // broker's name, ALPN "mqtt".
  ERR_clear_error();
  impl->ssl.reset(SSL_CTX_new(TLS_client_method()));
  if (!impl->ssl) return Fail("unable to create the TLS context: " + OpenSslErrorText());
  SSL_CTX* ctx = impl->ssl.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Fail("unable to set the TLS version: " + OpenSslErrorText());
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    const Error err(OpenSslErrorText());
    if (onCertPoolError) onCertPoolError(err);
  }
  if (!s.caFile.empty() && X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), s.caFile.c_str()) != 1) {
    return Fail("unable to load the CA file: " + OpenSslErrorText());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const int named = IsIpLiteral(s.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, s.host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, s.host.c_str(), s.host.size());
  if (named != 1) return Fail("unable to set the TLS server name: " + OpenSslErrorText());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn)) != 0) {
    return Fail("unable to set the TLS protocol list: " + OpenSslErrorText());
  }

  // The client: MQTT 5, clean start, credentials, the will, our TLS
  // context without the library's defaults, our own network thread.
  impl->mosq.reset(mosquitto_new(s.clientId.c_str(), true, impl.get()));
  if (!impl->mosq) return Fail(Error::FromErrno("unable to create the MQTT client", errno));
  mosquitto* m = impl->mosq.get();
  auto check = [](int rc, std::string_view what) -> Status {
    if (rc == MOSQ_ERR_SUCCESS) return Ok();
    return Fail(fmt::format("unable to set the MQTT {}: {}", what, mosquitto_strerror(rc)));
  };
  LUMORA_TRY(check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "protocol version"));
  LUMORA_TRY(check(mosquitto_username_pw_set(m, s.username.c_str(), s.password.c_str()), "credentials"));
  LUMORA_TRY(check(mosquitto_will_set_v5(m, s.willTopic.c_str(), static_cast<int>(s.willPayload.size()),
                                         s.willPayload.data(), 1, true, nullptr),
                   "will"));
  LUMORA_TRY(check(mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, ctx), "TLS context"));
  LUMORA_TRY(check(mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), "TLS defaults"));
  LUMORA_TRY(check(mosquitto_string_option(m, MOSQ_OPT_TLS_ALPN, "mqtt"), "TLS protocol list"));
  LUMORA_TRY(check(mosquitto_threaded_set(m, true), "thread mode"));
  mosquitto_connect_v5_callback_set(m, &Impl::CbConnect);
  mosquitto_disconnect_v5_callback_set(m, &Impl::CbDisconnect);
  mosquitto_publish_v5_callback_set(m, &Impl::CbPublish);
  mosquitto_subscribe_v5_callback_set(m, &Impl::CbSubscribe);
  mosquitto_message_v5_callback_set(m, &Impl::CbMessage);
  mosquitto_log_callback_set(m, &Impl::CbLog);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Join(); }

void Client::Start() {
  std::lock_guard lock(impl_->threadMu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->thread = std::jthread([impl = impl_.get()] {
    try {
      impl->Run();
    } catch (...) {
      foundation::logger::Error("MQTT network loop failed");
      std::lock_guard done(impl->finishedMu);
      impl->finished = true;
      impl->finishedCv.notify_all();
    }
  });
}

Status Client::Subscribe(const std::string& topic, Completion done) {
  int mid = 0;
  const int rc = mosquitto_subscribe_v5(impl_->mosq.get(), &mid, topic.c_str(), 1, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(mosquitto_strerror(rc));
  impl_->Record(mid, std::move(done));
  return Ok();
}

Status Client::Publish(const std::string& topic, std::string_view payload, bool retain, Completion done) {
  int mid = 0;
  const int rc = mosquitto_publish_v5(impl_->mosq.get(), &mid, topic.c_str(),
                                      static_cast<int>(payload.size()), payload.data(), 1, retain, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(mosquitto_strerror(rc));
  impl_->Record(mid, std::move(done));
  return Ok();
}

Status Client::RequestStop(int reasonCode) { return impl_->RequestStop(reasonCode); }

bool Client::WaitFinished(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(impl_->threadMu);
    if (!impl_->started) return true;
  }
  std::unique_lock lock(impl_->finishedMu);
  return impl_->finishedCv.wait_until(lock, deadline, [&] { return impl_->finished; });
}

void Client::Join() {
  (void)impl_->RequestStop(4);
  std::jthread thread;
  {
    std::lock_guard lock(impl_->threadMu);
    if (!impl_->started) return;
    thread = std::move(impl_->thread);
  }
  if (thread.joinable()) {
    thread.join();
    return;
  }
  // Another caller joins it: wait until its loop has ended.
  std::unique_lock lock(impl_->finishedMu);
  impl_->finishedCv.wait(lock, [&] { return impl_->finished; });
}

bool Client::Up() const { return impl_->phase.load() == Impl::Phase::kUp; }

bool Client::DisconnectSent() const { return impl_->disconnectSent.load(); }

}  // namespace lumora::app::mqtt_link::detail
