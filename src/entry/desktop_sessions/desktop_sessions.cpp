#include "entry/desktop_sessions/desktop_sessions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "entry/desktop_sessions/loginctl.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::entry::desktop_sessions {
namespace fs = std::filesystem;
namespace pl = platform::process_launcher;
using foundation::text::QuoteText;
using foundation::text::ToLower;
using foundation::text::TrimSpace;

namespace {

using Properties = std::map<std::string, std::string>;

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

std::string Property(const Properties& properties, const std::string& name) {
  const auto it = properties.find(name);
  return it == properties.end() ? std::string() : it->second;
}

// A 32-bit unsigned decimal: digits only, no sign, no blanks.
std::optional<std::uint32_t> ParseId(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A name that stays one element below the directory it is joined to.
bool IsPlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The sorted names in `dir` that begin with `prefix`.
std::vector<std::string> NamesWithPrefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<UserRecord> FromPasswd(const passwd& pw) {
  return UserRecord{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid),
                    pw.pw_name != nullptr ? pw.pw_name : "", pw.pw_dir != nullptr ? pw.pw_dir : ""};
}

Result<UserRecord> SystemUserByName(std::string_view name) {
  const std::string key(name);
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(key.c_str(), &pw, buffer.data(), buffer.size(), &found);
  if (rc != 0) return Fail(Error::FromErrno(fmt::format("lookup user {}", key), rc));
  if (found == nullptr) return Fail(fmt::format(kUnknownUser, key));
  return FromPasswd(pw);
}

Result<UserRecord> SystemUserById(std::string_view uid) {
  const std::optional<std::uint32_t> id = ParseId(uid);
  if (!id) return Fail(fmt::format(kUnknownUserId, uid));
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(static_cast<uid_t>(*id), &pw, buffer.data(), buffer.size(), &found);
  if (rc != 0) return Fail(Error::FromErrno(fmt::format("lookup userid {}", uid), rc));
  if (found == nullptr) return Fail(fmt::format(kUnknownUserId, uid));
  return FromPasswd(pw);
}

// Runs loginctl with the arguments and gives its standard output (at most
// kMaxLoginctlOutput bytes of it; the rest is read and dropped).
Result<std::string> RunLoginctl(const Host& host, const std::vector<std::string>& args) {
  const fs::path program = host.display.FindProgram(kLoginctlProgram);
  if (program.empty()) {
    return Fail(fmt::format("exec: {}: executable file not found in PATH", QuoteText(kLoginctlProgram)));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  pl::LaunchOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.environment = host.display.environment;
  options.stdout_target = pl::StdioTarget::Descriptor(fds[1]);
  const Result<int> pid = host.display.Launcher().Launch(options);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  std::string output;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxLoginctlOutput - std::min(output.size(), kMaxLoginctlOutput);
    output.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  const Result<pl::ExitStatus> status = pl::WaitForExit(*pid);
  if (!status) return Fail(status.error());
  if (!status->Success()) return Fail(status->StatusText());
  return output;
}

// The properties of every listed session that could be asked for them.
Result<std::vector<Properties>> ListSessions(const Host& host) {
  const Result<std::string> listing = RunLoginctl(host, {"list-sessions", "--no-legend"});
  if (!listing) return Fail(listing.error());
  std::vector<Properties> sessions;
  for (const std::string& id : ParseSessionIds(*listing)) {
    Result<Properties> properties =
        getLoginctlProperties(host, {"show-session", id, "-p", "Active", "-p", "State", "-p", "Class", "-p",
                                     "Name", "-p", "User", "-p", "Type", "-p", "Display"});
    if (properties) sessions.push_back(std::move(*properties));
  }
  return sessions;
}

bool Reachable(const Host& host, const std::string& display) {
  return !display.empty() && isXDisplayReachable(host, display);
}

// The path of the elements, empty ones left out.
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  fs::path path;
  for (const std::string_view element : elements) {
    if (!element.empty()) path /= fs::path(element);
  }
  return path.string();
}

}  // namespace

Host Host::System() {
  Host host;
  host.display = display_probes::Host::System();
  host.effective_uid = [] { return ::geteuid(); };
  host.lookup_user_by_name = SystemUserByName;
  host.lookup_user_by_id = SystemUserById;
  return host;
}

