#include "webserver/web_ui/web_ui.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::webserver::web_ui {
namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kHTML = "text/html; charset=utf-8";

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<TypeByExtension, 27> kTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};

// The extension of the last element of a slash-separated path, dot
// included; "" when it has none.
std::string_view Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') return {};
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// CleanPath without a trailing "/" (except for the root).
std::string CleanName(std::string_view path) {
  std::string clean = http::CleanPath(path);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

using http::EscapePath;

std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void LocalRedirect(http::ResponseWriter& w, const http::Request& r, std::string_view path) {
  std::string location = EscapePath(path);
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

std::string_view TrimBlank(std::string_view s) { return foundation::text::Trim(s, " \t"); }

std::optional<std::uint64_t> ParseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// The ranges of a "Range: bytes=..." header within a body of `size` bytes.
RangeError ParseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.empty()) return RangeError::kNone;
  if (!header.starts_with(kPrefix)) return RangeError::kInvalid;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view range_text = TrimBlank(rest.substr(0, comma));
    if (!range_text.empty()) {
      const std::size_t dash = range_text.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view first = TrimBlank(range_text.substr(0, dash));
      const std::string_view last = TrimBlank(range_text.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The final `last` bytes. None of them ("-0", or any suffix of an
        // empty body) selects nothing: no overlap rather than a range that
        // ends before it starts.
        auto n = ParseCount(last);
        if (!n) return RangeError::kInvalid;
        const std::uint64_t count = std::min(*n, size);
        if (count == 0) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        r.start = size - count;
        r.length = size - r.start;
      } else {
        auto start = ParseCount(first);
        if (!start) return RangeError::kInvalid;
        if (*start >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
          continue;
        }
        r.start = *start;
        if (last.empty()) {
          r.length = size - r.start;
        } else {
          auto end = ParseCount(last);
          if (!end || *end < r.start) return RangeError::kInvalid;
          r.length = std::min(*end, size - 1) - r.start + 1;
        }
      }
      out->push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (no_overlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

void ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::string_view data) {
  if (!w.Header().Has("Content-Type")) {
    std::string_view type = ContentTypeByExtension(name);
    w.Header().Set("Content-Type", type.empty() ? http::DetectContentType(data) : std::string(type));
  }
  const std::uint64_t size = data.size();
  std::string range = r.headers.Get("Range");
  // Without validators an If-Range condition never holds: send everything.
  if ((r.method == "GET" || r.method == "HEAD") && r.headers.Has("If-Range")) range.clear();

  std::vector<ByteRange> ranges;
  switch (ParseRanges(range, size, &ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      http::Error(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::kInvalid:
      http::Error(w, "invalid range", 416);
      return;
  }
  std::uint64_t total = 0;
  for (const ByteRange& br : ranges) total += br.length;

  int status = 200;
  std::string_view body = data;
  // One range is served as such; several get the whole file.
  if (ranges.size() == 1 && total <= size) {
    const ByteRange& br = ranges.front();
    status = 206;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    body = data.substr(br.start, br.length);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(body);
}

void DirList(const FileTree& tree, std::string_view dir, http::ResponseWriter& w, const http::Request& r) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileTree::DirEntry& e : tree.ReadDir(dir)) {
    const std::string name = e.name + (e.directory ? "/" : "");
    std::string href = EscapePath(name);
    // A name like "a:b" must not read as a URL scheme.
    if (name.find(':') != std::string::npos) href = "./" + href;
    body += fmt::format("<a href=\"{}\">{}</a>\n", EscapeHTML(href), EscapeHTML(name));
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", std::string(kHTML));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(body);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  std::string ext(Ext(name));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

void ServeFiles(const FileTree& tree, http::ResponseWriter& w, http::Request& r) {
  if (r.path.empty() || r.path.front() != '/') r.path = "/" + r.path;
  const std::string& url = r.path;
  if (url.ends_with("/index.html")) {
    LocalRedirect(w, r, http::CleanPath(url.substr(0, url.size() - kIndexPage.size())));
    return;
  }
  const std::string name = CleanName(url);
  const std::string fs_name = name == "/" ? "." : name.substr(1);
  const FileTree::Kind kind = tree.Stat(fs_name);
  if (kind != FileTree::Kind::kFile && kind != FileTree::Kind::kDirectory) {
    http::NotFound(w, r);
    return;
  }
  if (kind == FileTree::Kind::kFile) {
    if (url.back() == '/') {
      LocalRedirect(w, r, name);
      return;
    }
    ServeContent(w, r, fs_name, *tree.ReadFile(fs_name));
    return;
  }
  if (url.back() != '/') {
    LocalRedirect(w, r, name == "/" ? name : name + "/");
    return;
  }
  const std::string index =
      fs_name == "." ? std::string(kIndexPage) : fs_name + "/" + std::string(kIndexPage);
  if (auto data = tree.ReadFile(index)) {
    ServeContent(w, r, index, *data);
    return;
  }
  DirList(tree, fs_name, w, r);
}

void staticIndexHandler(const FileTree& tree, http::ResponseWriter& w, http::Request& r) {
  if (r.path.empty() || r.path.front() != '/') r.path = "/" + r.path;
  const std::string clean = CleanName(r.path);
  foundation::logger::Debug("Opening", clean);
  std::string file = clean.substr(1);
  if (file.empty()) file = kIndexPage;

  if (tree.Stat(file) != FileTree::Kind::kNotExist) {
    ServeFiles(tree, w, r);
    return;
  }
  if (Ext(file).empty()) {
    foundation::logger::Debug(file, "not found, fallback to /index.html");
    if (auto index = tree.ReadFile(kIndexPage)) {
      w.Header().Set("Content-Type", std::string(kHTML));
      w.WriteHeader(200);
      if (r.method != "HEAD") w.Write(*index);
      return;
    }
  }
  http::NotFound(w, r);
}

http::Handler IndexHandler() {
  const FileTree& tree = FileTree::Embedded();
  return [&tree](http::ResponseWriter& w, http::Request& r) { staticIndexHandler(tree, w, r); };
}

http::Handler IndexHandler(std::shared_ptr<const FileTree> tree) {
  return [tree = std::move(tree)](http::ResponseWriter& w, http::Request& r) {
    staticIndexHandler(*tree, w, r);
  };
}

}  // namespace lumora::webserver::web_ui
