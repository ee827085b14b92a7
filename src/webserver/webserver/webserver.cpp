#include "webserver/webserver/webserver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/logger/logger.hpp"
#include "webserver/webserver/detail/handler_lane.hpp"
#include "webserver/webserver/detail/server.hpp"

namespace lumora::webserver {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kShutdownDeadlineExceeded = "shutdown deadline exceeded";

bool ColourConsole(const Options& o) { return o.colour_console.value_or(::isatty(STDOUT_FILENO) == 1); }

}  // namespace

Config WithDefaults(Config c) {
  if (c.Name.empty()) c.Name = std::string(kDefaultName);
  if (c.Port == 0) c.Port = kDefaultPort;
  if (c.CertFile.empty()) c.CertFile = std::string(certificates::kDefaultCertFile);
  if (c.KeyFile.empty()) c.KeyFile = std::string(certificates::kDefaultKeyFile);
  if (c.CAFile.empty()) c.CAFile = std::string(certificates::kDefaultCAFile);
  if (c.CAKeyFile.empty()) c.CAKeyFile = std::string(certificates::kDefaultCAKeyFile);
  return c;
}

Result<std::vector<foundation::network_records::NetworkInterface>> SystemIPv4Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno("getifaddrs", errno));
  std::vector<foundation::network_records::NetworkInterface> out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip) == nullptr) continue;
    int prefix = 0;
    if (a->ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      prefix = __builtin_popcount(ntohl(mask->sin_addr.s_addr));
    }
    const std::string name = a->ifa_name;
    auto [it, added] = index.emplace(name, out.size());
    if (added) {
      foundation::network_records::NetworkInterface nic;
      nic.Name = name;
      nic.InterfaceName = name;
      out.push_back(std::move(nic));
    }
    out[it->second].Subnets.push_back(foundation::network_records::Subnet{ip, std::to_string(prefix)});
  }
  ::freeifaddrs(list);
  return out;
}

// One running generation of a server.
struct ServerRun {
  detail::Event stop;     // closed when a stop begins
  detail::Event done;     // closed when the run has ended (its accept loop, or its start)
  detail::Event stopped;  // closed when the run is completely finished
  std::shared_ptr<detail::Listener> listener;
  std::vector<std::shared_ptr<detail::HttpServer>> servers;  // [0] HTTPS or plain, [1] plain side of TLS
};

// What became of an attempt to listen.
enum class Listening {
  kFailed,   // nothing bound or no certificate: the run may retry
  kServing,  // the accept loop runs; its end ends the run
  kStopped,  // a stop came first; the run ends now
};

// The end of an accept loop, run once. When the loop's handler is
// destroyed unrun (its io_context went away before the loop ended), only
// `unrun` runs: the connections and the listener went with the context.
class LoopEnd {
 public:
  LoopEnd(std::function<void(boost::system::error_code)> ended, std::function<void()> unrun)
      : ended_(std::move(ended)), unrun_(std::move(unrun)) {}
  LoopEnd(const LoopEnd&) = delete;
  LoopEnd& operator=(const LoopEnd&) = delete;
  ~LoopEnd() {
    if (ended_ && unrun_) unrun_();
  }
  void operator()(boost::system::error_code ec) {
    if (auto f = std::exchange(ended_, nullptr)) f(ec);
  }

 private:
  std::function<void(boost::system::error_code)> ended_;
  std::function<void()> unrun_;
};

