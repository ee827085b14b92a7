#include "entry/display_probes/display_probes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::entry::display_probes {
namespace fs = std::filesystem;
namespace pl = platform::process_launcher;
using foundation::text::TrimSpace;

namespace {

bool IsDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// stat (following links) succeeded and the entry is not a directory.
bool IsNonDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The environment with every DISPLAY and XAUTHORITY entry replaced by the
// given ones, appended last.
std::vector<std::string> ToolEnvironment(const Host& host, const std::string& display,
                                         const std::string& xauthority) {
  std::vector<std::string> env;
  env.reserve(host.environment.size() + 2);
  for (const std::string& entry : host.environment) {
    const std::string_view name = pl::EnvironmentEntryName(entry);
    if (name == "DISPLAY" || name == "XAUTHORITY") continue;
    env.push_back(entry);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("XAUTHORITY=" + xauthority);
  return env;
}

bool RunsSuccessfully(const Host& host, std::vector<std::string> argv, const std::string& display,
                      const std::string& xauthority) {
  pl::ProcessOptions options;
  options.environment = ToolEnvironment(host, display, xauthority);
  const Result<pl::ProcessOutput> run = pl::RunProcess(host.Launcher(), argv, options);
  return run.has_value() && run->Success();
}

}  // namespace

Host Host::System() {
  Host host;
  host.environment = pl::ProcessEnvironment();
  host.search_path = host.Getenv("PATH").value_or("");
  return host;
}

std::optional<std::string> Host::Getenv(std::string_view name) const {
  for (const std::string& entry : environment) {
    if (pl::EnvironmentEntryName(entry) == name && entry.size() > name.size())
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

fs::path Host::FindProgram(std::string_view program) const {
  std::string_view rest = search_path;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element of PATH means the working directory; a program of the
    // display probes is never taken from there.
    if (!dir.empty() && dir.front() == '/') {
      const fs::path candidate = fs::path(dir) / program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

pl::ProcessLauncher& Host::Launcher() const { return launcher != nullptr ? *launcher : pl::SystemLauncher(); }

bool shouldInitTray(const Host& host) {
  if (host.Getenv(kNoTrayVariable).value_or("") == "1") return false;
  const std::string wayland(TrimSpace(host.Getenv("WAYLAND_DISPLAY").value_or("")));
  if (!wayland.empty() && canUseWaylandDisplay(host, host.Getenv("XDG_RUNTIME_DIR").value_or(""), wayland)) {
    return true;
  }
  const std::string display(TrimSpace(host.Getenv("DISPLAY").value_or("")));
  if (!display.empty()) {
    if (canUseX11Display(host, display, host.Getenv("XAUTHORITY").value_or(""))) return true;
    foundation::logger::Infof(kX11DisplayNotUsable, display);
    return false;
  }
  if (!wayland.empty()) foundation::logger::Infof(kWaylandDisplayNotUsable, wayland);
  return false;
}

bool canUseWaylandDisplay(const Host& /*host*/, std::string_view runtimeDirectory, std::string_view display) {
  const std::string_view name = TrimSpace(display);
  const std::string_view dir = TrimSpace(runtimeDirectory);
  if (name.empty()) return false;
  std::string path;
  if (name.front() == '/') {
    path = std::string(name);
  } else {
    if (dir.empty()) return false;
    path = (fs::path(dir) / fs::path(name)).string();
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string normalizeDisplayForX11(std::string_view display) {
  const std::string_view value = TrimSpace(display);
  if (value.empty() || value.find(':') != std::string_view::npos) return std::string(value);
  if (IsDecimal(value) || IsDecimal(value.substr(0, value.find('.')))) return ":" + std::string(value);
  return std::string(value);
}

bool canUseX11Display(const Host& host, std::string_view display, std::string_view xauthority) {
  const std::string normalized = normalizeDisplayForX11(display);
  if (normalized.empty()) return false;
  if (normalized.front() == ':') {
    const std::string_view rest = std::string_view(normalized).substr(1);
    const std::string_view number = rest.substr(0, rest.find('.'));
    if (!IsDecimal(number)) return false;
    if (!IsNonDirectory((host.x11_socket_dir / ("X" + std::string(number))).string())) return false;
  }
  std::string authority(TrimSpace(xauthority));
  if (authority.empty()) {
    const std::string home(TrimSpace(host.Getenv("HOME").value_or("")));
    if (!home.empty()) {
      const std::string candidate = (fs::path(home) / ".Xauthority").string();
      if (IsNonDirectory(candidate)) authority = candidate;
    }
  }
  if (authority.empty() || !IsNonDirectory(authority)) return false;
  if (const fs::path xset = host.FindProgram(kXsetProgram); !xset.empty()) {
    return RunsSuccessfully(host, {xset.string(), "q"}, normalized, authority);
  }
  if (const fs::path xdpyinfo = host.FindProgram(kXdpyinfoProgram); !xdpyinfo.empty()) {
    return RunsSuccessfully(host, {xdpyinfo.string(), "-display", normalized}, normalized, authority);
  }
  return false;
}

}  // namespace lumora::entry::display_probes
