#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/request/response_error.hpp"

namespace lumora::foundation::request {

inline constexpr std::string_view kUserAgentHeader = "User-Agent";
inline constexpr std::string_view kDefaultUserAgent = "ZK Lumora";
inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded;charset=utf-8";
inline constexpr std::string_view kInvalidJsonReply = "invalid JSON reply";

// Header table: name -> values, in the order they are sent. Names compare
// without regard to letter case.
using HeaderTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Form table: name -> values. Encoded with the names sorted.
using Form = std::map<std::string, std::vector<std::string>>;

struct Config {
  // Base URL of the REST API; only its scheme, host and port count.
  std::string BaseURL;
  // Added to every request; "User-Agent" defaults to "ZK Lumora".
  HeaderTable Headers;
  // Whole-request time limit; zero means none.
  std::chrono::milliseconds Timeout{0};
  // Renews the device's authentication; may be empty. It must not call a
  // method that renews (use PostUnauthenticated).
  std::function<Status()> RecoverAuthentication;
  // Extra trusted CA certificates (PEM file) besides the system's; empty for
  // the system's alone. Peer and host verification always stay on.
  std::string CaFile;
  // How long a failed renewal is remembered, and the clock it is measured
  // with (required).
  std::chrono::milliseconds RenewalRetryAfter{5000};
  std::shared_ptr<clock::Clock> Clock;
};

// One request ready to be sent.
struct PreparedRequest {
  std::string method;
  std::string url;
  HeaderTable headers;
  std::string body;  // always replayable: the request can be sent again
};

// URL form encoding of `data`: names sorted, names and values
// percent-encoded (space as "+"), pairs joined by "&".
std::string EncodeForm(const Form& data);

// The client of the cloud service's REST API: form-encoded requests, JSON
// replies, no redirects, a shared cookie jar and one shared renewal of the
// device's authentication when the service answers 401 "ERR_UNAUTHORIZED".
// Safe for concurrent use from any thread.
class Request {
 public:
  // Completes `config` with the defaults and creates the empty cookie jar.
  explicit Request(Config config);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // `statusCode` and `result` may be null. On a 2xx reply `statusCode` is
  // set and, when `result` is given, the body is decoded into it; a body that
  // is not JSON is then an error ("invalid JSON reply"). Any other status is
  // a ResponseError (see AsResponseError).
  Status Get(std::string_view endpoint, const Form& data, int* statusCode = nullptr,
             nlohmann::json* result = nullptr);
  Status Post(std::string_view endpoint, const Form& data, int* statusCode = nullptr,
              nlohmann::json* result = nullptr);
  Status Put(std::string_view endpoint, const Form& data, int* statusCode = nullptr,
             nlohmann::json* result = nullptr);
  Status Delete(std::string_view endpoint, const Form& data, int* statusCode = nullptr,
                nlohmann::json* result = nullptr);

  // Prepare, then Send (renewal allowed).
  Status New(std::string_view method, std::string_view endpoint, const Form& data, int* statusCode,
             nlohmann::json* result);
  // A POST that never renews the authentication (used by the device login).
  Status PostUnauthenticated(std::string_view endpoint, const Form& data, int* statusCode = nullptr,
                             nlohmann::json* result = nullptr);

  // Builds the request: the base URL's scheme and host, the endpoint's path
  // and query, the form as body, the configured headers.
  Result<PreparedRequest> Prepare(std::string_view method, std::string_view endpoint, const Form& data) const;
  // send with renewal allowed.
  Status Send(const PreparedRequest& req, int* statusCode, nlohmann::json* result);
  Status send(const PreparedRequest& req, int* statusCode, nlohmann::json* result, bool renewalAllowed);
  // Renews once for all callers that saw the same `generation`.
  Status recoverAuthentication(std::uint64_t generation);

  // The value of the cookie `name` in the jar (first match, unexpired).
  std::optional<std::string> Cookie(std::string_view name) const;
  // The value of the first unexpired cookie `name` that the jar would send
  // with a request to `url` (its host, path and scheme); none when there is
  // none. A `url` that does not parse is the error.
  Result<std::optional<std::string>> CookieFor(std::string_view url, std::string_view name) const;

  const Config& config() const { return config_; }

 private:
  class Jar;
  struct Transfer;

  Status Perform(const PreparedRequest& req, Transfer& out) const;
  clock::SteadyTime Now() const;

  Config config_;
  std::unique_ptr<Jar> CookieJar;  // shared by all calls, safe for concurrent use

  // Renewal state. Renewals are serialised: while one runs (renewing_), the
  // other callers wait on auth_done_ and then reuse its result through the
  // generation test. The lock is not held while the callback runs.
  std::mutex authMu;
  std::condition_variable auth_done_;
  bool renewing_ = false;                                            // guarded by authMu
  std::uint64_t authGeneration = 0;                                  // guarded by authMu
  Status authError;                                                  // guarded by authMu
  std::optional<std::chrono::steady_clock::time_point> authAttempt;  // guarded by authMu
};

}  // namespace lumora::foundation::request
