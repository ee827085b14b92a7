#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "tunnel/peer/signal.hpp"

// The JSON messages of a WebRTC connection: the requests the device sends
// to the signalling service, the service's responses, the messages of a
// caller's direct signalling socket and the control envelope carried on the
// data channel "control". Every key of a request and of an envelope is left
// out when it is empty (an empty text, false, no payload, JSON null).
namespace lumora::tunnel::webrtc_connection {

// Request and response types.
inline constexpr std::string_view kTypeCreate = "create";
inline constexpr std::string_view kTypeJoin = "join";
inline constexpr std::string_view kTypePassword = "password";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeSignal = "signal";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeCreated = "created";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeJoined = "joined";
inline constexpr std::string_view kTypeSuggest = "suggest";
inline constexpr std::string_view kTypeUnsuggest = "unsuggest";
inline constexpr std::string_view kTypeConnected = "connected";

// Control envelope types handled by the connection itself.
inline constexpr std::string_view kTypeDisconnect = "disconnect";
inline constexpr std::string_view kTypeInfo = "info";
// The mode the device announces in its "info" envelope.
inline constexpr std::string_view kModeRuntime = "runtime";

// JSON keys.
inline constexpr std::string_view kKeyType = "type";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyRoom = "room";
inline constexpr std::string_view kKeyPassword = "password";
inline constexpr std::string_view kKeySignal = "signal";
inline constexpr std::string_view kKeyVisible = "visible";
inline constexpr std::string_view kKeyId = "id";
inline constexpr std::string_view kKeyCode = "code";
inline constexpr std::string_view kKeyMessage = "message";
inline constexpr std::string_view kKeySuggestions = "suggestions";
inline constexpr std::string_view kKeyMode = "mode";

// One signalling request (device -> service).
struct Request {
  std::string type;
  std::string name;
  std::string room;
  std::string password;  // a secret: never logged
  std::optional<peer::Signal> signal;
  bool visible = false;
};

struct Suggestion {
  std::string room;
  std::string name;
};

// One signalling response (service -> device); every key is optional.
struct Response {
  std::string type;
  std::string id;
  std::string room;
  std::string password;  // a secret: never logged
  std::optional<peer::Signal> signal;
  std::string code;
  std::string message;
  std::vector<Suggestion> suggestions;
};

// One message of a caller's direct signalling socket.
struct DirectMessage {
  std::string type;
  std::optional<peer::Signal> signal;
};

// The control envelope on "control". `message` is any JSON value; null
// counts as empty.
struct Data {
  std::string type;
  std::string id;
  std::string name;
  std::string mode;
  std::optional<peer::Signal> signal;
  nlohmann::json message;
};

void to_json(nlohmann::json& j, const Request& r);
void from_json(const nlohmann::json& j, Request& r);
void to_json(nlohmann::json& j, const Suggestion& s);
void from_json(const nlohmann::json& j, Suggestion& s);
void to_json(nlohmann::json& j, const Response& r);
void from_json(const nlohmann::json& j, Response& r);
void to_json(nlohmann::json& j, const DirectMessage& m);
void from_json(const nlohmann::json& j, DirectMessage& m);
void to_json(nlohmann::json& j, const Data& d);
void from_json(const nlohmann::json& j, Data& d);

// Parsers of received bytes. A failure names what is wrong (a syntax error
// by its byte position, nesting deeper than json_input::kMaxDepth, a member
// of the wrong type) without quoting the received text, which may hold a
// password.
Result<Response> ParseResponse(std::string_view text);
Result<DirectMessage> ParseDirectMessage(std::string_view text);
Result<Data> ParseData(std::string_view text);

// The JSON form of a response for a log line, its password replaced.
std::string RedactedResponse(const Response& r);

}  // namespace lumora::tunnel::webrtc_connection
