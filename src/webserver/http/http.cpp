#include "webserver/http/http.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::webserver::http {
namespace {

// Optional white space around HTTP field parts.
constexpr std::string_view kOptionalWhiteSpace = " \t";

std::string_view Trim(std::string_view s) { return foundation::text::Trim(s, kOptionalWhiteSpace); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path is its own CleanPath: rooted, with no empty, "." or ".."
// segment (the last one may be empty: a trailing "/").
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t pos = 1;
  while (pos < p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    const std::string_view part = p.substr(pos, next - pos);
    if ((part.empty() && next < p.size()) || part == "." || part == "..") return false;
    pos = next + 1;
  }
  return true;
}

// Field names are ASCII tokens: compared letter case aside, without the
// locale.
bool FieldNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::size_t kTypicalFieldCount = 8;

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (FieldNameEqual(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (FieldNameEqual(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return FieldNameEqual(e.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  // Room for a typical header at once instead of growing step by step.
  if (entries_.capacity() == 0) entries_.reserve(kTypicalFieldCount);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return FieldNameEqual(e.first, name); });
}

std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) out.push_back(v);
  }
  return out;
}

namespace {
std::optional<std::string> FindCookie(const Headers& headers, std::string_view name) {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}
}  // namespace

std::string Request::Cookie(std::string_view name) const { return FindCookie(headers, name).value_or(""); }

bool Request::HasCookie(std::string_view name) const { return FindCookie(headers, name).has_value(); }

void BufferedResponse::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
}

void BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

DeferredReply::DeferredReply(std::shared_ptr<ReplyDeferral> deferral, std::stop_token done)
    : deferral_(std::move(deferral)), done_(std::move(done)) {}

DeferredReply::~DeferredReply() {
  if (auto deferral = Release()) {
    deferral->Deliver([](ResponseWriter& w) { Error(w, "Internal Server Error", 500); });
  }
}

std::shared_ptr<ReplyDeferral> DeferredReply::Release() {
  std::lock_guard lock(mu_);
  return std::move(deferral_);
}

void DeferredReply::Finish(std::function<void(ResponseWriter&)> write) {
  if (auto deferral = Release()) deferral->Deliver(std::move(write));
}

std::shared_ptr<DeferredReply> DeferReply(Request& r) {
  const auto* deferral = r.context.Get<std::shared_ptr<ReplyDeferral>>(kReplyDeferralKey);
  if (deferral == nullptr || !*deferral || !(*deferral)->Claim()) return nullptr;
  return std::make_shared<DeferredReply>(*deferral, r.done);
}

