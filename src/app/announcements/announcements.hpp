#pragma once

// The announcements relay: the web interface's "/announcements" route,
// answered with the cloud service's announcements feed for runtimes,
// fetched from the REST host and kept for a short while.
//
// Serving (ServeHTTP): every answer carries "Cache-Control: no-store". Only
// GET is taken (others: 405 "Method not allowed" with "Allow: GET"), and
// only without a query (400 "Invalid announcement query"). The feed is
// answered as JSON followed by a line end; whenever none can be had, 503
// "Announcements unavailable" (the reason stays here).
//
// Cache and fetch (get): one fetch at a time, so that concurrent requests
// wait for one fetch instead of starting several. A request that finds no
// answer kept waits for the fetch without a handler thread when it can:
// its reply is left for later (http::DeferReply) and the fetch runs on a
// task of Options::start, whose result answers every request waiting for
// it. Otherwise (no starter, a request made by hand, a Handler not owned by
// a shared_ptr) the handler waits for the fetch itself. The cache: a good feed is kept for 15 s, or until its
// "nextChangeAt" moved onto the local clock when that comes sooner, and is answered meanwhile with its
// "serverTime" moved on by the time since it was fetched. A failed fetch leaves nothing kept and blocks the
// next for 5 s.
//
// The upstream client: 5 s for the whole fetch, redirects not followed (a
// redirect is the answer), "Accept: application/json", bodies above
// kMaxFeedBytes refused; HTTPS verifies the peer and its name against the
// system's trust store and the extra CA file.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/announcements/feed.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::announcements {

// The texts of the relay.
inline constexpr std::string_view kMethodNotAllowed = "Method not allowed";
inline constexpr std::string_view kInvalidQuery = "Invalid announcement query";
inline constexpr std::string_view kUnavailable = "Announcements unavailable";
inline constexpr std::string_view kErrUnavailable = "announcements unavailable";
inline constexpr std::string_view kErrNotConfigured = "announcements upstream not configured";
inline constexpr std::string_view kErrUpstreamUnavailable = "announcements upstream unavailable";
inline constexpr std::string_view kErrInvalidResponseSize = "invalid announcement response size";

inline constexpr std::chrono::seconds kCacheFor{15};
inline constexpr std::chrono::seconds kRetryAfterFailure{5};
inline constexpr std::chrono::seconds kFetchTimeout{5};

// The feed URL of a REST base URL: its scheme ("http" or "https"), host
// and port, its path without trailing "/" followed by "/announcements",
// and the query "target=runtime" (the base's query and fragment are
// dropped). Empty when the base URL does not parse, has another scheme, no
// host, or user information.
std::string FeedURL(std::string_view baseURL);

struct Options {
  // The clock of the cache; required.
  std::shared_ptr<foundation::clock::Clock> clock;
  // Extra trusted CA certificates (PEM file) besides the system's, as the
  // REST client has them; empty for the system's alone.
  std::string caFile;
  // Ends a fetch in progress (the application context).
  std::stop_token ctx;
  // Starts a task off the handler threads, on which a fetch that requests
  // wait for runs; false when it refuses (the task is not run). Empty:
  // each request waits for the fetch on its own handler thread.
  std::function<bool(std::function<void()>)> start;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::string_view baseURL, Options options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The HTTP handler; safe to call from any number of threads at once.
  void ServeHTTP(webserver::http::ResponseWriter& w, webserver::http::Request& r);

  // The feed as the cache gives it (see the top of the file); the fetch
  // ends early when `ctx` ends.
  Result<Feed> get(std::stop_token ctx);

  // The feed URL; empty when not configured.
  const std::string& url() const { return url_; }

 private:
  class Client;

  Result<Feed> fetch(std::stop_token ctx);
  // The answer kept: the feed, or the failure, while the fetch is not due.
  std::optional<Result<Feed>> kept();
  // Runs one fetch and answers the requests waiting for it.
  void fetchForWaiting();
  // Answers every request waiting with `feed`.
  void finishWaiting(const Result<Feed>& feed);

  const std::string url_;
  const std::shared_ptr<foundation::clock::Clock> clock_;
  const std::stop_token ctx_;
  const std::function<bool(std::function<void()>)> start_;
  // Held for the whole of a fetch (one at a time); taken before mu.
  std::mutex fetchMu;
  std::unique_ptr<Client> client;  // guarded by fetchMu
  // Guards everything below; never held across a fetch.
  std::mutex mu;
  // The replies waiting for the fetch of a task, and whether one runs.
  std::vector<std::shared_ptr<webserver::http::DeferredReply>> waiting;  // guarded by mu
  bool fetching = false;                                                 // guarded by mu
  std::optional<Feed> cached;                                            // guarded by mu
  foundation::clock::SteadyTime fetchedAt{};                             // guarded by mu
  foundation::clock::SteadyTime retryAt{};                               // guarded by mu; zero: unset
};

}  // namespace lumora::app::announcements
