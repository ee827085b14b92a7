#include "file_transfer/receiver/receiver.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "file_transfer/retention/retention.hpp"
#include "file_transfer/staging/staging.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"

namespace lumora::file_transfer::receiver {

using foundation::utils::UniqueFd;

namespace {

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + foundation::text::QuoteText(path) + ": " + ErrnoText(errnum),
               std::error_code(errnum, std::generic_category()));
}

Error Wrapped(std::string_view context, int errnum) {
  return Error(std::string(context) + ": " + ErrnoText(errnum),
               std::error_code(errnum, std::generic_category()));
}

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// "upload-" and 32 random bytes in hex: the staged name of an upload that
// is not resumable.
Result<std::string> RandomStagedName() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return std::string(staging::kStagedFilePrefix) + Hex(bytes, sizeof(bytes));
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets the owner and group of `fd`; a refusal for want of privilege is
// not an error (the file keeps the effective user's).
int ChownUnlessRefused(int fd, uid_t uid, gid_t gid) {
  if (::fchown(fd, uid, gid) == 0 || errno == EPERM) return 0;
  return errno;
}

}  // namespace

struct FileReceiver::State {
  mutable std::mutex mu;
  protocol::FileHeader header;
  std::string fullPath;
  std::string finalPath;
  std::string finalName;
  std::string stagingDir;
  std::string stagedName;
  bool verifiedResume = false;
  bool replaceExisting = false;

  UniqueFd dirFd;     // the checked staging directory
  UniqueFd fd;        // the staged file, open for writing until closed
  UniqueFd placeFd;   // the staged file reopened for its final steps
  UniqueFd parentFd;  // the destination's directory, the staging directory's parent
  dev_t dev = 0;
  ino_t ino = 0;
  bool closed = false;
  bool placed = false;
  bool removed = false;
  retention::ReleaseStaging release;
  std::int64_t received = 0;

  void RunRelease() {
    if (release) {
      retention::ReleaseStaging r = std::move(release);
      release = nullptr;
      r();
    }
  }
};

FileReceiver::FileReceiver(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileReceiver::~FileReceiver() { Abort(); }

const protocol::FileHeader& FileReceiver::Header() const { return state_->header; }
const std::string& FileReceiver::FullPath() const { return state_->fullPath; }
const std::string& FileReceiver::FinalPath() const { return state_->finalPath; }
bool FileReceiver::VerifiedResume() const { return state_->verifiedResume; }
std::int64_t FileReceiver::Received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

Result<std::shared_ptr<FileReceiver>> NewFileReceiver(const UploadTarget& target) {
  const protocol::FileHeader& h = target.header;
  if (h.Size < 0 || h.Offset < 0 || h.Offset > h.Size) return Error(std::string(kErrInvalidSizeOrOffset));
  if (!target.verifiedResume && h.Offset != 0) return Error(std::string(kErrInvalidSizeOrOffset));

  auto s = std::make_unique<FileReceiver::State>();
  s->header = h;
  s->finalPath = target.destination;
  s->finalName = BaseOf(target.destination);
  s->stagingDir = staging::stagingDirectoryOf(target.destination);
  s->verifiedResume = target.verifiedResume;
  s->replaceExisting = target.replaceExisting;
  s->received = h.Offset;

  std::lock_guard lock(retention::stagingDirectoryMu());
  Result<UniqueFd> dir = staging::openUploadStagingDirectory(target.destination);
  if (!dir) return dir.error();
  s->dirFd = std::move(*dir);
  if (target.verifiedResume) {
    s->stagedName = staging::stagedUploadName(target.destination, h.Size);
  } else {
    Result<std::string> name = RandomStagedName();
    if (!name) return name.error();
    s->stagedName = std::move(*name);
  }
  s->fullPath = s->stagingDir + "/" + s->stagedName;

  // Created exclusively, never through a link, never waiting on a FIFO.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  s->fd.Reset(::openat(s->dirFd.get(), s->stagedName.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (!s->fd.valid() && errno == EEXIST && target.verifiedResume) {
    created = false;
    s->fd.Reset(::openat(s->dirFd.get(), s->stagedName.c_str(), kFlags));
  }
  if (!s->fd.valid()) return PathError("open", s->fullPath, errno);

  // From here on a file made here goes again on failure.
  auto fail = [&s, created](Error e) -> Error {
    s->fd.Close();
    if (created) ::unlinkat(s->dirFd.get(), s->stagedName.c_str(), 0);
    return e;
  };
  struct stat st {};
  if (::fstat(s->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
    return fail(Error(std::string(kErrNotRegularFile)));
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  if (h.Offset > 0 && st.st_size != h.Offset) return fail(Error(std::string(kErrResumeOffsetChanged)));
  if (created) {
    // The staging directory's owner and mode: the effective user's, 0600.
    struct stat ds {};
    if (::fstat(s->dirFd.get(), &ds) != 0) return fail(PathError("stat dir", s->stagingDir, errno));
    if (const int err = ChownUnlessRefused(s->fd.get(), ds.st_uid, ds.st_gid); err != 0)
      return fail(Wrapped("chown uploaded file", err));
    if (::fchmod(s->fd.get(), ds.st_mode & 0666) != 0) return fail(Wrapped("chmod uploaded file", errno));
  }
  if (h.Offset == 0 && ::ftruncate(s->fd.get(), 0) != 0)
    return fail(PathError("truncate", s->fullPath, errno));

  Result<retention::ReleaseStaging> release = retention::retainOpenUploadLocked(s->fullPath, s->fd.get());
  if (!release) return fail(release.error());
  s->release = std::move(*release);
  return std::shared_ptr<FileReceiver>(new FileReceiver(std::move(s)));
}

Status FileReceiver::WriteChunk(std::int64_t offset, std::string_view data) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return Error(std::string(kErrReceiverClosed));
  const auto n = static_cast<std::int64_t>(data.size());
  if (offset != s.received || offset < 0 || offset > s.header.Size || n > s.header.Size - offset ||
      data.size() > kMaxChunkPayload)
    return Error(std::string(kErrInvalidChunkRange));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::pwrite(s.fd.get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      s.received += static_cast<std::int64_t>(done);
      return PathError("write", s.fullPath, err);
    }
    done += static_cast<std::size_t>(w);
  }
  s.received += n;
  return Ok();
}

