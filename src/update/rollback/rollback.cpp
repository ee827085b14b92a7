#include "update/rollback/rollback.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "update/selfupdate/install.hpp"
#include "update/selfupdate/selfupdate.hpp"

namespace lumora::update::rollback {
namespace {

namespace fs = std::filesystem;

// The markers of an integrity breach in an error text, lower case.
constexpr std::array<std::string_view, 12> kIntegrityMarkers = {"public key",
                                                                "no signature",
                                                                "signature mismatch",
                                                                "hash mismatch",
                                                                "bad cmd hash",
                                                                "sha256 mismatch",
                                                                "missing update-manifest.json",
                                                                "does not list",
                                                                "lists missing file",
                                                                "escapes package",
                                                                "forbidden path",
                                                                "protected update material"};

// The trimmed path, lexically normal, without a trailing separator.
fs::path Clean(std::string_view text) {
  text = foundation::text::TrimSpace(text);
  if (text.empty()) return {};
  std::string cleaned = fs::path(text).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

Error Errno(std::string_view what, const fs::path& path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", what, path.string()), errnum);
}

// Closes a descriptor and unlinks a temporary file on every way out.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Errno("close", path_, errno));
    return Ok();
  }
  void Release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status CopyDescriptor(int from, const fs::path& source, int to, const std::string& target) {
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read", source, errno));
    }
    if (got == 0) return Ok();
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("write", target, errno));
      }
      done += wrote;
    }
  }
}

Status MakeDirectories(const fs::path& directory, mode_t mode) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return Fail(Error(fmt::format("mkdir {}: {}", directory.string(), ec.message()), ec));
  if (::chmod(directory.c_str(), mode) != 0) return Fail(Errno("chmod", directory, errno));
  return Ok();
}

// Recreates the link at `target` with the link's own target text, through a
// temporary name renamed over whatever is there.
Status RestoreLink(const fs::path& target, const std::string& linkTarget) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(Error(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()), ec));
  const fs::path temporary = target.parent_path() / (".rollback-link-" + target.filename().string());
  ::unlink(temporary.c_str());
  if (::symlink(linkTarget.c_str(), temporary.c_str()) != 0) return Fail(Errno("symlink", temporary, errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    return Fail(Errno("rename", temporary, errnum));
  }
  return Ok();
}

// Walks the backup and restores it over the executable's directory; keeps
// the first failure and goes on with the other entries.
class Restore {
 public:
  Restore(fs::path backup, fs::path destination)
      : backup_(std::move(backup)), destination_(std::move(destination)) {}

  Status Run() {
    Walk(backup_, fs::path());
    if (first_) return Fail(std::move(*first_));
    return Ok();
  }

 private:
  void Note(Error error) {
    if (!first_) first_ = std::move(error);
  }

  // The entries of `directory` in lexical order of their names.
  std::optional<std::vector<std::string>> Names(const fs::path& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
      Note(Errno("open", directory, errno));
      return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int errnum = errno;
    ::closedir(dir);
    if (errnum != 0) {
      Note(Errno("read", directory, errnum));
      return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void Walk(const fs::path& directory, const fs::path& relative) {
    const auto names = Names(directory);
    if (!names) return;
    for (const std::string& name : *names) {
      const fs::path entry = directory / name;
      const fs::path rel = (relative / name).lexically_normal();
      const std::string relText = rel.string();
      if (rel.empty() || relText == "." || relText == ".." || relText.starts_with("../") ||
          rel.is_absolute()) {
        Note(Error(fmt::format(fmt::runtime(kErrOutsideBackup), relText)));
        continue;
      }
      // A backup of its own backup or staging directory is never put back.
      if (name == ".old" || name == ".new") continue;
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) {
        Note(Errno("lstat", entry, errno));
        continue;
      }
      const fs::path target = destination_ / rel;
      const mode_t bits = st.st_mode & 07777;
      if (S_ISLNK(st.st_mode)) {
        RestoreSymlink(entry, target);
      } else if (S_ISDIR(st.st_mode)) {
        if (Status made = MakeDirectories(target, bits); !made) {
          Note(std::move(made).error());
          continue;
        }
        Walk(entry, rel);
      } else if (S_ISREG(st.st_mode)) {
        if (Status restored = restoreUpdateBackupFile(entry, target, bits); !restored)
          Note(std::move(restored).error());
      } else {
        Note(Error(fmt::format(fmt::runtime(kErrNonRegular), entry.string())));
      }
    }
  }

  // The install backs up as links only the links that lead inside the
  // executable's directory; anything else found in the backup is refused.
  void RestoreSymlink(const fs::path& entry, const fs::path& target) {
    std::error_code ec;
    const fs::path linkTarget = fs::read_symlink(entry, ec);
    if (ec || !selfupdate::LinkPointsInside(target, linkTarget, destination_)) {
      Note(Error(fmt::format(fmt::runtime(kErrSymlinkInBackup), entry.string())));
      return;
    }
    if (Status restored = RestoreLink(target, linkTarget.string()); !restored)
      Note(std::move(restored).error());
  }

  fs::path backup_;
  fs::path destination_;
  std::optional<Error> first_;
};

}  // namespace

