#include "tunnel/webrtc_connection/messages.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "foundation/json_input/json_input.hpp"

namespace lumora::tunnel::webrtc_connection {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

template <typename T>
void Take(const nlohmann::json& j, std::string_view key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void TakeSignal(const nlohmann::json& j, std::optional<peer::Signal>& out) {
  auto it = j.find(kKeySignal);
  if (it != j.end() && !it->is_null()) out = it->get<peer::Signal>();
}

void RequireObject(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, fmt::format("{} must be a JSON object", what), &j);
}

void PutText(nlohmann::json& j, std::string_view key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// A parse failure without any of the received text: the bounded parser
// names a syntax error by its byte position only, and refuses documents
// nested deeper than any message of this system before building them, so
// converting or copying the result never recurses deeply.
Result<nlohmann::json> ParseDocument(std::string_view text, std::string_view what) {
  Result<nlohmann::json> doc = foundation::json_input::Parse(text);
  if (doc) return doc;
  const std::string& reason = doc.error().message();
  // "invalid JSON at byte N" reads "syntax error at byte N" in our texts.
  if (reason.starts_with(foundation::json_input::kErrSyntax))
    return Fail(fmt::format("invalid {}: syntax error{}", what,
                            reason.substr(foundation::json_input::kErrSyntax.size())));
  return Fail(fmt::format("invalid {}: {}", what, reason));
}

template <typename T>
Result<T> Parse(std::string_view text, std::string_view what) {
  Result<nlohmann::json> doc = ParseDocument(text, what);
  if (!doc) return Fail(doc.error());
  try {
    return doc->get<T>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid {}: {}", what, e.what()));
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Request& r) {
  j = nlohmann::json::object();
  PutText(j, kKeyType, r.type);
  PutText(j, kKeyName, r.name);
  PutText(j, kKeyRoom, r.room);
  PutText(j, kKeyPassword, r.password);
  if (r.signal) j[kKeySignal] = *r.signal;
  if (r.visible) j[kKeyVisible] = true;
}

void from_json(const nlohmann::json& j, Request& r) {
  r = Request{};
  RequireObject(j, "a request");
  Take(j, kKeyType, r.type);
  Take(j, kKeyName, r.name);
  Take(j, kKeyRoom, r.room);
  Take(j, kKeyPassword, r.password);
  TakeSignal(j, r.signal);
  Take(j, kKeyVisible, r.visible);
}

void to_json(nlohmann::json& j, const Suggestion& s) {
  j = nlohmann::json::object();
  PutText(j, kKeyRoom, s.room);
  PutText(j, kKeyName, s.name);
}

void from_json(const nlohmann::json& j, Suggestion& s) {
  s = Suggestion{};
  RequireObject(j, "a suggestion");
  Take(j, kKeyRoom, s.room);
  Take(j, kKeyName, s.name);
}

void to_json(nlohmann::json& j, const Response& r) {
  j = nlohmann::json::object();
  PutText(j, kKeyType, r.type);
  PutText(j, kKeyId, r.id);
  PutText(j, kKeyRoom, r.room);
  PutText(j, kKeyPassword, r.password);
  if (r.signal) j[kKeySignal] = *r.signal;
  PutText(j, kKeyCode, r.code);
  PutText(j, kKeyMessage, r.message);
  if (!r.suggestions.empty()) j[kKeySuggestions] = r.suggestions;
}

void from_json(const nlohmann::json& j, Response& r) {
  r = Response{};
  RequireObject(j, "a response");
  Take(j, kKeyType, r.type);
  Take(j, kKeyId, r.id);
  Take(j, kKeyRoom, r.room);
  Take(j, kKeyPassword, r.password);
  TakeSignal(j, r.signal);
  Take(j, kKeyCode, r.code);
  Take(j, kKeyMessage, r.message);
  Take(j, kKeySuggestions, r.suggestions);
}

void to_json(nlohmann::json& j, const DirectMessage& m) {
  j = nlohmann::json::object();
  PutText(j, kKeyType, m.type);
  if (m.signal) j[kKeySignal] = *m.signal;
}

void from_json(const nlohmann::json& j, DirectMessage& m) {
  m = DirectMessage{};
  RequireObject(j, "a message");
  Take(j, kKeyType, m.type);
  TakeSignal(j, m.signal);
}

void to_json(nlohmann::json& j, const Data& d) {
  j = nlohmann::json::object();
  PutText(j, kKeyType, d.type);
  PutText(j, kKeyId, d.id);
  PutText(j, kKeyName, d.name);
  PutText(j, kKeyMode, d.mode);
  if (d.signal) j[kKeySignal] = *d.signal;
  if (!d.message.is_null()) j[kKeyMessage] = d.message;
}

void from_json(const nlohmann::json& j, Data& d) {
  d = Data{};
  RequireObject(j, "an envelope");
  Take(j, kKeyType, d.type);
  Take(j, kKeyId, d.id);
  Take(j, kKeyName, d.name);
  Take(j, kKeyMode, d.mode);
  TakeSignal(j, d.signal);
  auto it = j.find(kKeyMessage);
  if (it != j.end()) d.message = *it;
}

Result<Response> ParseResponse(std::string_view text) { return Parse<Response>(text, "signalling response"); }

Result<DirectMessage> ParseDirectMessage(std::string_view text) {
  return Parse<DirectMessage>(text, "signalling message");
}

Result<Data> ParseData(std::string_view text) {
  constexpr std::string_view kWhat = "control message";
  Result<nlohmann::json> doc = ParseDocument(text, kWhat);
  if (!doc) return Fail(doc.error());
  try {
    // The payload can be large: it is moved out of the document, not
    // copied, before the rest is read.
    nlohmann::json message;
    if (doc->is_object()) {
      auto it = doc->find(kKeyMessage);
      if (it != doc->end()) {
        message = std::move(*it);
        doc->erase(it);
      }
    }
    Data d = doc->get<Data>();
    d.message = std::move(message);
    return d;
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid {}: {}", kWhat, e.what()));
  }
}

std::string RedactedResponse(const Response& r) {
  Response copy = r;
  if (!copy.password.empty()) copy.password = std::string(kRedacted);
  return nlohmann::json(copy).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumora::tunnel::webrtc_connection
