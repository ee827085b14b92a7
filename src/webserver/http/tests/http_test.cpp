#include <string>

#include <gtest/gtest.h>

#include "webserver/http/http.hpp"

namespace lumora::webserver::http {
namespace {

Request Make(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(ParseTarget(r)) << r.target;
  return r;
}

TEST(HttpTest, HeadersIgnoreCaseAndKeepOrder) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("vary", "Accept");
  h.Set("Content-Type", "a");
  h.Set("content-type", "b");
  EXPECT_EQ(h.Values("VARY"), (std::vector<std::string>{"Origin", "Accept"}));
  EXPECT_EQ(h.Get("Content-Type"), "b");
  EXPECT_EQ(h.Values("content-TYPE").size(), 1u);
  h.Del("vAry");
  EXPECT_FALSE(h.Has("Vary"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(HttpTest, TargetAndQueryParsing) {
  Request r = Make("GET", "/a%20b/c?token=x%2By&token=2&flag");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.raw_query, "token=x%2By&token=2&flag");
  EXPECT_EQ(r.QueryValue("token"), "x+y");
  EXPECT_EQ(r.QueryValues("token").size(), 2u);
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_FALSE(r.force_query);
  EXPECT_TRUE(Make("GET", "/x?").force_query);

  Request bad;
  bad.target = "/%zz";
  EXPECT_FALSE(ParseTarget(bad));
  bad.target = "http://host/";
  EXPECT_FALSE(ParseTarget(bad));
}

TEST(HttpTest, CookiesAreFoundByExactName) {
  Request r;
  r.headers.Add("Cookie", "a=1; x-access-token=\"tok\"; b=");
  r.headers.Add("Cookie", "c=3");
  EXPECT_EQ(r.Cookie("x-access-token"), "tok");
  EXPECT_EQ(r.Cookie("c"), "3");
  EXPECT_TRUE(r.HasCookie("b"));
  EXPECT_FALSE(r.HasCookie("x-access"));
}

TEST(HttpTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HttpTest, PlainErrorReply) {
  BufferedResponse w;
  Error(w, "message.", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "message.\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

TEST(HttpTest, DetectContentType) {
  EXPECT_EQ(DetectContentType("{\"a\":1}\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <!doctype html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\nxxxx"), "image/png");
  // Only well-formed UTF-8 is text: overlong forms and surrogates are not.
  EXPECT_EQ(DetectContentType("caf\xc3\xa9"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("a\xc0\xafz"), "application/octet-stream");
  EXPECT_EQ(DetectContentType("a\xed\xa0\x80z"), "application/octet-stream");
  EXPECT_EQ(DetectContentType("a\xf4\x90\x80\x80z"), "application/octet-stream");
}

TEST(HttpTest, ServeMuxMatchingAndRedirects) {
  ServeMux mux;
  auto named = [](std::string name) { return [name](ResponseWriter& w, Request&) { w.Write(name); }; };
  mux.Handle("/", named("root"));
  mux.Handle("/device", named("device"));
  mux.Handle("/access-control/users", named("users"));
  mux.Handle("/access-control/users/", named("user"));
  mux.Handle("/access-control/audit/", named("audit-one"));

  struct Case {
    const char* target;
    int status;
    const char* body_or_location;
  };
  const Case cases[] = {
      {"/device", 200, "device"},
      {"/device/", 200, "root"},  // exact patterns match only their path
      {"/settings/network", 200, "root"},
      {"/access-control/users", 200, "users"},
      {"/access-control/users/7", 200, "user"},
      {"/access-control/audit", 301, "/access-control/audit/"},  // subtree only
      {"/a/../device", 301, "/device"},
      {"//device?x=1", 301, "/device?x=1"},
      {"/device/.", 301, "/device/"},
      {"/access-control/users/./7", 301, "/access-control/users/7"},
      {"/access-control/users/7/..", 301, "/access-control/users/"},
      {"/access-control//users", 301, "/access-control/users"},
      // A decoded backslash or slash never reaches the Location bare: a
      // browser reads "/\\host" and "//host" as another host.
      {"/%5cevil.example/./", 301, "/%5Cevil.example/"},
      {"/%5c%5cevil.example/..", 301, "/"},
      {"/%2f/evil.example/./", 301, "/evil.example/"},
      {"/a%20b/./c", 301, "/a%20b/c"},
      {"/a/./%0d%0aSet-Cookie:x", 301, "/a/%0D%0ASet-Cookie:x"},
      {"/access-control/audit?q=%5c", 301, "/access-control/audit/?q=%5c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = Make("GET", c.target);
    BufferedResponse w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body_or_location);
    } else {
      EXPECT_EQ(w.headers().Get("Location"), c.body_or_location);
    }
  }

  ServeMux local;
  local.Handle("/client-token", named("token"));
  Request r = Make("GET", "/other");
  BufferedResponse w;
  local.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(HttpTest, RedirectLocationStaysOnThisServerUnlessItHasAScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://device.example:8443/x", "https://device.example:8443/x"},
      {"//evil.example/", "/evil.example/"},
      {"/\\evil.example/", "/%5Cevil.example/"},
      {"\\\\evil.example", "/dir/%5C%5Cevil.example"},
      {"next?a=1", "/dir/next?a=1"},
      {"/a/../b/", "/b/"},
  };
  for (const auto& [url, location] : cases) {
    Request r = Make("GET", "/dir/page");
    BufferedResponse w;
    Redirect(w, r, url, 307);
    EXPECT_EQ(w.status(), 307) << url;
    EXPECT_EQ(w.headers().Get("Location"), location) << url;
  }
}

TEST(HttpTest, ServeMuxKnowsWhichRequestsReachABlockingHandler) {
  ServeMux mux;
  auto none = [](ResponseWriter&, Request&) {};
  mux.Handle("/api/status", none, HandlerKind::kNonBlocking);
  mux.Handle("/api/", none);  // blocking by default
  mux.Handle("/static/", none, HandlerKind::kNonBlocking);
  mux.Handle("/static/upload", none);

  const std::pair<const char*, HandlerKind> cases[] = {
      {"/api/status", HandlerKind::kNonBlocking},
      {"/api/status/more", HandlerKind::kBlocking},  // the "/api/" subtree
      {"/api/other", HandlerKind::kBlocking},
      {"/static/app.js", HandlerKind::kNonBlocking},
      {"/static/upload", HandlerKind::kBlocking},
      {"/static/upload/x", HandlerKind::kNonBlocking},
      {"/elsewhere", HandlerKind::kNonBlocking},  // no route: the mux answers 404 itself
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(mux.KindFor(path), kind) << path;

  // Registering a pattern again replaces its kind too.
  mux.Handle("/api/status", none);
  EXPECT_EQ(mux.KindFor("/api/status"), HandlerKind::kBlocking);
}

// Peer addresses, local addresses and Host headers split by one rule.
TEST(SplitHostPortTest, SplitsOnlyWellFormedAddresses) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  };
  const Case cases[] = {
      {"192.0.2.1:8080", true, "192.0.2.1", "8080"},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"example.test:", true, "example.test", ""},
      {":80", true, "", "80"},
      {"", false, "", ""},
      {"192.0.2.1", false, "", ""},
      {"::1:443", false, "", ""},      // an IPv6 host must be bracketed
      {"[::1]", false, "", ""},        // no port separator after the bracket
      {"[::1]x:443", false, "", ""},   // text between bracket and colon
      {"[[::1]]:443", false, "", ""},  // brackets inside
      {"a]:443", false, "", ""},       // a closing bracket without an opening one
      {"[::1]:44]3", false, "", ""},   // a bracket in the port
  };
  for (const Case& c : cases) {
    const auto split = SplitHostPort(c.in);
    ASSERT_EQ(split.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(split->first, c.host) << c.in;
    EXPECT_EQ(split->second, c.port) << c.in;
  }
}

}  // namespace
}  // namespace lumora::webserver::http
