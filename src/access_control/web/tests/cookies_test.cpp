#include "access_control/web/cookies.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::access_control::web {
namespace {

using namespace std::chrono_literals;

// One Set-Cookie field taken apart.
struct SetCookie {
  std::string name;
  std::string value;
  std::map<std::string, std::string> attrs;  // attribute name -> value ("" for flags)
};

std::vector<SetCookie> SetCookies(const http::BufferedResponse& w) {
  std::vector<SetCookie> out;
  for (const std::string& field : w.headers().Values("Set-Cookie")) {
    SetCookie c;
    std::size_t start = 0;
    bool first = true;
    while (start <= field.size()) {
      std::size_t end = field.find("; ", start);
      if (end == std::string::npos) end = field.size();
      const std::string part = field.substr(start, end - start);
      const auto eq = part.find('=');
      const std::string key = part.substr(0, eq);
      const std::string val = eq == std::string::npos ? "" : part.substr(eq + 1);
      if (first) {
        c.name = key;
        c.value = val;
        first = false;
      } else {
        c.attrs[key] = val;
      }
      start = end + 2;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A request from `remote` to `local` with the given Host.
http::Request MakeRequest(bool tls, std::string remote, std::string local, std::string host) {
  http::Request r;
  r.method = "POST";
  r.path = "/api/something";
  r.tls = tls;
  r.remote_addr = std::move(remote);
  r.local_addr = std::move(local);
  r.host = std::move(host);
  return r;
}

http::Request LocalPlain() {
  return MakeRequest(false, "127.0.0.1:50000", "127.0.0.1:8080", "localhost:8080");
}
http::Request Secure() { return MakeRequest(true, "192.0.2.2:50000", "192.0.2.1:443", "192.0.2.1"); }

const std::string kToken(32, 'a');

TEST(CookieProfileTest, LocalPlainHTTPTakesTheLocalNamesWithoutSecure) {
  struct Case {
    const char* what;
    http::Request r;
    bool local;
  };
  const std::vector<Case> cases = {
      {"plain HTTP from loopback to localhost on its port", LocalPlain(), true},
      {"host name in another letter case",
       MakeRequest(false, "127.0.0.1:1", "127.0.0.1:8080", "LocalHost:8080"), true},
      {"IPv6 loopback", MakeRequest(false, "[::1]:1", "[::1]:8080", "[::1]:8080"), true},
      {"localhost with another port", MakeRequest(false, "127.0.0.1:1", "127.0.0.1:8080", "localhost:9999"),
       false},
      {"TLS from loopback", MakeRequest(true, "127.0.0.1:1", "127.0.0.1:8443", "localhost:8443"), false},
      {"remote caller over plain HTTP", MakeRequest(false, "192.0.2.2:1", "192.0.2.1:80", "192.0.2.1"),
       false},
      {"remote caller over TLS", Secure(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const authCookieProfile p = cookiesForRequest(c.r);
    EXPECT_EQ(p.access, c.local ? "x-local-access-token" : "x-access-token");
    EXPECT_EQ(p.refresh, c.local ? "x-local-refresh-token" : "x-refresh-token");
    EXPECT_EQ(p.csrf, c.local ? "x-local-csrf-token" : "x-csrf-token");

    http::BufferedResponse w;
    store::SessionTokens tokens{"acc", "ref", {}};
    setModernAuthCookies(w, c.r, tokens);
    (void)ensureCSRFCookie(w, c.r);
    const auto set = SetCookies(w);
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set[0].name, p.access);
    EXPECT_EQ(set[1].name, p.refresh);
    EXPECT_EQ(set[2].name, p.csrf);
    for (const auto& cookie : set) {
      EXPECT_EQ(cookie.attrs.count("Secure"), c.local ? 0u : 1u) << cookie.name;
      EXPECT_EQ(cookie.attrs.at("Path"), "/");
      EXPECT_EQ(cookie.attrs.count("Domain"), 0u);
    }
  }
}

TEST(CookieProfileTest, ModernCookiesExpireWithTokenAndRememberedSession) {
  const auto access_end = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h + 22min + 5s;
  const auto session_end = std::chrono::sys_days{std::chrono::year{2027} / 12 / 16} + 9h;
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember ? "remember-me" : "browser session");
    store::SessionTokens tokens;
    tokens.AccessToken = "access-token-value";
    tokens.RefreshToken = "refresh-token-value";
    tokens.Session.RememberMe = remember;
    tokens.Session.AccessExpiresAt = access_end;
    tokens.Session.ExpiresAt = session_end;
    http::BufferedResponse w;
    setModernAuthCookies(w, Secure(), tokens);
    const auto set = SetCookies(w);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].value, "access-token-value");
    EXPECT_EQ(set[0].attrs.at("Expires"), "Wed, 16 Dec 2026 09:22:05 GMT");
    EXPECT_EQ(set[1].value, "refresh-token-value");
    if (remember) {
      EXPECT_EQ(set[1].attrs.at("Expires"), "Thu, 16 Dec 2027 09:00:00 GMT");
    } else {
      EXPECT_EQ(set[1].attrs.count("Expires"), 0u);
    }
    for (const auto& c : set) {
      EXPECT_EQ(c.attrs.count("HttpOnly"), 1u);
      EXPECT_EQ(c.attrs.at("SameSite"), "Strict");
      EXPECT_EQ(c.attrs.count("Max-Age"), 0u);
    }
  }
}

TEST(CookieProfileTest, LegacyCookiesAreLax) {
  const auto end = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h;
  http::BufferedResponse w;
  setAccessCookie(w, LocalPlain(), "legacy-access", end);
  setRefreshCookie(w, LocalPlain(), "legacy-refresh", std::nullopt);
  setRefreshCookie(w, LocalPlain(), "legacy-refresh", end);
  const auto set = SetCookies(w);
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].name, "x-local-access-token");
  EXPECT_EQ(set[0].attrs.at("Expires"), "Wed, 16 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(set[1].attrs.count("Expires"), 0u);
  EXPECT_EQ(set[2].attrs.at("Expires"), "Wed, 16 Dec 2026 10:00:00 GMT");
  for (const auto& c : set) {
    EXPECT_EQ(c.attrs.count("HttpOnly"), 1u);
    EXPECT_EQ(c.attrs.at("SameSite"), "Lax");
  }
}

