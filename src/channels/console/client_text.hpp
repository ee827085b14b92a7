#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "channels/console/console.hpp"
#include "foundation/base/result.hpp"

// The console texts a local client may see: the console's own validation
// and protection texts pass, every other error (worded by the operating
// system, for instance) becomes one fixed sentence.
namespace lumora::channels::console {

inline constexpr std::string_view kClientRequestFailed = "console request failed";

// The text trimmed; empty stays empty; the console's own texts unchanged;
// anything else "console request failed".
std::string consoleClientErrorText(std::string_view text);
// The client-safe text of an error (empty for none).
std::string consoleClientError(const Status& err);
// A copy in which every non-empty event error is its client-safe text.
std::vector<Event> sanitizeConsoleEvents(const std::vector<Event>& events);

}  // namespace lumora::channels::console
