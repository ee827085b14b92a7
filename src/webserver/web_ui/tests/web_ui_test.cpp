#include "webserver/web_ui/web_ui.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::webserver::web_ui {
namespace {

const std::string kIndex = "<!DOCTYPE html><title>t</title><div id=\"app\"></div>";
const std::vector<EmbeddedFile> kFiles = {
    {"index.html", kIndex},         {"robots.txt", "User-agent: *\n"},
    {"manifest.json", "{}"},        {"assets/app.js", "0123456789"},
    {"assets/Style.CSS", "body{}"}, {"docs/a b.txt", "a"},
    {"docs/x<y>\".txt", "b"},       {"docs/sub/index.html", "<p>sub</p>"},
    {"docs/raw", "\x01\x02\x03"},   {"empty.txt", ""},
    {"../escape.txt", "never"},     {"/abs.txt", "never"},
};

// A tree whose page shell and bundle carry compressed forms (the bytes
// stand for them: the server never decodes).
const std::vector<EmbeddedFile> kCompressedFiles = {
    {"index.html", kIndex, "gz-index", "br-index"},
    {"assets/index-Cfc-6R2W.js", "0123456789", "gz-js", "br-js"},
    {"assets/only-gzip-AbCdEfGh.css", "body{}", "gz-css", ""},
    {"assets/app.js", "unhashed", "", ""},
    {"img/logo.svg", "<svg/>", "", ""},
};

http::Request MakeRequest(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_path = r.path;
  r.target = r.path;
  return r;
}

class WebUITest : public ::testing::Test {
 protected:
  http::BufferedResponse Get(const std::string& path, const std::string& method = "GET",
                             const std::string& range = "") {
    auto r = MakeRequest(method, path);
    if (!range.empty()) r.headers.Set("Range", range);
    return Serve(r);
  }
  http::BufferedResponse Serve(http::Request r) {
    http::BufferedResponse w;
    handler_(w, r);
    return w;
  }

  std::shared_ptr<const FileTree> tree_ = std::make_shared<FileTree>(kFiles);
  http::Handler handler_ = IndexHandler(tree_);
};

TEST_F(WebUITest, FileTreeNamesKindsAndListings) {
  for (std::string ok : {".", "a", "a/b", "a.b/c..d", "..a"}) EXPECT_TRUE(FileTree::ValidName(ok)) << ok;
  for (std::string bad : {"", "/", "/a", "a/", "a//b", "./a", "a/./b", "..", "a/../b"}) {
    EXPECT_FALSE(FileTree::ValidName(bad)) << bad;
  }
  EXPECT_EQ(tree_->Stat("."), FileTree::Kind::kDirectory);
  EXPECT_EQ(tree_->Stat("docs/sub"), FileTree::Kind::kDirectory);
  EXPECT_EQ(tree_->Stat("docs/raw"), FileTree::Kind::kFile);
  EXPECT_EQ(tree_->Stat("docs/raw/x"), FileTree::Kind::kNotExist);
  EXPECT_EQ(tree_->Stat("escape.txt"), FileTree::Kind::kNotExist);
  EXPECT_EQ(tree_->Stat("abs.txt"), FileTree::Kind::kNotExist);
  EXPECT_EQ(tree_->Stat("docs/"), FileTree::Kind::kInvalid);

  std::vector<std::string> names;
  for (const auto& e : tree_->ReadDir("docs")) names.push_back(e.name + (e.directory ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a b.txt", "raw", "sub/", "x<y>\".txt"}));
  EXPECT_TRUE(tree_->ReadDir("robots.txt").empty());
}

TEST_F(WebUITest, PageAddressesGetIndexHtml) {
  for (std::string path : {"/", "/network", "/settings/network", "/settings/", "/cert", "/../../etc/passwd",
                           "etc/passwd", "/access-control"}) {
    for (std::string method : {"GET", "POST", "DELETE"}) {
      auto w = Get(path, method);
      EXPECT_EQ(w.status(), 200) << method << " " << path;
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8") << method << " " << path;
      EXPECT_EQ(w.body(), kIndex) << method << " " << path;
    }
  }
  auto head = Get("/network", "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
}

TEST_F(WebUITest, MissingFilesWithAnExtensionAre404) {
  for (std::string path : {"/assets/missing.js", "/favicon.ico", "/docs/sub/index.htm", "/a/index.html"}) {
    auto w = Get(path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n") << path;
  }
}

TEST_F(WebUITest, Redirects) {
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/index.html", "", "/"},
      {"/index.html", "a=1", "/?a=1"},
      {"/docs/sub/index.html", "", "/docs/sub/"},
      {"/assets", "", "/assets/"},
      {"/docs/sub", "", "/docs/sub/"},
      {"/robots.txt/", "", "/robots.txt"},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", c.path);
    r.raw_query = c.query;
    auto w = Serve(r);
    EXPECT_EQ(w.status(), 301) << c.path;
    EXPECT_EQ(w.headers().Get("Location"), c.location) << c.path;
  }
}

TEST_F(WebUITest, FilesByExtensionAndSniffing) {
  struct Case {
    std::string path;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/robots.txt", "text/plain; charset=utf-8"},
      {"/manifest.json", "application/json"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/Style.CSS", "text/css; charset=utf-8"},
      {"/docs/raw", "application/octet-stream"},
      {"/empty.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes") << c.path;
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size())) << c.path;
  }
  EXPECT_EQ(Get("/docs/sub/").body(), "<p>sub</p>");
}