Status FileReceiver::Close() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return Ok();
  if (::fsync(s.fd.get()) != 0) return PathError("sync", s.fullPath, errno);
  const int rc = s.fd.Close();
  const int err = errno;
  s.closed = true;
  s.RunRelease();
  if (rc != 0) return PathError("close", s.fullPath, err);
  return Ok();
}

void FileReceiver::Abort() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.fd.valid()) s.fd.Close();
  s.placeFd.Close();
  s.closed = true;
  s.RunRelease();
  if (s.verifiedResume || s.placed || s.removed || !s.dirFd.valid()) return;
  // Not resumable: the staged file goes, when it is still the one written.
  s.removed = true;
  std::lock_guard staging(retention::stagingDirectoryMu());
  struct stat st {};
  if (::fstatat(s.dirFd.get(), s.stagedName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.dev &&
      st.st_ino == s.ino)
    ::unlinkat(s.dirFd.get(), s.stagedName.c_str(), 0);
  (void)retention::forgetCompletedUploadLocked(s.fullPath);
  retention::removeEmptyUploadStagingLocked(s.stagingDir);
}

Status FileReceiver::VerifySize() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.received != s.header.Size) return Error(std::string(kErrIncompleteUpload));
  if (!s.closed || !s.dirFd.valid()) return Error(std::string(kErrReceiverClosed));
  s.placeFd.Reset(
      ::openat(s.dirFd.get(), s.stagedName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!s.placeFd.valid()) return PathError("open", s.fullPath, errno);
  struct stat st {};
  if (::fstat(s.placeFd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || st.st_dev != s.dev || st.st_ino != s.ino) {
    s.placeFd.Close();
    return Error(std::string(kErrStagedFileChanged));
  }
  if (st.st_size != s.header.Size) {
    s.placeFd.Close();
    return Error("size mismatch for " + foundation::text::QuoteText(s.fullPath) + ": got " +
                 std::to_string(st.st_size) + " expected " + std::to_string(s.header.Size));
  }
  return Ok();
}

Result<std::string> FileReceiver::Hash() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.placeFd.valid()) return Error(std::string(kErrReceiverClosed));
  return staging::sha256Descriptor(s.placeFd.get(), s.fullPath);
}

Status FileReceiver::ApplyFinalMetadata() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.placeFd.valid()) return Error(std::string(kErrReceiverClosed));
  s.parentFd.Reset(::openat(s.dirFd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!s.parentFd.valid()) return PathError("open", s.finalPath, errno);
  struct stat st {};
  if (::fstatat(s.parentFd.get(), s.finalName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Error(std::string(kErrNotRegularFile));
    // A new file: the directory's owner and group, its mode without any
    // execute or others-write bit.
    struct stat ds {};
    if (::fstat(s.parentFd.get(), &ds) != 0) return PathError("stat dir", s.finalPath, errno);
    if (const int err = ChownUnlessRefused(s.placeFd.get(), ds.st_uid, ds.st_gid); err != 0)
      return Wrapped("chown uploaded file", err);
    if (::fchmod(s.placeFd.get(), ds.st_mode & 0664) != 0) return Wrapped("chmod uploaded file", errno);
    return Ok();
  }
  if (!S_ISREG(st.st_mode)) return Error(std::string(kErrNotRegularFile));
  if (!s.replaceExisting) return Error(std::string(kErrDestinationAppeared));
  // The replaced file's owner, group and permission bits (no set-id bits).
  if (const int err = ChownUnlessRefused(s.placeFd.get(), st.st_uid, st.st_gid); err != 0)
    return Wrapped("chown uploaded file", err);
  if (::fchmod(s.placeFd.get(), st.st_mode & 0777) != 0) return Wrapped("chmod uploaded file", errno);
  return Ok();
}

Status FileReceiver::MoveIntoPlace() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.placeFd.valid() || !s.parentFd.valid()) return Error(std::string(kErrReceiverClosed));
  std::lock_guard staging(retention::stagingDirectoryMu());
  const int from = s.dirFd.get();
  const int to = s.parentFd.get();
  int rc = 0;
  if (s.replaceExisting) {
    rc = ::renameat(from, s.stagedName.c_str(), to, s.finalName.c_str());
  } else {
    rc = ::renameat2(from, s.stagedName.c_str(), to, s.finalName.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a link never replaces either.
      rc = ::linkat(from, s.stagedName.c_str(), to, s.finalName.c_str(), 0);
      if (rc == 0) ::unlinkat(from, s.stagedName.c_str(), 0);
    }
  }
  if (rc != 0) return PathError("rename", s.fullPath, errno);
  s.placed = true;
  ::fsync(to);
  s.placeFd.Close();
  if (Status forgot = retention::forgetCompletedUploadLocked(s.fullPath); !forgot)
    foundation::logger::Error("upload-retention-registry-write-failed", forgot.error().message());
  retention::removeEmptyUploadStagingLocked(s.stagingDir);
  return Ok();
}

bool EndPayloadMatches(std::string_view endPayload, std::string_view hash) {
  return endPayload.size() == 64 && hash.size() == 64 && foundation::text::EqualFold(endPayload, hash);
}

}  // namespace lumora::file_transfer::receiver
