#include "webserver/webserver/webserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/logger/logger.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/webserver/detail/handler_lane.hpp"
#include "webserver/webserver/detail/server.hpp"
#include "webserver/webserver/takeover.hpp"

extern char** environ;

namespace lumora::webserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kDeadline = 10s;

// The TLS test client writes its socket through OpenSSL, without
// MSG_NOSIGNAL. Like the runtime's own main, the test program ignores
// SIGPIPE, so that a write to a connection the server has closed fails that
// test instead of ending the whole program.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}();

// ------------------------------------------------------------------ logs

class LogCapture final : public foundation::logger::Writer {
 public:
  void Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      std::string text(data);
      std::size_t start = 0;
      while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines_.push_back(text.substr(start, end - start));
        start = end + 1;
      }
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  // True once `n` lines contain `needle`.
  bool WaitFor(std::string_view needle, int n = 1, std::chrono::milliseconds timeout = kDeadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::count_if(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; }) >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

LogCapture* Logs() {
  static LogCapture* capture = [] {
    static fs::path dir = fs::temp_directory_path() / fmt::format("webserver-test-logs-{}", ::getpid());
    fs::create_directories(dir);
    foundation::logger::Config cfg;
    cfg.LogsPath = dir.string();
    foundation::logger::Init(cfg);
    auto c = std::make_shared<LogCapture>();
    foundation::logger::SetWriter(c);
    return c.get();
  }();
  return capture;
}

// --------------------------------------------------------------- helpers

using lumora::testing::test_support::TempDir;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits for `done` to hold, checking every few milliseconds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
      return strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0;
    });
  }
};

std::optional<Reply> ParseHead(std::string_view head) {
  Reply r;
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.substr(0, 9) != "HTTP/1.1 " && status_line.substr(0, 9) != "HTTP/1.0 ") return std::nullopt;
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

struct TlsOptions {
  std::vector<std::string> alpn;
  int max_version = 0;  // e.g. TLS1_1_VERSION
};

// A blocking test client over a socket, plain or TLS, with a deadline on
// every read.
class Client {
 public:
  // `source`: the client's own address ("": the system's choice), another
  // loopback address for a second peer.
  static std::unique_ptr<Client> Connect(int port, const TlsOptions* tls = nullptr,
                                         const std::string& ip = "127.0.0.1",
                                         const std::string& source = "") {
    auto c = std::unique_ptr<Client>(new Client());
    c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &own.sin_addr);
      if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        c->error = "bind failed";
        return c;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      c->error = "connect failed";
      return c;
    }
    c->connected_ = true;
    if (tls != nullptr) {
      c->ctx_ = SSL_CTX_new(TLS_client_method());
      if (tls->max_version != 0) {
        SSL_CTX_set_security_level(c->ctx_, 0);
        SSL_CTX_set_cipher_list(c->ctx_, "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(c->ctx_, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(c->ctx_, tls->max_version);
      }
      if (!tls->alpn.empty()) {
        std::string wire;
        for (const auto& p : tls->alpn) {
          wire += static_cast<char>(p.size());
          wire += p;
        }
        SSL_CTX_set_alpn_protos(c->ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
      }
      c->ssl_ = SSL_new(c->ctx_);
      SSL_set_fd(c->ssl_, c->fd_);
      SSL_set_tlsext_host_name(c->ssl_, "localhost");
      if (SSL_connect(c->ssl_) != 1) {
        c->error = "TLS handshake failed";
        c->connected_ = false;
        return c;
      }
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(c->ssl_, &proto, &len);
      c->alpn = std::string(reinterpret_cast<const char*>(proto), len);
      if (X509* peer = SSL_get1_peer_certificate(c->ssl_)) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(peer, &der);
        if (n > 0) c->peer_der = std::string(reinterpret_cast<char*>(der), n);
        OPENSSL_free(der);
        X509_free(peer);
      }
    }
    return c;
  }

  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                    : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One reply framed by Content-Length (or by the end of the stream).
  std::optional<Reply> Read() {
    for (;;) {
      const auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto reply = ParseHead(std::string_view(in_).substr(0, end + 2));
        if (!reply) return std::nullopt;
        if (reply->status == 100) {
          in_.erase(0, end + 4);
          continue;
        }
        const std::string cl = reply->Header("Content-Length");
        const bool framed = !cl.empty();
        const std::size_t length = framed ? std::stoul(cl) : 0;
        while (framed && in_.size() < end + 4 + length) {
          if (!RecvSome()) return std::nullopt;
        }
        if (!framed && reply->status != 204 && reply->status != 304) {
          while (RecvSome()) {
          }
          reply->body = in_.substr(end + 4);
          in_.clear();
          return reply;
        }
        reply->body = in_.substr(end + 4, length);
        in_.erase(0, end + 4 + length);
        return reply;
      }
      if (!RecvSome()) return std::nullopt;
    }
  }

  // The bytes up to and including `marker` (a reply's head, an interim
  // reply); nothing when the stream ends first.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      if (const auto at = in_.find(marker); at != std::string::npos) {
        std::string head = in_.substr(0, at + marker.size());
        in_.erase(0, at + marker.size());
        return head;
      }
      if (!RecvSome()) return std::nullopt;
    }
  }

  // True when the server closes the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r == 0) return false;
      }
      if (!RecvSome()) return true;
    }
  }

  // Ways of going away: a close (after the TLS close alert), a half-close
  // and a reset.
  void Close() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  std::string error;
  std::string alpn;
  std::string peer_der;

 private:
  Client() = default;

  bool RecvSome() {
    char buf[16384];
    const int n =
        ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
};

std::string Get(std::string_view path, std::string_view host, const std::vector<std::string>& extra = {}) {
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", path, host);
  for (const auto& h : extra) req += h + "\r\n";
  return req + "\r\n";
}

// One request on a new connection.
std::optional<Reply> Fetch(int port, const std::string& request, const TlsOptions* tls = nullptr) {
  auto c = Client::Connect(port, tls);
  if (!c->connected() || !c->Send(request)) return std::nullopt;
  return c->Read();
}

// A certificate authority and server certificate made once for the whole
// test program (key generation is slow), for 127.0.0.1, ::1 and localhost.
const fs::path& SharedCertDir() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    certificates::Options o;
    o.CertFile = (d->path() / "cert.crt").string();
    o.KeyFile = (d->path() / "key.pem").string();
    o.CAFile = (d->path() / "ca.crt").string();
    o.CAKeyFile = (d->path() / "ca.key").string();
    o.hostname = [] { return Result<std::string>(std::string("lumora-test")); };
    o.interface_addresses = [] {
      return Result<std::vector<certificates::IpAddress>>(std::vector<certificates::IpAddress>{
          *certificates::IpAddress::Parse("127.0.0.1"), *certificates::IpAddress::Parse("::1")});
    };
    // Dated by the real calendar: real TLS clients check them.
    o.clock = foundation::clock::SystemClock();
    certificates::CertificateStore store(o);
    auto st = store.GenerateCertificates(false);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return d;
  }();
  return dir->path();
}

// The process's executors as the test program has them.
boost::asio::io_context& Io() { return testing::test_executors::TestExecutors::Get().io(); }
foundation::io_threads::BlockingPool& Pool() {
  return testing::test_executors::TestExecutors::Get().blocking();
}

Options TestOptions() {
  Options o;
  o.certificate_options.clock = foundation::clock::SystemClock();
  o.certificate_options.hostname = [] { return Result<std::string>(std::string("lumora-test")); };
  o.certificate_options.interface_addresses = [] {
    return Result<std::vector<certificates::IpAddress>>(std::vector<certificates::IpAddress>{
        *certificates::IpAddress::Parse("127.0.0.1"), *certificates::IpAddress::Parse("::1")});
  };
  o.interfaces = [] {
    foundation::network_records::NetworkInterface nic;
    nic.Name = "lo";
    nic.Subnets.push_back({"127.0.0.1", "8"});
    return Result<std::vector<foundation::network_records::NetworkInterface>>(
        std::vector<foundation::network_records::NetworkInterface>{nic});
  };
  o.colour_console = false;
  return o;
}

Config TlsConfig(const fs::path& dir, int port) {
  Config c;
  c.Port = port;
  c.RetryFirstAvailable = true;
  c.SslEnabled = true;
  c.CertFile = (dir / "cert.crt").string();
  c.KeyFile = (dir / "key.pem").string();
  c.CAFile = (dir / "ca.crt").string();
  c.CAKeyFile = (dir / "ca.key").string();
  return c;
}

void AddRoutes(WebServer& s) {
  s.AddHandlerFunc("/", [](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/") {
      http::NotFound(w, r);
      return;
    }
    w.Write("root");
  });
  for (std::string path : {"/device", "/login"}) {
    s.AddHandlerFunc(path, [path](http::ResponseWriter& w, http::Request&) { w.Write(path); });
  }
  s.AddHandlerFunc("/frame", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    w.Write("framed");
  });
  s.AddHandlerFunc("/api/echo", [](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(
        fmt::format(R"({{"method":"{}","size":{},"remote":"{}"}})", r.method, r.body.size(), r.remote_addr));
  });
}

// Starts `s` and waits for its n-th "Starting" line.
bool StartAndWait(WebServer& s, int n = 1) {
  s.Start();
  return Logs()->WaitFor(fmt::format("Starting {} (", s.config().Name), n);
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Logs()->Clear(); }
};

// `tls`: the reply came over TLS, the only way that carries the transport
// policy.
void ExpectSecurityHeaders(const Reply& r, bool tls) {
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
            "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
            "frame-ancestors 'none'");
  if (tls) {
    EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=31536000");
  } else {
    EXPECT_FALSE(r.Has("Strict-Transport-Security"));
  }
}

// ------------------------------------------------------ the request gates

http::Request PlainRequest(std::string host, std::string remote = "127.0.0.1:50000",
                           std::string local = "127.0.0.1:3000") {
  http::Request r;
  r.method = "GET";
  r.target = "/";
  r.path = "/";
  r.raw_path = "/";
  r.host = std::move(host);
  r.headers.Set("Host", r.host);
  r.remote_addr = std::move(remote);
  r.local_addr = std::move(local);
  return r;
}

