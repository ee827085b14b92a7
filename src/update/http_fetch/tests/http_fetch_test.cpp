#include "update/http_fetch/http_fetch.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumora::update::http_fetch
