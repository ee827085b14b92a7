#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_launcher/process_launcher.hpp"

// Whether this process can reach a graphical session: a Wayland socket on
// disk, or an X11 display that answers the standard X client tools with a
// given authority file. Nothing is drawn; every failure simply reads as
// "not usable". The X11 test waits for an outside program: it is meant for
// start-up and the session discovery, on a thread that may block, not for
// polling.
namespace lumora::entry::display_probes {

inline constexpr std::string_view kNoTrayVariable = "ZK_LUMORA_NO_TRAY";
inline constexpr std::string_view kDefaultX11SocketDir = "/tmp/.X11-unix";
inline constexpr std::string_view kXsetProgram = "xset";
inline constexpr std::string_view kXdpyinfoProgram = "xdpyinfo";
inline constexpr std::string_view kX11DisplayNotUsable =
    "Skipping tray initialization: display {} is not usable";
inline constexpr std::string_view kWaylandDisplayNotUsable =
    "Skipping tray initialization: Wayland display {} is not usable";

// What the probes see of the machine. System() is this process's view;
// tests point the parts elsewhere.
struct Host {
  // The process's environment ("NAME=value"): read for the display
  // variables and handed to the X client tools.
  std::vector<std::string> environment;
  // Where the X client tools are looked for, PATH's form.
  std::string search_path;
  // The directory of the local X servers' sockets ("X0", "X1", ...).
  std::filesystem::path x11_socket_dir{std::string(kDefaultX11SocketDir)};
  // Starts the tools; nullptr means the system's launcher.
  platform::process_launcher::ProcessLauncher* launcher = nullptr;

  static Host System();
  // The value of the first entry named `name`; nothing when there is none.
  std::optional<std::string> Getenv(std::string_view name) const;
  // The first executable file `program` in the search path; empty when
  // none.
  std::filesystem::path FindProgram(std::string_view program) const;
  platform::process_launcher::ProcessLauncher& Launcher() const;
};

// Whether the tray may start: not when ZK_LUMORA_NO_TRAY is exactly "1";
// yes with a usable Wayland display or X11 display (X11 tried when DISPLAY
// is set, whatever the Wayland test gave). Logs at info level why a named
// display was refused.
bool shouldInitTray(const Host& host);

// The socket `display` (an absolute path, or a name inside
// `runtimeDirectory`) exists, symbolic links followed, and is a socket.
bool canUseWaylandDisplay(const Host& host, std::string_view runtimeDirectory, std::string_view display);

// Trimmed; a bare number or "number.screen" gets ":" in front ("0" -> ":0",
// "1.0" -> ":1.0"); anything else, a text with ":" included, is kept.
std::string normalizeDisplayForX11(std::string_view display);

// The display opens with the authority file: a local display needs its
// socket in the X11 socket directory; the authority file is `xauthority`
// (trimmed) or else $HOME/.Xauthority and must be an existing non-directory;
// then "xset q" (or, without xset, "xdpyinfo -display") must succeed with
// DISPLAY and XAUTHORITY set. No tool is started when an earlier test fails;
// without either tool the display is unusable.
bool canUseX11Display(const Host& host, std::string_view display, std::string_view xauthority);

}  // namespace lumora::entry::display_probes