TEST(GateTest, IsLocalHTTPRequest) {
  struct Case {
    std::string host, remote, local;
    bool tls;
    bool local_request;
  };
  const Case cases[] = {
      {"localhost:3000", "127.0.0.1:5000", "127.0.0.1:3000", false, true},
      {"LocalHost:3000", "127.0.0.1:5000", "127.0.0.1:3000", false, true},
      {"127.0.0.1:3000", "127.8.9.10:5000", "127.0.0.1:3000", false, true},
      {"[::1]:3000", "[::1]:5000", "[::1]:3000", false, true},
      {"localhost:3000", "127.0.0.1:5000", "127.0.0.1:3000", true, false},  // over TLS
      {"localhost", "127.0.0.1:5000", "127.0.0.1:3000", false, false},      // 80 is not 3000
      {"localhost:80", "127.0.0.1:5000", "127.0.0.1:80", false, true},
      {"localhost", "127.0.0.1:5000", "127.0.0.1:80", false, true},
      {"localhost:3001", "127.0.0.1:5000", "127.0.0.1:3000", false, false},  // another port
      {"localhost:3000", "192.0.2.7:5000", "192.0.2.1:3000", false, false},  // remote peer
      {"192.0.2.1:3000", "127.0.0.1:5000", "127.0.0.1:3000", false, false},  // device address
      {"127.0.0.2:3000", "127.0.0.1:5000", "127.0.0.1:3000", false, false},  // only 127.0.0.1
      {"localhost.:3000", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {"user@localhost:3000", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {"localhost:3000/x", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {"localhost:3000?", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {"localhost:3000#", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {":3000", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {"localhost:30x0", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {"::1", "[::1]:5000", "[::1]:3000", false, false},  // unbracketed IPv6
      {"", "127.0.0.1:5000", "127.0.0.1:3000", false, false},
      {"localhost:3000", "localhost:5000", "127.0.0.1:3000", false, false},  // peer not an IP
      {"localhost:3000", "127.0.0.1", "127.0.0.1:3000", false, false},       // no peer port
      {"localhost:3000", "127.0.0.1:5000", "", false, false},                // no local address
  };
  for (const auto& c : cases) {
    auto r = PlainRequest(c.host, c.remote, c.local);
    r.tls = c.tls;
    EXPECT_EQ(IsLocalHTTPRequest(r), c.local_request) << c.host << " from " << c.remote << " on " << c.local;
  }
}

TEST(GateTest, PlainHTTPAddressesKeepsTheHostAsSent) {
  auto t = plainHTTPAddresses(PlainRequest("Device.LAN:3000", "[::ffff:192.0.2.9]:41000", "192.0.2.1:3000"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->remote_ip, "::ffff:192.0.2.9");
  EXPECT_EQ(t->host, "Device.LAN:3000");
  EXPECT_EQ(t->hostname, "Device.LAN");
  EXPECT_EQ(t->port, "3000");
}

TEST(GateTest, LocalOriginRules) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  const std::string nav_site = "Sec-Fetch-Site";
  const Case cases[] = {
      {"GET", "/device", {}, true},
      {"GET", "/device", {{"Origin", "http://localhost:3000"}}, true},
      {"GET", "/device", {{"Origin", "http://LOCALHOST:3000"}}, true},
      {"GET", "/device", {{"Origin", "https://localhost:3000"}}, false},
      {"GET", "/device", {{"Origin", "http://localhost:3000/"}}, false},
      {"GET", "/device", {{"Origin", "http://localhost:3000/x"}}, false},
      {"GET", "/device", {{"Origin", "http://localhost:3000?q"}}, false},
      {"GET", "/device", {{"Origin", "http://u@localhost:3000"}}, false},
      {"GET", "/device", {{"Origin", "http://localhost:5173"}}, false},  // another local port
      {"GET", "/device", {{"Origin", "http://localhost"}}, false},
      {"GET", "/device", {{"Origin", "http://127.0.0.1:3000"}}, false},  // not the Host
      {"GET", "/device", {{"Origin", "null"}}, false},
      {"GET",
       "/",
       {{nav_site, "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"GET",
       "/login",
       {{nav_site, "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       true},
      {"GET",
       "/device",
       {{nav_site, "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       false},
      {"POST",
       "/",
       {{nav_site, "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
       false},
      {"GET",
       "/",
       {{nav_site, "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
       false},
      {"GET", "/", {{nav_site, "same-site"}}, true},
  };
  for (const auto& c : cases) {
    auto r = PlainRequest("localhost:3000");
    r.method = c.method;
    r.path = c.path;
    for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
    EXPECT_EQ(localHTTPOriginAllowed(r), c.allowed)
        << c.method << " " << c.path << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(GateTest, RemoteNavigationRedirect) {
  struct Case {
    std::string method, host, remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string location;  // empty: not redirected
  };
  const std::string remote = "192.0.2.7:5000";
  const Case cases[] = {
      {"GET", "192.0.2.1:3000", remote, {}, "https://192.0.2.1:3000/a%20b?x=1"},
      {"HEAD", "192.0.2.1:3000", remote, {}, "https://192.0.2.1:3000/a%20b?x=1"},
      {"GET", "192.0.2.1:3000", remote, {{"Sec-Fetch-Site", "none"}}, "https://192.0.2.1:3000/a%20b?x=1"},
      {"GET",
       "device.lan:3000",
       remote,
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "cross-site"}},
       "https://device.lan:3000/a%20b?x=1"},
      {"GET", "192.0.2.1:3000", remote, {{"Sec-Fetch-Site", "same-origin"}}, ""},
      {"GET", "192.0.2.1:3000", remote, {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, ""},
      {"GET", "192.0.2.1:3000", remote, {{"Sec-Fetch-Mode", "navigate"}}, ""},
      {"GET", "192.0.2.1:3000", remote, {{"Origin", "http://192.0.2.1:3000"}}, ""},
      {"GET", "192.0.2.1:3000", remote, {{"Upgrade", "websocket"}}, ""},
      {"POST", "192.0.2.1:3000", remote, {}, ""},
      {"GET", "localhost:3000", remote, {}, ""},
      {"GET", "app.localhost.:3000", remote, {}, ""},
      {"GET", "127.0.0.1:3000", remote, {}, ""},
      {"GET", "192.0.2.1:3000", "127.0.0.1:5000", {}, ""},  // the device itself
      {"GET", "192.0.2.1:4000", remote, {}, ""},            // not the arrival port
  };
  for (const auto& c : cases) {
    auto r = PlainRequest(c.host, c.remote, "192.0.2.1:3000");
    r.method = c.method;
    r.target = "/a%20b?x=1";
    ASSERT_TRUE(http::ParseTarget(r));
    for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
    http::BufferedResponse w;
    const bool answered = redirectRemoteHTTP(w, r);
    EXPECT_EQ(answered, !c.location.empty()) << c.method << " " << c.host << " " << c.remote;
    if (!answered) {
      EXPECT_FALSE(w.status_written());
      continue;
    }
    EXPECT_EQ(w.status(), 307);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  }
}

TEST(GateTest, ForcedEmptyQueryIsKept) {
  auto r = PlainRequest("192.0.2.1:3000", "192.0.2.7:5000", "192.0.2.1:3000");
  r.target = "/x?";
  ASSERT_TRUE(http::ParseTarget(r));
  http::BufferedResponse w;
  ASSERT_TRUE(redirectRemoteHTTP(w, r));
  EXPECT_EQ(w.headers().Get("Location"), "https://192.0.2.1:3000/x?");
}

TEST(GateTest, LocalHTTPOnlyAnswersForbiddenBeforeTheWrappedHandler) {
  bool reached = false;
  auto gate = localHTTPOnly(securityHeaders([&](http::ResponseWriter& w, http::Request&) {
    reached = true;
    w.Write("ok");
  }));
  auto r = PlainRequest("192.0.2.1:3000");  // the device's address, asked from the device
  http::BufferedResponse w;
  gate(w, r);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "Forbidden\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.headers().Has("X-Frame-Options"));
}

TEST(GateTest, OwnOrigin) {
  struct Case {
    bool tls;
    std::string host, origin;
    bool own;
  };
  const Case cases[] = {
      {false, "localhost:4000", "http://localhost:4000", true},
      {false, "localhost:4000", "http://LOCALHOST:4000", true},
      {false, "localhost:4000", "http://localhost:5173", false},
      {false, "localhost:4000", "https://localhost:4000", false},
      {false, "localhost:4000", "http://127.0.0.1:4000", false},
      {false, "localhost:4000", "", false},
      {false, "localhost:4000", "null", false},
      {false, "localhost", "http://localhost:80", true},
      {true, "device.lan", "https://device.lan", true},
      {true, "device.lan:443", "https://device.lan", true},
      {true, "device.lan:3000", "https://device.lan:3000", true},
      {true, "device.lan:3000", "https://device.lan", false},
      {true, "device.lan:3000", "https://device.lan:3000/", false},
  };
  for (const auto& c : cases) {
    auto r = PlainRequest(c.host);
    r.tls = c.tls;
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    EXPECT_EQ(IsOwnOrigin(r), c.own) << c.host << " " << c.origin;
  }
}

TEST(GateTest, SecurityHeadersAreDefaultsOnly) {
  auto h = securityHeaders(
      [](http::ResponseWriter& w, http::Request&) { w.Header().Set("X-Frame-Options", "SAMEORIGIN"); });
  http::BufferedResponse w;
  w.Header().Set("Referrer-Policy", "same-origin");
  http::Request r;
  h(w, r);
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers().Get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(w.headers().Get("X-Frame-Options"), "SAMEORIGIN");
}

TEST(GateTest, RequestLineClassification) {
  EXPECT_TRUE(detail::IsHTTP1RequestLine("GET / HTTP/1.1"));
  EXPECT_TRUE(detail::IsHTTP1RequestLine("OPTIONS * HTTP/1.0"));
  EXPECT_TRUE(detail::IsHTTP1RequestLine("M-SEARCH /x?y HTTP/1.1"));
  EXPECT_FALSE(detail::IsHTTP1RequestLine("PRI * HTTP/2.0"));
  EXPECT_FALSE(detail::IsHTTP1RequestLine("GET /"));
  EXPECT_FALSE(detail::IsHTTP1RequestLine("GET / HTTP/1.1 x"));
  EXPECT_FALSE(detail::IsHTTP1RequestLine("G(T / HTTP/1.1"));
  EXPECT_FALSE(detail::IsHTTP1RequestLine("SSH-2.0-OpenSSH_9.2"));
}

TEST(GateTest, DefaultsFillOnlyZeroFields) {
  const Config d = WithDefaults({});
  EXPECT_EQ(d.Name, "web server");
  EXPECT_EQ(d.Port, 8080);
  EXPECT_EQ(d.CertFile, "cert.crt");
  EXPECT_EQ(d.KeyFile, "key.pem");
  EXPECT_EQ(d.CAFile, "ca.crt");
  EXPECT_EQ(d.CAKeyFile, "ca.key");
  EXPECT_FALSE(d.SslEnabled);
  EXPECT_TRUE(d.Host.empty());
  Config c;
  c.Name = "local web server";
  c.Port = 4000;
  c.RetryFirstAvailable = true;
  const Config k = WithDefaults(c);
  EXPECT_EQ(k.Name, "local web server");
  EXPECT_EQ(k.Port, 4000);
  EXPECT_TRUE(k.RetryFirstAvailable);
  WebServer s(Config{}, Io(), Pool(), TestOptions());
  EXPECT_EQ(s.LocalUIURL(), "http://localhost:8080");
  EXPECT_EQ(s.RealPort(), 0);
}

// ------------------------------------------------- one port, two protocols

class TlsPortTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    server_ =
        std::make_unique<WebServer>(TlsConfig(SharedCertDir(), FreePort()), Io(), Pool(), TestOptions());
    AddRoutes(*server_);
    ASSERT_TRUE(StartAndWait(*server_));
    port_ = server_->RealPort();
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<WebServer> server_;
  int port_ = 0;
};

TEST_F(TlsPortTest, HttpsServesRoutesWithSecurityHeadersOverHttp11) {
  TlsOptions tls{{"h2", "http/1.1"}};
  auto c = Client::Connect(port_, &tls);
  ASSERT_TRUE(c->connected()) << c->error;
  EXPECT_EQ(c->alpn, "http/1.1");

  const std::string host = fmt::format("192.0.2.1:{}", port_);
  ASSERT_TRUE(c->Send(Get("/", host)));
  auto root = c->Read();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "root");
  EXPECT_EQ(root->Header("Content-Type"), "text/plain; charset=utf-8");
  ExpectSecurityHeaders(*root, /*tls=*/true);

  // The same kept-alive connection: a 404 of the router and a handler that
  // replaces one of the headers.
  ASSERT_TRUE(c->Send(Get("/nothing-here", host)));
  auto missing = c->Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  ExpectSecurityHeaders(*missing, /*tls=*/true);

  ASSERT_TRUE(c->Send(Get("/frame", host)));
  auto framed = c->Read();
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(framed->Header("Referrer-Policy"), "no-referrer");
}

TEST_F(TlsPortTest, AlpnWithoutHttp11IsNotAcknowledged) {
  TlsOptions tls{{"h2"}};
  auto c = Client::Connect(port_, &tls);
  ASSERT_TRUE(c->connected()) << c->error;
  EXPECT_EQ(c->alpn, "");
}

TEST_F(TlsPortTest, Tls11IsRefused) {
  TlsOptions tls;
  tls.max_version = TLS1_1_VERSION;
  auto c = Client::Connect(port_, &tls);
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->error, "TLS handshake failed");
}

TEST_F(TlsPortTest, PlainHttpOnlyForTheDeviceItself) {
  const std::string local = fmt::format("localhost:{}", port_);
  struct Case {
    std::string path, host;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"/device", local, {}, 200},
      {"/device", fmt::format("LOCALHOST:{}", port_), {}, 200},
      {"/device", fmt::format("127.0.0.1:{}", port_), {}, 200},
      {"/device", fmt::format("[::1]:{}", port_), {}, 200},
      {"/device", "localhost", {}, 403},                             // port 80 is not this port
      {"/device", fmt::format("localhost:{}", port_ + 1), {}, 403},  // another port
      {"/device", fmt::format("192.0.2.1:{}", port_), {}, 403},      // the device's address
      {"/device", local, {fmt::format("Origin: http://LOCALHOST:{}", port_)}, 200},
      {"/device", local, {fmt::format("Origin: https://localhost:{}", port_)}, 403},
      {"/device", local, {fmt::format("Origin: http://localhost:{}/x", port_)}, 403},
      {"/device", local, {"Origin: http://localhost:5173"}, 403},  // a page on another port
      {"/",
       local,
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       200},
      {"/device",
       local,
       {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       403},
  };
  for (const auto& c : cases) {
    auto reply = Fetch(port_, Get(c.path, c.host, c.headers));
    ASSERT_TRUE(reply) << c.host;
    EXPECT_EQ(reply->status, c.status)
        << c.path << " Host " << c.host << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 200) {
      ExpectSecurityHeaders(*reply, /*tls=*/false);
    } else {
      EXPECT_EQ(reply->body, "Forbidden\n");
      EXPECT_FALSE(reply->Has("X-Frame-Options"));
    }
  }
}

TEST_F(TlsPortTest, UnclassifiableConnectionsAreClosed) {
  for (std::string first :
       {std::string("\x00\x01\x02\x03", 4), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
        std::string("SSH-2.0-client\r\n")}) {
    auto c = Client::Connect(port_);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(first));
    EXPECT_TRUE(c->WaitClosed(3s)) << first;
  }
}

TEST_F(TlsPortTest, RegeneratedCertificateServedWithoutRestart) {
  TempDir own;
  for (const char* f : {"cert.crt", "key.pem", "ca.crt", "ca.key"}) {
    fs::copy_file(SharedCertDir() / f, own.path() / f);
  }
  WebServer s(TlsConfig(own.path(), FreePort()), Io(), Pool(), TestOptions());
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s, 2));  // the fixture's server was the first
  TlsOptions tls;
  auto before = Client::Connect(s.RealPort(), &tls);
  ASSERT_TRUE(before->connected()) << before->error;
  ASSERT_FALSE(before->peer_der.empty());

  ASSERT_TRUE(s.GenerateCertificates(true));
  auto after = Client::Connect(s.RealPort(), &tls);
  ASSERT_TRUE(after->connected()) << after->error;
  EXPECT_NE(after->peer_der, before->peer_der);

  // The connection made before keeps working with the certificate it got.
  ASSERT_TRUE(before->Send(Get("/", fmt::format("localhost:{}", s.RealPort()))));
  auto reply = before->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Replies around and far above the size that goes out in one piece with its
// head arrive whole, on both sides of a TLS port and one after the other on
// a kept-alive connection (the web interface's bundles are such replies).
TEST_F(WebServerTest, RepliesOfEverySizeArriveWhole) {
  WebServer s(TlsConfig(SharedCertDir(), FreePort()), Io(), Pool(), TestOptions());
  const std::size_t sizes[] = {1,          16 * 1024 + 1, 64 * 1024 - 200, 64 * 1024, 64 * 1024 + 1,
                               150 * 1024, 3u << 20};
  std::vector<std::string> bodies;
  for (std::size_t size : sizes) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    bodies.push_back(std::move(body));
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    s.AddHandlerFunc(fmt::format("/size/{}", i),
                     [&bodies, i](http::ResponseWriter& w, http::Request&) { w.Write(bodies[i]); });
  }
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();
  const TlsOptions tls;
  struct Side {
    const char* name;
    const TlsOptions* tls;
    std::string host;
  };
  const Side sides[] = {{"TLS", &tls, fmt::format("192.0.2.1:{}", port)},
                        {"plain loopback", nullptr, fmt::format("localhost:{}", port)}};
  for (const auto& side : sides) {
    auto c = Client::Connect(port, side.tls);
    ASSERT_TRUE(c->connected()) << side.name << ": " << c->error;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      ASSERT_TRUE(c->Send(Get(fmt::format("/size/{}", i), side.host))) << side.name;
      auto reply = c->Read();
      ASSERT_TRUE(reply) << side.name << ": no whole reply of " << sizes[i] << " bytes";
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body.size(), sizes[i]) << side.name;
      EXPECT_TRUE(reply->body == bodies[i]) << side.name << ": the reply of " << sizes[i] << " bytes differs";
    }
  }
}

TEST_F(TlsPortTest, LogLinesAndAddressListing) {
  ASSERT_TRUE(Logs()->WaitFor(" ➜  local:"));
  const auto lines = Logs()->Lines();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
  };
  EXPECT_TRUE(has(fmt::format("Configuring web server using address :{}", server_->config().Port)));
  EXPECT_TRUE(has(fmt::format("Starting web server (TLS=true, local UI: http://localhost:{})", port_)));
  EXPECT_TRUE(has(fmt::format(" ➜  lo:\thttp://127.0.0.1:{}", port_)));
  EXPECT_TRUE(has(fmt::format(" ➜  local:\thttp://localhost:{}", port_)));
  server_->Stop();
  EXPECT_EQ(Logs()->Count("Stop web server"), 1);
}

// --------------------------------------------------------- plain servers

TEST_F(WebServerTest, LocalServerServesPlainHttpWithoutGate) {
  Config c;
  c.Name = "local web server";
  c.Host = "localhost";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), Pool(), TestOptions());
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();
  EXPECT_EQ(s.LocalUIURL(), fmt::format("http://localhost:{}", port));

  // Any Host and Origin: no loopback gate without TLS.
  auto reply = Fetch(port, Get("/device", "example.com", {"Origin: https://elsewhere.example"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "/device");
  ExpectSecurityHeaders(*reply, /*tls=*/false);

  EXPECT_TRUE(Logs()->WaitFor(fmt::format(" ➜  endpoint:\thttp://localhost:{}", port)));
  EXPECT_EQ(Logs()->Count(
                fmt::format("Starting local web server (TLS=false, local UI: http://localhost:{})", port)),
            1);
  s.Stop();
  EXPECT_EQ(Logs()->Count("Stop local web server"), 1);
}

TEST_F(WebServerTest, RequestBodiesAreCapped) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  Options o = TestOptions();
  o.max_body_bytes = 1024;
  WebServer s(c, Io(), Pool(), o);
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));
  auto post = [](std::size_t n, bool expect_continue) {
    return fmt::format("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n{}", n,
                       expect_continue ? "Expect: 100-continue\r\n" : "", std::string(n, 'a'));
  };
  auto ok = Fetch(s.RealPort(), post(1024, true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_THAT(ok->body, HasSubstr(R"("size":1024)"));

  auto big = Fetch(s.RealPort(), post(1025, false));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  auto chunked = Fetch(s.RealPort(),
                       "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "400\r\n" +
                           std::string(1024, 'b') + "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
}

TEST_F(WebServerTest, MalformedRequestsGet400) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), Pool(), TestOptions());
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));
  for (std::string req : {std::string("GET / HTTP/1.1\r\n\r\n"),  // no Host
                          std::string("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
                          std::string("GET / HTTP/1.1\r\nHost: a b\r\n\r\n"),
                          std::string("GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n"),
                          std::string("GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n")}) {
    auto reply = Fetch(s.RealPort(), req);
    ASSERT_TRUE(reply) << req;
    EXPECT_EQ(reply->status, 400) << req;
    EXPECT_EQ(reply->Header("Connection"), "close");
  }
}

TEST_F(WebServerTest, UpgradeRequestCanTakeTheConnectionOver) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), Pool(), TestOptions());
  std::atomic<bool> plain_had_takeover{true};
  s.AddHandlerFunc("/plain", [&](http::ResponseWriter& w, http::Request& r) {
    plain_had_takeover = TakeoverOf(r) != nullptr;
    w.Write("plain");
  });
  s.AddHandlerFunc("/echo", [](http::ResponseWriter& w, http::Request& r) {
    ConnectionTakeover* t = TakeoverOf(r);
    if (t == nullptr) {
      http::Error(w, "no takeover", 500);
      return;
    }
    t->Claim([](TakenConnection taken) {
      auto conn = std::make_shared<TakenConnection>(std::move(taken));
      auto& stream = std::get<PlainStream>(conn->stream);
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n";
      reply += "X-Frame-Options: " + conn->headers.Get("X-Frame-Options") + "\r\n\r\n";
      // Echo the bytes that came with the request back after the reply.
      const auto extra = conn->buffer.cdata();
      reply.append(static_cast<const char*>(extra.data()), extra.size());
      auto text = std::make_shared<std::string>(std::move(reply));
      boost::asio::async_write(stream, boost::asio::buffer(*text),
                               [conn, text](boost::system::error_code, std::size_t) {
                                 std::get<PlainStream>(conn->stream).close();
                               });
    });
  });
  ASSERT_TRUE(StartAndWait(s));
  auto plain = Fetch(s.RealPort(), Get("/plain", "x"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain_had_takeover);

  auto client = Client::Connect(s.RealPort());
  ASSERT_TRUE(client->Send(Get("/echo", "x", {"Upgrade: echo", "Connection: Upgrade"}) + "after"));
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101);
  EXPECT_EQ(reply->Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(reply->body, "after");
}

// ----------------------------------------------------------- hostile input

Config PlainConfig() {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  return c;
}

// A field of 64 KiB or more makes the HTTP parser throw from inside its own
// read operation: the header limit keeps every field far below that, on
// every side of every port, and a trailer (which the header limit does not
// count) is bounded by the connection's buffer.
TEST_F(WebServerTest, OversizedHeadersAndTrailersGet431AndTheServerGoesOn) {
  WebServer plain(PlainConfig(), Io(), Pool(), TestOptions());
  AddRoutes(plain);
  WebServer tls(TlsConfig(SharedCertDir(), FreePort()), Io(), Pool(), TestOptions());
  AddRoutes(tls);
  ASSERT_TRUE(StartAndWait(plain));
  ASSERT_TRUE(StartAndWait(tls, 2));
  const std::string local_host = fmt::format("localhost:{}", tls.RealPort());
  const std::string field(65'534, 'a');
  std::vector<std::string> many_fields;
  for (int i = 0; i < 40; ++i)
    many_fields.push_back(fmt::format("X-Field-{}: {}", i, std::string(1000, 'b')));
  const TlsOptions over_tls;

  struct Case {
    std::string name;
    int port;
    const TlsOptions* tls;
    std::string request;
  };
  const Case cases[] = {
      {"a field of 65,534 bytes", plain.RealPort(), nullptr, Get("/", "x", {"X-Big: " + field})},
      {"a field of 70,000 bytes", plain.RealPort(), nullptr,
       Get("/", "x", {"X-Big: " + std::string(70'000, 'a')})},
      {"40 KB of small fields", plain.RealPort(), nullptr, Get("/", "x", many_fields)},
      {"a long request target", plain.RealPort(), nullptr, Get("/" + std::string(65'534, 'p'), "x")},
      {"over TLS", tls.RealPort(), &over_tls, Get("/", "localhost", {"X-Big: " + field})},
      {"on the plain side of a TLS port", tls.RealPort(), nullptr, Get("/", local_host, {"X-Big: " + field})},
      {"a chunked trailer", plain.RealPort(), nullptr,
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " +
           field + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto reply = Fetch(c.port, c.request, c.tls);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 431) << c.name;
    EXPECT_EQ(reply->Header("Connection"), "close") << c.name;
  }

  const auto ok = Fetch(plain.RealPort(), Get("/", "x", {"X-Fits: " + std::string(16'000, 'c')}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  const auto ok_tls = Fetch(tls.RealPort(), Get("/", "localhost"), &over_tls);
  ASSERT_TRUE(ok_tls);
  EXPECT_EQ(ok_tls->status, 200);
}

// The lowest free descriptor number: with the soft limit set to it, no new
// descriptor can be made.
int LowestFreeDescriptor() {
  const int fd = ::dup(STDIN_FILENO);
  ::close(fd);
  return fd;
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Out of descriptors, accept fails for a while; the listener must wait and
// take the connection once descriptors are free again, not close the port.
TEST_F(WebServerTest, AcceptGoesOnWhenDescriptorsRunOut) {
#if defined(LUMORA_UBSAN_VPTR)
  // The sanitizer's type check probes memory through a pipe of its own; with
  // every descriptor in use that probe fails and a sound object is reported
  // as having no valid type.
  GTEST_SKIP() << "descriptor exhaustion cannot run under the vptr check";
#endif
  Options o = TestOptions();
  o.timeouts.read_header = 30s;  // the idle clients stay until the test ends them
  WebServer s(PlainConfig(), Io(), Pool(), o);
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));

  const std::size_t before = OpenDescriptors();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(Client::Connect(s.RealPort()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Each idle client holds one descriptor here and one in the server.
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors() >= before + 16; }));

  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(late, 0);
  timeval tv{10, 0};
  ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // The kernel completes the connection; accepting it finds no descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.RealPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = Get("/", "x");
  ASSERT_EQ(::send(late, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(Logs()->WaitFor("Error accepting connection"));

  // Closing the idle clients frees descriptors on both sides.
  idle.clear();
  std::string reply;
  char buf[4096];
  ssize_t n = 0;
  while (reply.find("\r\n") == std::string::npos && (n = ::recv(late, buf, sizeof buf, 0)) > 0) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(late);
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200")) << "the queued connection is served";

  ::setrlimit(RLIMIT_NOFILE, &saved);
  const auto after = Fetch(s.RealPort(), Get("/", "x"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(WebServerTest, ConnectionsOverTheCapsGet503AndAreClosed) {
  // Requests to "/hold" stay in their handler until released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int holding = 0;
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  struct Case {
    std::string name;
    std::size_t total;
    std::size_t per_peer;
    bool busy;  // the held connections are in a request, else idle between requests
  };
  const Case cases[] = {{"per peer, idle", 100, 2, false}, {"in all, busy", 2, 100, true}};
  for (const auto& c : cases) {
    released = false;
    holding = 0;
    Options o = TestOptions();
    o.max_connections = c.total;
    o.max_connections_per_peer = c.per_peer;
    WebServer s(PlainConfig(), Io(), Pool(), o);
    AddRoutes(s);
    s.AddHandlerFunc("/hold", [&](http::ResponseWriter& w, http::Request&) {
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait_for(lock, kDeadline, [&] { return released; });
      w.Write("held");
    });
    Logs()->Clear();
    ASSERT_TRUE(StartAndWait(s)) << c.name;
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(Client::Connect(s.RealPort()));
      ASSERT_TRUE(held.back()->Send(Get(c.busy ? "/hold" : "/", "x")));
      if (!c.busy) {
        const auto r = held.back()->Read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 200) << c.name;
      }
    }
    if (c.busy) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return holding == 2; })) << c.name;
    }
    const auto over = Fetch(s.RealPort(), Get("/", "x"));
    ASSERT_TRUE(over) << c.name;
    EXPECT_EQ(over->status, 503) << c.name;
    EXPECT_EQ(over->Header("Connection"), "close") << c.name;

    // A slot is given back when its connection ends.
    release();
    held.pop_back();
    EXPECT_TRUE(Eventually([&] {
      const auto r = Fetch(s.RealPort(), Get("/", "x"));
      return r && r->status == 200;
    })) << c.name;
  }
}

// A HEAD reply has the head of the GET, its Content-Length included, and
// no body: the next reply on the connection follows the head directly.
TEST_F(WebServerTest, AHeadReplyAnnouncesTheLengthOfTheGet) {
  WebServer s(PlainConfig(), Io(), Pool(), TestOptions());
  AddRoutes(s);
  const std::string file(100000, 'f');
  // As a file server does: the length set, the body left out for HEAD.
  s.AddHandlerFunc("/file", [&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Length", std::to_string(file.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(file);
  });
  // A handler that writes its body whatever the method.
  s.AddHandlerFunc("/text", [](http::ResponseWriter& w, http::Request&) { w.Write("twelve bytes"); });
  ASSERT_TRUE(StartAndWait(s));
  auto c = Client::Connect(s.RealPort());
  ASSERT_TRUE(c->connected()) << c->error;
  struct Case {
    const char* path;
    const char* length;
  };
  for (const Case& k : {Case{"/file", "100000"}, Case{"/text", "12"}}) {
    SCOPED_TRACE(k.path);
    const std::string head_request = Get(k.path, "x");
    ASSERT_TRUE(c->Send("HEAD" + head_request.substr(3)));
    auto head = c->ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    auto parsed = ParseHead(std::string_view(*head).substr(0, head->size() - 2));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, 200);
    EXPECT_EQ(parsed->Header("Content-Length"), k.length);
    ASSERT_TRUE(c->Send(Get("/device", "x")));
    auto next = c->Read();
    ASSERT_TRUE(next) << "no body after the head of a HEAD reply";
    EXPECT_EQ(next->body, "/device");
  }
}

// A peer that asks for a large reply and never reads it loses the
// connection after the write time limit: it gives its slot back.
TEST_F(WebServerTest, APeerThatStopsReadingIsCut) {
  Options o = TestOptions();
  o.max_connections_per_peer = 1;
  o.timeouts.write = 300ms;
  WebServer s(PlainConfig(), Io(), Pool(), o);
  AddRoutes(s);
  const std::string large(32u << 20, 'z');  // more than both socket buffers hold
  s.AddHandlerFunc("/large", [&](http::ResponseWriter& w, http::Request&) { w.Write(large); });
  ASSERT_TRUE(StartAndWait(s));
  auto reader = Client::Connect(s.RealPort());
  ASSERT_TRUE(reader->Send(Get("/large", "x")));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] {
    const auto r = Fetch(s.RealPort(), Get("/", "x"));
    return r && r->status == 200;
  })) << "the slot of the connection that stopped reading is free again";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

// A flood of silent connections fills the run; a newcomer then takes the
// place of connections that are only waiting for a request.
TEST_F(WebServerTest, AFullRunClosesIdleConnectionsForANewcomer) {
  Options o = TestOptions();
  o.max_connections = 4;
  o.timeouts.read_header = 30s;
  o.timeouts.idle = 30s;
  WebServer s(PlainConfig(), Io(), Pool(), o);
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Client::Connect(s.RealPort()));
    ASSERT_TRUE(idle.back()->Send(Get("/", "x")));
    ASSERT_TRUE(idle.back()->Read());
  }
  // On a busy machine the idle connections may not yet count as idle when
  // the first newcomer knocks (it is then turned away): one soon gets in.
  EXPECT_TRUE(Eventually([&] {
    const auto newcomer = Fetch(s.RealPort(), Get("/device", "x"));
    return newcomer && newcomer->status == 200 && newcomer->body == "/device";
  }));
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(5s));
}

// A request body is judged on the request's head: its route's limit, the
// route's head gate and the in-flight budget, before a byte of it is read.
TEST_F(WebServerTest, BodiesAreJudgedOnTheHeadBeforeTheyAreRead) {
  Options o = TestOptions();
  o.max_in_flight_body_bytes = 100'000;
  WebServer s(PlainConfig(), Io(), Pool(), o);
  AddRoutes(s);
  auto echo = [](http::ResponseWriter& w, http::Request& r) {
    w.Write(fmt::format("size={}", r.body.size()));
  };
  http::RouteOptions small;
  small.max_body_bytes = 1000;
  s.router().Handle("/small", echo, small);
  std::atomic<int> guarded_calls{0};
  http::RouteOptions guarded;
  guarded.head_gate = [](http::ResponseWriter& w, const http::Request& r) {
    if (r.headers.Get("X-Key") == "good") return true;
    http::Error(w, "who are you", 401);
    return false;
  };
  s.router().Handle(
      "/guarded",
      [&](http::ResponseWriter& w, http::Request& r) {
        ++guarded_calls;
        echo(w, r);
      },
      guarded);
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();

  auto head = [](std::string_view path, std::size_t length, std::vector<std::string> extra = {}) {
    std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n", path, length);
    for (const auto& h : extra) req += h + "\r\n";
    return req + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;  // a head only, where the body must never be needed
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"over the route's limit", head("/small", 1001), 413, ""},
      {"within the route's limit", head("/small", 1000) + std::string(1000, 'a'), 200, "size=1000"},
      {"chunked over the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n",
       413, ""},
      {"over the default limit", head("/api/echo", 65'537), 413, ""},
      {"refused by the head gate", head("/guarded", 50'000), 401, "who are you\n"},
      {"admitted by the head gate", head("/guarded", 10, {"X-Key: good"}) + "0123456789", 200, "size=10"},
  };
  for (const auto& c : cases) {
    auto client = Client::Connect(port);
    ASSERT_TRUE(client->Send(c.request)) << c.name;
    const auto reply = client->Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(reply->Header("Connection"), "close") << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(reply->Header("X-Frame-Options"), "DENY") << "a gate's reply is a reply";
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body) << c.name;
    }
  }
  EXPECT_EQ(guarded_calls, 1) << "the refused request never reached its handler";

  // A body being received holds its share of the budget until its reply:
  // "100 Continue" shows the share was taken.
  auto first = Client::Connect(port);
  ASSERT_TRUE(first->Send(head("/api/echo", 60'000, {"Expect: 100-continue"})));
  ASSERT_TRUE(first->ReadUntil("\r\n\r\n"));
  const auto refused = Fetch(port, head("/api/echo", 60'000));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Connection"), "close");
  ASSERT_TRUE(first->Send(std::string(60'000, 'a')));
  const auto first_reply = first->Read();
  ASSERT_TRUE(first_reply);
  EXPECT_THAT(first_reply->body, HasSubstr(R"("size":60000)"));
  // The share is given back once the reply is out (just after the client
  // may see it).
  EXPECT_TRUE(Eventually([&] {
    const auto later = Fetch(port, head("/api/echo", 60'000) + std::string(60'000, 'b'));
    return later && later->status == 200;
  }));
}

// A head gate lowers the body limit for a caller it admits for less (one
// who has not signed in), and one peer address holds at most its share of
// the in-flight budget, so that neither can starve everyone else's bodies.
TEST_F(WebServerTest, AGateMayLowerTheBodyLimitAndAPeerHoldsOnlyItsShare) {
  Options o = TestOptions();
  o.max_in_flight_body_bytes = 100'000;
  o.max_in_flight_body_bytes_per_peer = 40'000;
  WebServer s(PlainConfig(), Io(), Pool(), o);
  AddRoutes(s);
  http::RouteOptions upload;
  upload.max_body_bytes = 80'000;
  upload.head_gate = [](http::ResponseWriter&, const http::Request& r) {
    if (r.headers.Get("X-Key") != "good") http::LowerBodyLimit(r, 1000);
    return true;
  };
  s.router().Handle(
      "/upload",
      [](http::ResponseWriter& w, http::Request& r) { w.Write(fmt::format("size={}", r.body.size())); },
      upload);
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();

  auto head = [](std::size_t length, std::vector<std::string> extra = {}) {
    std::string req = fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n", length);
    for (const auto& h : extra) req += h + "\r\n";
    return req + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;  // a head only, where the body must never be needed
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a guest within the lowered limit", head(1000) + std::string(1000, 'a'), 200, "size=1000"},
      {"a guest over the lowered limit", head(30'000), 413, ""},
      {"a guest's chunked body over the lowered limit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n",
       413, ""},
      {"a caller the gate keeps at the route's limit",
       head(30'000, {"X-Key: good"}) + std::string(30'000, 'a'), 200, "size=30000"},
      {"that caller over the route's limit", head(80'001, {"X-Key: good"}), 413, ""},
  };
  for (const auto& c : cases) {
    auto client = Client::Connect(port);
    ASSERT_TRUE(client->Send(c.request)) << c.name;
    const auto reply = client->Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body) << c.name;
    }
  }

  // "100 Continue" shows that a body's share was taken.
  const std::string held = head(30'000, {"X-Key: good", "Expect: 100-continue"});
  auto first = Client::Connect(port);
  ASSERT_TRUE(first->Send(held));
  ASSERT_TRUE(first->ReadUntil("\r\n\r\n"));
  // The same address has no room for a second one, within the run's budget.
  const auto refused = Fetch(port, held);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // Another address has.
  auto other = Client::Connect(port, nullptr, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other->connected()) << other->error;
  ASSERT_TRUE(other->Send(held));
  const auto go_on = other->ReadUntil("\r\n\r\n");
  ASSERT_TRUE(go_on);
  EXPECT_THAT(*go_on, HasSubstr("100 Continue"));
  for (auto* client : {first.get(), other.get()}) {
    ASSERT_TRUE(client->Send(std::string(30'000, 'b')));
    const auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "size=30000");
  }
  // The share comes back with the reply.
  EXPECT_TRUE(Eventually([&] {
    const auto later = Fetch(port, head(30'000, {"X-Key: good"}) + std::string(30'000, 'c'));
    return later && later->status == 200;
  }));
}

// ----------------------------------------------------- where handlers run

// Handler threads that run each piece of work on a thread of its own and
// count them.
class CountingExecutor final : public foundation::io_threads::BlockingPool {
 public:
  ~CountingExecutor() override {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  bool Post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    ++count_;
    threads_.emplace_back(std::move(work));
    return true;
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  int count_ = 0;
};

// A pool that refuses every job, counting them.
class RefusingPool final : public foundation::io_threads::BlockingPool {
 public:
  bool Post(std::function<void()>) override {
    ++refused_;
    return false;
  }
  int refused() const { return refused_.load(); }

 private:
  std::atomic<int> refused_{0};
};

TEST_F(WebServerTest, NonBlockingRoutesSkipTheHandlerThreads) {
  CountingExecutor handler_threads;  // outlives the server
  Options o = TestOptions();
  Config c;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), handler_threads, o);
  std::atomic<int> fast_calls{0};
  s.AddHandlerFunc(
      "/fast",
      [&](http::ResponseWriter& w, http::Request&) {
        ++fast_calls;
        w.Header().Set("Content-Type", "application/json");
        w.Write("{}");
      },
      http::HandlerKind::kNonBlocking);
  s.AddHandlerFunc("/slow", [](http::ResponseWriter& w, http::Request&) { w.Write("slow"); });
  s.AddHandlerFunc(
      "/throws", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); },
      http::HandlerKind::kNonBlocking);
  ASSERT_TRUE(StartAndWait(s));

  struct Case {
    std::string path;
    int status;
    int handed_over;  // pieces of work the handler threads have had so far
  };
  const Case cases[] = {
      {"/fast", 200, 0},      {"/nothing", 404, 0},  // the router answers itself
      {"/a/../fast", 301, 0},                        // so does its redirect
      {"/slow", 200, 1},      {"/fast", 200, 1},
  };
  auto client = Client::Connect(s.RealPort());
  for (const auto& k : cases) {
    ASSERT_TRUE(client->Send(Get(k.path, "x"))) << k.path;
    auto reply = client->Read();
    ASSERT_TRUE(reply) << k.path;
    EXPECT_EQ(reply->status, k.status) << k.path;
    ExpectSecurityHeaders(*reply, /*tls=*/false);
    EXPECT_EQ(handler_threads.count(), k.handed_over) << k.path;
  }
  EXPECT_EQ(fast_calls.load(), 2);

  // A non-blocking handler that throws ends its connection like any other.
  auto failing = Client::Connect(s.RealPort());
  ASSERT_TRUE(failing->Send(Get("/throws", "x")));
  EXPECT_TRUE(failing->WaitClosed(3s));
  EXPECT_TRUE(Logs()->WaitFor("Handler of web server failed for GET /throws: boom"));
  EXPECT_EQ(handler_threads.count(), 1);
}

// Handler work that the blocking pool refuses (full or stopped) is never
// run: the request gets 503 and its connection ends, while the routes that
// need no handler thread are still served.
TEST_F(WebServerTest, RefusedHandlerWorkIsAnswered503) {
  RefusingPool refused;  // outlives the server
  Options o = TestOptions();
  Config c;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), refused, o);
  std::atomic<int> slow_calls{0};
  s.AddHandlerFunc("/slow", [&](http::ResponseWriter& w, http::Request&) {
    ++slow_calls;
    w.Write("slow");
  });
  s.AddHandlerFunc(
      "/fast", [](http::ResponseWriter& w, http::Request&) { w.Write("fast"); },
      http::HandlerKind::kNonBlocking);
  ASSERT_TRUE(StartAndWait(s));

  auto fast = Client::Connect(s.RealPort());
  ASSERT_TRUE(fast->Send(Get("/fast", "x")));
  auto served = fast->Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  auto slow = Client::Connect(s.RealPort());
  ASSERT_TRUE(slow->Send(Get("/slow", "x")));
  auto reply = slow->Read();
  ASSERT_TRUE(reply) << "the refused request still gets an answer";
  EXPECT_EQ(reply->status, 503);
  EXPECT_TRUE(slow->WaitClosed(3s));
  EXPECT_EQ(refused.refused(), 1);
  EXPECT_EQ(slow_calls.load(), 0);
}

// A blocking pool whose threads are all taken: it queues work and runs
// none of it until released (then it runs the queue, and later work at
// once).
class HeldPool final : public foundation::io_threads::BlockingPool {
 public:
  ~HeldPool() override {
    Release();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  bool Post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (!released_) {
      queue_.push_back(std::move(work));
    } else {
      threads_.emplace_back(std::move(work));
    }
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (auto& work : queue_) threads_.emplace_back(std::move(work));
    queue_.clear();
  }
  std::size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  bool released_ = false;
  std::vector<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

// The lane takes at most its number of pool jobs and runs the work queued
// behind them in those; work the pool refuses is refused when no job of
// the lane runs, and Close waits for all the work it accepted.
TEST(HandlerLaneTest, BoundsItsPoolJobsRefusesWhatNoJobTakesAndDrainsOnClose) {
  {
    HeldPool held;
    detail::HandlerLane lane(held, 2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(lane.Post([&] { ++ran; })) << i;
    EXPECT_EQ(held.queued(), 2u) << "two runners for five pieces of work";
    held.Release();
    lane.Close();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_FALSE(lane.Post([&] { ++ran; })) << "closed";
    EXPECT_EQ(ran.load(), 5);
  }
  {
    RefusingPool refusing;
    detail::HandlerLane lane(refusing, 4);
    bool ran = false;
    EXPECT_FALSE(lane.Post([&] { ran = true; }));
    lane.Close();
    EXPECT_FALSE(ran);
    EXPECT_EQ(refusing.refused(), 1);
  }
  {
    foundation::io_threads::BoundedBlockingPool pool(6, 64);
    detail::HandlerLane lane(pool, 3);
    std::mutex mu;
    int running = 0;
    int most = 0;
    std::atomic<int> ran{0};
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(lane.Post([&] {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
        }
        std::this_thread::yield();
        {
          std::lock_guard lock(mu);
          --running;
        }
        ++ran;
      }));
    }
    lane.Close();
    EXPECT_EQ(ran.load(), 40);
    EXPECT_LE(most, 3);
  }
}

// A pool busy with slow handlers stalls only the requests that need it: on
// both sides of a TLS port connections are accepted, handshaken and read,
// and the routes that need no handler thread are answered.
TEST_F(WebServerTest, HandshakesAndRequestReadingNeedNoHandlerThread) {
  HeldPool pool;  // outlives the server
  Options o = TestOptions();
  auto s = std::make_unique<WebServer>(TlsConfig(SharedCertDir(), FreePort()), Io(), pool, o);
  s->AddHandlerFunc("/slow", [](http::ResponseWriter& w, http::Request&) { w.Write("slow"); });
  s->AddHandlerFunc(
      "/fast",
      [](http::ResponseWriter& w, http::Request& r) { w.Write(fmt::format("fast {}", r.body.size())); },
      http::HandlerKind::kNonBlocking);
  ASSERT_TRUE(StartAndWait(*s));
  const int port = s->RealPort();
  const std::string host = fmt::format("localhost:{}", port);

  TlsOptions tls{{"http/1.1"}};
  auto held = Client::Connect(port, &tls);
  ASSERT_TRUE(held->connected()) << held->error;
  ASSERT_TRUE(held->Send(Get("/slow", host)));
  ASSERT_TRUE(Eventually([&] { return pool.queued() == 1; }));

  for (const bool use_tls : {true, false}) {
    SCOPED_TRACE(use_tls ? "TLS" : "plain HTTP");
    auto c = Client::Connect(port, use_tls ? &tls : nullptr);
    ASSERT_TRUE(c->connected()) << c->error;
    ASSERT_TRUE(
        c->Send(fmt::format("POST /fast HTTP/1.1\r\nHost: {}\r\nContent-Length: 5\r\n\r\nhello", host)));
    auto reply = c->Read();
    ASSERT_TRUE(reply) << "answered without the pool";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "fast 5");
  }
  EXPECT_EQ(pool.queued(), 1u);

  pool.Release();
  auto slow = held->Read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow");
  s.reset();
}

// A handler that leaves its reply for later frees its handler thread; the
// reply goes out on its connection once it is finished from anywhere, with
// the header fields set before, or as 500 when it is dropped unfinished. A
// waiting reply hears when its client goes away, and a stopping server
// closes its connection.
TEST_F(WebServerTest, DeferredRepliesHoldNoHandlerThread) {
  Options o = TestOptions();
  o.handler_threads = 1;
  o.timeouts.shutdown = 200ms;
  WebServer s(PlainConfig(), Io(), Pool(), o);
  std::mutex mu;
  std::map<std::string, std::shared_ptr<http::DeferredReply>> waiting;  // by the query "n"
  s.AddHandlerFunc("/later", [&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("X-Set-Before", "yes");
    auto later = http::DeferReply(r);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(http::DeferReply(r), nullptr) << "one deferral per request";
    std::lock_guard lock(mu);
    waiting[r.QueryValue("n")] = std::move(later);
  });
  s.AddHandlerFunc("/now", [](http::ResponseWriter& w, http::Request&) { w.Write("now"); });
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();
  const auto taken = [&](const std::string& n) {
    std::lock_guard lock(mu);
    auto it = waiting.find(n);
    if (it == waiting.end()) return std::shared_ptr<http::DeferredReply>();
    auto later = std::move(it->second);
    waiting.erase(it);
    return later;
  };
  const auto finish = [](int status, std::string body) {
    return [status, body](http::ResponseWriter& w) {
      w.WriteHeader(status);
      w.Write(body);
    };
  };

  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<http::DeferredReply>&)> end;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"finished on another thread",
       [&](auto& later) { std::thread([&] { later->Finish(finish(202, "finished")); }).join(); }, 202,
       "finished"},
      {"only the first finish counts",
       [&](auto& later) {
         later->Finish(finish(200, "first"));
         later->Finish(finish(201, "second"));
       },
       200, "first"},
      {"dropped unfinished", [](auto& later) { later.reset(); }, 500, "Internal Server Error\n"},
  };

  // More replies waiting at once than there are handler threads.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.push_back(Client::Connect(port));
    ASSERT_TRUE(clients.back()->Send(Get(fmt::format("/later?n={}", i), "x")));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waiting.size() == cases.size();
  }));
  auto now = Fetch(port, Get("/now", "x"));
  ASSERT_TRUE(now) << "the handler thread is free";
  EXPECT_EQ(now->body, "now");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto later = taken(std::to_string(i));
    ASSERT_NE(later, nullptr);
    c.end(later);
    auto reply = clients[i]->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("X-Set-Before"), "yes");
    ExpectSecurityHeaders(*reply, /*tls=*/false);
    // The connection goes on.
    ASSERT_TRUE(clients[i]->Send(Get("/now", "x")));
    auto next = clients[i]->Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "now");
  }

  // A client that goes away while its reply waits.
  auto leaving = Client::Connect(port);
  ASSERT_TRUE(leaving->Send(Get("/later?n=gone", "x")));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waiting.count("gone") == 1;
  }));
  const std::stop_token gone = [&] {
    std::lock_guard lock(mu);
    return waiting["gone"]->done();
  }();
  EXPECT_FALSE(gone.stop_requested());
  leaving->Close();
  EXPECT_TRUE(Eventually([&] { return gone.stop_requested(); }));

  // A stopping server closes a connection whose reply still waits; a
  // finish after that changes nothing.
  auto stopped = Client::Connect(port);
  ASSERT_TRUE(stopped->Send(Get("/later?n=stop", "x")));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waiting.count("stop") == 1;
  }));
  s.Stop();
  EXPECT_TRUE(stopped->WaitClosed(kDeadline));
  taken("stop")->Finish(finish(200, "too late"));
  taken("gone")->Finish(finish(200, "too late"));
}