struct WebServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Config c, asio::io_context& io_context, foundation::io_threads::BlockingPool& pool, Options o)
      : config(WithDefaults(std::move(c))),
        options(std::move(o)),
        io(io_context),
        lane(std::make_shared<detail::HandlerLane>(
            pool, static_cast<std::size_t>(std::max(options.handler_threads, 1)))) {
    certificates::Options co = options.certificate_options;
    co.CertFile = config.CertFile;
    co.KeyFile = config.KeyFile;
    co.CAFile = config.CAFile;
    co.CAKeyFile = config.CAKeyFile;
    co.Host = config.Host;
    co.clock = foundation::clock::Required(std::move(co.clock), "the web server");
    store = std::make_shared<certificates::CertificateStore>(std::move(co));
    if (!options.interfaces) options.interfaces = SystemIPv4Interfaces;
  }

  const Config config;
  Options options;
  const std::shared_ptr<http::ServeMux> router = std::make_shared<http::ServeMux>();
  std::shared_ptr<certificates::CertificateStore> store;

  // The process's executors: the connections' strands are made on `io`,
  // the blocking handler work goes through `lane` to the pool.
  asio::io_context& io;
  const std::shared_ptr<detail::HandlerLane> lane;

  // stateMu guards run, last, RealPort and server; it is never held while
  // serving, shutting down or waiting.
  mutable std::mutex stateMu;
  std::shared_ptr<ServerRun> run;
  std::shared_ptr<ServerRun> last;  // the current or last run
  int realPort = 0;
  std::shared_ptr<detail::HttpServer> server;  // the HTTP server of the current or last run

  std::string LocalUIURL() const {
    std::lock_guard lock(stateMu);
    return fmt::format("http://localhost:{}", realPort != 0 ? realPort : config.Port);
  }

  // The run has no thread of its own: the start (binding, the certificate)
  // runs on options.startup or the caller's thread, the accept loop on the
  // network threads, and the loop's end ends the run there.
  void Start() {
    std::shared_ptr<ServerRun> r;
    {
      std::lock_guard lock(stateMu);
      if (run) return;
      r = std::make_shared<ServerRun>();
      run = r;
      last = r;
    }
    if (options.startup && options.startup([self = shared_from_this(), r] { self->Begin(r); })) return;
    Begin(r);
  }

  void Begin(const std::shared_ptr<ServerRun>& r) {
    if (r->stop.IsClosed()) {
      EndRun(r);
      return;
    }
    Listening listening = Listen(r, config.Port);
    if (listening == Listening::kFailed && config.RetryFirstAvailable && !r->stop.IsClosed()) {
      listening = Listen(r, 0);
    }
    if (listening != Listening::kServing) EndRun(r);
  }

  // The run has ended by itself (unless a stop, which finishes it, began).
  void EndRun(const std::shared_ptr<ServerRun>& r) {
    // The listener belongs to the process's io_context: it is not kept with
    // the run, which may outlive it (a start job that an executor still
    // holds).
    std::shared_ptr<detail::Listener> listener;
    {
      std::lock_guard lock(stateMu);
      listener = std::move(r->listener);
      if (!r->stop.IsClosed()) {
        if (run == r) run.reset();
        r->stopped.Close();
      }
    }
    r->done.Close();
  }

  // `local_only`: the plain side of a TLS port (localHTTPOnly), whose gate
  // also judges the head of a request before its body is read.
  detail::ServerSettings Settings(http::Handler handler, bool tls, bool local_only,
                                  const std::shared_ptr<detail::RunLimits>& limits) const {
    detail::ServerSettings s;
    s.name = config.Name;
    s.handler = std::move(handler);
    s.tls = tls;
    s.timeouts = options.timeouts;
    s.max_body_bytes = options.max_body_bytes;
    s.body_limit = [mux = std::shared_ptr<const http::ServeMux>(router)](const http::Request& r) {
      return mux->MaxBodyBytesFor(r.path);
    };
    s.head_gate = [mux = std::shared_ptr<const http::ServeMux>(router), local_only](http::ResponseWriter& w,
                                                                                    const http::Request& r) {
      // The refusal is a reply like any other: it carries the security
      // headers.
      addSecurityHeaders(w, r);
      if (local_only && !(IsLocalHTTPRequest(r) && localHTTPOriginAllowed(r))) {
        http::Error(w, "Forbidden", 403);
        return false;
      }
      return mux->AdmitHead(w, r);
    };
    s.limits = limits;
    s.max_header_bytes = options.max_header_bytes;
    s.blocking = lane;
    // The gate and the security headers never block: the route decides.
    s.non_blocking = [mux = std::shared_ptr<const http::ServeMux>(router)](const http::Request& r) {
      return mux->KindFor(r.path) == http::HandlerKind::kNonBlocking;
    };
    return s;
  }

  Listening Listen(const std::shared_ptr<ServerRun>& r, int port) {
    foundation::logger::Infof("Configuring {} using address {}:{}", config.Name, config.Host, port);
    auto bound = detail::Listener::Bind(io, config.Host, port);
    if (!bound) {
      foundation::logger::Infof("Error configuring {} address port {}:{}", config.Name, config.Host, port);
      foundation::logger::Error(bound.error());
      return Listening::kFailed;
    }
    std::shared_ptr<detail::Listener> listener = std::move(*bound);

    const std::shared_ptr<const http::ServeMux> mux = router;
    http::Handler routed =
        securityHeaders([mux](http::ResponseWriter& w, http::Request& req) { mux->ServeHTTP(w, req); });
    std::vector<std::shared_ptr<detail::HttpServer>> servers;
    const auto limits = std::make_shared<detail::RunLimits>(
        options.max_connections, options.max_connections_per_peer, options.max_in_flight_body_bytes,
        options.max_in_flight_body_bytes_per_peer);
    if (config.SslEnabled) {
      if (auto st = store->GenerateCertificates(false); !st) {
        foundation::logger::Info("Error generating certificates");
        foundation::logger::Error(st.error());
        listener->Close();
        return Listening::kFailed;
      }
      auto ssl = detail::MakeTlsContext();
      if (!ssl) {
        foundation::logger::Info("Error generating certificates");
        foundation::logger::Error(ssl.error());
        listener->Close();
        return Listening::kFailed;
      }
      auto https = Settings(routed, true, false, limits);
      https.store = store;
      https.ssl = *ssl;
      servers.push_back(std::make_shared<detail::HttpServer>(std::move(https)));
      servers.push_back(
          std::make_shared<detail::HttpServer>(Settings(localHTTPOnly(routed), false, true, limits)));
    } else {
      servers.push_back(std::make_shared<detail::HttpServer>(Settings(routed, false, false, limits)));
    }

    {
      std::lock_guard lock(stateMu);
      if (r->stop.IsClosed()) {
        listener->Close();
        return Listening::kStopped;
      }
      realPort = listener->Port();
      server = servers[0];
      r->listener = listener;
      r->servers = servers;
    }

    foundation::logger::Infof("Starting {} (TLS={}, local UI: {})", config.Name, config.SslEnabled,
                              LocalUIURL());
    printNics();

    auto end = std::make_shared<LoopEnd>(
        [self = shared_from_this(), r, listener, servers](boost::system::error_code ec) {
          self->LoopEnded(r, *listener, servers, ec);
        },
        [self = shared_from_this(), r] { self->EndRun(r); });
    listener->Serve(servers[0], servers.size() > 1 ? servers[1] : nullptr, options.timeouts.classify, limits,
                    [end](boost::system::error_code ec) { (*end)(ec); });
    return Listening::kServing;
  }

  // On the listener's strand, once the accept loop has ended.
  void LoopEnded(const std::shared_ptr<ServerRun>& r, detail::Listener& listener,
                 const std::vector<std::shared_ptr<detail::HttpServer>>& servers,
                 boost::system::error_code ec) {
    if (ec) {
      if (config.SslEnabled) {
        foundation::logger::Errorf("Error accepting connections for {}: {}", config.Name,
                                   fmt::format("accept tcp {}: {}", listener.address(), ec.message()));
      } else {
        foundation::logger::Errorf("Error serving {}: {}", config.Name,
                                   fmt::format("accept tcp {}: {}", listener.address(), ec.message()));
      }
    }
    if (!r->stop.IsClosed()) {
      for (auto& s : servers) s->Close();
    }
    listener.Close();
    EndRun(r);
  }

  void Stop() {
    std::shared_ptr<ServerRun> r;
    std::vector<std::shared_ptr<detail::HttpServer>> servers;
    {
      std::unique_lock lock(stateMu);
      r = run;
      if (!r) return;
      if (r->stop.IsClosed()) {
        lock.unlock();
        r->stopped.Wait();
        return;
      }
      r->stop.Close();
      if (r->listener) r->listener->Close();
      servers = r->servers;
    }
    // The system's steady clock: the wait is for connections to close.
    const auto deadline = std::chrono::steady_clock::now() + options.timeouts.shutdown;
    for (auto& s : servers) {
      s->SetKeepAlivesEnabled(false);
      if (!s->Shutdown(deadline)) {
        foundation::logger::Infof("Graceful stop failed for {}, forcing close", config.Name);
        foundation::logger::Error(kShutdownDeadlineExceeded);
        s->Close();
      }
    }
    r->done.Wait();
    {
      std::lock_guard lock(stateMu);
      if (run == r) run.reset();
    }
    r->stopped.Close();
    foundation::logger::Infof("Stop {}", config.Name);
  }

  void printNics() {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!config.Host.empty()) {
      pairs.emplace_back("endpoint", config.Host);
    } else {
      auto nics = options.interfaces();
      if (!nics) {
        foundation::logger::Info("Error getting network interfaces");
        foundation::logger::Error(nics.error());
      } else {
        for (const auto& nic : *nics) {
          for (const auto& subnet : nic.Subnets) pairs.emplace_back(nic.Name, subnet.Ip);
        }
      }
      pairs.emplace_back("local", "localhost");
    }
    int port = 0;
    {
      std::lock_guard lock(stateMu);
      port = realPort;
    }
    const bool colour = ColourConsole(options);
    for (const auto& [name, address] : pairs) {
      const bool loopback = address == "localhost" || IsLoopbackIP(address);
      const std::string_view scheme = loopback ? "http:" : (config.SslEnabled ? "https:" : "http:");
      const std::string url = fmt::format("{}//{}:{}", scheme, address, port);
      if (colour) {
        foundation::logger::Infof(" {}  {}\t{}", "\x1b[32m➜\x1b[0m",
                                  fmt::format("\x1b[1;37m{}:\x1b[0m", name),
                                  fmt::format("\x1b[36m{}\x1b[0m", url));
      } else {
        foundation::logger::Infof(" {}  {}\t{}", "➜", name + ":", url);
      }
    }
  }

  void Destroy() {
    Stop();
    // A run that ended by itself may still be finishing on a network
    // thread.
    std::shared_ptr<ServerRun> r;
    {
      std::lock_guard lock(stateMu);
      r = std::move(last);
    }
    if (r) r->done.Wait();
    // Its listener belongs to the process's io_context: it goes first.
    r.reset();
    // Handlers still running (past a forced close) finish before the
    // routes they run go.
    lane->Close();
  }
};

