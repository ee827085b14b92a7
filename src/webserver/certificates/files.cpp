#include "webserver/certificates/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "foundation/utils/fd.hpp"
#include "webserver/certificates/detail/crypto.hpp"

namespace lumora::webserver::certificates {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateDirectoryMode = 0770;
constexpr std::string_view kTempInfix = ".tmp-";
constexpr int kTempAttempts = 16;

using foundation::utils::UniqueFd;

Status RefuseNonRegular(const std::string& path, mode_t mode) {
  if (S_ISLNK(mode)) return Fail(fmt::format("{}{}", kRefusingSymlinkFile, path));
  if (S_ISDIR(mode)) return Fail(fmt::format("{}{}", kExpectedFileFoundDirectory, path));
  if (!S_ISREG(mode)) return Fail(fmt::format("{}{}", kExpectedRegularFile, path));
  return Ok();
}

Result<std::string> RandomSuffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string DirectoryOf(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// Creates the directory and every missing parent, each with the private
// mode (less the process's umask).
Status MakeDirectories(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno(fmt::format("mkdir {}", dir.string()), ENOTDIR);
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) LUMORA_TRY(MakeDirectories(parent));
  if (::mkdir(dir.c_str(), kPrivateDirectoryMode) == 0) return Ok();
  const int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return Error::FromErrno(fmt::format("mkdir {}", dir.string()), err);
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno(fmt::format("lstat {}", path), errno);
  LUMORA_TRY(RefuseNonRegular(path, st.st_mode));

  // The path may change between the look and the open: the open refuses a
  // link and does not wait on a FIFO, and the open file is checked again.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP) return Fail(fmt::format("{}{}", kRefusingSymlinkFile, path));
    return Error::FromErrno(fmt::format("open {}", path), errno);
  }
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(fmt::format("stat {}", path), errno);
  LUMORA_TRY(RefuseNonRegular(path, st.st_mode));

  return foundation::utils::ReadAll(fd.get(), path);
}

bool canKeepPrivateDirectoryMode(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const mode_t perm = st.st_mode & 0777;
  return (perm & 0770) == 0770 && (perm & 0007) == 0;
}

Status ensureParentDirectory(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir == ".") return Ok();

  LUMORA_TRY(MakeDirectories(fs::path(dir)));

  if (::chmod(dir.c_str(), kPrivateDirectoryMode) != 0) {
    const int err = errno;
    if ((err == EPERM || err == EACCES) && canKeepPrivateDirectoryMode(dir)) return Ok();
    return Error::FromErrno(fmt::format("chmod {}", dir), err);
  }
  return Ok();
}

Status writePEMFile(const std::string& path, mode_t mode, const PemBlock& block) {
  LUMORA_TRY(ensureParentDirectory(path));

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(fmt::format("{}{}", kRefusingSymlinkFile, path));
  } else if (errno != ENOENT) {
    return Error::FromErrno(fmt::format("lstat {}", path), errno);
  }

  auto text = detail::EncodePem(block);
  if (!text) return std::move(text).error();

  const std::string dir = DirectoryOf(path);
  const std::string base = fs::path(path).filename().string();
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < kTempAttempts && raw < 0; ++attempt) {
    auto suffix = RandomSuffix();
    if (!suffix) return std::move(suffix).error();
    temp = (fs::path(dir) / fmt::format(".{}{}{}", base, kTempInfix, *suffix)).string();
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return Error::FromErrno(fmt::format("open {}", temp), errno);
  }
  if (raw < 0) return Error::FromErrno(fmt::format("open {}", temp), EEXIST);
  UniqueFd fd(raw);
  // Removes the temporary file on every way out before the rename.
  struct Remove {
    const std::string& name;
    bool renamed = false;
    ~Remove() {
      if (!renamed) ::unlink(name.c_str());
    }
  } remove{temp};

  if (::fchmod(fd.get(), mode) != 0) return Error::FromErrno(fmt::format("chmod {}", temp), errno);
  LUMORA_TRY(foundation::utils::WriteAll(fd.get(), *text, ""));
  if (::fsync(fd.get()) != 0) return Error::FromErrno(fmt::format("sync {}", temp), errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return Error::FromErrno(fmt::format("rename {} {}", temp, path), errno);
  }
  remove.renamed = true;
  // The same inode now lives at `path`; setting the mode through the open
  // file cannot follow a link that appeared at `path` meanwhile.
  if (::fchmod(fd.get(), mode) != 0) return Error::FromErrno(fmt::format("chmod {}", path), errno);
  if (fd.Close() != 0) return Error::FromErrno(fmt::format("close {}", path), errno);
  foundation::utils::SyncDirectory(dir);
  return Ok();
}

}  // namespace lumora::webserver::certificates