TEST_F(WebServerTest, SharedIoContextOnSeveralThreads) {
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 3; ++i) io_threads.emplace_back([&] { ioc.run(); });
  {
    Options o = TestOptions();
    WebServer s(TlsConfig(SharedCertDir(), FreePort()), ioc, Pool(), o);
    AddRoutes(s);
    s.AddHandlerFunc(
        "/fast", [](http::ResponseWriter& w, http::Request&) { w.Write("fast"); },
        http::HandlerKind::kNonBlocking);
    ASSERT_TRUE(StartAndWait(s));
    constexpr int kClients = 4;
    constexpr int kRequests = 20;
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        TlsOptions tls;
        auto c = Client::Connect(s.RealPort(), i % 2 == 0 ? &tls : nullptr);
        const std::string host = fmt::format("localhost:{}", s.RealPort());
        for (int k = 0; k < kRequests && c->connected(); ++k) {
          const bool fast = k % 2 == 0;
          if (!c->Send(Get(fast ? "/fast" : "/device", host))) break;
          auto reply = c->Read();
          if (reply && reply->status == 200 && reply->body == (fast ? "fast" : "/device")) ++served;
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), kClients * kRequests);
  }
  guard.reset();
  ioc.stop();
  for (auto& t : io_threads) t.join();
}

