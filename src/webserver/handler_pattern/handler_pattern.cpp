#include "webserver/handler_pattern/handler_pattern.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "foundation/json_input/json_input.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "webserver/browser_trust/browser_trust.hpp"

namespace lumora::webserver::handler_pattern {
namespace {

using foundation::text::EqualFold;
using foundation::text::TrimSpace;

bool DevelopmentMode() {
  const char* value = std::getenv(std::string(foundation::utils::kEnvIsDevelopment).c_str());
  return value != nullptr && std::string_view(value) == foundation::utils::kDevelopmentOn;
}

// Escapes the characters that let JSON text break out of an HTML context.
// They can only occur inside JSON strings, so a plain replacement over the
// whole text is exact.
std::string EscapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename Json>
Result<std::string> Marshal(const Json& value) {
  try {
    return EscapeHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

template <typename Json>
void WriteResult(http::ResponseWriter& w, const Json& value) {
  Result<std::string> text = Marshal(value);
  if (!text) {
    foundation::logger::Info(kJSONConversionFailed);
    foundation::logger::Error(text.error());
    http::Error(w, kJSONConversionFailed, 500);
    return;
  }
  w.Write(*text + "\n");
}

template <typename Json>
void WriteJSON(http::ResponseWriter& w, int status, const Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status is already sent: an encoding failure can only end the body.
  if (Result<std::string> text = Marshal(value)) w.Write(*text + "\n");
}

template <typename Json>
void RequestErrorToJSON(Json& j, const RequestError& e) {
  j = Json::object();
  j["statusCode"] = e.statusCode;
  j["message"] = e.message;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RequestError& e) { RequestErrorToJSON(j, e); }
void to_json(nlohmann::json& j, const RequestError& e) { RequestErrorToJSON(j, e); }

bool webServerCORSOriginAllowed(std::string_view origin, bool development) {
  const browser_trust::BrowserClientOrigin o = browser_trust::parseBrowserClientOrigin(origin);
  if (!o.ok) return false;
  if (browser_trust::isTrustedLumoraBrowserHost(o.host)) return o.scheme == "https";
  return development && browser_trust::isLoopbackHost(o.host);
}

bool webServerCORSOriginAllowed(std::string_view origin) {
  return webServerCORSOriginAllowed(origin, DevelopmentMode());
}

void addCorsHeader(http::ResponseWriter& w, const http::Request* r) {
  http::Headers& h = w.Header();
  h.Add("Access-Control-Allow-Headers", "Content-Type, Origin, Authorization, Accept, X-Access-Token");
  h.Add("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  h.Add("Access-Control-Allow-Credentials", "true");
  h.Add("Vary", "Origin");
  if (r != nullptr && r->headers.Get("Access-Control-Request-Private-Network") == "true") {
    h.Add("Access-Control-Allow-Private-Network", "true");
  }
  const std::string origin = r == nullptr ? std::string() : std::string(TrimSpace(r->headers.Get("Origin")));
  if (!origin.empty() && webServerCORSOriginAllowed(origin)) {
    h.Set("Access-Control-Allow-Origin", origin);
  } else {
    h.Set("Access-Control-Allow-Origin", std::string(browser_trust::LumoraWebOrigin()));
  }
}

void addCertificateCORSHeaders(http::ResponseWriter& w, const http::Request* r) {
  http::Headers& h = w.Header();
  h.Add("Access-Control-Allow-Headers", "Content-Type, Origin, Accept");
  h.Add("Access-Control-Allow-Methods", "GET,OPTIONS");
  h.Add("Vary", "Origin");
  const std::string origin = r == nullptr ? std::string() : std::string(TrimSpace(r->headers.Get("Origin")));
  if (!origin.empty() && webServerCORSOriginAllowed(origin)) h.Set("Access-Control-Allow-Origin", origin);
}

bool manageHandler(std::string_view endpoint, http::ResponseWriter& w, const http::Request& r,
                   std::span<const std::string_view> methods) {
  if (r.path != endpoint) {
    foundation::logger::Info("404 not found");
    http::Error(w, kPathOrMethodRefused, 404);
    return false;
  }
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return false;
  }
  if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) {
    foundation::logger::Info("Method is not supported");
    http::Error(w, kPathOrMethodRefused, 405);
    return false;
  }
  return true;
}

const nlohmann::json* FindMember(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(name); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Result<nlohmann::json> parseBody(std::string_view body) {
  if (body.size() > kMaxBodyBytes) {
    foundation::logger::Info("Error parsing the body");
    foundation::logger::Error(kBodyTooLarge);
    return Fail(std::string(kBodyTooLarge));
  }
  // Outside bytes: the bounded parser refuses deep nesting before anything
  // recurses over it.
  Result<nlohmann::json> parsed = foundation::json_input::Parse(body);
  if (!parsed) return detail::DecodeFailed(parsed.error().message()).error();
  return parsed;
}

Status detail::DecodeFailed(std::string_view what) {
  foundation::logger::Info("Error parsing the body json");
  foundation::logger::Error(what);
  return Fail(std::string(what));
}

Result<std::string> MarshalJSON(const nlohmann::json& value) { return Marshal(value); }
Result<std::string> MarshalJSON(const nlohmann::ordered_json& value) { return Marshal(value); }

void writeJSONResult(http::ResponseWriter& w, const nlohmann::json& value) { WriteResult(w, value); }
void writeJSONResult(http::ResponseWriter& w, const nlohmann::ordered_json& value) { WriteResult(w, value); }

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  WriteJSON(w, status, value);
}
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  WriteJSON(w, status, value);
}

void writeAccessError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"code", code}, {"message", message}});
}

void replyRequestError(http::ResponseWriter& w, const RequestError& e) {
  foundation::logger::Info(e.message);
  Result<std::string> text = MarshalJSON(nlohmann::ordered_json(e));
  if (!text) {
    foundation::logger::Info(kJSONConversionFailed);
    foundation::logger::Error(text.error());
    http::Error(w, kJSONConversionFailed, 500);
    return;
  }
  http::Error(w, *text, e.statusCode);
}

}  // namespace lumora::webserver::handler_pattern
