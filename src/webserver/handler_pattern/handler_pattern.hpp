#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "webserver/http/http.hpp"

// The shared steps of every JSON endpoint of the local web API, in the order
// a handler uses them: CORS headers, the exact path and method gate, the
// caller's authentication (access_gate.hpp), a bounded JSON body, the work,
// and one of the reply forms below.
//
// writeJSON and writeAccessError are the access-control layer's writers of
// JSON replies and of the API's JSON error body; they live here so that the
// web server's handlers and that layer share one implementation.
namespace lumora::webserver::handler_pattern {

// The largest JSON request body, in bytes.
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;

// Texts of the replies and errors of this component.
inline constexpr std::string_view kPathOrMethodRefused = "message.";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kJSONConversionFailed = "Error converting data to JSON";

// The error reply {statusCode, message} of several endpoints.
struct RequestError {
  int statusCode = 0;
  std::string message;
};
void to_json(nlohmann::ordered_json& j, const RequestError& e);
void to_json(nlohmann::json& j, const RequestError& e);

// The web API's CORS headers: allowed headers, methods, credentials and
// "Vary: Origin" appended to what is there; the private-network grant when
// the request asks for it with exactly "true"; "Access-Control-Allow-Origin"
// set to the request's Origin (trimmed) when webServerCORSOriginAllowed
// accepts it, else to the cloud service's web origin. r may be null (no
// Origin, no grant).
void addCorsHeader(http::ResponseWriter& w, const http::Request* r);
inline void addCorsHeader(http::ResponseWriter& w, const http::Request& r) { addCorsHeader(w, &r); }

// The CORS headers of the CA certificate download; the Origin is echoed only
// when trusted, and nothing is sent for it otherwise.
void addCertificateCORSHeaders(http::ResponseWriter& w, const http::Request* r);
inline void addCertificateCORSHeaders(http::ResponseWriter& w, const http::Request& r) {
  addCertificateCORSHeaders(w, &r);
}

// An Origin trusted for CORS: an https origin on one of the cloud service's
// web hosts, or, in development mode (IS_DEVELOPMENT exactly "true", read at
// each call), a loopback host with either scheme and any port.
bool webServerCORSOriginAllowed(std::string_view origin);
// The same decision with development mode given.
bool webServerCORSOriginAllowed(std::string_view origin, bool development);

// The path and method gate. False, with the reply written, when the path is
// not exactly endpoint (404 "message."), for OPTIONS (200, empty: the CORS
// preflight) and for a method not listed (405 "message."). True, with
// nothing written, when the handler may go on.
bool manageHandler(std::string_view endpoint, http::ResponseWriter& w, const http::Request& r,
                   std::span<const std::string_view> methods);
inline bool manageHandler(std::string_view endpoint, http::ResponseWriter& w, const http::Request& r,
                          std::initializer_list<std::string_view> methods) {
  return manageHandler(endpoint, w, r, std::span<const std::string_view>(methods.begin(), methods.size()));
}

// Finds a member of a JSON object the way request bodies are matched: the
// exact name first, else the first member whose name matches without regard
// to ASCII letter case. Null when absent or when j is not an object.
const nlohmann::json* FindMember(const nlohmann::json& j, std::string_view name);

// Reads a JSON request body of at most kMaxBodyBytes (one byte more is
// refused with "request body too large") and parses it; an empty body is a
// parse error, and so is nesting deeper than json_input::kMaxDepth ("JSON
// nested too deeply"), refused without recursing. Failures are logged.
Result<nlohmann::json> parseBody(std::string_view body);

namespace detail {
Status DecodeFailed(std::string_view what);
}  // namespace detail

// parseBody, then decodes into target through its from_json; a decoding
// failure is logged like a parse failure.
template <typename T>
Status parseBody(std::string_view body, T* target) {
  Result<nlohmann::json> parsed = parseBody(body);
  if (!parsed) return std::move(parsed).error();
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    *target = std::move(*parsed);
    return Ok();
  } else {
    try {
      parsed->get_to(*target);
    } catch (const nlohmann::json::exception& e) {
      return detail::DecodeFailed(e.what());
    }
    return Ok();
  }
}

// The JSON text of a value with "<", ">", "&", U+2028 and U+2029 escaped
// so that it is safe inside HTML; invalid UTF-8 becomes U+FFFD. No newline.
Result<std::string> MarshalJSON(const nlohmann::json& value);
Result<std::string> MarshalJSON(const nlohmann::ordered_json& value);

// The JSON result of most handlers: status 200, no content type set by the
// handler, the JSON text and a newline. An encoding failure is logged and
// answered 500 "Error converting data to JSON".
void writeJSONResult(http::ResponseWriter& w, const nlohmann::json& value);
void writeJSONResult(http::ResponseWriter& w, const nlohmann::ordered_json& value);

// "Content-Type: application/json", the status, the JSON text and a newline.
// Objects built as nlohmann::json are written with their members in
// ascending order of names, ordered_json in insertion order.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// The JSON error body {"code", "message"} with the status.
void writeAccessError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// Logs the message and answers the record as a plain-text error reply with
// its statusCode.
void replyRequestError(http::ResponseWriter& w, const RequestError& e);

}  // namespace lumora::webserver::handler_pattern