WebServer::WebServer(Config config, asio::io_context& io, foundation::io_threads::BlockingPool& blocking,
                     Options options)
    : impl_(std::make_shared<Impl>(std::move(config), io, blocking, std::move(options))) {}

WebServer::~WebServer() { impl_->Destroy(); }

const Config& WebServer::config() const { return impl_->config; }

http::ServeMux& WebServer::router() { return *impl_->router; }

void WebServer::AddHandler(std::string path, http::Handler handler, http::HandlerKind kind) {
  impl_->router->Handle(std::move(path), std::move(handler), kind);
}

void WebServer::AddHandlerFunc(std::string path,
                               std::function<void(http::ResponseWriter&, http::Request&)> handler,
                               http::HandlerKind kind) {
  impl_->router->Handle(std::move(path), std::move(handler), kind);
}

void WebServer::Start() { impl_->Start(); }

void WebServer::Stop() { impl_->Stop(); }

std::string WebServer::LocalUIURL() const { return impl_->LocalUIURL(); }

int WebServer::RealPort() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->realPort;
}

Status WebServer::GenerateCertificates(bool force) { return impl_->store->GenerateCertificates(force); }

Result<bool> WebServer::GenerateCertificatesChangedForSubjects(
    bool force, const std::vector<std::string>& extraDNSNames,
    const std::vector<certificates::IpAddress>& extraIPs) {
  return impl_->store->GenerateCertificatesChangedForSubjects(force, extraDNSNames, extraIPs);
}

Result<std::string> WebServer::CACertificatePEM() { return impl_->store->CACertificatePEM(); }

Result<std::string> WebServer::CurrentCACertificatePEM() const {
  return impl_->store->CurrentCACertificatePEM();
}

Result<std::string> WebServer::CurrentServerCertificateSHA256() const {
  return impl_->store->CurrentServerCertificateSHA256();
}

certificates::CertificateStore& WebServer::certificateStore() { return *impl_->store; }

}  // namespace lumora::webserver
