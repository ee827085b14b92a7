#include "foundation/request/request.hpp"

#include <array>
#include <cctype>
#include <ctime>
#include <exception>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"

namespace lumora::foundation::request {
namespace {

constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr std::string_view kAccessTokenHeader = "X-Access-Token";
constexpr std::string_view kCookieHeader = "Cookie";

bool HasHeader(const HeaderTable& headers, std::string_view name) {
  for (const auto& [n, values] : headers) {
    if (!text::EqualFold(n, name)) continue;
    for (const auto& v : values) {
      if (!v.empty()) return true;
    }
  }
  return false;
}

void RemoveHeader(HeaderTable& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& entry) { return text::EqualFold(entry.first, name); });
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Form component: space as "+", everything but the unreserved characters
// percent-encoded.
void AppendFormEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
}

// Path: the unreserved characters and the sub-delimiters allowed in a path
// segment stay, every other byte (also "%") is percent-encoded.
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "$&+,/:;=@";
  std::string out;
  if (path.empty() || path.front() != '/') out += '/';
  for (unsigned char c : path) {
    if (IsUnreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Query: sent as given; only bytes that cannot appear in a URL are encoded.
std::string EscapeQuery(std::string_view query) {
  std::string out;
  for (unsigned char c : query) {
    if (c <= 0x20 || c >= 0x7F || c == '#') {
      AppendPercent(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status CheckHeaders(const HeaderTable& headers) {
  for (const auto& [name, values] : headers) {
    if (!ValidHeaderName(name)) return Fail(fmt::format("invalid header field name {:?}", name));
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) return Fail(fmt::format("invalid header field value for {:?}", name));
    }
  }
  return Ok();
}

// Process-wide libcurl initialisation, done once before the first handle.
void EnsureCurl() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One part of a parsed URL; empty when absent.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// The error text leaves the URL out: it may carry credentials.
Result<CurlUrl> ParseUrl(std::string_view url) {
  CurlUrl u(curl_url());
  if (!u) return Fail("out of memory");
  const std::string text(url);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return u;
}

// Scheme, host and port of `url` ("https://host:443"), for comparisons.
Result<std::string> Origin(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u) return std::move(u).error();
  return fmt::format("{}://{}:{}", text::ToLower(UrlPart(u->get(), CURLUPART_SCHEME)),
                     text::ToLower(UrlPart(u->get(), CURLUPART_HOST)),
                     UrlPart(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  body->append(data, size * count);
  return size * count;
}

// Trusts the configured CA file in addition to the default verify locations.
CURLcode AddCaFile(CURL* /*curl*/, void* ssl_ctx, void* userdata) {
  const auto* path = static_cast<const std::string*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

std::string EncodeForm(const Form& data) {
  std::string out;
  for (const auto& [name, values] : data) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      AppendFormEscaped(out, name);
      out += '=';
      AppendFormEscaped(out, value);
    }
  }
  return out;
}

// The in-memory cookie jar: a libcurl share handle attached to every call's
// handle, with one lock per kind of shared data. Besides the cookies it
// holds the open connections, the TLS sessions and the resolved names, so
// that calls one after another reuse one kept-alive connection to the
// service instead of paying a TCP and TLS handshake each.
class Request::Jar {
 public:
  Jar() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Jar::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Jar::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // Each is only an optimisation: a libcurl without it still works.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Jar() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Jar(const Jar&) = delete;
  Jar& operator=(const Jar&) = delete;

  CURLSH* handle() const { return share_; }

  // Where a request goes, as far as the cookies sent with it depend on it.
  struct Target {
    std::string host;  // lower case
    std::string path;  // starts with "/"
    bool secure = false;
  };

  // The first unexpired cookie `name`; with a target, the first that the
  // jar would send there.
  std::optional<std::string> Find(std::string_view name, const std::optional<Target>& target = {}) const {
    if (share_ == nullptr) return std::nullopt;
    CurlEasy easy(curl_easy_init());
    if (!easy) return std::nullopt;
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) return std::nullopt;
    Slist list(raw);
    const auto now = static_cast<long long>(std::time(nullptr));
    // Lines in the Netscape format: domain (with "#HttpOnly_" before it for
    // an HTTP-only cookie), tail match, path, secure, expiry (0 for a
    // session cookie), name, value; separated by tabs.
    for (const curl_slist* l = list.get(); l != nullptr; l = l->next) {
      std::vector<std::string_view> fields;
      std::string_view line(l->data);
      while (fields.size() < 6) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
      }
      if (fields.size() != 6 || fields[5] != name) continue;
      long long expires = 0;
      try {
        expires = std::stoll(std::string(fields[4]));
      } catch (const std::exception&) {
        continue;
      }
      if (expires != 0 && expires <= now) continue;
      if (target && !Matches(*target, fields)) continue;
      return std::string(line);
    }
    return std::nullopt;
  }

 private:
  // RFC 6265's domain, path and secure tests of one cookie line.
  static bool Matches(const Target& target, const std::vector<std::string_view>& fields) {
    std::string_view domain = fields[0];
    if (domain.starts_with(kHttpOnlyPrefix)) domain.remove_prefix(kHttpOnlyPrefix.size());
    if (domain.starts_with('.')) domain.remove_prefix(1);
    const std::string lower = text::ToLower(domain);
    const bool tail = fields[1] == "TRUE";
    const bool domainMatch =
        target.host == lower || (tail && target.host.size() > lower.size() && target.host.ends_with(lower) &&
                                 target.host[target.host.size() - lower.size() - 1] == '.');
    if (!domainMatch) return false;
    const std::string_view path = fields[2];
    const bool pathMatch = target.path == path || (target.path.starts_with(path) &&
                                                   (path.ends_with('/') || target.path[path.size()] == '/'));
    if (!pathMatch) return false;
    return fields[3] != "TRUE" || target.secure;
  }

  static constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* userptr) {
    static_cast<Jar*>(userptr)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* userptr) {
    static_cast<Jar*>(userptr)->mu_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> mu_;
};

struct Request::Transfer {
  long status = 0;
  std::string body;
  std::string url;  // where the reply came from
};

Request::Request(Config config) : config_(std::move(config)) {
  EnsureCurl();
  if (!HasHeader(config_.Headers, kUserAgentHeader)) {
    RemoveHeader(config_.Headers, kUserAgentHeader);
    config_.Headers.emplace_back(std::string(kUserAgentHeader), std::vector{std::string(kDefaultUserAgent)});
  }
  CookieJar = std::make_unique<Jar>();
}

Request::~Request() = default;

Status Request::Get(std::string_view endpoint, const Form& data, int* statusCode, nlohmann::json* result) {
  return New("GET", endpoint, data, statusCode, result);
}

Status Request::Post(std::string_view endpoint, const Form& data, int* statusCode, nlohmann::json* result) {
  return New("POST", endpoint, data, statusCode, result);
}

Status Request::Put(std::string_view endpoint, const Form& data, int* statusCode, nlohmann::json* result) {
  return New("PUT", endpoint, data, statusCode, result);
}

Status Request::Delete(std::string_view endpoint, const Form& data, int* statusCode, nlohmann::json* result) {
  return New("DELETE", endpoint, data, statusCode, result);
}

Status Request::New(std::string_view method, std::string_view endpoint, const Form& data, int* statusCode,
                    nlohmann::json* result) {
  auto req = Prepare(method, endpoint, data);
  if (!req) return std::move(req).error();
  return Send(*req, statusCode, result);
}

Status Request::PostUnauthenticated(std::string_view endpoint, const Form& data, int* statusCode,
                                    nlohmann::json* result) {
  auto req = Prepare("POST", endpoint, data);
  if (!req) return std::move(req).error();
  return send(*req, statusCode, result, false);
}

Result<PreparedRequest> Request::Prepare(std::string_view method, std::string_view endpoint,
                                         const Form& data) const {
  auto base = ParseUrl(config_.BaseURL);
  if (!base) return std::move(base).error().Wrap("invalid base URL");
  CURLU* u = base->get();

  // The endpoint's first "?"-piece is the path, the second the query; any
  // further piece is dropped. Without a query piece the base URL's stays.
  std::string_view path = endpoint;
  std::optional<std::string_view> query;
  if (const auto q = endpoint.find('?'); q != std::string_view::npos) {
    path = endpoint.substr(0, q);
    std::string_view rest = endpoint.substr(q + 1);
    query = rest.substr(0, rest.find('?'));
  }

  std::string url = UrlPart(u, CURLUPART_SCHEME) + "://";
  if (const std::string user = UrlPart(u, CURLUPART_USER); !user.empty()) {
    url += user;
    if (const std::string password = UrlPart(u, CURLUPART_PASSWORD); !password.empty()) url += ":" + password;
    url += '@';
  }
  url += UrlPart(u, CURLUPART_HOST);
  if (const std::string port = UrlPart(u, CURLUPART_PORT); !port.empty()) url += ":" + port;
  url += EscapePath(path);
  const std::string final_query = query ? EscapeQuery(*query) : UrlPart(u, CURLUPART_QUERY);
  if (!final_query.empty()) url += "?" + final_query;

  PreparedRequest req{std::string(method), std::move(url), config_.Headers, EncodeForm(data)};
  if (req.method == "PUT" || req.method == "POST" || req.method == "DELETE") {
    RemoveHeader(req.headers, kContentTypeHeader);
    req.headers.emplace_back(std::string(kContentTypeHeader), std::vector{std::string(kFormContentType)});
  }
  LUMORA_TRY(CheckHeaders(req.headers));
  return req;
}

Status Request::Send(const PreparedRequest& req, int* statusCode, nlohmann::json* result) {
  return send(req, statusCode, result, true);
}

Status Request::send(const PreparedRequest& req, int* statusCode, nlohmann::json* result,
                     bool renewalAllowed) {
  // Renewal only for requests to the base URL's origin that do not carry
  // their own credentials.
  std::optional<std::string> base_origin;
  bool renewable = renewalAllowed && static_cast<bool>(config_.RecoverAuthentication) &&
                   !HasHeader(req.headers, kAuthorizationHeader) &&
                   !HasHeader(req.headers, kAccessTokenHeader) && !HasHeader(req.headers, kCookieHeader);
  if (renewable) {
    auto origin = Origin(config_.BaseURL);
    auto req_origin = Origin(req.url);
    renewable = origin && req_origin && *origin == *req_origin;
    if (renewable) base_origin = *origin;
  }
  std::uint64_t generation = 0;
  if (renewable) {
    std::lock_guard lock(authMu);
    generation = authGeneration;
  }

  Transfer reply;
  LUMORA_TRY(Perform(req, reply));

  if (IsRedirect(reply.status)) {
    return ResponseError{static_cast<int>(reply.status), std::string(kErrApiRedirect),
                         std::string(kApiRedirectRefused)}
        .ToError();
  }

  if (reply.status >= 200 && reply.status <= 299) {
    if (statusCode != nullptr) *statusCode = static_cast<int>(reply.status);
    if (result != nullptr) {
      // Bounded parse: a reply nested too deeply is refused as invalid
      // instead of overflowing the stack of whoever copies it later.
      auto decoded = json_input::Parse(reply.body);
      if (!decoded) return Fail(std::string(kInvalidJsonReply));
      *result = std::move(*decoded);
    }
    return Ok();
  }

  std::string code;
  if (auto decoded = json_input::Parse(reply.body); decoded && decoded->is_object()) {
    if (auto it = decoded->find("code"); it != decoded->end() && it->is_string())
      code = it->get<std::string>();
  }

  if (renewable && reply.status == 401 && code == kErrUnauthorized) {
    auto reply_origin = Origin(reply.url.empty() ? req.url : reply.url);
    if (reply_origin && *reply_origin == *base_origin) {
      LUMORA_TRY(recoverAuthentication(generation));
      PreparedRequest again = req;
      // The jar supplies the renewed login cookie.
      RemoveHeader(again.headers, kCookieHeader);
      return send(again, statusCode, result, false);
    }
  }

  return ResponseError{static_cast<int>(reply.status), std::move(code), std::move(reply.body)}.ToError();
}

Status Request::recoverAuthentication(std::uint64_t generation) {
  std::unique_lock lock(authMu);
  auth_done_.wait(lock, [this] { return !renewing_; });
  if (generation != authGeneration) return authError;
  if (!authError && authAttempt && Now() - *authAttempt < config_.RenewalRetryAfter) return authError;

  authAttempt = Now();
  renewing_ = true;
  lock.unlock();

  Status outcome;
  if (!config_.RecoverAuthentication) {
    outcome = Fail("no authentication renewal configured");
  } else {
    try {
      outcome = config_.RecoverAuthentication();
    } catch (const std::exception& e) {
      outcome = Fail(e.what());
    } catch (...) {
      outcome = Fail("authentication renewal failed");
    }
  }

  lock.lock();
  authError = outcome;
  ++authGeneration;
  renewing_ = false;
  lock.unlock();
  auth_done_.notify_all();
  return outcome;
}

std::optional<std::string> Request::Cookie(std::string_view name) const { return CookieJar->Find(name); }

Result<std::optional<std::string>> Request::CookieFor(std::string_view url, std::string_view name) const {
  auto u = ParseUrl(url);
  if (!u) return std::move(u).error();
  Jar::Target target;
  target.host = text::ToLower(UrlPart(u->get(), CURLUPART_HOST));
  target.path = UrlPart(u->get(), CURLUPART_PATH);
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  target.secure = text::EqualFold(UrlPart(u->get(), CURLUPART_SCHEME), "https");
  return CookieJar->Find(name, target);
}

clock::SteadyTime Request::Now() const { return config_.Clock->Now(); }

Status Request::Perform(const PreparedRequest& req, Transfer& out) const {
  LUMORA_TRY(CheckHeaders(req.headers));
  if (CookieJar->handle() == nullptr) return Fail("cookie jar unavailable");
  CurlEasy easy(curl_easy_init());
  if (!easy) return Fail("cannot create an HTTP client");
  CURL* c = easy.get();

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_SHARE, CookieJar->handle());
  // Turns the cookie engine on; the cookies themselves are the jar's.
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  if (!config_.CaFile.empty()) {
    // Added to the default trust store; without the OpenSSL back end the
    // file replaces it.
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &AddCaFile) == CURLE_OK) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &config_.CaFile);
    } else {
      curl_easy_setopt(c, CURLOPT_CAINFO, config_.CaFile.c_str());
    }
  }

  const bool has_body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  Slist headers;
  auto add = [&headers](const std::string& line) -> Status {
    // Appending returns the list's head, which changes only for the first.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return Fail("out of memory");
    if (!headers) headers.reset(head);
    return Ok();
  };
  for (const auto& [name, values] : req.headers) {
    for (const auto& value : values) {
      // "Name;" is libcurl's way to send an empty value ("Name:" removes).
      LUMORA_TRY(add(value.empty() ? name + ";" : name + ": " + value));
    }
  }
  // No body type of libcurl's own, and no "Expect: 100-continue".
  if (has_body && !HasHeader(req.headers, kContentTypeHeader)) LUMORA_TRY(add("Content-Type:"));
  LUMORA_TRY(add("Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    return Fail(detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    out.url = effective;
  }
  return Ok();
}

}  // namespace lumora::foundation::request
