#include "entry/data_paths/detail/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "entry/data_paths/data_paths.hpp"
#include "foundation/parser/parser.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::entry::data_paths::detail {
namespace {

constexpr std::string_view kDeviceIdKey = "ID";
constexpr std::string_view kDevicePasswordKey = "PASSWORD";

Error SymlinkRefused(const std::string& name) {
  return Error(fmt::format("refusing symlink runtime data file: {}", name));
}

using foundation::utils::UniqueFd;
using foundation::utils::WriteAll;

// Opens a file that passed the regular-file test without following a link
// that may have replaced it since, and checks it again on the open handle.
Result<int> OpenRegular(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return SymlinkRefused(name);
    return Error::FromErrno("open " + name, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("expected regular file: {}", name));
  }
  return fd;
}

// The whole content; `owner` receives the file's status.
Result<std::string> ReadRegular(const std::string& name, struct stat* owner) {
  Result<int> opened = OpenRegular(name);
  if (!opened) return std::move(opened).error();
  UniqueFd fd(*opened);
  if (::fstat(fd.get(), owner) != 0) return Error::FromErrno("stat " + name, errno);
  return foundation::utils::ReadAll(fd.get(), name);
}

struct DeviceSummary {
  bool exists = false;
  std::int64_t id = 0;
  std::string password;
  std::string content;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<DeviceSummary> ReadDeviceSummary(const std::string& name) {
  DeviceSummary summary;
  Result<bool> regular = RegularFileTest(name);
  if (!regular) return std::move(regular).error();
  if (!*regular) return summary;
  struct stat st {};
  Result<std::string> content = ReadRegular(name, &st);
  if (!content) return std::move(content).error();
  summary.uid = st.st_uid;
  summary.gid = st.st_gid;
  Result<foundation::parser::EnvTable> table = foundation::parser::ParseEnvText(*content, name);
  if (!table) return std::move(table).error();
  summary.exists = true;
  summary.content = std::move(*content);
  if (auto it = table->find(std::string(kDeviceIdKey)); it != table->end()) {
    const std::string_view text = foundation::text::TrimSpace(it->second);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && end == text.data() + text.size()) summary.id = id;
  }
  if (auto it = table->find(std::string(kDevicePasswordKey)); it != table->end()) {
    summary.password = std::string(foundation::text::TrimSpace(it->second));
  }
  return summary;
}

// Writes the content to a temporary file beside dst and renames it over dst.
Status ReplaceFile(const std::string& dst, std::string_view content, unsigned mode,
                   const DeviceSummary& old) {
  std::string temp = foundation::utils::JoinPath(
      {foundation::utils::DirName(dst), "." + foundation::utils::BaseName(dst) + ".tmp-XXXXXX"});
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + temp, errno);
  auto fail = [&](Error e) -> Status {
    fd.Close();
    ::unlink(temp.c_str());
    return e;
  };
  if (Status st = WriteAll(fd.get(), content, temp); !st) return fail(std::move(st).error());
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::FromErrno("chmod " + temp, errno));
  // Keep the owner of the file being replaced, as rewriting it in place
  // would; this only works where the process may change owners.
  if (old.exists) (void)::fchown(fd.get(), old.uid, old.gid);
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno("sync " + temp, errno));
  if (fd.Close() != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::FromErrno("close " + temp, err);
  }
  if (::rename(temp.c_str(), dst.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::FromErrno("rename " + temp + " " + dst, err);
  }
  return Ok();
}

}  // namespace