// --------------------------------------------------------------- timeouts

TEST_F(WebServerTest, SlowAndIdleClientsAreCut) {
  Options o = TestOptions();
  o.timeouts.read_header = 300ms;
  o.timeouts.read = 600ms;
  o.timeouts.idle = 300ms;
  o.timeouts.classify = 300ms;
  Config plain_config;
  plain_config.Host = "127.0.0.1";
  plain_config.Port = FreePort();
  plain_config.RetryFirstAvailable = true;
  WebServer plain(plain_config, Io(), Pool(), o);
  AddRoutes(plain);
  WebServer tls(TlsConfig(SharedCertDir(), FreePort()), Io(), Pool(), o);
  AddRoutes(tls);
  ASSERT_TRUE(StartAndWait(plain));
  ASSERT_TRUE(StartAndWait(tls, 2));

  struct Case {
    std::string name;
    int port;
    std::string send;  // then nothing more
  };
  const Case cases[] = {
      {"silent on a plain port", plain.RealPort(), ""},
      {"half a header", plain.RealPort(), "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"half a body", plain.RealPort(),
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"half a body after 100 Continue", plain.RealPort(),
       "PUT /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\nabc"},
      {"silent on a TLS port", tls.RealPort(), ""},
      {"half a request line on a TLS port", tls.RealPort(), "GET / HT"},
  };
  for (const auto& c : cases) {
    auto client = Client::Connect(c.port);
    ASSERT_TRUE(client->connected()) << c.name;
    if (!c.send.empty()) {
      ASSERT_TRUE(client->Send(c.send));
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->WaitClosed(5s)) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms) << c.name;
  }

  // A kept-alive connection is cut once it has been idle too long.
  auto client = Client::Connect(plain.RealPort());
  ASSERT_TRUE(client->Send(Get("/", "x")));
  ASSERT_TRUE(client->Read());
  EXPECT_TRUE(client->WaitClosed(5s));
}

