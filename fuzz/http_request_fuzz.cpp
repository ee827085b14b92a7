// The HTTP request as the web server reads it: the fuzzer's bytes arrive on
// a real connection of the server (its parser with the production header
// and body limits, chunked bodies, pipelining, the checks on version and
// Host), and the requests that pass go through the security headers, the
// path multiplexer, the plain-HTTP gate and the web interface's file server
// (byte ranges), and the access gate's token check in its legacy mode. The
// path, query, cookie and JSON-body helpers also get the raw bytes.
//
// Properties: no crash; the server closes the connection soon after the
// client has sent the input and ended its side; every reply starts with a
// status line; a cleaned path is clean; the gate lets through only a
// request carrying the one valid token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"
#include "webserver/http/http.hpp"
#include "webserver/web_ui/web_ui.hpp"
#include "webserver/webserver/detail/handler_lane.hpp"
#include "webserver/webserver/detail/server.hpp"
#include "webserver/webserver/webserver.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = lumora::webserver;
namespace http = lumora::webserver::http;
using tcp = asio::ip::tcp;

// Reads what a handler can read of a request and answers with it.
void Inspect(http::ResponseWriter& w, http::Request& r) {
  std::string out = r.path + "\n" + r.raw_query + "\n";
  for (const auto& v : r.QueryValues("a")) out += v;
  out += r.Cookie("session");
  out += ws::IsOwnOrigin(r) ? "own" : "other";
  if (auto target = ws::plainHTTPAddresses(r)) out += target->hostname + target->port;
  out += std::to_string(r.body.size());
  w.Header().Set("X-Echo", r.headers.Get("X-Echo"));
  w.Write(out);
}

constexpr std::string_view kGoodToken = "good-token";
constexpr std::string_view kCookieName = "access_token";

