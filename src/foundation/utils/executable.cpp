// The running executable's own path, in a file of its own: a program that
// needs only this (the reboot program) links none of the rest of process.cpp
// and so neither the crypto library that its random names use.
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"

namespace lumora::foundation::utils {
namespace fs = std::filesystem;

Result<fs::path> GetExecutable() {
  std::error_code ec;
  if (IsDevelopment()) {
    fs::path source = fs::absolute(fs::path(kDevelopmentMainSource), ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("executable path"));
    return source;
  }
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (!ec) return exe;
  // A binary replaced while it runs (an update, a rebuild) is linked as
  // "<path> (deleted)"; the program at that path is the one to start again.
  std::error_code link_ec;
  const fs::path link = fs::read_symlink("/proc/self/exe", link_ec);
  if (!link_ec) {
    if (auto replaced = ReplacedExecutable(link.string())) return *replaced;
  }
  return Fail(Error::FromCode(ec).Wrap("executable path"));
}

std::optional<fs::path> ReplacedExecutable(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (!link.ends_with(kDeleted)) return std::nullopt;
  const fs::path path(std::string(link.substr(0, link.size() - kDeleted.size())));
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace lumora::foundation::utils