TEST_F(WebServerTest, KeptAliveConnectionStaysWhileRequestsComeWithinTheIdleTime) {
  // The whole timeline stretches with the build's time scale: under a
  // sanitizer a request that comes 200 ms after the reply can reach the
  // server later than 400 ms after it.
  const auto idle = lumora::testing::test_support::Scaled(400ms);
  const auto gap = lumora::testing::test_support::Scaled(200ms);
  Options o = TestOptions();
  o.timeouts.read_header = idle;
  o.timeouts.idle = idle;
  Config plain_config;
  plain_config.Host = "127.0.0.1";
  plain_config.Port = FreePort();
  plain_config.RetryFirstAvailable = true;
  WebServer plain(plain_config, Io(), Pool(), o);
  AddRoutes(plain);
  WebServer tls(TlsConfig(SharedCertDir(), FreePort()), Io(), Pool(), o);
  AddRoutes(tls);
  ASSERT_TRUE(StartAndWait(plain));
  ASSERT_TRUE(StartAndWait(tls, 2));

  TlsOptions tls_options;
  for (const bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    const int port = over_tls ? tls.RealPort() : plain.RealPort();
    auto client = Client::Connect(port, over_tls ? &tls_options : nullptr);
    ASSERT_TRUE(client->connected());
    // Five requests 200 ms apart: the connection outlives its idle time
    // several times over, but never waits that long.
    for (int i = 0; i < 5; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      ASSERT_TRUE(client->Send(Get("/device", fmt::format("localhost:{}", port)))) << i;
      auto reply = client->Read();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->status, 200) << i;
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->WaitClosed(idle + 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, idle - 100ms);
  }
}

