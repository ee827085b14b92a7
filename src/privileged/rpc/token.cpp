#include "privileged/rpc/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/detail/env.hpp"
#include "privileged/rpc/detail/text.hpp"

namespace lumora::privileged::rpc {
namespace {

namespace env = foundation::utils::detail;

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

// A user id written in decimal, as pkexec and sudo write it.
std::optional<uid_t> ParseUid(std::string_view text) {
  text = foundation::text::TrimSpace(text);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > static_cast<unsigned long>(static_cast<uid_t>(-1) - 1)) return std::nullopt;
  return static_cast<uid_t>(value);
}

// The users whose token file is accepted: this process's effective user and,
// for a root process, the user that pkexec or sudo says started it. The
// elevation tools set these variables themselves, so a caller cannot choose
// them; a process that is not root never looks at them.
std::vector<uid_t> ExpectedOwners() {
  std::vector<uid_t> owners{::geteuid()};
  if (owners.front() != 0) return owners;
  for (const std::string_view name : {kEnvPkexecUid, kEnvSudoUid}) {
    if (auto uid = ParseUid(env::GetEnvOrEmpty(name))) {
      owners.push_back(*uid);
      break;
    }
  }
  return owners;
}

Status CheckOwner(const struct stat& opened, const std::string& path) {
  const std::vector<uid_t> owners = ExpectedOwners();
  for (const uid_t uid : owners) {
    if (opened.st_uid == uid) return Ok();
  }
  return Fail(fmt::format(fmt::runtime(kErrTokenFileWrongOwner), opened.st_uid, owners.back(), path));
}

// True for exactly the token form: 64 hexadecimal digits.
bool IsTokenText(std::string_view text) {
  return text.size() == 2 * kTokenBytes &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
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
  // The owner is judged on the open file, so it is the owner of the bytes
  // read below and not of whatever the name points at later.
  LUMORA_TRY(CheckOwner(opened, path));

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

std::string CurrentAuthToken() {
  return std::string(foundation::text::TrimSpace(env::GetEnvOrEmpty(kEnvToken)));
}

Result<std::string> EnsureAuthToken() {
  if (std::string token = CurrentAuthToken(); !token.empty()) return token;
  auto bytes = foundation::crypto::GenerateRandomBytes(kTokenBytes);
  if (!bytes) return std::move(bytes).error();
  std::string token = detail::HexLower(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  env::SetEnv(kEnvToken, token);
  return token;
}

Status AdoptAuthTokenFromFile() {
  const std::string path(foundation::text::TrimSpace(env::GetEnvOrEmpty(kEnvTokenFile)));
  if (path.empty()) return Ok();
  auto content = ReadTokenFile(path);
  if (!content) return std::move(content).error();
  const std::string_view token = foundation::text::TrimSpace(*content);
  Status status;
  if (token.empty()) {
    status = Fail(std::string(kErrTokenFileEmpty));
  } else if (token.size() > kTokenFileMax) {
    status = Fail(std::string(kErrTokenFileTokenTooLong));
  } else if (token.find('\0') != std::string_view::npos) {
    // An environment value ends at its first NUL: adopting the token would
    // silently shorten it, or empty it when it starts with one.
    status = Fail(std::string(kErrTokenFileTokenHasNul));
  } else if (!IsTokenText(token)) {
    status = Fail(std::string(kErrTokenFileNotAToken));
  } else {
    env::SetEnv(kEnvToken, token);
    env::UnsetEnv(kEnvTokenFile);
    (void)::unlink(path.c_str());
  }
  OPENSSL_cleanse(content->data(), content->size());
  return status;
}

Status AdoptAuthTokenFromDescriptor() {
  const std::string named(foundation::text::TrimSpace(env::GetEnvOrEmpty(kEnvTokenFd)));
  if (named.empty()) return Ok();
  env::UnsetEnv(kEnvTokenFd);
  int number = -1;
  const auto [end, ec] = std::from_chars(named.data(), named.data() + named.size(), number);
  if (ec != std::errc() || end != named.data() + named.size() || number <= STDERR_FILENO) {
    return Fail(fmt::format(fmt::runtime(kErrTokenFdInvalid), named));
  }
  if (::fcntl(number, F_GETFD) < 0)
    return Fail(Error::FromErrno(fmt::format("read token descriptor {}", number), errno));
  const Fd fd(number);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("fstat token descriptor", errno));
  if (!S_ISREG(st.st_mode)) return Fail(std::string(kErrTokenFdNotRegular));
  if (st.st_size > static_cast<off_t>(kTokenFileMax)) return Fail(std::string(kErrTokenFdTooLarge));

  // Read from the start, whatever offset the shared file description has;
  // one byte more than allowed tells a file that grew.
  std::string content(kTokenFileMax + 1, '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t got =
        ::pread(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      OPENSSL_cleanse(content.data(), content.size());
      return Fail(Error::FromErrno("read token descriptor", err));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  const std::string_view token = foundation::text::TrimSpace(content);
  Status status;
  if (done > kTokenFileMax) {
    status = Fail(std::string(kErrTokenFdTooLarge));
  } else if (!IsTokenText(token)) {
    status = Fail(std::string(kErrTokenFdNotAToken));
  } else {
    env::SetEnv(kEnvToken, token);
  }
  OPENSSL_cleanse(content.data(), content.size());
  return status;
}

Status AdoptRequiredAuthTokenFromFile() {
  if (foundation::text::TrimSpace(env::GetEnvOrEmpty(kEnvTokenFile)).empty()) {
    return Fail(std::string(kErrTokenFileRequired));
  }
  LUMORA_TRY(AdoptAuthTokenFromFile());
  if (CurrentAuthToken().empty()) return Fail(std::string(kErrTokenFileRequired));
  return Ok();
}

}  // namespace lumora::privileged::rpc
