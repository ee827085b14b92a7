#include "privileged/update_helper/update_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "foundation/utils/process.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/token.hpp"
#include "privileged/update_helper/detail/tree.hpp"

namespace lumora::privileged::update_helper {
namespace {

namespace fs = std::filesystem;
namespace launcher = platform::process_launcher;
namespace utils = foundation::utils;
using utils::UniqueFd;

constexpr mode_t kHelperDirMode = 0700;
constexpr mode_t kHelperMode = 0700;
constexpr std::size_t kCopyChunk = 64 * 1024;

constexpr std::string_view kEnvRpcScope = "ZK_LUMORA_PRIVILEGED_RPC_SCOPE";

// The privileged RPC credentials and switches, which the helper never gets.
const std::vector<std::string_view>& RemovedRpcKeys() {
  static const std::vector<std::string_view> keys = {rpc::kEnvToken, rpc::kEnvTokenFile, kEnvRpcScope,
                                                     utils::kEnvPrivilegedRPCHelper,
                                                     utils::kEnvPrivilegedRPC};
  return keys;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", op, path), errnum);
}

// The path trimmed and cleaned of ".", ".." and doubled or trailing "/".
fs::path Clean(std::string_view trimmed) {
  std::string cleaned = fs::path(std::string(trimmed)).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// The directory a cleaned path lies in ("." for a bare name).
fs::path DirectoryOf(const fs::path& cleaned) {
  fs::path dir = cleaned.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (launcher::EnvironmentEntryName(entry) == name && entry.size() > name.size()) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The files this runtime runs from: its executable and, started from an
// AppImage, that AppImage. `failure` keeps why the executable is unknown.
std::vector<fs::path> OwnFiles(const Host& host, std::optional<Error>& failure) {
  std::vector<fs::path> files;
  if (host.executable) {
    Result<fs::path> exe = host.executable();
    if (exe) {
      files.push_back(*exe);
    } else {
      failure = std::move(exe).error();
    }
  }
  if (host.environment) {
    const std::optional<std::string> appimage = EnvValue(host.environment(), kEnvAppImage);
    if (appimage) {
      const std::string_view trimmed = foundation::text::TrimSpace(*appimage);
      if (!trimmed.empty()) files.emplace_back(std::string(trimmed));
    }
  }
  return files;
}

// Whether the open file is one of the files this runtime runs from.
Result<bool> IsOwnFile(const struct stat& opened, const Host& host) {
  std::optional<Error> failure;
  for (const fs::path& file : OwnFiles(host, failure)) {
    struct stat own {};
    if (::stat(file.c_str(), &own) == 0 && SameFile(own, opened)) return true;
  }
  if (failure) return Fail(std::move(*failure).Wrap("this runtime's executable"));
  return false;
}

// Whether the open directory is one that this runtime runs from.
Result<bool> IsInstallDirectory(const struct stat& opened, const Host& host) {
  std::optional<Error> failure;
  for (const fs::path& file : OwnFiles(host, failure)) {
    struct stat own {};
    if (::stat(DirectoryOf(file).c_str(), &own) == 0 && SameFile(own, opened)) return true;
  }
  if (failure) return Fail(std::move(*failure).Wrap("this runtime's executable"));
  return false;
}

Status WriteAll(int fd, const char* data, std::size_t size, const fs::path& shown) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", shown.string(), errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

Host Host::System(launcher::ProcessLauncher& processes) {
  Host host;
  host.executable = [] { return utils::GetExecutable(); };
  host.environment = [] { return launcher::ProcessEnvironment(); };
  host.launcher = &processes;
  return host;
}

std::vector<std::string> withoutEnvironmentKeys(std::vector<std::string> env,
                                                const std::vector<std::string_view>& keys) {
  std::erase_if(env, [&](const std::string& entry) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    const std::string_view name(entry.data(), eq);
    return std::find(keys.begin(), keys.end(), name) != keys.end();
  });
  return env;
}

std::vector<std::string> updateHelperEnvironment(std::vector<std::string> base, std::string_view target,
                                                 std::string_view channel, std::string_view version,
                                                 std::int64_t connectionId) {
  using foundation::text::TrimSpace;
  std::vector<std::string_view> removed = RemovedRpcKeys();
  // Earlier values of the variables added below would come first, and a
  // child reading its environment takes the first.
  for (std::string_view added :
       {utils::kEnvUpdateHelper, utils::kEnvUpdateTargetExe, utils::kEnvNoTray, utils::kEnvFromService,
        utils::kEnvUpdateChannel, utils::kEnvUpdateVersion, utils::kEnvUpdateConnectionID}) {
    removed.push_back(added);
  }
  std::vector<std::string> env = withoutEnvironmentKeys(std::move(base), removed);
  // The device's other secrets stay out as well; the port is no credential.
  env = launcher::FilterEnvironment(std::move(env), {}, {std::string(rpc::kEnvPort)});

  auto add = [&env](std::string_view name, std::string_view value) {
    env.push_back(fmt::format("{}={}", name, value));
  };
  add(utils::kEnvUpdateHelper, utils::kSwitchOn);
  add(utils::kEnvUpdateTargetExe, TrimSpace(target));
  add(utils::kEnvNoTray, utils::kSwitchOn);
  add(utils::kEnvFromService, utils::kSwitchOn);
  if (const std::string_view c = TrimSpace(channel); !c.empty()) add(utils::kEnvUpdateChannel, c);
  if (const std::string_view v = TrimSpace(version); !v.empty()) add(utils::kEnvUpdateVersion, v);
  if (connectionId > 0) add(utils::kEnvUpdateConnectionID, std::to_string(connectionId));
  return env;
}

Result<HelperExecutable> prepareUpdateHelperExecutable(std::string_view target) {
  const fs::path cleaned = Clean(target);
  const fs::path parent = DirectoryOf(cleaned);
  const fs::path dirPath = parent / kHelperDirName;
  const std::string dirName(kHelperDirName);

  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) return Fail(SystemError("open", parent.string(), errno));
  LUMORA_TRY(detail::RemoveTree(parentFd.get(), dirName, dirPath));
  if (::mkdirat(parentFd.get(), dirName.c_str(), kHelperDirMode) != 0) {
    return Fail(SystemError("mkdir", dirPath.string(), errno));
  }
  UniqueFd dir(::openat(parentFd.get(), dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(SystemError("open", dirPath.string(), errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(SystemError("stat", dirPath.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(fmt::format(fmt::runtime(kErrHelperDirNotOwn), dirPath.string()));
  }
  // The mode asked of mkdir passed through the umask.
  if (::fchmod(dir.get(), kHelperDirMode) != 0) return Fail(SystemError("chmod", dirPath.string(), errno));
  return HelperExecutable{dirPath / cleaned.filename(), std::move(dir)};
}

Status copyFileForUpdateHelper(int source, const HelperExecutable& destination) {
  const fs::path& shown = destination.path;
  const std::string name = shown.filename().string();
  UniqueFd out(::openat(destination.dir.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kHelperMode));
  if (!out.valid()) return Fail(SystemError("open", shown.string(), errno));
  if (::fchmod(out.get(), kHelperMode) != 0) return Fail(SystemError("chmod", shown.string(), errno));

  std::vector<char> buf(kCopyChunk);
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(source, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", "update helper source", errno));
    }
    if (n == 0) break;
    LUMORA_TRY(WriteAll(out.get(), buf.data(), static_cast<std::size_t>(n), shown));
    offset += n;
  }
  if (::fsync(out.get()) != 0) return Fail(SystemError("sync", shown.string(), errno));
  out.Close();
  return Ok();
}

Status startUnixUpdateHelper(std::string_view target, std::string_view channel, std::string_view version,
                             std::int64_t connectionId, const Host& host) {
  const std::string_view trimmed = foundation::text::TrimSpace(target);
  if (trimmed.empty()) return Fail(std::string(kErrTargetRequired));
  const fs::path cleaned = Clean(trimmed);
  const std::string shown = cleaned.string();

  // Nothing is touched before the target is known to be this runtime's own
  // executable, checked on the descriptor that is then copied.
  struct stat st {};
  if (::lstat(cleaned.c_str(), &st) != 0) return Fail(SystemError("lstat", shown, errno));
  if (S_ISLNK(st.st_mode)) return Fail(fmt::format(fmt::runtime(kErrTargetIsLink), shown));
  UniqueFd source(::open(cleaned.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source.valid()) {
    if (errno == ELOOP) return Fail(fmt::format(fmt::runtime(kErrTargetIsLink), shown));
    return Fail(SystemError("open", shown, errno));
  }
  if (::fstat(source.get(), &st) != 0) return Fail(SystemError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format(fmt::runtime(kErrTargetNotRegular), shown));
  Result<bool> own = IsOwnFile(st, host);
  if (!own) return std::move(own).error();
  if (!*own) return Fail(fmt::format(fmt::runtime(kErrTargetNotOwnExecutable), shown));
  if (host.launcher == nullptr) return Fail("update helper: no process launcher");

  Result<HelperExecutable> helper = prepareUpdateHelperExecutable(trimmed);
  if (!helper) return std::move(helper).error();
  LUMORA_TRY(copyFileForUpdateHelper(source.get(), *helper));
  source.Close();

  launcher::LaunchOptions options;
  options.argv = {helper->path.string(), std::string(kUpdateOption)};
  options.environment =
      updateHelperEnvironment(host.environment ? host.environment() : std::vector<std::string>{}, trimmed,
                              channel, version, connectionId);
  options.keep_secrets = {std::string(rpc::kEnvPort)};
  options.working_directory = DirectoryOf(cleaned).string();
  options.grouping = launcher::Grouping::kNewSession;
  return host.launcher->LaunchDetached(options);
}

Status prepareUpdateFilesystem(std::string_view target, const Host& host) {
  const std::string_view trimmed = foundation::text::TrimSpace(target);
  if (trimmed.empty()) return Fail(std::string(kErrTargetRequired));
  const fs::path dir = DirectoryOf(Clean(trimmed));

  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return Fail(SystemError("open", dir.string(), errno));
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0) return Fail(SystemError("stat", dir.string(), errno));
  Result<bool> install = IsInstallDirectory(st, host);
  if (!install) return std::move(install).error();
  if (!*install) return Fail(fmt::format(fmt::runtime(kErrNotInstallDirectory), std::string(trimmed)));
  return detail::ResetModes(dirFd.get(), std::string(kLogsDirName), dir / kLogsDirName);
}

}  // namespace lumora::privileged::update_helper