// ------------------------------------------------------------ port retry

class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  ~BusyPort() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(WebServerTest, BusyPortFallsBackToASystemPort) {
  BusyPort busy;
  Config c;
  c.Port = busy.port();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), Pool(), TestOptions());
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();
  EXPECT_NE(port, busy.port());
  EXPECT_NE(port, 0);
  EXPECT_EQ(s.LocalUIURL(), fmt::format("http://localhost:{}", port));
  EXPECT_EQ(Logs()->Count(fmt::format("Error configuring web server address port :{}", busy.port())), 1);
  EXPECT_EQ(Logs()->Count("Configuring web server using address :0"), 1);
  EXPECT_EQ(
      Logs()->Count(fmt::format("Starting web server (TLS=false, local UI: http://localhost:{})", port)), 1);
  auto reply = Fetch(port, Get("/", "x"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(WebServerTest, BusyPortWithoutRetryLeavesTheServerIdle) {
  BusyPort busy;
  Config c;
  c.Port = busy.port();
  WebServer s(c, Io(), Pool(), TestOptions());
  AddRoutes(s);
  s.Start();
  ASSERT_TRUE(Logs()->WaitFor("Error configuring web server address port"));
  EXPECT_EQ(s.RealPort(), 0);
  EXPECT_EQ(s.LocalUIURL(), fmt::format("http://localhost:{}", busy.port()));
  // The run ended by itself: once the port is free, Start works again.
  busy.Release();
  ASSERT_TRUE(Eventually([&] {
    s.Start();
    return Logs()->Count("Starting web server") == 1;
  }));
  EXPECT_EQ(s.RealPort(), c.Port);
  EXPECT_EQ(Logs()->Count("Starting web server"), 1);
}

// ---------------------------------------------------------------- stopping

// A handler that holds its request until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, kDeadline, [this] { return open_; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

bool Refused(int port) {
  auto c = Client::Connect(port);
  return !c->connected();
}

TEST_F(WebServerTest, StopWaitsForActiveRequestsAndStartDuringStopDoesNothing) {
  Config c;
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), Pool(), TestOptions());
  Gate gate;
  s.AddHandlerFunc("/slow", [&](http::ResponseWriter& w, http::Request&) {
    gate.Enter();
    w.Write("done");
  });
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();

  auto idle = Client::Connect(port);  // a kept-alive connection between requests
  ASSERT_TRUE(idle->Send(Get("/", "x")));
  ASSERT_TRUE(idle->Read());
  auto active = Client::Connect(port);
  ASSERT_TRUE(active->Send(Get("/slow", "x")));
  ASSERT_TRUE(gate.WaitEntered(1));

  std::vector<std::thread> stoppers;
  std::atomic<int> returned{0};
  for (int i = 0; i < 3; ++i) {
    stoppers.emplace_back([&] {
      s.Stop();
      ++returned;
    });
  }
  ASSERT_TRUE(Eventually([&] { return Refused(port); }));  // the listener is closed
  EXPECT_TRUE(idle->WaitClosed(3s));                       // idle connections go at once
  s.Start();                                               // stopping: nothing happens
  EXPECT_EQ(Logs()->Count("Configuring web server"), 1);
  EXPECT_EQ(returned.load(), 0);

  gate.Open();
  auto reply = active->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->Header("Connection"), "close");
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(Logs()->Count("Stop web server"), 1);
  EXPECT_EQ(Logs()->Count("Graceful stop failed"), 0);

  // Idle again: Start makes a new run.
  ASSERT_TRUE(StartAndWait(s, 2));
  EXPECT_EQ(Logs()->Count("Configuring web server"), 2);
}

