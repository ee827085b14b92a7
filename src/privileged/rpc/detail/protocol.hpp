#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"

// The call after the handshake: one JSON line each way.
//   {"method":"Handler.Ping","params":<value>}
//   {"result":<value>}  or  {"error":"<text>"}
namespace lumora::privileged::rpc::detail {

inline constexpr std::string_view kMethodMember = "method";
inline constexpr std::string_view kParamsMember = "params";
inline constexpr std::string_view kResultMember = "result";
inline constexpr std::string_view kErrorMember = "error";

inline constexpr std::string_view kErrMalformedRequest = "privileged RPC request is malformed";
inline constexpr std::string_view kErrMalformedReply = "privileged RPC reply is malformed";
inline constexpr std::string_view kErrMethodNotFound = "privileged RPC method not found: {}";

struct Call {
  std::string method;
  nlohmann::json params;  // null when the member is absent
};

// The value as one line of JSON followed by "\n". Text that is not valid
// UTF-8 has its bad bytes replaced by U+FFFD (JSON cannot carry them).
std::string EncodeLine(const nlohmann::json& value);

std::string EncodeCall(std::string_view method, const nlohmann::json& params);
Result<Call> DecodeCall(std::string_view line);

nlohmann::json ResultReply(nlohmann::json result);
nlohmann::json ErrorReply(std::string_view text);
// The result of a reply line, or the error text it carries.
Result<nlohmann::json> DecodeReply(std::string_view line);

}  // namespace lumora::privileged::rpc::detail
