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

// Hashed names carry their content: a browser may keep them for good.
constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";
// Every other file is checked with its entity tag before it is used.
constexpr std::string_view kCacheRevalidate = "no-cache";

// A bundle of the build: below "assets/", its name ending in "-" and a
// content hash of 8 characters of [A-Za-z0-9_-] before the extension
// ("index-B2x_9aQz.js", "AppLayout-Cfc-6R2W.css").
bool HashedName(std::string_view path) {
  constexpr std::size_t kHashLength = 8;
  if (!path.starts_with("assets/")) return false;
  const std::string_view base = path.substr(path.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot < kHashLength + 2) return false;
  const std::string_view stem = base.substr(0, dot);
  if (stem[stem.size() - kHashLength - 1] != '-') return false;
  for (char c : stem.substr(stem.size() - kHashLength)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Whether the Accept-Encoding values take `coding`: listed with a non-zero
// weight, or not listed and "*" with a non-zero weight.
bool AcceptsCoding(const std::vector<std::string>& values, std::string_view coding) {
  std::optional<bool> named;
  std::optional<bool> any;
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::size_t semi = element.find(';');
      const std::string_view name = TrimBlank(element.substr(0, semi));
      bool weight = true;
      if (semi != std::string_view::npos) {
        const std::string_view param = TrimBlank(element.substr(semi + 1));
        if (param.size() >= 2 && Lower(param[0]) == 'q' && param[1] == '=') {
          const std::string_view q = TrimBlank(param.substr(2));
          weight = q.empty() || q.find_first_not_of("0.") != std::string_view::npos;
        }
      }
      if (EqualFold(name, coding)) named = weight;
      if (name == "*") any = weight;
    }
  }
  if (named) return *named;
  return any.value_or(false);
}

// Whether an If-None-Match value names `etag` (weak comparison) or is "*".
bool NoneMatch(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view tag = TrimBlank(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

// The entity tag of a compressed form: the file's tag with the coding
// before its closing quote.
std::string CodedTag(std::string_view etag, std::string_view coding) {
  return std::string(etag.substr(0, etag.size() - 1)) + "-" + std::string(coding) + "\"";
}

void ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  const FileTree::File& file, bool ranges_allowed = true) {
  const std::string_view data = file.data;
  if (!w.Header().Has("Content-Type")) {
    std::string_view type = ContentTypeByExtension(name);
    w.Header().Set("Content-Type", type.empty() ? http::DetectContentType(data) : std::string(type));
  }
  w.Header().Set("Cache-Control", std::string(HashedName(name) ? kCacheImmutable : kCacheRevalidate));
  const bool compressed = !file.gzip.empty() || !file.brotli.empty();
  if (compressed) w.Header().Set("Vary", "Accept-Encoding");

  std::string range = ranges_allowed ? r.headers.Get("Range") : std::string();
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  // A range is taken only of the plain bytes, and under If-Range only while
  // they are the ones the caller has.
  if (get_or_head && r.headers.Has("If-Range") && r.headers.Get("If-Range") != file.etag) range.clear();

  // The compressed form the caller takes, smallest first; the plain bytes
  // for a range.
  std::string_view body = data;
  std::string etag = file.etag;
  if (range.empty()) {
    const std::vector<std::string> accepted = r.headers.Values("Accept-Encoding");
    if (!file.brotli.empty() && AcceptsCoding(accepted, "br")) {
      body = file.brotli;
      etag = CodedTag(file.etag, "br");
      w.Header().Set("Content-Encoding", "br");
    } else if (!file.gzip.empty() && AcceptsCoding(accepted, "gzip")) {
      body = file.gzip;
      etag = CodedTag(file.etag, "gzip");
      w.Header().Set("Content-Encoding", "gzip");
    }
  }
  w.Header().Set("ETag", etag);
  if (get_or_head && r.headers.Has("If-None-Match") && NoneMatch(r.headers.Get("If-None-Match"), etag)) {
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Encoding");
    w.WriteHeader(304);
    return;
  }

  const std::uint64_t size = data.size();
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
  // One range is served as such; several get the whole file.
  if (ranges.size() == 1 && total <= size) {
    const ByteRange& br = ranges.front();
    status = 206;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    body = data.substr(br.start, br.length);
  }
  if (ranges_allowed) w.Header().Set("Accept-Ranges", "bytes");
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
    ServeContent(w, r, fs_name, *tree.Open(fs_name));
    return;
  }
  if (url.back() != '/') {
    LocalRedirect(w, r, name == "/" ? name : name + "/");
    return;
  }
  const std::string index =
      fs_name == "." ? std::string(kIndexPage) : fs_name + "/" + std::string(kIndexPage);
  if (const FileTree::File* file = tree.Open(index)) {
    ServeContent(w, r, index, *file);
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
    if (const FileTree::File* index = tree.Open(kIndexPage)) {
      // The page shell as such, whatever range was asked.
      w.Header().Set("Content-Type", std::string(kHTML));
      ServeContent(w, r, kIndexPage, *index, /*ranges_allowed=*/false);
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