Error SymlinkDirRefused(const std::string& dir) {
  return Error(fmt::format("refusing symlink directory: {}", dir));
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error::FromErrno("mkdir " + dir, ENOENT);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    if (S_ISLNK(st.st_mode)) return SymlinkDirRefused(dir);
    return Error::FromErrno("mkdir " + dir, ENOTDIR);
  }
  // Create each missing ancestor from the top down.
  const std::string clean = foundation::utils::CleanPath(dir);
  std::size_t pos = clean.front() == '/' ? 1 : 0;
  for (;;) {
    const std::size_t next = clean.find('/', pos);
    const std::string prefix = next == std::string::npos ? clean : clean.substr(0, next);
    if (::mkdir(prefix.c_str(), mode) != 0) {
      const int err = errno;
      if (err == EEXIST && next == std::string::npos && ::lstat(prefix.c_str(), &st) == 0 &&
          S_ISLNK(st.st_mode)) {
        return SymlinkDirRefused(dir);
      }
      if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Error::FromErrno("mkdir " + prefix, err == EEXIST ? ENOTDIR : err);
      }
    }
    if (next == std::string::npos) return Ok();
    pos = next + 1;
  }
}

Result<UniqueFd> OpenDirNoFollow(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  const int err = errno;
  struct stat st {};
  if ((err == ENOTDIR || err == ELOOP) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return SymlinkDirRefused(dir);
  }
  return Error::FromErrno("open " + dir, err);
}

Status ChmodDir(int dirFd, const std::string& dir, unsigned mode) {
  if (::fchmod(dirFd, mode) == 0) return Ok();
  const int err = errno;
  struct stat st {};
  const bool refused = err == EPERM || err == EACCES;
  const bool acceptable =
      refused && ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == mode;
  if (acceptable) return Ok();
  return Error::FromErrno("chmod " + dir, err);
}

Status ProbeWritable(int dirFd, const std::string& dir) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (int attempt = 0;; ++attempt) {
    std::string name(kWritableProbePrefix);
    for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlinkat(dirFd, name.c_str(), 0);
      return Ok();
    }
    const int err = errno;
    if (err != EEXIST || attempt >= 100)
      return Error::FromErrno("open " + foundation::utils::JoinPath({dir, name}), err);
  }
}

Result<bool> RegularFileTest(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::FromErrno("lstat " + name, errno);
  }
  if (S_ISLNK(st.st_mode)) return SymlinkRefused(name);
  if (S_ISDIR(st.st_mode)) return Error(fmt::format("expected file but found directory: {}", name));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("expected regular file: {}", name));
  return true;
}

Result<bool> CopyWhenMissing(const std::string& src, const std::string& dst, unsigned mode) {
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return Error::FromErrno("lstat " + dst, errno);

  Result<bool> regular = RegularFileTest(src);
  if (!regular) return std::move(regular).error();
  if (!*regular) return Error::FromErrno("lstat " + src, ENOENT);
  Result<int> opened = OpenRegular(src);
  if (!opened) return std::move(opened).error();
  UniqueFd in(*opened);

  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) {
    // Someone else made it meanwhile: it is not ours to overwrite.
    if (errno == EEXIST) return false;
    return Error::FromErrno("open " + dst, errno);
  }
  auto fail = [&](Error e) -> Result<bool> {
    out.Close();
    ::unlink(dst.c_str());
    return e;
  };
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("read " + src, errno));
    }
    if (n == 0) break;
    if (Status st2 = WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), dst); !st2) {
      return fail(std::move(st2).error());
    }
  }
  if (out.Close() != 0) {
    const int err = errno;
    ::unlink(dst.c_str());
    return Error::FromErrno("close " + dst, err);
  }
  return true;
}

Result<bool> CopyDeviceFile(const std::string& src, const std::string& dst, unsigned mode) {
  Result<DeviceSummary> source = ReadDeviceSummary(src);
  if (!source) return std::move(source).error();
  if (!source->exists) return false;
  Result<DeviceSummary> target = ReadDeviceSummary(dst);
  if (!target) return std::move(target).error();
  const bool replace =
      !target->exists ||
      (target->id == 0 && (source->id > 0 || (target->password.empty() && !source->password.empty())));
  if (!replace) return false;
  LUMORA_TRY(ReplaceFile(dst, source->content, mode, *target));
  return true;
}

}  // namespace lumora::entry::data_paths::detail