updatePathState statUpdatePath(std::string_view path) {
  const fs::path cleaned = Clean(path);
  if (cleaned.empty()) return {};
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) != 0) return {};
  return {.exists = true, .modified = st.st_mtim};
}

bool updatePathChanged(std::string_view path, const updatePathState& earlier) {
  if (Clean(path).empty()) return false;
  const updatePathState now = statUpdatePath(path);
  if (!now.exists) return earlier.exists;
  if (!earlier.exists) return true;
  return now.modified.tv_sec != earlier.modified.tv_sec || now.modified.tv_nsec != earlier.modified.tv_nsec;
}

Status restoreUpdateBackupFile(const fs::path& source, const fs::path& target, mode_t mode) {
  std::error_code ec;
  const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!fs::exists(directory, ec)) {
    fs::create_directories(directory, ec);
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", directory.string(), ec.message()), ec));
    if (::chmod(directory.c_str(), 0755) != 0) return Fail(Errno("chmod", directory, errno));
  }
  const Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return Fail(Errno("open", source, errno));
  std::string pattern = (directory / ".rollback-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Errno("create temporary file in", directory, errno));
  TempFile temporary(fd, pattern);
  if (Status copied = CopyDescriptor(in.get(), source, temporary.fd(), temporary.path()); !copied)
    return copied;
  if (::fchmod(temporary.fd(), mode) != 0) return Fail(Errno("chmod", temporary.path(), errno));
  if (Status closed = temporary.Close(); !closed) return closed;
  if (::rename(temporary.path().c_str(), target.c_str()) != 0)
    return Fail(Errno("rename", temporary.path(), errno));
  temporary.Release();
  if (::chmod(target.c_str(), mode) != 0) return Fail(Errno("chmod", target, errno));
  return Ok();
}

Status rollbackFailedUpdateInstallPath(std::string_view executable, std::string_view backup,
                                       std::string_view staging) {
  const fs::path exe = Clean(executable);
  const fs::path old = Clean(backup);
  const fs::path fresh = Clean(staging);
  if (exe.empty() || old.empty()) return Ok();
  const fs::path directory = exe.parent_path();
  if (old.filename() != ".old")
    return Fail(Error(fmt::format(fmt::runtime(kErrBackupName), foundation::text::QuoteText(old.string()))));
  if (old.parent_path() != directory) return Fail(Error(std::string(kErrBackupOutside)));
  if (!fresh.empty()) {
    if (fresh.filename() != ".new")
      return Fail(
          Error(fmt::format(fmt::runtime(kErrStagingName), foundation::text::QuoteText(fresh.string()))));
    if (fresh.parent_path() != directory) return Fail(Error(std::string(kErrStagingOutside)));
  }
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Errno("lstat", old, errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(Error(fmt::format(fmt::runtime(kErrBackupSymlink), old.string())));
  if (!S_ISDIR(st.st_mode))
    return Fail(Error(fmt::format(fmt::runtime(kErrBackupNotDirectory), old.string())));
  if (Status restored = Restore(old, directory).Run(); !restored) return restored;
  if (!fresh.empty()) {
    std::error_code ec;
    fs::remove_all(fresh, ec);
    if (ec) return Fail(Error(fmt::format("remove {}: {}", fresh.string(), ec.message()), ec));
  }
  return Ok();
}

Status rollbackFailedUpdateInstall(const selfupdate::SelfUpdate& updater) {
  return rollbackFailedUpdateInstallPath(updater.ExecutablePath.string(),
                                         updater.config().TmpOldPath.string(),
                                         updater.config().TmpNewPath.string());
}

bool isUpdateIntegrityViolation(const Error& error) {
  const std::string& text = error.message();
  if (text.find(selfupdate::kErrHashMismatch) != std::string::npos ||
      text.find(selfupdate::kErrSignatureMismatch) != std::string::npos)
    return true;
  const std::string lower = foundation::text::ToLower(text);
  return std::any_of(kIntegrityMarkers.begin(), kIntegrityMarkers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

bool isUpdateIntegrityViolation(const Status& status) {
  return !status && isUpdateIntegrityViolation(status.error());
}

}  // namespace lumora::update::rollback