TEST(CookieProfileTest, ValueCannotAddAttributesOrEndTheField) {
  store::SessionTokens tokens{"tok; Domain=example.test\r\nX-Evil: 1", "ref\"", {}};
  http::BufferedResponse w;
  setModernAuthCookies(w, Secure(), tokens);
  const auto set = SetCookies(w);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].value, "tokDomain=example.testX-Evil:1");
  EXPECT_EQ(set[0].attrs.count("Domain"), 0u);
  EXPECT_EQ(set[1].value, "ref");
}

TEST(CookieProfileTest, LogoutSendsThreeDeletions) {
  http::BufferedResponse w;
  clearAuthCookies(w, Secure());
  clearCSRFCookie(w, Secure());
  const auto set = SetCookies(w);
  ASSERT_EQ(set.size(), 3u);
  const std::vector<std::pair<std::string, bool>> want = {
      {"x-access-token", true}, {"x-refresh-token", true}, {"x-csrf-token", false}};
  for (std::size_t i = 0; i < set.size(); ++i) {
    SCOPED_TRACE(set[i].name);
    EXPECT_EQ(set[i].name, want[i].first);
    EXPECT_EQ(set[i].value, "");
    EXPECT_EQ(set[i].attrs.at("Max-Age"), "0");
    EXPECT_EQ(set[i].attrs.count("HttpOnly"), want[i].second ? 1u : 0u);
    EXPECT_EQ(set[i].attrs.at("SameSite"), want[i].second ? "Lax" : "Strict");
    EXPECT_EQ(set[i].attrs.count("Secure"), 1u);
  }
}