// The legacy single-password gate with SETTINGS_REQUIRE_AUTH on, one valid
// token and its live session.
class LegacyGate final : public lumora::webserver::handler_pattern::AccessGate {
 public:
  Mode mode() const override { return Mode::kLegacy; }
  std::optional<Principal> contextPrincipal(const http::Request&) const override { return std::nullopt; }
  lumora::Result<Principal> authenticatePrincipal(const http::Request&) override {
    return lumora::Fail("not active");
  }
  bool permitRestrictedIdentity(http::ResponseWriter&, const http::Request&, const Principal&) override {
    return false;
  }
  void setContextPrincipal(http::Request&, Principal) override {}
  lumora::Error ErrSessionExpired() const override { return lumora::Error("session expired"); }
  lumora::Error ErrPermissionDenied() const override { return lumora::Error("permission denied"); }
  bool settingsRequireAuth() const override { return true; }
  std::string accessCookieName(const http::Request&) const override { return std::string(kCookieName); }
  lumora::Result<LegacyToken> verifyAccessToken(std::string_view token) override {
    if (token != kGoodToken) return lumora::Fail("bad token");
    return LegacyToken{"s1", {}};
  }
  std::optional<LegacySession> getSession(std::string_view id) override {
    if (id != "s1") return std::nullopt;
    return LegacySession{false, std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
  void setAuthContext(http::Request& r, const LegacyToken&) override {
    r.context.Set<bool>("fuzz.auth", true);
  }
  // The session above expires by the system's calendar.
  lumora::foundation::clock::Clock& sessionClock() const override {
    static const std::shared_ptr<lumora::foundation::clock::Clock> clock = lumora::foundation::clock::SystemClock();
    return *clock;
  }
};

void Gated(http::ResponseWriter& w, http::Request& r) {
  static LegacyGate gate;
  if (!lumora::webserver::handler_pattern::verifyMiddleware(gate, w, r)) return;
  LUMORA_FUZZ_CHECK(r.context.Has("fuzz.auth"));
  LUMORA_FUZZ_CHECK(r.Cookie(std::string(kCookieName)) == kGoodToken ||
                    r.headers.Get(lumora::webserver::handler_pattern::kAccessTokenHeader) == kGoodToken);
  nlohmann::json body;
  (void)lumora::webserver::handler_pattern::parseBody(r.body, &body);
  w.Write("ok");
}

std::shared_ptr<const http::ServeMux> Router() {
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("/", lumora::webserver::web_ui::IndexHandler());
  mux->Handle("/api/", Inspect, http::HandlerKind::kNonBlocking);
  mux->Handle("/local/", ws::localHTTPOnly(Inspect));
  mux->Handle("/login", ws::localHTTPOnly(Inspect), http::HandlerKind::kNonBlocking);
  mux->Handle("/api/settings/", Gated, http::HandlerKind::kNonBlocking);
  return mux;
}

struct Harness {
  // Where the blocking handlers run, one at a time.
  lumora::foundation::io_threads::BoundedBlockingPool pool{1, 64};
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<ws::detail::HttpServer> server;

  Harness() {
    const ws::Options production;  // the limits and timeouts the server runs with
    auto mux = Router();
    ws::detail::ServerSettings s;
    s.name = "fuzz";
    s.handler =
        ws::securityHeaders([mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); });
    s.non_blocking = [mux](const http::Request& r) {
      return mux->KindFor(r.path) == http::HandlerKind::kNonBlocking;
    };
    s.timeouts = production.timeouts;
    s.max_body_bytes = production.max_body_bytes;
    s.max_header_bytes = production.max_header_bytes;
    s.blocking = std::make_shared<ws::detail::HandlerLane>(pool, 1);
    s.limits = std::make_shared<ws::detail::RunLimits>(
        production.max_connections, production.max_connections_per_peer, production.max_in_flight_body_bytes,
        production.max_in_flight_body_bytes_per_peer);
    server = std::make_shared<ws::detail::HttpServer>(std::move(s));
  }
};

// How long the server may take to close a connection after the client has
// sent everything and ended its side. The server sees the end at once and
// must not wait for its own time limits (the shortest is 5 s) to notice it;
// a run over this bound is a hang of the server, reported as a violated
// property rather than as libFuzzer's timeout.
constexpr std::chrono::seconds kCloseBound{4};

void Serve(std::string_view bytes) {
  static Harness* h = new Harness();
  h->io.restart();
  // Connect and accept run on the io_context: blocking calls could be cut
  // by the fuzzer's timer signal, and a connect retried after that leaves
  // its first connection queued, so the server would serve a stale peer
  // while this one waited for ever.
  const std::string request(bytes);
  tcp::socket client(h->io);
  tcp::socket accepted(h->io);
  std::string reply;
  bool closed = false;
  h->acceptor.async_accept(accepted, [&](boost::system::error_code ec) {
    if (ec) return;
    h->server->ServePlain(boost::beast::tcp_stream(std::move(accepted)), boost::beast::flat_buffer(),
                          nullptr);
  });
  client.async_connect(h->acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    LUMORA_FUZZ_CHECK(!ec);
    // The whole input, then the end of the client's side: the server sees
    // every request there is and then the end of the stream.
    asio::async_write(client, asio::buffer(request), [&client](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      client.shutdown(tcp::socket::shutdown_send, ignored);
    });
    asio::async_read(client, asio::dynamic_buffer(reply), [&closed](boost::system::error_code, std::size_t) {
      closed = true;  // the server closed (or reset) the connection
    });
  });
  h->io.run_for(kCloseBound);
  LUMORA_FUZZ_CHECK(closed);
  LUMORA_FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 "));
}

void Helpers(std::string_view text) {
  const std::string clean = http::CleanPath(text);
  LUMORA_FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  LUMORA_FUZZ_CHECK(http::CleanPath(clean) == clean);
  std::string decoded;
  (void)http::PercentDecode(text, &decoded, true);
  (void)http::ParseQuery(text);
  http::Request r;
  r.target = std::string(text);
  if (http::ParseTarget(r)) LUMORA_FUZZ_CHECK(r.raw_path.empty() || r.raw_path.front() == '/');
  r.headers.Add("Cookie", std::string(text));
  (void)r.Cookie("a");
  (void)http::DetectContentType(text);
  nlohmann::json body;
  (void)lumora::webserver::handler_pattern::parseBody(text, &body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  Helpers(text);
  Serve(text);
  return 0;
}
