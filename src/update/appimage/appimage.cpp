#include "update/appimage/appimage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "update/selfupdate/selfupdate.hpp"

namespace lumora::update::appimage {
namespace {

namespace fs = std::filesystem;

// All links resolved; empty when it does not resolve or is not absolute.
fs::path Resolved(std::string_view path) {
  path = foundation::text::TrimSpace(path);
  if (path.empty()) return {};
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec || !resolved.is_absolute()) return {};
  return resolved;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

fs::path validateAppImageEnvironment(std::string_view appImage, std::string_view appDir,
                                     std::string_view executable) {
  const fs::path image = Resolved(appImage);
  const fs::path dir = Resolved(appDir);
  const fs::path exe = Resolved(executable);
  if (image.empty() || dir.empty() || exe.empty()) return {};
  const fs::path inside = exe.lexically_relative(dir);
  const std::string r = inside.string();
  if (inside.empty() || r == "." || r == ".." || r.starts_with("../") || inside.is_absolute()) return {};
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return image.lexically_normal();
}

fs::path detectedAppImagePath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return validateAppImageEnvironment(Env("APPIMAGE"), Env("APPDIR"), exe.string());
}

bool isAppImageUpdateTarget(const selfupdate::SelfUpdate& updater) {
  const fs::path detected = detectedAppImagePath();
  return !detected.empty() && detected == updater.ExecutablePath.lexically_normal();
}

Status requireRegularAppImageTarget(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("lstat {}", path.string()), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(std::string(kErrNotRegular)));
  return Ok();
}

Status removeRegularUpdateFile(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(fmt::format("lstat {}", path.string()), errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error(std::string(kErrUnexpectedBackup)));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::FromErrno(fmt::format("remove {}", path.string()), errno));
  return Ok();
}

Status syncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", directory.string()), errno));
  const int synced = ::fsync(fd);
  const int errnum = errno;
  ::close(fd);
  if (synced != 0) return Fail(Error::FromErrno(fmt::format("sync {}", directory.string()), errnum));
  return Ok();
}

}  // namespace lumora::update::appimage