TEST(CSRFTest, EnsureKeepsAUsableTokenAndReplacesAShortOne) {
  struct Case {
    const char* what;
    std::string cookie;  // "" = no cookie
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no cookie", "", false},
      {"31 characters", std::string(31, 'b'), false},
      {"32 characters", kToken, true},
      {"longer than 32", std::string(40, 'c'), true},
  };
  std::set<std::string> drawn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = Secure();
    if (!c.cookie.empty()) r.headers.Add("Cookie", "other=1; x-csrf-token=" + c.cookie);
    http::BufferedResponse w;
    const std::string token = ensureCSRFCookie(w, r);
    const auto set = SetCookies(w);
    if (c.kept) {
      EXPECT_EQ(token, c.cookie);
      EXPECT_TRUE(set.empty());
      continue;
    }
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(drawn.insert(token).second) << "a token was drawn twice";
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].name, "x-csrf-token");
    EXPECT_EQ(set[0].value, token);
    EXPECT_EQ(set[0].attrs.count("HttpOnly"), 0u);
    EXPECT_EQ(set[0].attrs.count("Expires"), 0u);
    EXPECT_EQ(set[0].attrs.at("SameSite"), "Strict");
  }
}

TEST(CSRFTest, DoubleSubmit) {
  std::string other = kToken;
  other[17] = 'b';
  struct Case {
    const char* what;
    std::string path;
    std::string cookie_header;             // "" = none
    std::vector<std::string> csrf_header;  // name, value; empty = none
    bool local = false;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"header equals cookie", "/api/x", "x-csrf-token=" + kToken, {"X-CSRF-Token", kToken}, false, true},
      {"header name in another case",
       "/api/x",
       "x-csrf-token=" + kToken,
       {"x-csrf-token", kToken},
       false,
       true},
      {"header missing", "/api/x", "x-csrf-token=" + kToken, {}, false, false},
      {"one character different", "/api/x", "x-csrf-token=" + kToken, {"X-CSRF-Token", other}, false, false},
      {"right token, no cookie", "/api/x", "", {"X-CSRF-Token", kToken}, false, false},
      {"header longer than cookie",
       "/api/x",
       "x-csrf-token=" + kToken,
       {"X-CSRF-Token", kToken + "a"},
       false,
       false},
      {"equal but 31 characters",
       "/api/x",
       "x-csrf-token=" + kToken.substr(1),
       {"X-CSRF-Token", kToken.substr(1)},
       false,
       false},
      {"empty cookie and empty header", "/api/x", "x-csrf-token=", {"X-CSRF-Token", ""}, false, false},
      {"cookie of the other profile",
       "/api/x",
       "x-local-csrf-token=" + kToken,
       {"X-CSRF-Token", kToken},
       false,
       false},
      {"local profile", "/api/x", "x-local-csrf-token=" + kToken, {"X-CSRF-Token", kToken}, true, true},
      {"local request with the secure cookie",
       "/api/x",
       "x-csrf-token=" + kToken,
       {"X-CSRF-Token", kToken},
       true,
       false},
      {"login needs none", "/auth/login", "", {}, false, true},
      {"refresh needs none", "/auth/refresh", "", {}, false, true},
      {"only the exact login path is exempt", "/auth/login/", "", {}, false, false},
      {"logout is checked", "/auth/logout", "", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = c.local ? LocalPlain() : Secure();
    r.path = c.path;
    if (!c.cookie_header.empty()) r.headers.Add("Cookie", c.cookie_header);
    if (!c.csrf_header.empty()) r.headers.Add(c.csrf_header[0], c.csrf_header[1]);
    EXPECT_EQ(verifyCSRF(r), c.ok);
  }
}

TEST(CSRFTest, StateChangingMethods) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"POST", true},  {"PUT", true},      {"PATCH", true}, {"DELETE", true},  {"GET", false},
      {"HEAD", false}, {"OPTIONS", false}, {"post", false}, {"Delete", false}, {"", false},
  };
  for (const auto& [method, want] : cases) EXPECT_EQ(isStateChanging(method), want) << method;
}

}  // namespace
}  // namespace lumora::access_control::web
