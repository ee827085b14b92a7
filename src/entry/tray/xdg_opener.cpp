#include "entry/tray/xdg_opener.hpp"

namespace lumora::entry::tray {

namespace pl = platform::process_launcher;

XdgOpener::XdgOpener(pl::ProcessLauncher* launcher, std::string program)
    : launcher_(launcher), program_(std::move(program)) {}

Status XdgOpener::Open(std::string_view url) {
  if (url.empty()) return Fail(std::string(kErrEmptyAddress));
  if (url.front() == '-') return Fail(std::string(kErrOptionLikeAddress));
  pl::LaunchOptions options;
  options.argv = {program_, std::string(url)};
  options.search_path = true;
  pl::ProcessLauncher& launcher = launcher_ != nullptr ? *launcher_ : pl::SystemLauncher();
  return launcher.LaunchDetached(options);
}

}  // namespace lumora::entry::tray
