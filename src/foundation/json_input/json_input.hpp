#pragma once

// Parsing of JSON that comes from outside the process (network peers, the
// browser, the cloud service, the privileged helper's clients).
//
// nlohmann's parser itself is iterative, but copying, comparing and
// converting the values it builds recurses once per nesting level, so a
// document nested a few tens of thousands deep overflows the stack of
// whichever thread touches it next. Every parse of outside bytes goes
// through here: documents nested deeper than the limit are refused while
// they are read, before any value is built for the deep part.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

namespace lumora::foundation::json_input {

// Deepest nesting of arrays and objects accepted: a top-level object holding
// an array is depth 2. No message of this system comes near it.
inline constexpr std::size_t kMaxDepth = 64;

// The error texts; the parse error names a byte position only, never the
// received text (which can hold secrets).
inline constexpr std::string_view kErrTooDeep = "JSON nested too deeply";
inline constexpr std::string_view kErrSyntax = "invalid JSON";

// Parses text as one JSON document. Fails with kErrTooDeep when arrays and
// objects nest deeper than max_depth, or with "invalid JSON at byte N" on a
// syntax error.
Result<nlohmann::json> Parse(std::string_view text, std::size_t max_depth = kMaxDepth);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, std::size_t max_depth = kMaxDepth);
// The same for the first JSON value of the text; what follows it is not
// read.
Result<nlohmann::json> ParseFirst(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace lumora::foundation::json_input
