#include "update/http_fetch/http_fetch.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"

namespace lumora::update::http_fetch {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "GET" -> "Get", as the request is named in error texts.
std::string MethodWord(std::string_view method) {
  std::string out = Lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One connection, plain or TLS, and the state its stop callback needs.
struct Connection {
  explicit Connection(asio::any_io_executor ex) : executor(ex), resolver(ex), deadline(ex) {}

  asio::any_io_executor executor;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  bool deadline_hit = false;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  bool closed = false;

  beast::tcp_stream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  void Close() {
    if (closed) return;
    closed = true;
    resolver.cancel();
    deadline.cancel();
    if (tls || plain) {
      boost::system::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest().close();
    }
  }
};

// Closes the connection on its executor when the stop token fires.
struct StopLink {
  struct Closer {
    std::weak_ptr<Connection> weak;
    void operator()() const noexcept {
      auto conn = weak.lock();
      if (!conn) return;
      asio::post(conn->executor, [weak = weak] {
        if (auto c = weak.lock()) c->Close();
      });
    }
  };
  StopLink(std::stop_token stop, const std::shared_ptr<Connection>& conn) : callback(stop, Closer{conn}) {}
  std::stop_callback<Closer> callback;
};

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  const auto fail = [] { return Fail(std::string(kErrInvalidUrl)); };
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return fail();
  Url url;
  url.scheme = Lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return fail();
  std::string_view rest = text.substr(colon + 3);
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  url.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail();
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail();
      port = after.substr(1);
    }
  } else {
    const auto c = authority.rfind(':');
    url.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (url.host.empty()) return fail();
  for (char ch : url.host) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '/' || ch == '\\') return fail();
  }
  for (char ch : url.target) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return fail();
  }
  if (port.empty()) {
    url.port = url.scheme == "https" ? "443" : "80";
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return fail();
    url.port = std::to_string(value);
  }
  return url;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) {
    LUMORA_TRY(ParseUrl(location));
    return std::string(location);
  }
  auto parsed = ParseUrl(base);
  if (!parsed) return std::move(parsed).error();
  const std::string origin_scheme = parsed->scheme + ":";
  if (location.starts_with("//")) return origin_scheme + std::string(location);
  const auto scheme_end = base.find("://") + 3;
  const auto path_at = base.find_first_of("/?#", scheme_end);
  const std::string origin(base.substr(0, path_at));
  if (location.starts_with("/")) return origin + std::string(location);
  std::string dir = parsed->target.substr(0, parsed->target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (location.starts_with("?"))
    return origin + parsed->target.substr(0, parsed->target.find('?')) + std::string(location);
  return origin + dir + std::string(location);
}

namespace {

const char* Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return (v == nullptr || *v == '\0') ? nullptr : v;
}

// Whether one NO_PROXY entry covers the host and port.
bool NoProxyEntryCovers(std::string entry, const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto host_ip = asio::ip::make_address(host, ec);
  const bool host_is_ip = !ec;
  if (entry.find('/') != std::string::npos) {
    if (!host_is_ip) return false;
    if (host_ip.is_v4()) {
      const auto net = asio::ip::make_network_v4(entry, ec);
      return !ec && asio::ip::network_v4(host_ip.to_v4(), net.prefix_length()).canonical() == net.canonical();
    }
    const auto net = asio::ip::make_network_v6(entry, ec);
    return !ec && asio::ip::network_v6(host_ip.to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  std::string entry_port;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entry_port = entry.substr(entry.find(':') + 1);
    entry = entry.substr(0, entry.find(':'));
  }
  if (!entry_port.empty() && entry_port != port) return false;
  const auto entry_ip = asio::ip::make_address(entry, ec);
  if (!ec) return host_is_ip && entry_ip == host_ip;
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.empty()) return false;
  const bool match_host = entry.front() != '.';
  if (match_host) entry.insert(entry.begin(), '.');
  return host.ends_with(entry) || (match_host && host == entry.substr(1));
}

}  // namespace

