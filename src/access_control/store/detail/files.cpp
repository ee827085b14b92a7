#include "access_control/store/detail/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/crypto/crypto.hpp"

namespace lumora::access_control::store::detail {
namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;
constexpr std::chrono::milliseconds kLockPoll{10};

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error Sys(std::string_view what, const std::string& path, int errnum) {
  return Error::FromErrno(std::string(what) + " " + path, errnum);
}

// The data directory itself is the owner's choice and may be a link; what
// the store makes inside it never is.
Result<Fd> OpenDir(const std::string& path, bool follow = true) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.ok()) return Sys("open", path, errno);
  return fd;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Creates name in the directory exclusively (mode 0600, write-only). A
// leftover of an interrupted earlier run is removed first: unlinking never
// follows a symbolic link, so only the directory entry goes.
Result<Fd> CreateExclusive(int dir, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600));
    if (fd.ok()) {
      if (::fchmod(fd.get(), 0600) != 0) {
        const int e = errno;
        ::unlinkat(dir, name.c_str(), 0);
        return Sys("chmod", shown, e);
      }
      return fd;
    }
    if (errno != EEXIST || attempt > 0) return Sys("create", shown, errno);
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Sys("remove", shown, errno);
  }
  return Sys("create", shown, EEXIST);
}

// Reads at most limit + 1 bytes, so a file longer than limit shows as such.
Result<std::string> ReadSmall(int dir, const std::string& name, const std::string& shown, std::size_t limit) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | kOpenFlags));
  if (!fd.ok()) return Sys("open", shown, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Sys("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + shown + ": not a regular file");
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("read", shown, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Writes a new file "<name>.tmp" and flushes it; the caller moves it.
Status WriteTemp(int dir, const std::string& tmp, const std::string& shown, std::string_view data) {
  auto fd = CreateExclusive(dir, tmp, shown);
  if (!fd) return std::move(fd).error();
  Status st = WriteAll(fd->get(), data, shown);
  if (st && ::fsync(fd->get()) != 0) st = Sys("sync", shown, errno);
  if (fd->Close() != 0 && st) st = Sys("close", shown, errno);
  if (!st) ::unlinkat(dir, tmp.c_str(), 0);
  return st;
}

Result<std::string> ReadKey(const std::string& dir_path, int dir) {
  const std::string shown = (std::filesystem::path(dir_path) / kKeyFile).string();
  auto key = ReadSmall(dir, std::string(kKeyFile), shown, kMasterKeySize);
  if (!key) return key;
  if (key->size() != kMasterKeySize) return Error(std::string(kInvalidMasterKey));
  return key;
}

}  // namespace

bool IsNotExist(const Error& e) { return e.Is(std::errc::no_such_file_or_directory); }

Error NotExist(std::string what) {
  return Error(std::move(what), std::make_error_code(std::errc::no_such_file_or_directory));
}

Status EnsureDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return Sys("mkdir", built.string(), errno);
  }
  if (!std::filesystem::is_directory(p, ec)) return Error("mkdir " + path + ": not a directory");
  return Ok();
}

Result<std::string> ReadMasterKey(const std::string& dir) {
  auto d = OpenDir(dir);
  if (!d) return std::move(d).error();
  return ReadKey(dir, d->get());
}

Result<std::string> LoadOrCreateMasterKey(const std::string& dir) {
  auto d = OpenDir(dir);
  if (!d) return std::move(d).error();
  auto key = ReadKey(dir, d->get());
  if (key || !IsNotExist(key.error())) return key;

  auto fresh = foundation::crypto::GenerateRandomBytes(kMasterKeySize);
  if (!fresh) return fresh;
  const std::string tmp = std::string(kKeyFile) + std::string(kTempSuffix);
  const std::string shown = (std::filesystem::path(dir) / tmp).string();
  LUMORA_TRY(WriteTemp(d->get(), tmp, shown, *fresh));
  // link, unlike rename, never replaces: a key file that another opener
  // created meanwhile wins, and its key is the one used.
  const int rc = ::linkat(d->get(), tmp.c_str(), d->get(), std::string(kKeyFile).c_str(), 0);
  const int e = errno;
  ::unlinkat(d->get(), tmp.c_str(), 0);
  if (rc != 0) {
    if (e == EEXIST) return ReadKey(dir, d->get());
    return Sys("link", (std::filesystem::path(dir) / kKeyFile).string(), e);
  }
  ::fsync(d->get());
  return fresh;
}