TEST_F(WebUITest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes= 1-1 ", 206, "1", "bytes 1-1/10"},
      {"bytes=20-,1-2", 206, "12", "bytes 1-2/10"},
      {"bytes=1-2,4-5", 200, "0123456789", ""},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=4-2", 416, "invalid range\n", ""},
      {"bytes=x-2", 416, "invalid range\n", ""},
      {"bytes=3", 416, "invalid range\n", ""},
      // An empty suffix selects no byte: nothing overlaps, never a 206 whose
      // range ends before it starts.
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0,2-3", 206, "23", "bytes 2-3/10"},
      {"items=1-2", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    auto w = Get("/assets/app.js", "GET", c.range);
    EXPECT_EQ(w.status(), c.status) << c.range;
    EXPECT_EQ(w.body(), c.body) << c.range;
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range) << c.range;
  }
  auto r = MakeRequest("GET", "/assets/app.js");
  r.headers.Set("Range", "bytes=2-4");
  r.headers.Set("If-Range", "\"etag\"");
  EXPECT_EQ(Serve(r).status(), 200);

  auto head = Get("/assets/app.js", "HEAD", "bytes=2-4");
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers().Get("Content-Length"), "3");
}

TEST_F(WebUITest, DirectoryWithoutIndexIsListedWithEscapedNames) {
  auto w = Get("/docs/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"raw\">raw</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%3Cy%3E%22.txt\">x&lt;y&gt;&#34;.txt</a>\n"
            "</pre>\n");
}

class CompressedWebUITest : public WebUITest {
 protected:
  http::BufferedResponse Get(const std::string& path,
                             std::vector<std::pair<std::string, std::string>> headers) {
    auto r = MakeRequest("GET", path);
    for (auto& [name, value] : headers) r.headers.Add(name, value);
    http::BufferedResponse w;
    handler_(w, r);
    return w;
  }
  http::Handler handler_ = IndexHandler(std::make_shared<FileTree>(kCompressedFiles));
};

TEST_F(CompressedWebUITest, CompressedFormsWhereTheCallerTakesThem) {
  struct Case {
    std::string path;
    std::string accept_encoding;
    std::string encoding;  // "" for the plain bytes
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/assets/index-Cfc-6R2W.js", "", "", "0123456789"},
      {"/assets/index-Cfc-6R2W.js", "gzip", "gzip", "gz-js"},
      {"/assets/index-Cfc-6R2W.js", "gzip, deflate, br, zstd", "br", "br-js"},
      {"/assets/index-Cfc-6R2W.js", "BR;q=0.5, gzip;q=1", "br", "br-js"},
      {"/assets/index-Cfc-6R2W.js", "br;q=0, gzip", "gzip", "gz-js"},
      {"/assets/index-Cfc-6R2W.js", "br;q=0.0, gzip;q=0", "", "0123456789"},
      {"/assets/index-Cfc-6R2W.js", "*", "br", "br-js"},
      {"/assets/index-Cfc-6R2W.js", "*;q=0", "", "0123456789"},
      {"/assets/index-Cfc-6R2W.js", "identity", "", "0123456789"},
      {"/assets/only-gzip-AbCdEfGh.css", "br, gzip", "gzip", "gz-css"},
      {"/assets/only-gzip-AbCdEfGh.css", "br", "", "body{}"},
      {"/", "gzip, br", "br", "br-index"},
      {"/network", "gzip", "gzip", "gz-index"},
      {"/img/logo.svg", "gzip, br", "", "<svg/>"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.path, {{"Accept-Encoding", c.accept_encoding}});
    const std::string what = c.path + " [" + c.accept_encoding + "]";
    EXPECT_EQ(w.status(), 200) << what;
    EXPECT_EQ(w.headers().Get("Content-Encoding"), c.encoding) << what;
    EXPECT_EQ(w.body(), c.body) << what;
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(c.body.size())) << what;
    EXPECT_EQ(w.headers().Get("Vary"), c.path == "/img/logo.svg" ? "" : "Accept-Encoding") << what;
  }
  // A range is of the plain bytes.
  auto r = Get("/assets/index-Cfc-6R2W.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=2-4"}});
  EXPECT_EQ(r.status(), 206);
  EXPECT_EQ(r.body(), "234");
  EXPECT_EQ(r.headers().Get("Content-Encoding"), "");
  EXPECT_EQ(r.headers().Get("Vary"), "Accept-Encoding");
}