Result<std::optional<Url>> ProxyFromEnvironment(const Url& target) {
  const char* value =
      target.scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (value == nullptr) return std::optional<Url>();
  const std::string host = Lower(target.host);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (host == "localhost" || (!ec && ip.is_loopback())) return std::optional<Url>();
  if (const char* no_proxy = Env("NO_PROXY", "no_proxy")) {
    std::string_view rest = no_proxy;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string entry = Lower(foundation::text::TrimSpace(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (entry == "*") return std::optional<Url>();
      if (!entry.empty() && NoProxyEntryCovers(entry, host, target.port)) return std::optional<Url>();
    }
  }
  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto scheme = Lower(std::string_view(text).substr(0, text.find("://")));
  if (scheme != "http") return Error(fmt::format("unsupported proxy scheme {:?}", scheme));
  auto proxy = ParseUrl(text);
  if (!proxy) return Error("invalid proxy address");
  return std::optional<Url>(std::move(*proxy));
}

struct Response::Impl {
  std::shared_ptr<Connection> conn;
  std::unique_ptr<StopLink> link;
  std::stop_token stop;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::string status;
  std::string url;
  std::string method;
  bool head = false;

  // The stop token's or the deadline's error, when either has ended the
  // exchange.
  std::optional<Error> Interrupted() const {
    if (stop.stop_requested()) return Error(std::string(kContextCanceled));
    if (conn && conn->deadline_hit) return Error(std::string(kDeadlineExceeded));
    return std::nullopt;
  }
  Error Failure(std::string_view what, const boost::system::error_code& ec) const {
    if (auto e = Interrupted()) return *e;
    return Error(fmt::format("{}: {}", what, ec.message()), std::error_code(ec));
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Response::~Response() {
  if (impl_ && impl_->conn) impl_->conn->Close();
}

int Response::StatusCode() const { return static_cast<int>(impl_->parser.get().result_int()); }
const std::string& Response::Status() const { return impl_->status; }
const std::string& Response::FinalUrl() const { return impl_->url; }

std::optional<std::uint64_t> Response::ContentLength() const {
  auto length = impl_->parser.content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& field : impl_->parser.get()) {
    if (foundation::text::EqualFold(field.name_string(), name)) return std::string(field.value());
  }
  return std::nullopt;
}

asio::awaitable<Result<std::size_t>> Response::Read(std::span<char> out) {
  Impl& s = *impl_;
  if (auto e = s.Interrupted()) co_return *e;
  if (s.head || s.parser.is_done() || out.empty()) co_return std::size_t{0};
  for (;;) {
    auto& body = s.parser.get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    if (s.conn->tls) {
      std::tie(ec, std::ignore) = co_await http::async_read(*s.conn->tls, s.buffer, s.parser, kNoThrow);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_read(*s.conn->plain, s.buffer, s.parser, kNoThrow);
    }
    if (ec == http::error::need_buffer) ec = {};
    if (auto e = s.Interrupted()) co_return *e;
    if (ec) co_return s.Failure("read body", ec);
    const std::size_t got = out.size() - s.parser.get().body().size;
    if (got > 0 || s.parser.is_done()) co_return got;
  }
}

// One request on a new connection; the answer's header read. GCC 12 takes
// the coroutine frame's own operator delete for a mismatch here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::unique_ptr<Response::Impl>>> OpenOnce(const Request& request, const Url& url,
                                                                  const std::string& text_url,
                                                                  const Options& options,
                                                                  std::stop_token stop) {
  auto impl = std::make_unique<Response::Impl>();
  impl->stop = stop;
  impl->url = text_url;
  impl->method = request.method;
  impl->head = request.method == "HEAD";
  auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor);
  impl->conn = conn;
  impl->link = std::make_unique<StopLink>(stop, conn);
  if (auto e = impl->Interrupted()) co_return *e;
  if (options.timeout.count() > 0) {
    conn->deadline.expires_after(options.timeout);
    conn->deadline.async_wait([weak = std::weak_ptr<Connection>(conn)](const boost::system::error_code& ec) {
      auto c = weak.lock();
      if (ec || !c || c->closed) return;
      c->deadline_hit = true;
      c->Close();
    });
  }

  const bool https = url.scheme == "https";
  if (https) {
    conn->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto& ctx = *conn->tls_context;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (!options.ca_file.empty()) {
      ctx.load_verify_file(options.ca_file, ec);
      if (ec) co_return impl->Failure("load CA file", ec);
    }
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.set_verify_callback(asio::ssl::host_name_verification(url.host));
  }

  std::optional<Url> proxy;
  if (options.proxy_from_environment) {
    auto chosen = ProxyFromEnvironment(url);
    if (!chosen) co_return std::move(chosen).error();
    proxy = std::move(*chosen);
  }
  const Url& dial = proxy ? *proxy : url;
  const std::string via = proxy ? "proxyconnect tcp: " : "";
  std::string proxy_authorization;
  if (proxy && proxy->has_userinfo)
    proxy_authorization = "Basic " + foundation::crypto::Encode(proxy->userinfo);

  auto [resolve_ec, endpoints] = co_await conn->resolver.async_resolve(dial.host, dial.port, kNoThrow);
  if (auto e = impl->Interrupted()) co_return *e;
  if (resolve_ec) co_return impl->Failure(fmt::format("{}lookup {}", via, dial.host), resolve_ec);

  if (https) {
    conn->tls.emplace(conn->executor, *conn->tls_context);
  } else {
    conn->plain.emplace(conn->executor);
  }
  const auto phase = [&conn, &options] {
    if (options.phase_timeout.count() > 0) conn->Lowest().expires_after(options.phase_timeout);
  };
  phase();
  auto [connect_ec, endpoint] = co_await conn->Lowest().async_connect(endpoints, kNoThrow);
  if (auto e = impl->Interrupted()) co_return *e;
  if (connect_ec)
    co_return impl->Failure(fmt::format("{}dial tcp {}:{}", via, dial.host, dial.port), connect_ec);

  const bool ipv6 = url.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + url.host + "]" : url.host;
  if (https && proxy) {
    // A tunnel through the proxy, then TLS with the target inside it.
    http::request<http::empty_body> tunnel;
    tunnel.method(http::verb::connect);
    tunnel.target(host + ":" + url.port);
    tunnel.version(11);
    tunnel.set(http::field::host, host + ":" + url.port);
    if (!proxy_authorization.empty()) tunnel.set(http::field::proxy_authorization, proxy_authorization);
    auto [tunnel_write_ec, tunnel_written] = co_await http::async_write(conn->Lowest(), tunnel, kNoThrow);
    if (auto e = impl->Interrupted()) co_return *e;
    if (tunnel_write_ec) co_return impl->Failure("proxyconnect tcp: write", tunnel_write_ec);
    beast::flat_buffer tunnel_buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);
    auto [tunnel_read_ec, tunnel_read] =
        co_await http::async_read_header(conn->Lowest(), tunnel_buffer, answer, kNoThrow);
    if (auto e = impl->Interrupted()) co_return *e;
    if (tunnel_read_ec) co_return impl->Failure("proxyconnect tcp: read", tunnel_read_ec);
    if (answer.get().result_int() != 200) {
      co_return Error(fmt::format("proxyconnect tcp: proxy refused the tunnel: {} {}",
                                  answer.get().result_int(), std::string(answer.get().reason())));
    }
    if (tunnel_buffer.size() != 0) co_return Error("proxyconnect tcp: proxy sent data before the tunnel");
  }

  if (https) {
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(url.host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(conn->tls->native_handle(), url.host.c_str());
    phase();
    auto [hs_ec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (auto e = impl->Interrupted()) co_return *e;
    if (hs_ec) co_return impl->Failure("tls handshake", hs_ec);
  }

  http::request<http::empty_body> req;
  req.method_string(request.method);
  const bool default_port = (https && url.port == "443") || (!https && url.port == "80");
  if (!default_port) host += ":" + url.port;
  // Through a proxy, a plain request names its whole target.
  req.target(proxy && !https ? "http://" + host + url.target : url.target);
  req.version(11);
  req.set(http::field::host, host);
  if (proxy && !https && !proxy_authorization.empty())
    req.set(http::field::proxy_authorization, proxy_authorization);
  req.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.set(http::field::connection, "close");

  boost::system::error_code write_ec;
  if (https) {
    std::tie(write_ec, std::ignore) = co_await http::async_write(*conn->tls, req, kNoThrow);
  } else {
    std::tie(write_ec, std::ignore) = co_await http::async_write(*conn->plain, req, kNoThrow);
  }
  if (auto e = impl->Interrupted()) co_return *e;
  if (write_ec) co_return impl->Failure("write request", write_ec);

  impl->parser.body_limit(boost::none);
  if (impl->head) impl->parser.skip(true);
  boost::system::error_code read_ec;
  phase();
  if (https) {
    std::tie(read_ec, std::ignore) =
        co_await http::async_read_header(*conn->tls, impl->buffer, impl->parser, kNoThrow);
  } else {
    std::tie(read_ec, std::ignore) =
        co_await http::async_read_header(*conn->plain, impl->buffer, impl->parser, kNoThrow);
  }
  if (auto e = impl->Interrupted()) co_return *e;
  if (read_ec) co_return impl->Failure("read response", read_ec);
  conn->Lowest().expires_never();

  const auto& res = impl->parser.get();
  impl->status = std::to_string(res.result_int());
  if (!res.reason().empty()) impl->status += " " + std::string(res.reason());
  co_return impl;
}
#pragma GCC diagnostic pop

asio::awaitable<Result<std::unique_ptr<Response>>> Open(Request request, Options options,
                                                        std::stop_token stop) {
  std::string current = request.url;
  const std::string word = MethodWord(request.method);
  for (int redirects = 0;; ++redirects) {
    auto url = ParseUrl(current);
    if (!url) co_return Error(fmt::format("{} \"{}\": {}", word, request.url, url.error().message()));
    auto opened = co_await OpenOnce(request, *url, current, options, stop);
    if (!opened) {
      const Error& e = opened.error();
      co_return Error(fmt::format("{} \"{}\": {}", word, current, e.message()), e.sys());
    }
    auto response = std::make_unique<Response>(std::move(*opened));
    const int status = response->StatusCode();
    const auto location = response->Header("Location");
    if (!IsRedirect(status) || !location || options.max_redirects <= 0) co_return response;
    if (redirects + 1 > options.max_redirects) {
      co_return Error(
          fmt::format("{} \"{}\": stopped after {} redirects", word, current, options.max_redirects));
    }
    auto next = ResolveReference(current, *location);
    if (!next) co_return Error(fmt::format("{} \"{}\": bad redirect location", word, current));
    current = std::move(*next);
    if ((status == 301 || status == 302 || status == 303) && request.method != "HEAD") request.method = "GET";
  }
}

}  // namespace lumora::update::http_fetch