Result<std::optional<launchUserSpec>> resolveLaunchUserSpec(const Host& host) {
  if (host.effective_uid() != 0) return std::nullopt;
  if (configuredWaylandSessionRequested(host)) {
    Result<std::optional<launchUserSpec>> configured = resolveConfiguredWaylandUserSpec(host);
    if (!configured) return Fail(fmt::format(kInvalidConfiguredWayland, configured.error().message()));
    return configured;
  }
  if (Result<launchUserSpec> launch = resolveLinuxActiveUserSpec(host))
    return std::optional(std::move(*launch));
  if (Result<launchUserSpec> launch = resolveLinuxGreeterUserSpec(host))
    return std::optional(std::move(*launch));
  if (Result<launchUserSpec> launch = resolveLinuxConsoleOwnerSpec(host))
    return std::optional(std::move(*launch));
  return Fail(std::string(kNoSessionFound));
}

bool hasInteractiveUserSession(const Host& host) {
  if (configuredWaylandSessionRequested(host)) {
    const Result<std::optional<launchUserSpec>> configured = resolveConfiguredWaylandUserSpec(host);
    return configured.has_value();
  }
  return resolveLinuxActiveUserSpec(host).has_value();
}

bool configuredWaylandSessionRequested(const Host& host) {
  for (const std::string_view name :
       {kWaylandSessionUserVariable, kWaylandRuntimeDirVariable, kWaylandDisplayVariable}) {
    if (!TrimSpace(host.display.Getenv(name).value_or("")).empty()) return true;
  }
  return false;
}

Result<std::optional<launchUserSpec>> resolveConfiguredWaylandUserSpec(const Host& host) {
  if (!configuredWaylandSessionRequested(host)) return std::nullopt;
  const std::string user = Trimmed(host.display.Getenv(kWaylandSessionUserVariable).value_or(""));
  const std::string runtime_dir = Trimmed(host.display.Getenv(kWaylandRuntimeDirVariable).value_or(""));
  const std::string socket_name = Trimmed(host.display.Getenv(kWaylandDisplayVariable).value_or(""));
  if (user.empty() || runtime_dir.empty() || socket_name.empty()) {
    return Fail(fmt::format(kWaylandMustAllBeSet, kWaylandSessionUserVariable, kWaylandRuntimeDirVariable,
                            kWaylandDisplayVariable));
  }
  const fs::path dir = fs::path(runtime_dir).lexically_normal();
  std::string dir_text = dir.string();
  while (dir_text.size() > 1 && dir_text.back() == '/') dir_text.pop_back();
  if (!dir.is_absolute() || dir_text == "/")
    return Fail(fmt::format(kWaylandDirNotAbsolute, kWaylandRuntimeDirVariable));
  if (socket_name == "." || socket_name == ".." || socket_name.find('/') != std::string::npos ||
      socket_name.find('\\') != std::string::npos) {
    return Fail(fmt::format(kWaylandDisplayNotBasename, kWaylandDisplayVariable));
  }
  const Result<UserRecord> record = lookupWaylandSessionUser(host, user);
  if (!record) return Fail(fmt::format(kWaylandUserUnresolved, QuoteText(user), record.error().message()));
  const std::optional<std::uint32_t> uid = ParseId(record->uid);
  if (!uid || *uid == 0) return Fail(std::string(kWaylandUserRoot));
  const std::optional<std::uint32_t> gid = ParseId(record->gid);
  if (!gid) return Fail(fmt::format(kWaylandInvalidGid, QuoteText(record->gid)));

  struct stat st {};
  if (::lstat(dir_text.c_str(), &st) != 0) {
    return Fail(
        fmt::format(kWaylandDirUninspectable, Error::FromErrno("lstat " + dir_text, errno).message()));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != *uid) return Fail(fmt::format(kWaylandDirNotOwned, *uid));
  const std::string socket_path = dir_text + "/" + socket_name;
  if (::lstat(socket_path.c_str(), &st) != 0) {
    return Fail(
        fmt::format(kWaylandSocketUninspectable, Error::FromErrno("lstat " + socket_path, errno).message()));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != *uid) return Fail(fmt::format(kWaylandSocketNotOwned, *uid));

  launchUserSpec launch;
  launch.uid = *uid;
  launch.gid = *gid;
  launch.source = std::string(kSourceConfiguredWayland);
  launch.env["XDG_SESSION_TYPE"] = "wayland";
  launch.env["HOME"] = record->home;
  launch.env["USER"] = record->name;
  launch.env["LOGNAME"] = record->name;
  launch.env["XDG_RUNTIME_DIR"] = dir_text;
  launch.env["WAYLAND_DISPLAY"] = socket_name;
  const std::string bus = dir_text + "/bus";
  if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == *uid) {
    launch.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
  }
  return std::optional(std::move(launch));
}

Result<UserRecord> lookupWaylandSessionUser(const Host& host, std::string_view user) {
  if (ParseId(user)) return host.lookup_user_by_id(user);
  return host.lookup_user_by_name(user);
}