// A blocking handler that waits for its client to go away (or for the test
// to let it go) and tells which came first.
class ClientWatch {
 public:
  void Handle(http::Request& r) {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    const std::stop_callback gone(r.done, [this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    cv_.wait_for(lock, kDeadline, [&] { return released_ || r.done.stop_requested(); });
    if (r.done.stop_requested()) ++gone_;
    ++left_;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return entered_ >= n; });
  }
  // Waits for the n-th handler to return; the number that lost their client.
  int WaitLeft(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return left_ >= n; });
    return gone_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Left() {
    std::lock_guard lock(mu_);
    return left_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int left_ = 0;
  int gone_ = 0;
  bool released_ = false;
};

TEST_F(WebServerTest, ABlockingHandlerHearsThatItsClientWentAway) {
  WebServer tls_server(TlsConfig(SharedCertDir(), FreePort()), Io(), Pool(), TestOptions());
  ClientWatch watch;
  tls_server.AddHandlerFunc("/wait", [&](http::ResponseWriter& w, http::Request& r) {
    watch.Handle(r);
    w.Write("waited");
  });
  ASSERT_TRUE(StartAndWait(tls_server));
  const int port = tls_server.RealPort();
  const std::string host = fmt::format("localhost:{}", port);
  TlsOptions tls;
  int n = 0;
  struct Case {
    const char* name;
    bool over_tls;
    std::function<void(Client&)> leave;
  };
  const std::vector<Case> cases = {
      {"close", false, [](Client& c) { c.Close(); }},
      {"half-close", false, [](Client& c) { c.ShutdownWrite(); }},
      {"reset", false, [](Client& c) { c.Reset(); }},
      {"close over TLS", true, [](Client& c) { c.Close(); }},
      // The next request sent ahead is no end: the watch looks again, and
      // the connection ends with the handler that lost its client.
      {"request ahead, then close", false,
       [&](Client& c) {
         ASSERT_TRUE(c.Send(Get("/wait", host)));
         std::this_thread::sleep_for(3 * 100ms);  // past a few looks of the watch
         EXPECT_EQ(watch.Left(), n - 1) << "taken for gone while still there";
         c.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Connect(port, c.over_tls ? &tls : nullptr);
    ASSERT_TRUE(client->connected()) << client->error;
    ASSERT_TRUE(client->Send(Get("/wait", host)));
    ASSERT_TRUE(watch.WaitEntered(++n));
    c.leave(*client);
    EXPECT_EQ(watch.WaitLeft(n), n) << "the handler did not hear of it";
  }

  // A client that stays is not taken for gone, and gets its reply.
  auto stays = Client::Connect(port, &tls);
  ASSERT_TRUE(stays->Send(Get("/wait", host)));
  ASSERT_TRUE(watch.WaitEntered(++n));
  watch.Release();
  const auto reply = stays->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "waited");
  EXPECT_EQ(watch.WaitLeft(n), n - 1);
  // And the same connection serves its next request.
  ASSERT_TRUE(stays->Send(Get("/wait", host)));
  const auto again = stays->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "waited");
  EXPECT_EQ(watch.WaitLeft(n + 1), n - 1);
}

