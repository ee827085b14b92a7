#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/utils/runtime_mode.hpp"

// The browser URL scheme: a runtime of a desktop user makes itself, at every
// start, the desktop's handler of "zklumora" links. It writes a desktop
// entry and the application icon into the user's data directories and makes
// the entry the scheme's default handler with xdg-mime. The desktop then
// runs the executable with the link as its last argument, which the option
// parsing ignores. Nothing is ever unregistered: each start rewrites the
// entry with the current executable, so a moved installation takes over.
namespace lumora::entry::url_scheme {

inline constexpr std::string_view kScheme = "zklumora";
inline constexpr std::string_view kDesktopEntryFileName = "zk-lumora-runtime.desktop";
inline constexpr std::string_view kIconFileName = "zk-lumora-runtime.png";
inline constexpr std::string_view kMimeTypePrefix = "x-scheme-handler/";
inline constexpr std::string_view kXdgMime = "xdg-mime";
inline constexpr std::string_view kEnvDataHome = "XDG_DATA_HOME";
inline constexpr std::string_view kEnvHome = "HOME";

inline constexpr std::string_view kRegistered = "Registered {}:// protocol handler";
inline constexpr std::string_view kUnableToRegister = "Unable to register {}:// protocol handler: {}";
inline constexpr std::string_view kPathEmpty = "protocol handler executable path is empty";
inline constexpr std::string_view kPathIsDirectory = "protocol handler executable path is a directory: {}";
inline constexpr std::string_view kXdgMimeMissing = "xdg-mime not available after writing {}";
inline constexpr std::string_view kHomeUnknown = "home directory unknown: $HOME is not set";

// Created directories get 0755 (less the umask); written files get exactly
// 0644.
inline constexpr unsigned kDirectoryMode = 0755;
inline constexpr unsigned kFileMode = 0644;

// What decides whether a process registers the scheme.
struct ProcessFacts {
  foundation::utils::RuntimeMode mode;
  bool development = false;  // IS_DEVELOPMENT is "true"
  std::string executable;    // the running executable's path
  std::uint32_t effectiveUid = 0;
};

// The facts of this process in `mode`, with the given executable path.
ProcessFacts CurrentProcessFacts(const foundation::utils::RuntimeMode& mode, std::string executable);

// False in development mode, for a transient build product
// (utils::IsTransientExecutable), in the modes privileged-helper,
// update-helper, service-supervisor and service-headless, and for root;
// true otherwise.
bool shouldRegisterBrowserProtocolHandler(const ProcessFacts& facts);
// The same for this process (utils::GetExecutable as the executable).
bool shouldRegisterBrowserProtocolHandler(const foundation::utils::RuntimeMode& mode);

// When allowed, registers the executable and logs the outcome at info
// level; a failure never stops the start.
void registerBrowserProtocolHandler(const ProcessFacts& facts);
void registerBrowserProtocolHandler(const foundation::utils::RuntimeMode& mode);

// The data directory the entry and icons go under: the trimmed
// XDG_DATA_HOME when it is not empty, else "$HOME/.local/share".
Result<std::string> DataHome();

// The "Exec" value for the executable: the path as one quoted argument
// ("\", '"', "`" and "$" escaped with a backslash, "%" doubled) followed by
// " %u", then written as a desktop-entry string (backslash, new line, tab
// and carriage return escaped), so that the desktop's parser gives back
// exactly the path.
std::string ExecValue(std::string_view executable);

// The desktop entry's text, each line ending with a line feed; the "Icon"
// line only when `iconPath` is not empty.
std::string DesktopEntry(std::string_view executable, std::string_view iconPath);

// Registers the scheme for the executable at `path`: writes the icon into
// "icons/hicolor/32x32/apps" and "pixmaps" and the desktop entry into
// "applications" under DataHome(), then runs "xdg-mime default
// zk-lumora-runtime.desktop x-scheme-handler/zklumora" (xdg-mime from
// PATH). A failed xdg-mime run gives its trimmed output, or the run's own
// error when it printed nothing; the files stay written.
Status Register(std::string_view path);

}  // namespace lumora::entry::url_scheme
