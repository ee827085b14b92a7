#include "testing/stand_ins/stand_ins.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "testing/stand_ins/mount_namespace.hpp"

namespace lumora::testing::stand_ins {
namespace fs = std::filesystem;

namespace {

fs::path CallsFile(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".calls");
}

}  // namespace

std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

StandIns::StandIns() : dir_("lumora-stand-ins-") {}

fs::path StandIns::Add(std::string_view name, std::string_view body) {
  const fs::path path = dir_.path() / std::string(name);
  // One line per run: "run", then each argument after a unit separator,
  // appended in one write so that runs at the same time keep their lines
  // whole.
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "_us=$(printf '\\037'); _line=run; for a in \"$@\"; do _line=\"$_line$_us$a\"; done\n"
      "printf '%s\\n' \"$_line\" >> {}\n"
      "unset _us _line a\n"
      "{}",
      ShellQuoted(CallsFile(dir_.path(), name).string()), body);
  test_support::WriteFile(path, script);
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  return path;
}

std::vector<Call> StandIns::Calls(std::string_view name) const {
  std::vector<Call> calls;
  for (const std::string& line :
       test_support::SplitLines(test_support::ReadFile(CallsFile(dir_.path(), name)))) {
    if (!line.starts_with("run")) continue;
    Call call;
    std::size_t at = 3;
    while (at < line.size() && line[at] == '\037') {
      const std::size_t next = line.find('\037', at + 1);
      call.push_back(line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next == std::string::npos ? line.size() : next;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

test_support::ScopedEnv StandIns::OnPath() const {
  const char* current = std::getenv("PATH");
  const std::string path =
      dir_.str() + (current != nullptr && *current != '\0' ? ":" + std::string(current) : "");
  return test_support::ScopedEnv("PATH", path.c_str());
}

// ------------------------------------------------------------ mounts

std::string& PrivateMountsProblem() {
  static std::string problem = "EnterPrivateMounts() was not called";
  return problem;
}

bool EnterPrivateMounts() {
  std::string& problem = PrivateMountsProblem();
  if (::geteuid() != 0) {
    problem = "needs root to create a mount namespace (run the tests as root)";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    problem = std::string("cannot create a mount namespace: ") + std::strerror(errno);
    return false;
  }
  // Without this, a mount below a shared mount would propagate back to the
  // machine's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    problem = std::string("cannot make the mount namespace private: ") + std::strerror(errno);
    return false;
  }
  problem.clear();
  return true;
}

BindMount::BindMount(const fs::path& source, const fs::path& target) : target_(target) {
  if (!InPrivateMounts()) {
    status_ = Fail("not in a private mount namespace: " + PrivateMountsProblem());
    return;
  }
  // A bind mount lands on the file a link leads to; name that file, so that
  // the unmount finds the same place.
  std::error_code ec;
  const fs::path resolved = fs::canonical(target, ec);
  if (ec) {
    status_ = Fail(Error("resolve " + target.string(), ec));
    return;
  }
  target_ = resolved;
  if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    status_ = Fail(Error::FromErrno("bind " + source.string() + " over " + target_.string(), errno));
    return;
  }
  mounted_ = true;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace lumora::testing::stand_ins
