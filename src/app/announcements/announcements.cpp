#include "app/announcements/announcements.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace lumora::app::announcements {
namespace {

constexpr std::string_view kFeedPath = "/announcements";
constexpr std::string_view kFeedQuery = "target=runtime";
constexpr std::string_view kAcceptHeader = "Accept: application/json";
constexpr std::string_view kJSONContentType = "application/json";

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsHex(unsigned char c) { return std::isxdigit(c) != 0; }

bool ValidScheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s.front())) == 0) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool ValidPort(std::string_view port) {
  for (unsigned char c : port) {
    if (std::isdigit(c) == 0) return false;
  }
  return true;
}

// A host name or IPv4 address, or an IPv6 literal in brackets, with an
// optional port.
bool ValidAuthority(std::string_view authority) {
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : authority.substr(1, close - 1)) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return false;
    for (unsigned char c : host) {
      if (!IsUnreserved(c)) return false;
    }
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  return ValidPort(port);
}

// The path as it goes into the feed URL: escapes kept, characters that a
// path cannot carry percent-encoded. Empty optional for a control character
// or a broken escape.
std::optional<std::string> EscapedPath(std::string_view path) {
  static constexpr std::string_view kKeep = "!$&'()*+,;=:@/";
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '%') {
      if (i + 2 >= path.size() || !IsHex(static_cast<unsigned char>(path[i + 1])) ||
          !IsHex(static_cast<unsigned char>(path[i + 2]))) {
        return std::nullopt;
      }
      out += path.substr(i, 3);
      i += 2;
    } else if (IsUnreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

// Process-wide libcurl initialisation, done once before the first handle.
void EnsureCurl() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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

// The body of one fetch, bounded.
struct Body {
  std::string data;
  bool oversize = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const std::size_t n = size * count;
  if (body->data.size() + n > kMaxFeedBytes) {
    body->oversize = true;
    return 0;  // ends the transfer
  }
  body->data.append(data, n);
  return n;
}

// The body of the answer to a feed: the feed's JSON and a line end; none
// when no feed can be had.
std::optional<std::string> AnswerText(const Result<Feed>& feed) {
  if (!feed) return std::nullopt;
  auto text = EncodeFeed(*feed);
  if (!text) return std::nullopt;
  *text += '\n';
  return std::move(*text);
}

void WriteAnswer(webserver::http::ResponseWriter& w, const std::optional<std::string>& text) {
  if (!text) {
    webserver::http::Error(w, kUnavailable, 503);
    return;
  }
  w.Header().Set("Content-Type", std::string(kJSONContentType));
  w.Write(*text);
}

int Progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(userdata)->stop_requested() ? 1 : 0;
}

}  // namespace

std::string FeedURL(std::string_view base) {
  const auto colon = base.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(base.substr(0, colon));
  if (!ValidScheme(scheme)) return {};
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return {};

  std::string_view rest = base.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  // User information ("user:password@") is never sent on.
  if (authority.find('@') != std::string_view::npos || !ValidAuthority(authority)) return {};

  rest.remove_prefix(authorityEnd);
  std::string_view path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto escaped = EscapedPath(path);
  if (!escaped) return {};

  std::string url = scheme + "://";
  url += authority;
  url += *escaped;
  url += kFeedPath;
  url += '?';
  url += kFeedQuery;
  return url;
}

// The upstream HTTP client: one handle, reused for every fetch (so that a
// kept-alive connection is used again), touched only under the handler's
// lock.
class Handler::Client {
 public:
  Client(std::string url, std::string caFile) : url_(std::move(url)), caFile_(std::move(caFile)) {
    EnsureCurl();
    easy_.reset(curl_easy_init());
    curl_slist* headers = curl_slist_append(nullptr, std::string(kAcceptHeader).c_str());
    headers_.reset(headers);
    if (!easy_ || !headers_) return;
    CURL* c = easy_.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kFetchTimeout).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
    if (!caFile_.empty()) {
      // Added to the default trust store; without the OpenSSL back end the
      // file replaces it.
      if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &AddCaFile) == CURLE_OK) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile_);
      } else {
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
      }
    }
  }

  // The body of a 200 answer to a GET of the feed URL.
  Result<std::string> Get(const std::stop_token& ctx) {
    if (!easy_ || !headers_) return Fail("cannot create an HTTP client");
    CURL* c = easy_.get();
    Body body;
    errbuf_[0] = '\0';
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && status == 0) {
      // No answer came: the transport's error.
      return Fail(errbuf_[0] != '\0' ? std::string(errbuf_.data()) : std::string(curl_easy_strerror(rc)));
    }
    if (status != 200) return Fail(std::string(kErrUpstreamUnavailable));
    // The body broke off, or was longer than the feed may be.
    if (rc != CURLE_OK || body.oversize) return Fail(std::string(kErrInvalidResponseSize));
    return std::move(body.data);
  }

 private:
  const std::string url_;
  const std::string caFile_;
  std::unique_ptr<CURL, CurlDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
};

