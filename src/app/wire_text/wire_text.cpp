#include "app/wire_text/wire_text.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"
#include "vpn/vpn_log/redact.hpp"
#include "vpn/vpn_log/sanitize.hpp"

namespace lumora::app::wire_text {
namespace {

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kMessageKey = "message";
constexpr std::string_view kLogsKey = "logs";

constexpr std::string_view kHttpPrefix = "HTTP ";
constexpr std::string_view kSupernodeBinaryNotFound = "Supernode Binary not found ERR_NOT_FOUND";
constexpr std::string_view kHttpForbidden = "HTTP 403 Forbidden";
constexpr std::string_view kHttpErrorResponse = "HTTP error response";
constexpr std::string_view kIncidentReported = "This incident has been reported.";
constexpr std::string_view kEllipsis = "...";

bool IsAsciiSpace(char c) { return foundation::text::kAsciiSpace.find(c) != std::string_view::npos; }

// Redacts, then cuts to kMaxCompactBytes plus "..." when longer. Redacting
// first means a secret is judged in its whole context and the result is
// bounded whatever the redaction did to the length.
std::string RedactAndCut(std::string_view text) {
  std::string out = vpn::vpn_log::RedactSensitiveText(text);
  if (out.size() > kMaxCompactBytes) {
    out.resize(kMaxCompactBytes);
    out += kEllipsis;
  }
  return out;
}

// Step 2 of the compaction: the message and code (or name) of a JSON error
// body. Nothing when the text is not a JSON object, when one of those
// members is neither a text nor null (the body does not decode as an error),
// or when all of them are blank.
std::optional<std::string> JsonErrorSummary(std::string_view text) {
  if (text.front() != '{') return std::nullopt;
  const auto parsed = foundation::json_input::ParseOrdered(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::ordered_json& doc = *parsed;
  std::string message;
  std::string code;
  std::string name;
  for (const auto& [key, value] : doc.items()) {
    const std::string lower = foundation::text::ToLower(key);
    std::string* field = lower == "message" ? &message
                         : lower == "code"  ? &code
                         : lower == "name"  ? &name
                                            : nullptr;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  std::string joined(foundation::text::TrimSpace(message));
  std::string_view detail = foundation::text::TrimSpace(code);
  if (detail.empty()) detail = foundation::text::TrimSpace(name);
  if (!detail.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += detail;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Removes every occurrence of the incident sentence, then collapses white
// space runs to single blanks, without leading or trailing blanks.
std::string RemoveNoise(std::string_view text) {
  std::string removed;
  removed.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t hit = text.find(kIncidentReported, pos);
    if (hit == std::string_view::npos) {
      removed.append(text.substr(pos));
      break;
    }
    removed.append(text.substr(pos, hit - pos));
    pos = hit + kIncidentReported.size();
  }
  std::string out;
  out.reserve(removed.size());
  bool pending_blank = false;
  for (char c : removed) {
    if (IsAsciiSpace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

template <typename Json>
void AnswerToJson(Json& j, const errorAnswerData& data) {
  j = Json::object();
  j[kErrorKey] = data.error;
  j[kMessageKey] = data.message;
  if (data.logs) {
    Json logs = Json::array();
    for (const auto& log : *data.logs) logs.push_back(log);
    j[kLogsKey] = std::move(logs);
  } else {
    j[kLogsKey] = nullptr;
  }
}

template <typename Json>
Result<std::string> Marshal(const Json& value) {
  try {
    const std::string text = value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
    return std::string(foundation::text::TrimSpace(text));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("json encoding failed: ") + e.what()));
  }
}

}  // namespace

void to_json(nlohmann::json& j, const errorAnswerData& data) { AnswerToJson(j, data); }
void to_json(nlohmann::ordered_json& j, const errorAnswerData& data) { AnswerToJson(j, data); }

std::string errorMessageForWire(const Status& error) {
  if (error) return {};
  return safeWireErrorMessage(compactErrorString(vpn::vpn_log::RedactSensitiveText(error.error().message())));
}

std::optional<std::vector<vpn::vpn_log::Log>> logsForWire(
    const std::optional<std::vector<vpn::vpn_log::Log>>& logs) {
  if (!logs || logs->empty()) return logs;
  std::vector<vpn::vpn_log::Log> out = *logs;
  for (vpn::vpn_log::Log& log : out) {
    log = vpn::vpn_log::SanitizeLog(std::move(log));
    log.Error = safeWireErrorMessage(compactErrorString(log.Error));
  }
  return out;
}

std::string safeWireErrorMessage(std::string_view text) {
  const std::string_view trimmed = foundation::text::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (safeWireErrorMessageAllowed(trimmed)) return std::string(trimmed);
  return std::string(vpn::vpn_log::kRequestFailed);
}

std::string compactErrorString(std::string_view text) {
  const std::string_view trimmed = foundation::text::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (auto summary = JsonErrorSummary(trimmed)) return RedactAndCut(*summary);
  const std::string lower = foundation::text::ToLower(trimmed);
  if (lower.find("<html") != std::string::npos) {
    const bool forbidden =
        lower.find("403") != std::string::npos && lower.find("forbidden") != std::string::npos;
    return std::string(forbidden ? kHttpForbidden : kHttpErrorResponse);
  }
  return RedactAndCut(RemoveNoise(trimmed));
}

bool safeWireErrorMessageAllowed(std::string_view text) {
  return text.starts_with(kHttpPrefix) || text == kInvalidChannelType || text == kSupernodeBinaryNotFound;
}

Result<std::string> marshalJSONNoHTMLEscape(const nlohmann::json& value) { return Marshal(value); }

namespace detail {
Result<std::string> MarshalOrderedJSONNoHTMLEscape(const nlohmann::ordered_json& value) {
  return Marshal(value);
}
}  // namespace detail

}  // namespace lumora::app::wire_text
