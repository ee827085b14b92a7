#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Reading the answers of the login manager's command-line client.
namespace lumora::entry::desktop_sessions {

// At most this many bytes of one answer are read; the rest is dropped.
inline constexpr std::size_t kMaxLoginctlOutput = 1 << 20;

// "Name=value" lines: every non-empty trimmed line holding "=" gives the
// property before its first "=" with the rest as value (a later line of the
// same name wins); other lines are skipped.
std::map<std::string, std::string> ParseLoginctlProperties(std::string_view output);

// The first blank-separated field of each non-empty line of the trimmed
// "list-sessions --no-legend" answer. An id starting with "-" is dropped, so
// that it can never be read as an option when it is passed back.
std::vector<std::string> ParseSessionIds(std::string_view output);

}  // namespace lumora::entry::desktop_sessions