Handler::Handler(std::string_view baseURL, Options options)
    : url_(FeedURL(baseURL)),
      clock_(std::move(options.clock)),
      ctx_(std::move(options.ctx)),
      start_(std::move(options.start)) {
  if (!url_.empty()) client = std::make_unique<Client>(url_, std::move(options.caFile));
}

Handler::~Handler() = default;

void Handler::ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (r.method != "GET") {
    w.Header().Set("Allow", "GET");
    webserver::http::Error(w, kMethodNotAllowed, 405);
    return;
  }
  if (!r.raw_query.empty()) {
    webserver::http::Error(w, kInvalidQuery, 400);
    return;
  }
  if (auto answer = kept()) {
    WriteAnswer(w, AnswerText(*answer));
    return;
  }
  const std::shared_ptr<Handler> self = start_ ? weak_from_this().lock() : nullptr;
  const std::shared_ptr<webserver::http::DeferredReply> later =
      self ? webserver::http::DeferReply(r) : nullptr;
  if (!later) {
    WriteAnswer(w, AnswerText(get(ctx_)));
    return;
  }
  // The reply waits for the upstream without a handler thread: it joins
  // the fetch that runs, or starts one.
  {
    std::lock_guard lock(mu);
    waiting.push_back(later);
    if (fetching) return;
    fetching = true;
  }
  if (!start_([self] { self->fetchForWaiting(); })) {
    // No task can be had (the runtime is stopping): no fetch either.
    finishWaiting(Fail(std::string(kErrUnavailable)));
  }
}

std::optional<Result<Feed>> Handler::kept() {
  std::lock_guard lock(mu);
  const foundation::clock::SteadyTime now = clock_->Now();
  if (now >= retryAt) return std::nullopt;
  if (!cached) return Result<Feed>(Fail(std::string(kErrUnavailable)));
  Feed copy = *cached;
  copy.serverTime = copy.serverTime.Add(now - fetchedAt);
  return Result<Feed>(std::move(copy));
}

void Handler::fetchForWaiting() { finishWaiting(get(ctx_)); }

void Handler::finishWaiting(const Result<Feed>& feed) {
  std::vector<std::shared_ptr<webserver::http::DeferredReply>> replies;
  {
    std::lock_guard lock(mu);
    replies = std::move(waiting);
    waiting.clear();
    fetching = false;
  }
  const std::shared_ptr<const std::optional<std::string>> text =
      std::make_shared<const std::optional<std::string>>(AnswerText(feed));
  for (const auto& reply : replies) {
    reply->Finish([text](webserver::http::ResponseWriter& w) { WriteAnswer(w, *text); });
  }
}

Result<Feed> Handler::get(std::stop_token ctx) {
  std::lock_guard fetchLock(fetchMu);
  // A fetch that ended while this one waited for the lock answers it too.
  if (auto answer = kept()) return std::move(*answer);
  auto feed = fetch(std::move(ctx));
  std::lock_guard lock(mu);
  cached.reset();
  if (!feed) {
    retryAt = clock_->Now() + kRetryAfterFailure;
    return feed;
  }
  fetchedAt = clock_->Now();
  retryAt = fetchedAt + kCacheFor;
  if (feed->nextChangeAt) {
    // The change time moved onto the local clock. One already past (or
    // at the server's time) leaves the feed due again at once.
    const std::chrono::nanoseconds untilChange = feed->nextChangeAt->Sub(feed->serverTime);
    if (untilChange < kCacheFor) retryAt = fetchedAt + std::max(untilChange, std::chrono::nanoseconds(0));
  }
  cached = *feed;
  return feed;
}

Result<Feed> Handler::fetch(std::stop_token ctx) {
  if (url_.empty() || !client) return Fail(std::string(kErrNotConfigured));
  auto body = client->Get(ctx);
  if (!body) return std::move(body).error();
  return DecodeFeed(*body);
}

}  // namespace lumora::app::announcements
