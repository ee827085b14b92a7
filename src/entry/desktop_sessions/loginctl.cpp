#include "entry/desktop_sessions/loginctl.hpp"

#include "foundation/text/text.hpp"

namespace lumora::entry::desktop_sessions {
using foundation::text::TrimSpace;

namespace {

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::map<std::string, std::string> ParseLoginctlProperties(std::string_view output) {
  std::map<std::string, std::string> properties;
  ForEachLine(output, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) return;
    properties[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  });
  return properties;
}

std::vector<std::string> ParseSessionIds(std::string_view output) {
  std::vector<std::string> ids;
  ForEachLine(TrimSpace(output), [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    const std::size_t end = line.find_first_of(foundation::text::kAsciiSpace);
    const std::string_view id = line.substr(0, end);
    if (id.front() == '-') return;
    ids.emplace_back(id);
  });
  return ids;
}

}  // namespace lumora::entry::desktop_sessions
