#include "vpn/vpn_log/sanitize.hpp"

#include <array>
#include <utility>

#include "foundation/text/text.hpp"
#include "vpn/vpn_log/message_keys.hpp"
#include "vpn/vpn_log/redact.hpp"

namespace lumora::vpn::vpn_log {
namespace {

struct Refinement {
  std::string_view phrase;  // lower case
  std::string_view key;
};

// In order: the first phrase the text contains gives the key.
constexpr std::array<Refinement, 11> kRefinements = {{
    {"vpn already running", kVpnDeviceBusyError},
    {"cannot find tap device", kVpnTapUnavailableError},
    {"vpn tap adapter is unavailable or busy", kVpnTapUnavailableError},
    {"unable to resolve the vpn server host", kVpnSupernodeDnsError},
    {"unable to contact the vpn server", kVpnSupernodeUnreachableError},
    {"unable to send data to the vpn server", kVpnSupernodeSendError},
    {"unable to open a tcp connection to the vpn server", kVpnSupernodeTcpUnreachableError},
    {"timeout starting vpn", kVpnEdgeStartTimeoutError},
    {"no supernode urls available found", kVpnSupernodeUnavailableError},
    {"edge process stopped unexpectedly", kVpnEdgeStoppedError},
    {"edge failed to connect", kVpnEdgeStartError},
}};

bool IsRefinable(std::string_view key) { return key.empty() || key == kVpnError || key == kVpnStartError; }

}  // namespace

std::string diagnosticMessageForError(std::string_view message_key, std::string_view error_text) {
  if (!IsRefinable(message_key)) return std::string(message_key);
  const std::string text =
      foundation::text::ToLower(foundation::text::TrimSpace(RedactSensitiveText(error_text)));
  for (const Refinement& r : kRefinements) {
    if (text.find(r.phrase) != std::string::npos) return std::string(r.key);
  }
  return std::string(message_key);
}

std::string SafeDiagnosticError(std::string_view error_text) {
  if (foundation::text::TrimSpace(RedactSensitiveText(error_text)).empty()) return {};
  return std::string(kRequestFailed);
}

Log SanitizeLog(Log log) {
  log.Message = RedactSensitiveText(diagnosticMessageForError(log.Message, log.Error));
  log.Error = SafeDiagnosticError(log.Error);
  return log;
}

Log SanitizedErrorLog(std::string_view message_key, const Status& error) {
  Log log;
  log.Kind = std::string(kKindError);
  log.Message = std::string(message_key);
  if (!error) log.Error = error.error().message();
  return SanitizeLog(std::move(log));
}

}  // namespace lumora::vpn::vpn_log