Result<launchUserSpec> resolveLinuxActiveUserSpec(const Host& host) {
  Result<std::vector<Properties>> sessions = ListSessions(host);
  if (!sessions) return Fail(sessions.error());
  for (const Properties& session : *sessions) {
    const std::string user = Trimmed(Property(session, "User"));
    const std::string state = Property(session, "State");
    const std::string klass = Property(session, "Class");
    if (Property(session, "Active") != "yes" || user.empty() || user == "0") continue;
    if (!state.empty() && state != "active") continue;
    if (!klass.empty() && klass != "user") continue;
    std::string type = ToLower(TrimSpace(Property(session, "Type")));
    std::string display = normalizeXDisplay(Property(session, "Display"));
    if (type.empty() || type == "x11") {
      if (!Reachable(host, display)) display = detectXDisplay(host, user);
      display = normalizeXDisplay(display);
      if (!Reachable(host, display)) continue;
      type = "x11";
    } else if (type != "wayland") {
      continue;
    }
    Result<launchUserSpec> launch =
        buildLinuxLaunchUserSpec(host, user, Property(session, "Name"), type, display, kSourceUser);
    if (launch) return launch;
  }
  return Fail(std::string(kNoLoginctlSession));
}

Result<launchUserSpec> resolveLinuxGreeterUserSpec(const Host& host) {
  Result<std::vector<Properties>> sessions = ListSessions(host);
  if (!sessions) return Fail(sessions.error());
  for (const Properties& session : *sessions) {
    if (Property(session, "Active") != "yes" || Property(session, "Class") != "greeter") continue;
    const std::string type = ToLower(TrimSpace(Property(session, "Type")));
    if (!type.empty() && type != "x11" && type != "wayland") continue;
    const std::string user = Trimmed(Property(session, "User"));
    if (user.empty() || user == "0") continue;
    std::string display;
    if (type != "wayland") {
      display = Trimmed(Property(session, "Display"));
      if (display.empty()) display = detectXDisplay(host, user);
      if (display.empty()) continue;
      display = normalizeXDisplay(display);
      if (!Reachable(host, display)) display = detectXDisplay(host, user);
      display = normalizeXDisplay(display);
      if (!Reachable(host, display)) continue;
    }
    Result<launchUserSpec> launch =
        buildLinuxLaunchUserSpec(host, user, Property(session, "Name"), type, display, kSourceGreeter);
    if (launch) return launch;
  }
  return Fail(std::string(kNoGreeterSession));
}

Result<launchUserSpec> resolveLinuxConsoleOwnerSpec(const Host& host) {
  struct stat st {};
  if (::stat(host.console_path.c_str(), &st) != 0) {
    return Fail(Error::FromErrno("stat " + host.console_path.string(), errno));
  }
  if (st.st_uid == 0) return Fail(std::string(kConsoleOwnerUnavailable));
  return buildLinuxLaunchUserSpec(host, std::to_string(st.st_uid), "", "", "", kSourceConsole);
}

Result<launchUserSpec> buildLinuxLaunchUserSpec(const Host& host, std::string_view uid,
                                                std::string_view userName, std::string_view sessionType,
                                                std::string_view display, std::string_view source) {
  const std::optional<std::uint32_t> id = ParseId(uid);
  if (!id || *id == 0) return Fail(fmt::format(kInvalidUid, QuoteText(uid)));
  Result<UserRecord> record = host.lookup_user_by_id(uid);
  if (!record && !userName.empty()) record = host.lookup_user_by_name(userName);
  if (!record) return Fail(record.error());
  // A record found by name must be the session's own user: the environment
  // of one user is never handed to another.
  if (ParseId(record->uid) != id) {
    return Fail(fmt::format(kUserUidMismatch, QuoteText(record->name), QuoteText(record->uid), *id));
  }
  const std::optional<std::uint32_t> gid = ParseId(record->gid);
  if (!gid) return Fail(fmt::format(kInvalidGid, QuoteText(record->gid)));

  std::string type = ToLower(TrimSpace(sessionType));
  std::string x_display = normalizeXDisplay(display);
  if (type == "x11" && !Reachable(host, x_display)) x_display = normalizeXDisplay(detectXDisplay(host, uid));
  if (type.empty() && x_display.starts_with(':')) type = "x11";

  launchUserSpec launch;
  launch.uid = *id;
  launch.gid = *gid;
  launch.source = std::string(source);
  launch.env["HOME"] = record->home;
  launch.env["USER"] = record->name;
  launch.env["LOGNAME"] = record->name;
  const fs::path runtime_dir = host.run_user_dir / std::to_string(*id);
  if (IsDirectory(runtime_dir)) {
    launch.env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    launch.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime_dir / "bus").string();
    if (type == "wayland") {
      if (std::string socket = detectWaylandDisplay(runtime_dir.string()); !socket.empty()) {
        launch.env["WAYLAND_DISPLAY"] = std::move(socket);
      }
    }
  }
  if (!type.empty()) launch.env["XDG_SESSION_TYPE"] = type;
  if (!x_display.empty()) launch.env["DISPLAY"] = x_display;
  if (!x_display.empty()) {
    const std::string authority =
        detectXAuthority(host, std::to_string(*id), record->home, record->name, x_display);
    if (authority.empty()) {
      if (type == "x11" && source == kSourceUser) return Fail(fmt::format(kNoUsableXAuthority, x_display));
    } else {
      launch.env["XAUTHORITY"] = authority;
    }
  }
  return launch;
}

