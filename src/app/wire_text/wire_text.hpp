#pragma once

// Error texts and log records as they may be sent to the cloud service:
// secrets redacted, noise compacted, and every text that is not on a short
// list of safe texts replaced by "request failed". All functions are pure.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/error.hpp"
#include "foundation/base/result.hpp"
#include "vpn/vpn_log/log.hpp"

namespace lumora::app::wire_text {

// The longest compacted text, in bytes, before it is cut and "..." appended.
inline constexpr std::size_t kMaxCompactBytes = 300;

// The document of an error answer to a connection request. JSON members, in
// this order and always present: "error" (the error kind), "message" (the
// wire text), "logs" (the cleaned records; null when there are none, [] for an
// empty list).
struct errorAnswerData {
  std::string error;
  std::string message;
  std::optional<std::vector<vpn::vpn_log::Log>> logs;
};

void to_json(nlohmann::json& j, const errorAnswerData& data);
void to_json(nlohmann::ordered_json& j, const errorAnswerData& data);

// The wire text of an error: "" for a success; otherwise its text redacted,
// compacted and filtered (RedactSensitiveText, compactErrorString,
// safeWireErrorMessage).
std::string errorMessageForWire(const Status& error);

// A cleaned copy of the records: each one sanitised (vpn_log::SanitizeLog),
// then its error text compacted and filtered. An absent or empty list is
// returned as it is. The caller's list is not changed.
std::optional<std::vector<vpn::vpn_log::Log>> logsForWire(
    const std::optional<std::vector<vpn::vpn_log::Log>>& logs);

// "" for a blank text; the trimmed text when it is a safe text; otherwise
// "request failed".
std::string safeWireErrorMessage(std::string_view text);

// Shortens an error text for display and sending:
//   1. trimmed; a blank text gives "";
//   2. a JSON object body gives its trimmed "message", then its trimmed "code"
//      or else "name" (keys in any letter case), joined by a blank, when any of
//      them is not empty;
//   3. a text containing "<html" (any case) gives "HTTP 403 Forbidden" when it
//      also contains "403" and "forbidden", else "HTTP error response";
//   4. otherwise "This incident has been reported." (exact case) is removed and
//      white space collapsed to single blanks.
// The texts of steps 2 and 4 are redacted (vpn_log::RedactSensitiveText) and
// then, when longer than kMaxCompactBytes, cut to that many bytes (even inside
// a multi-byte character) followed by "...". Never fails.
std::string compactErrorString(std::string_view text);

// The error of an update or preferences request naming no update channel.
inline constexpr std::string_view kInvalidChannelType = "invalid channel type";

// True for the texts that may be sent as they are: those beginning with
// "HTTP " and the whole texts "invalid channel type" and
// "Supernode Binary not found ERR_NOT_FOUND".
bool safeWireErrorMessageAllowed(std::string_view text);

// The JSON text of a value with "<", ">" and "&" left as they are, without
// surrounding white space. Bytes that are not valid UTF-8 are written as
// U+FFFD, so any value gives a valid document.
Result<std::string> marshalJSONNoHTMLEscape(const nlohmann::json& value);

namespace detail {
Result<std::string> MarshalOrderedJSONNoHTMLEscape(const nlohmann::ordered_json& value);
}  // namespace detail

// The same for nlohmann::ordered_json, which keeps the member order (taken only
// by an ordered_json argument; everything else converts to nlohmann::json).
template <typename Json>
requires std::same_as<Json, nlohmann::ordered_json> Result<std::string> marshalJSONNoHTMLEscape(
    const Json& value) {
  return detail::MarshalOrderedJSONNoHTMLEscape(value);
}

}  // namespace lumora::app::wire_text
