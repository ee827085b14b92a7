#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "vpn/vpn_log/log.hpp"

namespace lumora::vpn::vpn_log {

// Refines a generic message key from the error text. Only the keys "",
// "vpn-error" and "vpn-start-error" are refined; any other key is returned
// unchanged. The text is redacted, trimmed and lower-cased, and the first
// known phrase it contains gives the key ("vpn already running" gives
// "vpn-device-busy-error", "timeout starting vpn" gives
// "vpn-edge-start-timeout-error", ...). When none is found the given key is
// returned (it may stay empty).
std::string diagnosticMessageForError(std::string_view message_key, std::string_view error_text);

// "request failed" when the redacted, trimmed text is not empty, else "".
std::string SafeDiagnosticError(std::string_view error_text);

// The record as it may leave the runtime: the message key refined
// (diagnosticMessageForError) and then redacted, the error text replaced by
// SafeDiagnosticError of it; every other field unchanged.
Log SanitizeLog(Log log);

// A sanitised record of kind "error" with the given key and the error's text
// (empty for a success).
Log SanitizedErrorLog(std::string_view message_key, const Status& error);

}  // namespace lumora::vpn::vpn_log
