#include "channels/console/client_text.hpp"

#include <array>

#include "foundation/text/text.hpp"

namespace lumora::channels::console {
namespace {

// The texts that pass whole.
constexpr std::array<std::string_view, 5> kExact = {kErrCommandEmpty, kErrCommandInvalid, kErrCwdInvalid,
                                                    kErrCwdNotDirectory, kErrAlreadyRunning};
// The texts that pass by their beginning.
constexpr std::array<std::string_view, 6> kPrefixes = {
    "console command exceeds ", "console working directory exceeds ", "console command timed out after ",
    "console command canceled", "console output truncated after ",    "exit status ",
};

}  // namespace

std::string consoleClientErrorText(std::string_view text) {
  const std::string trimmed(foundation::text::TrimSpace(text));
  if (trimmed.empty()) return trimmed;
  for (std::string_view exact : kExact) {
    if (trimmed == exact) return trimmed;
  }
  for (std::string_view prefix : kPrefixes) {
    if (trimmed.starts_with(prefix)) return trimmed;
  }
  return std::string(kClientRequestFailed);
}

std::string consoleClientError(const Status& err) {
  if (err) return {};
  return consoleClientErrorText(err.error().message());
}

std::vector<Event> sanitizeConsoleEvents(const std::vector<Event>& events) {
  std::vector<Event> out = events;
  for (Event& e : out) {
    if (!e.Error.empty()) e.Error = consoleClientErrorText(e.Error);
  }
  return out;
}

}  // namespace lumora::channels::console
