#pragma once

#include <string>
#include <string_view>

namespace lumora::vpn::vpn_log {

// Replaces the values of secrets in free text by "[redacted]". A text that is
// blank after trimming is returned unchanged. Otherwise three passes run in
// this order, each over the whole output of the one before and replacing every
// match; the secret names are community, password, passwd, secret, token and
// key, in any letter case:
//   1. JSON members: "<name>" ws* ':' ws* value, value a double-quoted text, a
//      single-quoted text or a run up to white space, ',', ';' or '}'. The
//      value becomes "[redacted]" in double quotes.
//   2. Name-value pairs: <name> not preceded by a letter, digit or '_',
//      ws* (':' | '=') ws* value, value double- or single-quoted or a run up to
//      white space, ',' or ';'. The value becomes [redacted].
//   3. Edge flags: at the start or after a white-space character, -c or -k
//      (either case), then white space or '=', then a double- or single-quoted
//      value or a run without white space. Becomes the flag, one blank and
//      [redacted].
// The scan is hand-written and linear in the length of the text, so any input
// (edge log lines, whole upstream pages) is safe to pass. Safe from any thread.
std::string RedactSensitiveText(std::string_view text);

}  // namespace lumora::vpn::vpn_log