TEST_F(WebServerTest, StopForcesCloseAfterTheDeadline) {
  Options o = TestOptions();
  o.timeouts.shutdown = 300ms;
  Config c;
  c.SslEnabled = false;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), Pool(), o);
  Gate gate;
  s.AddHandlerFunc("/slow", [&](http::ResponseWriter& w, http::Request&) {
    gate.Enter();
    w.Write("late");
  });
  ASSERT_TRUE(StartAndWait(s));
  auto active = Client::Connect(s.RealPort());
  ASSERT_TRUE(active->Send(Get("/slow", "x")));
  ASSERT_TRUE(gate.WaitEntered(1));

  const auto t0 = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(Logs()->Count("Graceful stop failed for web server, forcing close"), 1);
  EXPECT_EQ(Logs()->Count("shutdown deadline exceeded"), 1);
  EXPECT_TRUE(active->WaitClosed(3s));
  gate.Open();
}

// Live threads of this process: the entries of /proc/self/task.
std::size_t ProcessThreads() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Given the network threads and the handler threads, a server has no
// thread of its own: Start binds on the caller's thread (the port is known
// when it returns), the accept loop and the end of a run (stopped, or ended
// by itself) run on the network threads.
TEST_F(WebServerTest, OnSharedExecutorsARunHasNoThreadOfItsOwn) {
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread io_thread([&] { ioc.run(); });
  {
    CountingExecutor handler_threads;  // outlives the server
    Options o = TestOptions();
    Config c;
    c.Host = "127.0.0.1";
    c.Port = FreePort();
    c.RetryFirstAvailable = true;
    WebServer s(c, ioc, handler_threads, o);
    s.AddHandlerFunc(
        "/fast", [](http::ResponseWriter& w, http::Request&) { w.Write("fast"); },
        http::HandlerKind::kNonBlocking);
    const std::size_t before = ProcessThreads();
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      s.Start();
      ASSERT_NE(s.RealPort(), 0);
      EXPECT_EQ(Logs()->Count("Starting web server"), round);
      auto reply = Fetch(s.RealPort(), Get("/fast", "x"));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(ProcessThreads(), before);
      s.Stop();
      EXPECT_TRUE(Refused(c.Port));
    }
    EXPECT_EQ(handler_threads.count(), 0);

    // A run that cannot listen ends before Start returns, and the next
    // Start makes a new one.
    BusyPort busy;
    Config taken;
    taken.Host = "127.0.0.1";
    taken.Port = busy.port();
    WebServer idle(taken, ioc, handler_threads, o);
    idle.Start();
    EXPECT_EQ(
        Logs()->Count(fmt::format("Error configuring web server address port 127.0.0.1:{}", busy.port())), 1);
    idle.Start();
    EXPECT_EQ(
        Logs()->Count(fmt::format("Error configuring web server address port 127.0.0.1:{}", busy.port())), 2);
    EXPECT_EQ(ProcessThreads(), before);
  }
  guard.reset();
  ioc.stop();
  io_thread.join();
}

// The start of a run may go to an executor: Start returns at once and the
// run listens once that work has run. Refused, it runs on the caller.
TEST_F(WebServerTest, RunStartGoesToTheStartupExecutorOrToTheCaller) {
  std::vector<std::function<void()>> queued;
  bool accept = true;
  Options o = TestOptions();
  o.startup = [&](std::function<void()> work) {
    if (!accept) return false;
    queued.push_back(std::move(work));
    return true;
  };
  Config c;
  c.Host = "127.0.0.1";
  c.Port = FreePort();
  c.RetryFirstAvailable = true;
  WebServer s(c, Io(), Pool(), o);
  AddRoutes(s);

  s.Start();
  EXPECT_EQ(s.RealPort(), 0);
  EXPECT_EQ(Logs()->Count("Configuring web server"), 0);
  s.Start();  // the run exists: nothing more is queued
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();  // as a pool thread would
  ASSERT_NE(s.RealPort(), 0);
  auto reply = Fetch(s.RealPort(), Get("/", "x"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  s.Stop();

  accept = false;
  s.Start();
  EXPECT_EQ(Logs()->Count("Starting web server"), 2);
  EXPECT_EQ(queued.size(), 1u);
  s.Stop();
}

TEST_F(WebServerTest, FailedCertificatesEndTheRunAndLeaveTheServerIdle) {
  TempDir dir;
  fs::create_directories(dir.path() / "ca.crt");  // a directory where the authority belongs
  WebServer s(TlsConfig(dir.path(), FreePort()), Io(), Pool(), TestOptions());
  s.Stop();  // no run: nothing to do
  EXPECT_EQ(Logs()->Count("Stop web server"), 0);
  s.Start();
  // Certificate generation fails on the port and on the retry port.
  ASSERT_TRUE(Logs()->WaitFor("Error generating certificates", 2));
  EXPECT_EQ(Logs()->Count("Configuring web server"), 2);
  EXPECT_EQ(Logs()->Count("Starting web server"), 0);
  // The run ended by itself, so a later Start makes a new one.
  ASSERT_TRUE(Eventually([&] {
    s.Start();
    return Logs()->Count("Configuring web server") > 2;
  }));
  EXPECT_EQ(s.RealPort(), 0);
}

// -------------------------------------------- remote clients in a namespace

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

CommandResult RunCommand(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kDeadline) {
  CommandResult result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveProgram(const std::string& name) {
  return RunCommand({"sh", "-c", "command -v " + name}).exit_code == 0;
}

// A network namespace beside the test program's own (see main), joined to
// it by a veth pair: the device's address in the test's namespace, the
// client's in the other. Nothing of it reaches the machine's own network,
// and it goes with the test program however that ends.
class RemoteNamespace {
 public:
  static std::unique_ptr<RemoteNamespace> Create(std::string* skip) {
    if (!HaveProgram("ip") || !HaveProgram("curl") || !HaveProgram("nsenter")) {
      *skip = "needs the programs ip (iproute2), nsenter and curl";
      return nullptr;
    }
    auto peer = testing::netns::PeerNetwork::Create(skip);
    if (!peer) return nullptr;
    return std::unique_ptr<RemoteNamespace>(new RemoteNamespace(std::move(peer)));
  }

  // curl run inside the namespace; the reply's head and body.
  std::optional<Reply> Curl(const std::string& url, const std::vector<std::string>& headers,
                            const std::string& method = "GET") const {
    std::vector<std::string> args = {"curl", "-sS", "-i", "-k", "--max-time", "20", "-X", method};
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(url);
    const auto r = RunCommand(peer_->Wrap(std::move(args)), kCurlDeadline);
    if (r.exit_code != 0) return std::nullopt;
    const auto end = r.out.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    auto reply = ParseHead(std::string_view(r.out).substr(0, end + 2));
    if (reply) reply->body = r.out.substr(end + 4);
    return reply;
  }

  std::string device_ip() const { return testing::netns::PeerNetwork::kHostAddress; }
  std::string remote_ip() const { return testing::netns::PeerNetwork::kPeerAddress; }

 private:
  // Longer than curl's own limit, so that curl reports its failure.
  static constexpr std::chrono::milliseconds kCurlDeadline{25'000};

  explicit RemoteNamespace(std::unique_ptr<testing::netns::PeerNetwork> peer) : peer_(std::move(peer)) {}
  std::unique_ptr<testing::netns::PeerNetwork> peer_;
};

TEST_F(WebServerTest, RemoteClientsGetHttpsOrARedirect) {
  std::string skip;
  auto ns = RemoteNamespace::Create(&skip);
  if (!ns) GTEST_SKIP() << skip;

  WebServer s(TlsConfig(SharedCertDir(), FreePort()), Io(), Pool(), TestOptions());
  AddRoutes(s);
  ASSERT_TRUE(StartAndWait(s));
  const int port = s.RealPort();
  const std::string device = fmt::format("{}:{}", ns->device_ip(), port);

  // HTTPS from the network serves the routes.
  auto https = ns->Curl(fmt::format("https://{}/api/echo", device), {});
  ASSERT_TRUE(https);
  EXPECT_EQ(https->status, 200);
  EXPECT_THAT(https->body, HasSubstr(fmt::format(R"("remote":"{}:)", ns->remote_ip())));
  ExpectSecurityHeaders(*https, /*tls=*/true);

  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"typed address", "GET", "/a%20b?x=1", {}, 307},
      {"page navigation",
       "GET",
       "/",
       {"Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document", "Sec-Fetch-Site: none"},
       307},
      {"API call with an Origin", "GET", "/api/echo", {fmt::format("Origin: http://{}", device)}, 403},
      {"script fetch", "GET", "/api/echo", {"Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty"}, 403},
      {"POST", "POST", "/api/echo", {}, 403},
      {"WebSocket upgrade", "GET", "/ws", {"Upgrade: websocket", "Connection: Upgrade"}, 403},
      {"Host naming localhost", "GET", "/", {fmt::format("Host: localhost:{}", port)}, 403},
      {"Host under .localhost", "GET", "/", {fmt::format("Host: app.localhost:{}", port)}, 403},
  };
  for (const auto& c : cases) {
    auto reply = ns->Curl(fmt::format("http://{}{}", device, c.path), c.headers, c.method);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 307) {
      EXPECT_EQ(reply->Header("Location"), fmt::format("https://{}{}", device, c.path)) << c.name;
      EXPECT_EQ(reply->Header("Cache-Control"), "no-store") << c.name;
    } else {
      EXPECT_EQ(reply->body, "Forbidden\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace lumora::webserver

// The program runs in a network namespace of its own, where the remote
// clients' namespace is made (without root the tests that need it are
// skipped; the rest need only loopback).
int main(int argc, char** argv) {
  namespace netns = lumora::testing::netns;
  if (!netns::OnlyListing(argc, argv)) (void)netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
