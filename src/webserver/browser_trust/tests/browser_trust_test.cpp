#include "webserver/browser_trust/browser_trust.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::webserver::browser_trust {
namespace {

std::string LumoraHost() { return std::string(TrustedLumoraWebHosts()[0]); }

http::Request MakeRequest(std::string method, std::string target, std::string host, std::string origin = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(http::ParseTarget(r));
  r.host = std::move(host);
  if (!origin.empty()) r.headers.Set("Origin", std::move(origin));
  return r;
}

TEST(BrowserTrustTest, BuildSettingsAreThreeLowerCaseHostsAndAnHttpsOrigin) {
  ASSERT_EQ(TrustedLumoraWebHosts().size(), 3u);
  for (std::string_view h : TrustedLumoraWebHosts()) {
    EXPECT_FALSE(h.empty());
    EXPECT_EQ(std::string(h), parseBrowserClientOrigin("https://" + std::string(h)).host);
  }
  EXPECT_TRUE(LumoraWebOrigin().starts_with("https://"));
}

TEST(BrowserTrustTest, LoopbackHost) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {" localhost ", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"[::1]", true},
      {"::1", true},
      {"[[::1]]", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:2", true},
      {"localhost.", false},
      {"localhost.localdomain", false},
      {"192.168.1.5", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false},
      {"127.0.0.1.nip.io", false},
      {"", false},
      {"[]", false},
      {"127.1", false},
      {"::1%lo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(BrowserTrustTest, LoopbackHostPortOnPort4000) {
  for (std::string h :
       {"localhost:4000", "LOCALHOST:4000", "127.0.0.1:4000", "127.8.9.10:4000", "[::1]:4000"}) {
    EXPECT_TRUE(isLoopbackHostPort(h, 4000)) << h;
  }
  for (std::string h :
       {"localhost", "localhost:4001", "localhost.:4000", "192.168.1.5:4000", "device.lan:4000", "::1:4000",
        "[::1]4000", "localhost:", "localhost:40x0", "[localhost]:4000]", ""}) {
    EXPECT_FALSE(isLoopbackHostPort(h, 4000)) << h;
  }
}

TEST(BrowserTrustTest, ParseBrowserClientOrigin) {
  struct Case {
    std::string origin;
    bool ok;
    std::string scheme;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"https://Example.COM.", true, "https", "example.com"},
      {"  HTTP://localhost:5173  ", true, "http", "localhost"},
      {"http://[::1]:3000", true, "http", "::1"},
      {"https://user@host.example:8443/path?q#f", true, "https", "host.example"},
      {"null", false, "", ""},
      {"", false, "", ""},
      {"ftp://localhost", false, "", ""},
      {"http:localhost", false, "", ""},
      {"//localhost", false, "", ""},
      {"http://", false, "", ""},
      {"http://.", false, "", ""},
      {"http://localhost:abc", false, "", ""},
      {"http://[::1", false, "", ""},
      {"http://exa mple.com", false, "", ""},
      {"http://local\nhost", false, "", ""},
      {"://localhost", false, "", ""},
  };
  for (const auto& c : cases) {
    const BrowserClientOrigin o = parseBrowserClientOrigin(c.origin);
    EXPECT_EQ(o.ok, c.ok) << c.origin;
    if (c.ok) {
      EXPECT_EQ(o.scheme, c.scheme) << c.origin;
      EXPECT_EQ(o.host, c.host) << c.origin;
    }
  }
}

TEST(BrowserTrustTest, TrustedLumoraHostAndTrustedOrigin) {
  const std::string lumora = LumoraHost();
  for (std::string_view h : TrustedLumoraWebHosts()) EXPECT_TRUE(isTrustedLumoraBrowserHost(h));
  EXPECT_TRUE(isTrustedLumoraBrowserHost(" " + lumora + ". "));
  std::string upper = lumora;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(isTrustedLumoraBrowserHost(upper));
  EXPECT_FALSE(isTrustedLumoraBrowserHost("evil." + lumora));
  EXPECT_FALSE(isTrustedLumoraBrowserHost(lumora + ".."));
  EXPECT_FALSE(isTrustedLumoraBrowserHost(""));

  struct Case {
    std::string origin;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"   ", true},
      {"null", false},
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"https://[::1]:9443", true},
      {"http://" + lumora, false},
      {"https://" + lumora, true},
      {"https://" + lumora + ".", true},
      {"https://" + lumora + ":8443", true},
      {"https://public.example", false},
      {"http://192.168.1.5:3000", false},
      {"file://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTrustedBrowserClientOrigin(c.origin), c.trusted) << c.origin;
}

TEST(BrowserTrustTest, TokenComparison) {
  const std::string token(64, 'a');
  struct Case {
    std::string presented;
    std::string expected;
    bool valid;
  };
  const std::vector<Case> cases = {
      {token, token, true},
      {"  " + token + "\t", token, true},
      {token, " " + token + " ", true},
      {token.substr(1), token, false},
      {token + "a", token, false},
      {std::string(63, 'a') + "b", token, false},
      {"b" + std::string(63, 'a'), token, false},
      {"", "", false},
      {"   ", "   ", false},
      {token, "", false},
      {"", token, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browserClientTokenValid(c.presented, c.expected), c.valid)
        << c.presented << " / " << c.expected;
  }
}

TEST(BrowserTrustTest, RequestNeedsLoopbackHostTrustedOriginAndToken) {
  const std::string token = "0123abcd";
  auto ok = MakeRequest("GET", "/client?token=0123abcd", "localhost:4000", "http://localhost:4000");
  EXPECT_TRUE(browserClientTokenRequestAllowed(ok, 4000));
  EXPECT_TRUE(browserClientRequestAllowed(ok, 4000, token));
  EXPECT_FALSE(browserClientRequestAllowed(ok, 4001, token));
  EXPECT_FALSE(browserClientRequestAllowed(ok, 4000, ""));

  // Only the first "token" value counts.
  auto twice = MakeRequest("GET", "/client?token=wrong&token=0123abcd", "localhost:4000");
  EXPECT_FALSE(browserClientRequestAllowed(twice, 4000, token));
  auto first = MakeRequest("GET", "/client?token=0123abcd&token=wrong", "localhost:4000");
  EXPECT_TRUE(browserClientRequestAllowed(first, 4000, token));

  auto no_token = MakeRequest("GET", "/client", "localhost:4000");
  EXPECT_TRUE(browserClientTokenRequestAllowed(no_token, 4000));
  EXPECT_FALSE(browserClientRequestAllowed(no_token, 4000, token));

  auto evil = MakeRequest("GET", "/client?token=0123abcd", "localhost:4000", "https://public.example");
  EXPECT_FALSE(browserClientTokenRequestAllowed(evil, 4000));
  auto rebinding = MakeRequest("GET", "/client?token=0123abcd", "attacker.example:4000");
  EXPECT_FALSE(browserClientTokenRequestAllowed(rebinding, 4000));
}

TEST(BrowserTrustTest, TokenCORSHeaders) {
  {
    http::BufferedResponse w;
    w.mutable_headers().Add("Vary", "Accept-Encoding");
    auto r = MakeRequest("OPTIONS", "/client-token", "localhost:4000", "  http://localhost:5173 ");
    r.headers.Set("Access-Control-Request-Private-Network", "true");
    addBrowserClientTokenCORSHeaders(w, r);
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(w.headers().Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Headers"), "Content-Type, Origin, Accept");
    EXPECT_EQ(w.headers().Get("Access-Control-Max-Age"), "600");
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Private-Network"), "true");
  }
  {
    http::BufferedResponse w;
    auto r = MakeRequest("GET", "/client-token", "localhost:4000", "http://localhost:5173");
    r.headers.Set("Access-Control-Request-Private-Network", "TRUE");
    addBrowserClientTokenCORSHeaders(w, r);
    EXPECT_TRUE(w.headers().Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(w.headers().Has("Access-Control-Allow-Private-Network"));
  }
  for (std::string origin : {"", "https://public.example", "null"}) {
    http::BufferedResponse w;
    auto r = MakeRequest("GET", "/client-token", "localhost:4000", origin);
    r.headers.Set("Access-Control-Request-Private-Network", "true");
    addBrowserClientTokenCORSHeaders(w, r);
    EXPECT_TRUE(w.headers().empty()) << origin;
  }
}

TEST(BrowserTrustTest, NormalizeAndCompareHostPort) {
  struct Norm {
    std::string in;
    bool ok;
    std::string host;
    std::string port;
  };
  const std::vector<Norm> norms = {
      {" Device.LAN.:3000 ", true, "device.lan", "3000"},
      {"[::1]:4000", true, "::1", "4000"},
      {"[::1]", true, "::1", ""},
      {"::1", true, "::1", ""},
      {"fe80::1:3000", true, "fe80::1:3000", ""},
      {"localhost", true, "localhost", ""},
      {"localhost:", true, "localhost", ""},
      {"", false, "", ""},
      {"  ", false, "", ""},
      {":3000", false, "", ""},
      {"[]:80", false, "", ""},
  };
  for (const auto& n : norms) {
    const HostPort hp = normalizeHostPort(n.in);
    EXPECT_EQ(hp.ok, n.ok) << n.in;
    if (n.ok) {
      EXPECT_EQ(hp.host, n.host) << n.in;
      EXPECT_EQ(hp.port, n.port) << n.in;
    }
  }
  EXPECT_TRUE(sameHostPort("device.lan", "DEVICE.lan:3000"));
  EXPECT_TRUE(sameHostPort("device.lan:3000", "device.lan.:3000"));
  EXPECT_FALSE(sameHostPort("device.lan:8443", "device.lan:3000"));
  EXPECT_FALSE(sameHostPort("other.lan:3000", "device.lan:3000"));
  EXPECT_FALSE(sameHostPort("", "device.lan:3000"));

  EXPECT_TRUE(isLoopbackRequestHost("127.0.0.1:3000"));
  EXPECT_TRUE(isLoopbackRequestHost("localhost"));
  EXPECT_TRUE(isLoopbackRequestHost("[::1]"));
  EXPECT_FALSE(isLoopbackRequestHost("device.lan:3000"));
  EXPECT_FALSE(isLoopbackRequestHost(""));
}

TEST(BrowserTrustTest, WebSocketOriginOfTheMainServer) {
  const std::string lumora = LumoraHost();
  struct Case {
    std::string origin;
    std::string host;
    bool tls;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // No Origin: not a browser page.
      {"", "device.lan:3000", true, true},
      {"  ", "127.0.0.1:3000", false, true},
      // Unparseable or wrong scheme.
      {"null", "device.lan:3000", true, false},
      {"ws://device.lan:3000", "device.lan:3000", true, false},
      // The page of this server on the network.
      {"https://device.lan:3000", "device.lan:3000", true, true},
      {"https://device.lan", "device.lan:3000", true, true},
      {"https://device.lan:8443", "device.lan:3000", true, false},
      {"https://device.lan:8443", "localhost:3000", false, false},
      {"https://other.lan:3000", "device.lan:3000", true, false},
      // The cloud service's web application, over https only.
      {"https://" + lumora, "device.lan:3000", true, true},
      {"https://" + lumora + ".", "127.0.0.1:3000", false, true},
      {"http://" + lumora, "device.lan:3000", true, false},
      // Loopback pages: only the server's own origin.
      {"http://localhost:3000", "localhost:3000", false, true},
      {"http://LOCALHOST:3000", "localhost:3000", false, true},
      {"https://127.0.0.1:3000", "127.0.0.1:3000", true, true},
      {"http://[::1]:3000", "[::1]:3000", false, true},
      {"http://localhost", "localhost", false, true},
      {"https://localhost", "localhost:443", true, true},
      {"http://localhost:9999", "127.0.0.1:3000", false, false},
      {"http://localhost:9999", "localhost:3000", false, false},
      {"http://localhost:5173", "localhost:3000", false, false},
      {"http://localhost", "localhost:3000", false, false},
      {"http://127.0.0.1:3000", "localhost:3000", false, false},
      {"https://localhost:3000", "localhost:3000", false, false},
      {"http://localhost:3000", "localhost:3000", true, false},
      {"http://localhost:3000", "device.lan:3000", true, false},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/ws", c.host, c.origin);
    r.tls = c.tls;
    EXPECT_EQ(webServerWebSocketOriginAllowed(r), c.allowed)
        << c.origin << " -> " << c.host << (c.tls ? " (tls)" : "");
  }
}

TEST(BrowserTrustTest, NonBrowserWebSocketOriginRefusesAnyOrigin) {
  EXPECT_TRUE(nonBrowserWebSocketOrigin(MakeRequest("GET", "/connection-alive", "device.lan:3000")));
  EXPECT_TRUE(nonBrowserWebSocketOrigin(MakeRequest("GET", "/connection-alive", "device.lan:3000", " \t")));
  EXPECT_FALSE(nonBrowserWebSocketOrigin(
      MakeRequest("GET", "/connection-alive", "localhost:3000", "http://localhost:3000")));
}

TEST(BrowserTrustTest, NewTokenIs64LowerHexAndEmptyOnRandomFailure) {
  const std::string a = newBrowserClientToken();
  const std::string b = NewBrowserClientToken();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(newBrowserClientToken([](std::size_t n) { return Result<std::string>(std::string(n, '\xAB')); }),
            expected);
  EXPECT_EQ(newBrowserClientToken([](std::size_t) -> Result<std::string> { return Fail("no entropy"); }), "");
  EXPECT_EQ(newBrowserClientToken([](std::size_t) { return Result<std::string>(std::string(5, 'x')); }), "");
}

class TokenHandlerTest : public ::testing::Test {
 protected:
  http::BufferedResponse Serve(const std::string& token, http::Request r) {
    auto handler = BrowserClientTokenHandler([this] { return port_; }, token);
    http::BufferedResponse w;
    handler(w, r);
    return w;
  }

  int port_ = 4000;
  const std::string token_ = std::string(64, 'f');
};

TEST_F(TokenHandlerTest, GetAnswersTheTokenAsJSON) {
  auto w = Serve(token_, MakeRequest("GET", "/client-token", "localhost:4000", "http://localhost:5173"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"token\":\"" + token_ + "\"}\n");
  EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), "http://localhost:5173");
}

TEST_F(TokenHandlerTest, RefusalsAndMethods) {
  // Untrusted Origin: 403 without any CORS header.
  auto evil = Serve(token_, MakeRequest("GET", "/client-token", "localhost:4000", "https://public.example"));
  EXPECT_EQ(evil.status(), 403);
  EXPECT_EQ(evil.body(), "Forbidden\n");
  EXPECT_FALSE(evil.headers().Has("Access-Control-Allow-Origin"));

  // The expected port is read at each request.
  port_ = 4100;
  EXPECT_EQ(Serve(token_, MakeRequest("GET", "/client-token", "localhost:4000")).status(), 403);
  EXPECT_EQ(Serve(token_, MakeRequest("GET", "/client-token", "localhost:4100")).status(), 200);
  port_ = 4000;

  auto post = Serve(token_, MakeRequest("POST", "/client-token", "localhost:4000", "http://localhost:5173"));
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body(), "Method Not Allowed\n");
  EXPECT_EQ(post.headers().Get("Allow"), "GET, OPTIONS");
  EXPECT_EQ(post.headers().Get("Access-Control-Allow-Origin"), "http://localhost:5173");

  auto options =
      Serve(token_, MakeRequest("OPTIONS", "/client-token", "localhost:4000", "http://localhost:5173"));
  EXPECT_EQ(options.status(), 204);
  EXPECT_EQ(options.body(), "");
  EXPECT_EQ(options.headers().Get("Access-Control-Max-Age"), "600");

  // No token (random source failed at start): 503.
  auto empty = Serve("", MakeRequest("GET", "/client-token", "localhost:4000"));
  EXPECT_EQ(empty.status(), 503);
  EXPECT_EQ(empty.body(), "Service Unavailable\n");
  EXPECT_EQ(empty.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace lumora::webserver::browser_trust
