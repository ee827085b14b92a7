#include "testing/entry_kinds/entry_kinds.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "testing/test_support/test_support.hpp"

namespace lumora::testing::entry_kinds {
namespace {
namespace fs = std::filesystem;

Status Check(int rc, const std::string& what) {
  if (rc == 0) return Ok();
  return Error::FromErrno(what, errno);
}

Status MakeSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Fail("socket path too long: " + path);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Error::FromErrno("socket", errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const int bind_errno = errno;
  ::close(sock);
  if (rc != 0) return Error::FromErrno("bind " + path, bind_errno);
  return Ok();
}

}  // namespace

std::uint32_t UnnamedId() {
  for (std::uint32_t id = 47000; id < 48000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
  return 0;
}

Result<EveryKind> MakeEveryKind(const fs::path& dir) {
  EveryKind made;
  made.unnamed_id = UnnamedId();
  if (made.unnamed_id == 0) return Fail("no unnamed id between 47000 and 48000");
  const auto at = [&dir](const char* name) { return (dir / name).string(); };

  test_support::WriteFile(at("plain.txt"), "hello");
  if (Status s = Check(::chmod(at("plain.txt").c_str(), 0644), "chmod plain.txt"); !s) return s.error();
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  if (Status s = Check(::utimensat(AT_FDCWD, at("plain.txt").c_str(), times, 0), "utimensat plain.txt"); !s)
    return s.error();

  test_support::WriteFile(at("nobody.txt"), "");
  if (Status s = Check(::chown(at("nobody.txt").c_str(), kNobody, kNobody), "chown nobody.txt"); !s)
    return s.error();
  test_support::WriteFile(at("unnamed.txt"), "");
  if (Status s =
          Check(::chown(at("unnamed.txt").c_str(), made.unnamed_id, made.unnamed_id), "chown unnamed.txt");
      !s)
    return s.error();

  test_support::WriteFile(at("setuid"), "");
  if (Status s = Check(::chmod(at("setuid").c_str(), 04755), "chmod setuid"); !s) return s.error();
  if (Status s = Check(::mkdir(at("sticky").c_str(), 0700), "mkdir sticky"); !s) return s.error();
  if (Status s = Check(::chmod(at("sticky").c_str(), 01777), "chmod sticky"); !s) return s.error();
  if (Status s = Check(::mkdir(at("sub").c_str(), 0700), "mkdir sub"); !s) return s.error();
  if (Status s = Check(::chmod(at("sub").c_str(), 0755), "chmod sub"); !s) return s.error();

  if (Status s = Check(::mkfifo(at("fifo").c_str(), 0600), "mkfifo"); !s) return s.error();
  if (Status s = Check(::chmod(at("fifo").c_str(), 0600), "chmod fifo"); !s) return s.error();
  if (Status s = MakeSocket(at("sock")); !s) return s.error();
  if (Status s = Check(::chmod(at("sock").c_str(), 0755), "chmod sock"); !s) return s.error();

  if (Status s = Check(::symlink("sub", at("link-to-dir").c_str()), "symlink link-to-dir"); !s)
    return s.error();
  if (Status s = Check(::symlink(at("gone").c_str(), at("dangling").c_str()), "symlink dangling"); !s)
    return s.error();

  made.device = ::mknod(at("null-device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (made.device) {
    if (Status s = Check(::chmod(at("null-device").c_str(), 0666), "chmod null-device"); !s) return s.error();
  }

  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++made.count;
  if (ec) return Fail("list " + dir.string() + ": " + ec.message());
  return made;
}

}  // namespace lumora::testing::entry_kinds