Result<Properties> getLoginctlProperties(const Host& host, const std::vector<std::string>& args) {
  const Result<std::string> output = RunLoginctl(host, args);
  if (!output) return Fail(output.error());
  return ParseLoginctlProperties(*output);
}

std::string detectXDisplay(const Host& host, std::string_view uid) {
  // Only a numeric uid is passed on: nothing from outside becomes an option.
  if (ParseId(uid)) {
    if (const Result<Properties> user =
            getLoginctlProperties(host, {"show-user", std::string(uid), "-p", "Display"})) {
      const std::string display = normalizeXDisplay(Property(*user, "Display"));
      if (Reachable(host, display)) return display;
    }
  }
  for (const std::string& name : NamesWithPrefix(host.display.x11_socket_dir, "X")) {
    if (name == "X") continue;
    return normalizeXDisplay(":" + name.substr(1));
  }
  return {};
}

std::string normalizeXDisplay(std::string_view display) {
  return display_probes::normalizeDisplayForX11(display);
}

bool isXDisplayReachable(const Host& host, std::string_view display) {
  const std::string value = normalizeXDisplay(display);
  if (value.empty()) return false;
  if (value.front() != ':') return true;
  const std::string_view rest = std::string_view(value).substr(1);
  const std::string_view number = rest.substr(0, rest.find('.'));
  if (!ParseId(number)) return false;
  struct stat st {};
  const fs::path socket = host.display.x11_socket_dir / ("X" + std::string(number));
  return ::stat(socket.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string detectWaylandDisplay(std::string_view runtimeDirectory) {
  const fs::path dir{std::string(runtimeDirectory)};
  for (const std::string_view name : {"wayland-0", "wayland-1"}) {
    if (Exists(dir / name)) return std::string(name);
  }
  const std::vector<std::string> names = NamesWithPrefix(dir, "wayland-");
  return names.empty() ? std::string() : names.front();
}

std::string detectXAuthority(const Host& host, std::string_view uid, std::string_view homeDir,
                             std::string_view userName, std::string_view display) {
  std::string x_display = normalizeXDisplay(display);
  if (x_display.empty()) x_display = ":0";
  const std::string number = x_display.starts_with(':') ? x_display.substr(1) : x_display;
  const std::string run_user = host.run_user_dir.string();
  const std::string run = host.lightdm_run_dir.string();
  const std::string var_run = host.lightdm_var_run_dir.string();
  std::vector<std::string> candidates;
  if (IsPlainElement(uid)) {
    candidates.push_back(JoinPath({run_user, uid, "gdm", "Xauthority"}));
    candidates.push_back(JoinPath({run_user, uid, ".Xauthority"}));
  }
  if (!homeDir.empty()) candidates.push_back(JoinPath({homeDir, ".Xauthority"}));
  // The display and the user name come from the login manager: one that
  // would step out of the display manager's directory is not used there.
  const bool plain_display = IsPlainElement(x_display);
  const bool plain_name = IsPlainElement(userName);
  if (plain_display) {
    candidates.push_back(JoinPath({run, "root", x_display}));
    candidates.push_back(JoinPath({var_run, "root", x_display}));
  }
  if (plain_display && plain_name) {
    candidates.push_back(JoinPath({run, userName, x_display}));
    candidates.push_back(JoinPath({var_run, userName, x_display}));
  }
  if (IsPlainElement(":" + number)) {
    candidates.push_back(JoinPath({run, "root", ":" + number}));
    candidates.push_back(JoinPath({var_run, "root", ":" + number}));
  }
  return selectUsableXAuthority(candidates, [&](const std::string& path) {
    return display_probes::canUseX11Display(host.display, x_display, path);
  });
}

std::string selectUsableXAuthority(const std::vector<std::string>& candidates,
                                   const std::function<bool(const std::string&)>& usable) {
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (candidate.empty() || ::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (usable(candidate)) return candidate;
  }
  return {};
}

}  // namespace lumora::entry::desktop_sessions
