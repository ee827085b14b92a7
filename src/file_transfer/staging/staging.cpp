#include "file_transfer/staging/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "file_transfer/retention/retention.hpp"
#include "foundation/text/text.hpp"

namespace lumora::file_transfer::staging {
namespace {

// The directory part of a path, as a lexical split at the last "/".
std::string DirOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + foundation::text::QuoteText(path) + ": " + ErrnoText(errnum),
               std::error_code(errnum, std::generic_category()));
}

// mkdir -p with `mode` for each directory made.
Status MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") {
    if (Status made = MakeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: fine when it is a directory now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", dir, err);
  }
  return Ok();
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string stagedUploadName(std::string_view destination, std::int64_t size) {
  const std::string text = std::string(destination) + ":" + std::to_string(size);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return std::string(kStagedFilePrefix) + Hex(digest.data(), n);
}

std::string stagingDirectoryOf(const std::string& destination) {
  const std::string dir = DirOf(destination);
  return (dir == "/" ? "" : dir) + "/" + std::string(kStagingDirectoryName);
}

Result<foundation::utils::UniqueFd> openUploadStagingDirectory(const std::string& destination) {
  const std::string dir = DirOf(destination);
  if (Status made = MakeDirectories(dir, 0755); !made) return made.error();
  const std::string staging = stagingDirectoryOf(destination);
  int rc = 0;
  while ((rc = ::mkdir(staging.c_str(), 0700)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && errno != EEXIST) return PathError("mkdir", staging, errno);
  const bool created = rc == 0;
  // Whether made now or found, the directory is checked through a
  // descriptor that did not follow a link: a directory planted by another
  // user is never adopted, nor is its mode changed.
  foundation::utils::UniqueFd d(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.valid()) return Error(std::string(kErrInvalidStagingDirectory));
  struct stat st {};
  if (::fstat(d.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Error(std::string(kErrInvalidStagingDirectory));
  if (::fchmod(d.get(), 0700) != 0) return PathError("chmod", staging, errno);
  // The retention registry records a new directory and checks a known one.
  if (Status observed = retention::observeUploadDirectoryLocked(staging, created); !observed)
    return observed.error();
  return d;
}

Status ensureUploadStagingDirectory(const std::string& destination) {
  Result<foundation::utils::UniqueFd> d = openUploadStagingDirectory(destination);
  if (!d) return d.error();
  return Ok();
}

Result<std::string> stagedUploadPath(const std::string& destination, std::int64_t size) {
  std::lock_guard lock(retention::stagingDirectoryMu());
  if (Status ensured = ensureUploadStagingDirectory(destination); !ensured) return ensured.error();
  return stagingDirectoryOf(destination) + "/" + stagedUploadName(destination, size);
}

Result<std::string> sha256File(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return PathError("open", path, errno);
  return sha256Descriptor(f.fd, path);
}

Result<std::string> sha256Descriptor(int fd, const std::string& name) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start");
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", name, errno);
    }
    if (n == 0) break;
    at += n;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) != 1) return Error("sha256: cannot finish");
  return Hex(digest.data(), n);
}

}  // namespace lumora::file_transfer::staging
