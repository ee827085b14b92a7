#include "privileged/rpc/detail/protocol.hpp"

#include <utility>

#include "foundation/json_input/json_input.hpp"

namespace lumora::privileged::rpc::detail {

using nlohmann::json;

std::string EncodeLine(const json& value) {
  std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  return line;
}

std::string EncodeCall(std::string_view method, const json& params) {
  json call = json::object();
  call[std::string(kMethodMember)] = std::string(method);
  call[std::string(kParamsMember)] = params;
  return EncodeLine(call);
}

Result<Call> DecodeCall(std::string_view line) {
  // The bounded parse refuses deep nesting before it is built; the params
  // are moved out, never copied, so no step recurses over the peer's value.
  auto parsed = foundation::json_input::Parse(line);
  if (!parsed || !parsed->is_object()) return Fail(std::string(kErrMalformedRequest));
  json& value = *parsed;
  const auto method = value.find(kMethodMember);
  if (method == value.end() || !method->is_string()) return Fail(std::string(kErrMalformedRequest));
  Call call;
  call.method = std::move(method->get_ref<std::string&>());
  if (const auto params = value.find(kParamsMember); params != value.end()) call.params = std::move(*params);
  return call;
}

json ResultReply(json result) {
  json reply = json::object();
  reply[std::string(kResultMember)] = std::move(result);
  return reply;
}

json ErrorReply(std::string_view text) {
  json reply = json::object();
  reply[std::string(kErrorMember)] = std::string(text);
  return reply;
}

Result<json> DecodeReply(std::string_view line) {
  auto parsed = foundation::json_input::Parse(line);
  if (!parsed || !parsed->is_object()) return Fail(std::string(kErrMalformedReply));
  json& value = *parsed;
  if (const auto error = value.find(kErrorMember); error != value.end()) {
    if (!error->is_string()) return Fail(std::string(kErrMalformedReply));
    return Fail(error->get<std::string>());
  }
  const auto result = value.find(kResultMember);
  if (result == value.end()) return Fail(std::string(kErrMalformedReply));
  return std::move(*result);
}

}  // namespace lumora::privileged::rpc::detail