TEST_F(CompressedWebUITest, HashedBundlesAreKeptTheRestRevalidated) {
  struct Case {
    std::string path;
    std::string cache_control;
  };
  const std::vector<Case> cases = {
      {"/assets/index-Cfc-6R2W.js", "public, max-age=31536000, immutable"},
      {"/assets/only-gzip-AbCdEfGh.css", "public, max-age=31536000, immutable"},
      {"/assets/app.js", "no-cache"},
      {"/img/logo.svg", "no-cache"},
      {"/", "no-cache"},
      {"/console", "no-cache"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.path, {});
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.headers().Get("Cache-Control"), c.cache_control) << c.path;
    EXPECT_FALSE(w.headers().Get("ETag").empty()) << c.path;
  }
}

TEST_F(CompressedWebUITest, TheShellIsRevalidatedByItsEntityTag) {
  const std::string plain = Get("/", {}).headers().Get("ETag");
  const std::string br = Get("/", {{"Accept-Encoding", "br"}}).headers().Get("ETag");
  ASSERT_EQ(plain.size() > 2 && plain.front() == '"' && plain.back() == '"', true) << plain;
  EXPECT_NE(plain, br) << "each form has its own tag";
  EXPECT_EQ(Get("/network", {}).headers().Get("ETag"), plain) << "a page address is the same shell";
  EXPECT_NE(Get("/assets/app.js", {}).headers().Get("ETag"), plain);

  struct Case {
    std::string path;
    std::string accept_encoding;
    std::string if_none_match;
    int status;
  };
  const std::vector<Case> cases = {
      {"/", "", plain, 304},   {"/", "", "W/" + plain, 304}, {"/", "", "\"other\", " + plain, 304},
      {"/", "", "*", 304},     {"/", "br", br, 304},         {"/settings", "br", br, 304},
      {"/", "br", plain, 200}, {"/", "", br, 200},           {"/", "", "\"other\"", 200},
  };
  for (const auto& c : cases) {
    auto w = Get(c.path, {{"Accept-Encoding", c.accept_encoding}, {"If-None-Match", c.if_none_match}});
    const std::string what = c.path + " [" + c.accept_encoding + "] " + c.if_none_match;
    EXPECT_EQ(w.status(), c.status) << what;
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "") << what;
      EXPECT_EQ(w.headers().Get("ETag"), c.accept_encoding.empty() ? plain : br) << what;
      EXPECT_EQ(w.headers().Get("Cache-Control"), "no-cache") << what;
      EXPECT_EQ(w.headers().Get("Content-Encoding"), "") << what;
    }
  }
  // A POST is answered in full.
  auto r = MakeRequest("POST", "/");
  r.headers.Set("If-None-Match", plain);
  http::BufferedResponse w;
  handler_(w, r);
  EXPECT_EQ(w.status(), 200);
}

TEST(EmbeddedWebUITest, TheBinaryCarriesTheInterface) {
  const FileTree& tree = FileTree::Embedded();
  for (std::string name : {"index.html", "robots.txt", "manifest.json"}) {
    EXPECT_EQ(tree.Stat(name), FileTree::Kind::kFile) << name;
  }
  EXPECT_EQ(tree.Stat("assets"), FileTree::Kind::kDirectory);
  EXPECT_FALSE(tree.ReadDir("assets").empty());

  http::Handler handler = IndexHandler();
  http::Request r = MakeRequest("GET", "/network");
  http::BufferedResponse w;
  handler(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body().find("<title>ZK Lumora Runtime</title>"), std::string::npos);
  EXPECT_NE(w.body().find("id=\"app\""), std::string::npos);
  EXPECT_EQ(w.body(), *tree.ReadFile("index.html"));

  // The build compressed the bundles and shipped no icon font.
  std::size_t compressed = 0;
  for (const auto& e : tree.ReadDir("assets")) {
    const FileTree::File* f = tree.Open("assets/" + e.name);
    if (f != nullptr && e.name.ends_with(".js") && f->data.size() > 1024) {
      EXPECT_FALSE(f->gzip.empty()) << e.name;
      compressed += f->brotli.empty() ? 0 : 1;
    }
  }
  EXPECT_GT(compressed, 0u);
  EXPECT_EQ(tree.Stat("font-awesome"), FileTree::Kind::kNotExist);
}

}  // namespace
}  // namespace lumora::webserver::web_ui