namespace {

// "scheme://...": a letter, then letters, digits, "+", "-" or ".", then "://".
bool HasScheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool KeepInPath(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (KeepInPath(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string location(url);
  // Only a URL with its own scheme is passed on as it is. Anything else is a
  // path on this server: "//host" and "/" + backslash + "host" would send a browser to
  // another host, so they are cleaned like every path, and a backslash
  // (never part of a URL, read as "/" by browsers) is escaped.
  const bool absolute = HasScheme(location);
  if (!absolute && !location.empty() && location.front() != '/') {
    // Relative to the directory of the request path.
    std::string dir = r.path;
    dir.erase(dir.rfind('/') + 1);
    location = dir + location;
  }
  if (!absolute) {
    std::string query;
    if (std::size_t q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.erase(q);
    }
    const bool trailing = !location.empty() && location.back() == '/';
    location = CleanPath(location);
    if (trailing && location.back() != '/') location += '/';
    location += query;
    std::string escaped;
    for (char c : location) {
      if (c == '\\') {
        escaped += "%5C";
      } else {
        escaped += c;
      }
    }
    location = std::move(escaped);
  }
  w.Header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.method == "GET") {
    // The location may carry request text (a path, a Host): escaped for HTML.
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", escaped, StatusText(status)));
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string DetectContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  std::string_view rest = head.substr(i);
  auto starts_fold = [&](std::string_view p) {
    return rest.size() >= p.size() && foundation::text::EqualFold(rest.substr(0, p.size()), p);
  };
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<!--", "<TITLE", "<DIV"}) {
    if (starts_fold(tag)) return "text/html; charset=utf-8";
  }
  if (starts_fold("<?xml")) return "text/xml; charset=utf-8";
  if (head.rfind("%PDF-", 0) == 0) return "application/pdf";
  if (head.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "image/png";
  if (head.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && u != 0x1B;
  });
  if (!binary &&
      foundation::text::IsValidUtf8(head.size() < body.size() ? head.substr(0, head.size() - 3) : head)) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out =
      p.front() == '/' ? foundation::utils::CleanPath(p) : foundation::utils::CleanPath("/" + std::string(p));
  const bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out += '/';
  return out;
}

bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!PercentDecode(pair.substr(0, eq), &key, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), &value, true)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

bool ParseTarget(Request& r) {
  std::string_view t = r.target;
  if (t.empty() || t.front() != '/') return false;
  std::size_t q = t.find('?');
  r.raw_path = std::string(t.substr(0, q));
  r.raw_query.clear();
  r.force_query = false;
  if (q != std::string_view::npos) {
    r.raw_query = std::string(t.substr(q + 1));
    r.force_query = r.raw_query.empty();
  }
  if (std::size_t hash = r.raw_query.find('#'); hash != std::string::npos) r.raw_query.erase(hash);
  return PercentDecode(r.raw_path, &r.path);
}

void ServeMux::Handle(std::string pattern, Handler handler, HandlerKind kind) {
  RouteOptions options;
  options.kind = kind;
  Handle(std::move(pattern), std::move(handler), std::move(options));
}

void ServeMux::Handle(std::string pattern, Handler handler, RouteOptions options) {
  routes_[std::move(pattern)] = Route{std::move(handler), std::move(options)};
}

const std::pair<const std::string, ServeMux::Route>* ServeMux::Find(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &*it;
  const std::pair<const std::string, Route>* best = nullptr;
  for (const auto& entry : routes_) {
    const std::string& pattern = entry.first;
    if (pattern.empty() || pattern.back() != '/') continue;
    if (path.size() >= pattern.size() && path.compare(0, pattern.size(), pattern) == 0 &&
        (best == nullptr || pattern.size() > best->first.size())) {
      best = &entry;
    }
  }
  return best;
}

std::pair<const Handler*, std::string> ServeMux::Match(std::string_view path) const {
  const auto* route = Find(path);
  if (route == nullptr) return {nullptr, std::string()};
  return {&route->second.handler, route->first};
}

HandlerKind ServeMux::KindFor(std::string_view path) const {
  const auto* route = Find(path);
  return route == nullptr ? HandlerKind::kNonBlocking : route->second.options.kind;
}

std::vector<std::string> ServeMux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& [p, h] : routes_) out.push_back(p);
  return out;
}

const std::pair<const std::string, ServeMux::Route>* ServeMux::Serving(std::string_view method,
                                                                       std::string_view path,
                                                                       std::string* redirect) const {
  redirect->clear();
  // CONNECT names an authority, not a path: it is never cleaned.
  if (method != "CONNECT" && !IsCleanPath(path)) {
    std::string clean = CleanPath(path);
    if (clean != path) {
      *redirect = std::move(clean);
      return nullptr;
    }
  }
  // "/tree" served by the "/tree/" subtree when "/tree" itself has no route.
  const auto exact = routes_.find(path);
  if (exact != routes_.end()) return &*exact;
  if (!path.empty() && path.back() != '/' && routes_.find(std::string(path) + "/") != routes_.end()) {
    *redirect = std::string(path) + "/";
    return nullptr;
  }
  return Find(path);
}

std::size_t ServeMux::MaxBodyBytesFor(std::string_view path) const {
  std::string redirect;
  const auto* route = Serving("GET", path, &redirect);
  return route == nullptr ? kDefaultMaxBodyBytes : route->second.options.max_body_bytes;
}

void LowerBodyLimit(const Request& head, std::size_t bytes) {
  const auto* limit = head.context.Get<std::shared_ptr<BodyLimit>>(kBodyLimitKey);
  if (limit != nullptr && *limit) (*limit)->bytes = std::min((*limit)->bytes, bytes);
}

bool ServeMux::AdmitHead(ResponseWriter& w, const Request& head) const {
  std::string redirect;
  const auto* route = Serving(head.method, head.path, &redirect);
  if (route == nullptr || !route->second.options.head_gate) return true;
  return route->second.options.head_gate(w, head);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string redirect;
  const auto* route = Serving(r.method, r.path, &redirect);
  if (!redirect.empty()) {
    // The decoded path goes back percent-encoded: "/%5Chost/./" must not
    // come back with a bare backslash, which a browser reads as "//host/".
    std::string url = EscapePath(redirect);
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    w.Header().Set("Location", url);
    w.WriteHeader(301);
    return;
  }
  if (route == nullptr) {
    NotFound(w, r);
    return;
  }
  route->second.handler(w, r);
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view address) {
  const auto i = address.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (address.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (address.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(host, address.substr(i + 1));
}

}  // namespace lumora::webserver::http
