#include "update/http_fetch/http_fetch.hpp"

#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::update::http_fetch {
namespace {

TEST(HttpFetchUrl, Parse) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"https://host/dir/file.zip?x=1", true, "host", "443", "/dir/file.zip?x=1"},
      {"HTTP://host:8080", true, "host", "8080", "/"},
      {"http://host?q=1", true, "host", "80", "/?q=1"},
      {"https://[::1]:9/x#frag", true, "::1", "9", "/x"},
      {"https://u:p@host/x", true, "host", "443", "/x"},
      {"ftp://host/x", false, "", "", ""},
      {"host/x", false, "", "", ""},
      {"https:///x", false, "", "", ""},
      {"https://host:0/", false, "", "", ""},
      {"https://host:99999/", false, "", "", ""},
      {"https://host:8x/", false, "", "", ""},
      {"https://host/a b", false, "", "", ""},
      {"https://host/a\r\nX: y", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_EQ(static_cast<bool>(url), c.ok);
    if (!c.ok) {
      EXPECT_EQ(url.error().message(), "invalid URL");
      continue;
    }
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
  EXPECT_TRUE(ParseUrl("https://u@host/")->has_userinfo);
  EXPECT_TRUE(ParseUrl("https://host/#x")->has_fragment);
}

TEST(HttpFetchUrl, ResolveReference) {
  struct Case {
    const char* location;
    const char* want;
  };
  const std::string base = "https://host:8443/dir/file.zip?x=1";
  const Case cases[] = {
      {"https://other/y", "https://other/y"},
      {"//other/y", "https://other/y"},
      {"/top", "https://host:8443/top"},
      {"next.zip", "https://host:8443/dir/next.zip"},
      {"?y=2", "https://host:8443/dir/file.zip?y=2"},
  };
  for (const Case& c : cases) {
    auto got = ResolveReference(base, c.location);
    ASSERT_TRUE(got) << c.location;
    EXPECT_EQ(*got, c.want) << c.location;
  }
  EXPECT_FALSE(ResolveReference(base, "ftp://x/y"));
}

TEST(HttpFetchProxy, FromEnvironment) {
  struct Case {
    const char* name;
    const char* https_proxy;
    const char* http_proxy_lower;
    const char* no_proxy;
    const char* url;
    const char* proxy;  // "host:port", empty for none, "!" for an error
  };
  const Case cases[] = {
      {"no setting", nullptr, nullptr, nullptr, "https://releases.test/x", ""},
      {"https setting", "proxy.lan:3128", nullptr, nullptr, "https://releases.test/x", "proxy.lan:3128"},
      {"with scheme", "http://user:pw@proxy.lan", nullptr, nullptr, "https://releases.test/x",
       "proxy.lan:80"},
      {"http uses its own", "proxy.lan:3128", "other.lan:8080", nullptr, "http://releases.test/x",
       "other.lan:8080"},
      {"http without its own", "proxy.lan:3128", nullptr, nullptr, "http://releases.test/x", ""},
      {"localhost", "proxy.lan:3128", nullptr, nullptr, "https://localhost:8443/x", ""},
      {"loopback v4", "proxy.lan:3128", nullptr, nullptr, "https://127.0.0.5/x", ""},
      {"loopback v6", "proxy.lan:3128", nullptr, nullptr, "https://[::1]/x", ""},
      {"no proxy for all", "proxy.lan:3128", nullptr, "*", "https://releases.test/x", ""},
      {"no proxy host", "proxy.lan:3128", nullptr, "a.lan, releases.test", "https://releases.test/x", ""},
      {"no proxy subdomain", "proxy.lan:3128", nullptr, "releases.test", "https://cdn.releases.test/x", ""},
      {"dot form spares the domain", "proxy.lan:3128", nullptr, ".releases.test", "https://releases.test/x",
       "proxy.lan:3128"},
      {"dot form covers subdomains", "proxy.lan:3128", nullptr, ".releases.test", "https://a.releases.test/x",
       ""},
      {"no proxy other port", "proxy.lan:3128", nullptr, "releases.test:8443", "https://releases.test/x",
       "proxy.lan:3128"},
      {"no proxy same port", "proxy.lan:3128", nullptr, "releases.test:443", "https://releases.test/x", ""},
      {"no proxy range", "proxy.lan:3128", nullptr, "10.0.0.0/8", "https://10.1.2.3/x", ""},
      {"outside the range", "proxy.lan:3128", nullptr, "10.0.0.0/8", "https://11.1.2.3/x", "proxy.lan:3128"},
      {"no proxy address", "proxy.lan:3128", nullptr, "192.0.2.7", "https://192.0.2.7/x", ""},
      {"unsupported scheme", "socks5://proxy.lan:1080", nullptr, nullptr, "https://releases.test/x", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::test_support::ScopedEnv env;
    env.Set("HTTPS_PROXY", c.https_proxy);
    env.Unset("https_proxy");
    env.Unset("HTTP_PROXY");
    env.Set("http_proxy", c.http_proxy_lower);
    env.Set("NO_PROXY", c.no_proxy);
    env.Unset("no_proxy");
    auto target = ParseUrl(c.url);
    ASSERT_TRUE(target);
    auto proxy = ProxyFromEnvironment(*target);
    if (std::string(c.proxy) == "!") {
      EXPECT_FALSE(proxy);
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ(proxy->has_value() ? (*proxy)->host + ":" + (*proxy)->port : "", c.proxy);
  }
}

}  // namespace
}  // namespace lumora::update::http_fetch
