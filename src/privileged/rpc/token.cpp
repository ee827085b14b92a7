#include "privileged/rpc/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/detail/env.hpp"
#include "privileged/rpc/detail/text.hpp"

namespace lumora::rpc {
namespace {

namespace env = utils::detail;

constexpr std::string_view kErrTokenFileChanged = "privileged RPC token file changed while it was opened: {}";

// Closes the descriptor when it goes away.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The checks on the entry's own status, in their order.
Status CheckEntry(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return Fail(fmt::format(fmt::runtime(kErrTokenSymlink), path));
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format(fmt::runtime(kErrTokenDirectory), path));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format(fmt::runtime(kErrTokenNotRegular), path));
  if ((st.st_mode & 077) != 0) return Fail(fmt::format(fmt::runtime(kErrTokenTooBroad), path));
  if (st.st_size > static_cast<off_t>(kTokenFileMax)) return Fail(std::string(kErrTokenFileTooLarge));
  return Ok();
}

// Reads the token file after checking it; the descriptor is opened without
// following links and must be the entry that was checked, so that a swap
// between the check and the open is refused.
Result<std::string> ReadTokenFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + path, errno));
  LUMORA_TRY(CheckEntry(st, path));

  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno("open " + path, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Fail(Error::FromErrno("fstat " + path, errno));
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Fail(fmt::format(fmt::runtime(kErrTokenFileChanged), path));
  }
  LUMORA_TRY(CheckEntry(opened, path));

  // One byte more than allowed tells a file that grew after the check.
  std::string content(kTokenFileMax + 1, '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = ::read(fd.get(), content.data() + done, content.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      OPENSSL_cleanse(content.data(), content.size());
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return content;
}

}  // namespace

std::string CurrentAuthToken() { return std::string(text::TrimSpace(env::GetEnvOrEmpty(kEnvToken))); }

Result<std::string> EnsureAuthToken() {
  if (std::string token = CurrentAuthToken(); !token.empty()) return token;
  auto bytes = crypto::GenerateRandomBytes(kTokenBytes);
  if (!bytes) return std::move(bytes).error();
  std::string token = detail::HexLower(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  env::SetEnv(kEnvToken, token);
  return token;
}

Status AdoptAuthTokenFromFile() {
  const std::string path(text::TrimSpace(env::GetEnvOrEmpty(kEnvTokenFile)));
  if (path.empty()) return Ok();
  auto content = ReadTokenFile(path);
  if (!content) return std::move(content).error();
  const std::string_view token = text::TrimSpace(*content);
  Status status;
  if (token.empty()) {
    status = Fail(std::string(kErrTokenFileEmpty));
  } else if (token.size() > kTokenFileMax) {
    status = Fail(std::string(kErrTokenFileTokenTooLong));
  } else {
    env::SetEnv(kEnvToken, token);
    env::UnsetEnv(kEnvTokenFile);
    (void)::unlink(path.c_str());
  }
  OPENSSL_cleanse(content->data(), content->size());
  return status;
}

Status AdoptRequiredAuthTokenFromFile() {
  if (text::TrimSpace(env::GetEnvOrEmpty(kEnvTokenFile)).empty()) {
    return Fail(std::string(kErrTokenFileRequired));
  }
  LUMORA_TRY(AdoptAuthTokenFromFile());
  if (CurrentAuthToken().empty()) return Fail(std::string(kErrTokenFileRequired));
  return Ok();
}

}  // namespace lumora::rpc