Status WritePrivateFile(const std::string& dir, std::string_view name, std::string_view data) {
  auto d = OpenDir(dir);
  if (!d) return std::move(d).error();
  const std::string tmp = std::string(name) + std::string(kTempSuffix);
  const std::string shown = (std::filesystem::path(dir) / tmp).string();
  LUMORA_TRY(WriteTemp(d->get(), tmp, shown, data));
  if (::renameat(d->get(), tmp.c_str(), d->get(), std::string(name).c_str()) != 0) {
    const int e = errno;
    ::unlinkat(d->get(), tmp.c_str(), 0);
    return Sys("rename", shown, e);
  }
  ::fsync(d->get());
  return Ok();
}

Status SnapshotInto(const std::string& dir, const std::function<Status(int fd)>& copy) {
  const std::string backup = (std::filesystem::path(dir) / kBackupDir).string();
  LUMORA_TRY(EnsureDir(backup));
  auto b = OpenDir(backup, /*follow=*/false);
  if (!b) return std::move(b).error();
  const std::string db(kDatabaseFile);
  struct stat st;
  if (::fstatat(b->get(), db.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Ok();
  if (errno != ENOENT) return Sys("stat", backup + "/" + db, errno);

  auto d = OpenDir(dir);
  if (!d) return std::move(d).error();
  const std::string key_shown = (std::filesystem::path(dir) / kKeyFile).string();
  auto key = ReadSmall(d->get(), std::string(kKeyFile), key_shown, kMasterKeySize);
  if (!key) return std::move(key).error();
  LUMORA_TRY(WritePrivateFile(backup, kKeyFile, *key));

  const std::string pending = db + std::string(kPendingSuffix);
  const std::string shown = backup + "/" + pending;
  auto fd = CreateExclusive(b->get(), pending, shown);
  if (!fd) return std::move(fd).error();
  Status result = copy(fd->get());
  if (result && ::fsync(fd->get()) != 0) result = Sys("sync", shown, errno);
  if (fd->Close() != 0 && result) result = Sys("close", shown, errno);
  if (!result) return result;
  if (::renameat(b->get(), pending.c_str(), b->get(), db.c_str()) != 0) return Sys("rename", shown, errno);
  ::fsync(b->get());
  return Ok();
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<FileLock> FileLock::Acquire(const std::string& path, bool exclusive, bool create,
                                   std::chrono::milliseconds wait) {
  const int mode = exclusive ? O_RDWR : O_RDONLY;
  Fd fd(::open(path.c_str(), mode | kOpenFlags | (create ? O_CREAT : 0), 0600));
  if (!fd.ok()) return Sys("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  if (create) {
    // The engine opens its lock file by name and would follow a link;
    // making it here first, without following one, leaves it nothing to
    // follow.
    const std::string lock_path = path + "-lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600));
    if (!lock.ok()) return Sys("open", lock_path, errno);
    if (::fstat(lock.get(), &st) != 0) return Sys("stat", lock_path, errno);
    if (!S_ISREG(st.st_mode)) return Error("open " + lock_path + ": not a regular file");
    // A database that existed keeps whatever mode it had until here; both
    // files are private from now on (a failure leaves the mode as it was).
    (void)::fchmod(lock.get(), 0600);
    (void)::fchmod(fd.get(), 0600);
  }
  // The system's steady clock: the lock's holder is another process, whose
  // release no clock of ours can bring on.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Sys("lock", path, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("timeout", std::make_error_code(std::errc::timed_out));
    }
    // flock has no timed wait; a short poll keeps the wait bounded.
    std::this_thread::sleep_for(kLockPoll);
  }
  return FileLock(fd.Release());
}

}  // namespace lumora::access_control::store::detail
