#include "entry/agent_launch/agent_launch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/entry_ports/entry_ports.hpp"
#include "entry/data_paths/data_paths.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/paths.hpp"
#include "platform/process_launcher/environment.hpp"

namespace lumora::entry::agent_launch {
namespace {

namespace ds = desktop_sessions;
namespace pl = platform::process_launcher;
using foundation::utils::CleanPath;
using foundation::utils::DirName;
using foundation::utils::UniqueFd;

constexpr mode_t kCreateDirMode = 0775;

std::string_view EntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The execute bit of the class the user falls in.
bool CanSearch(const struct stat& st, std::uint32_t uid, std::uint32_t gid) {
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

bool CanWrite(const struct stat& st, std::uint32_t uid, std::uint32_t gid) {
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

// mkdir -p with `mode` for the directories it makes.
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  if (parent != path) LUMORA_TRY(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(Error::FromErrno("mkdir " + path, errno));
  return Ok();
}

Status ChangeGroupAndMode(int fd, std::uint32_t gid, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  int rc = 0;
  do {
    rc = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::FromErrno("chown " + path, errno));
  // The mode after the group change: chown clears set-id bits of a file.
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (::fchmod(fd, static_cast<mode_t>(sharedGroupMode(st.st_mode))) != 0) {
    return Fail(Error::FromErrno("chmod " + path, errno));
  }
  return Ok();
}

// The entry `name` of the open directory `dir` that is not a directory:
// changed relative to `dir`, never through a symbolic link.
Status ShareEntry(int dir, const std::string& name, std::uint32_t gid, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();  // gone meanwhile
    return Fail(Error::FromErrno("lstat " + path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Ok();
  int rc = 0;
  do {
    rc = ::fchownat(dir, name.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("chown " + path, errno));
  }
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("lstat " + path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Ok();  // swapped for a link: left alone
  if (::fchmodat(dir, name.c_str(), static_cast<mode_t>(sharedGroupMode(st.st_mode)), AT_SYMLINK_NOFOLLOW) !=
      0) {
    // The C library refuses a link here rather than follow it.
    if (errno == ENOENT || errno == EOPNOTSUPP || errno == ELOOP) return Ok();
    return Fail(Error::FromErrno("chmod " + path, errno));
  }
  return Ok();
}

// The open directory `dir` (at `path`) and everything below it, entries in
// name order, each directory before its contents.
Status ShareTree(UniqueFd dir, std::uint32_t gid, const std::string& path) {
  LUMORA_TRY(ChangeGroupAndMode(dir.get(), gid, path));
  std::vector<std::string> names;
  {
    const int listing = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return Fail(Error::FromErrno("open " + path, errno));
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      const int err = errno;
      ::close(listing);
      return Fail(Error::FromErrno("open " + path, err));
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::FromErrno("readdir " + path, err));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = path == "/" ? "/" + name : path + "/" + name;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno("lstat " + child, errno));
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      LUMORA_TRY(ShareEntry(dir.get(), name, gid, child));
      continue;
    }
    UniqueFd sub(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      // Removed, or swapped for a link or a file since it was looked at.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return Fail(Error::FromErrno("open " + child, errno));
    }
    LUMORA_TRY(ShareTree(std::move(sub), gid, child));
  }
  return Ok();
}

// The memory file that hands the RPC token to the child: sealed, so that
// neither side can change it once written.
Result<UniqueFd> TokenFile(std::string_view token) {
  UniqueFd fd(::memfd_create("zk-lumora-rpc-token", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return Fail(Error::FromErrno("memfd_create", errno));
  std::size_t done = 0;
  while (done < token.size()) {
    const ssize_t n = ::write(fd.get(), token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write token", errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return Fail(Error::FromErrno("seal token", errno));
  }
  // The child shares the offset: it reads from the start.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Fail(Error::FromErrno("seek token", errno));
  return fd;
}

// The lowest descriptor number of 3 or more that the child is not given yet.
int FreeChildFd(const pl::LaunchOptions& options) {
  int fd = 3;
  while (std::any_of(options.inherited_fds.begin(), options.inherited_fds.end(),
                     [&](const pl::InheritedFd& i) { return i.child_fd == fd; })) {
    ++fd;
  }
  return fd;
}

// One entry per name, where the name first stands, with the value of its
// last entry: the given list overrides the service's own environment, and
// the child never sees two values of one name (programs differ in which
// one they read).
std::vector<std::string> LastValueWins(const std::vector<std::string>& env) {
  std::map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i) last[EntryName(env[i])] = i;
  std::vector<std::string> out;
  std::set<std::string_view> done;
  for (const std::string& entry : env) {
    const std::string_view name = EntryName(entry);
    if (done.insert(name).second) out.push_back(env[last[name]]);
  }
  return out;
}

// `inner` is `outer` or lies below it (both cleaned lexically).
bool ContainsPath(std::string_view outer, std::string_view inner) {
  const std::string o = CleanPath(foundation::text::TrimSpace(outer));
  const std::string i = CleanPath(foundation::text::TrimSpace(inner));
  if (o == i || o == "/") return true;
  return i.size() > o.size() && i.starts_with(o) && i[o.size()] == '/';
}

}  // namespace

const EnvOverrides& headlessEnvOverrides() {
  static const EnvOverrides overrides = {
      {std::string(kEnvHeadlessService), "1"},
      {std::string(kEnvNoTray), "1"},
      {std::string(kEnvRuntimeMode), std::string(kRuntimeModeHeadless)},
  };
  return overrides;
}

const EnvOverrides& agentEnvOverrides() {
  static const EnvOverrides overrides = {
      {std::string(kEnvPrivilegedRPC), "1"},
      {std::string(kEnvRuntimeMode), std::string(kRuntimeModeUserAgent)},
  };
  return overrides;
}

Host Host::System(const foundation::setup::Setup* setup, const std::string& executableDir,
                  WaylandBroker* broker) {
  Host host;
  host.sessions = ds::Host::System();
  host.isRoot = [] { return ::geteuid() == 0; };
  if (setup != nullptr) {
    host.dataPath = setup->DataPath;
    host.logsPath = setup->LogsPath;
    host.setupLoaded = true;
  }
  host.executableDir = executableDir;
  host.defaultDataPath = foundation::setup::DefaultSystemDataPath(executableDir);
  host.defaultLogsPath = foundation::setup::DefaultSystemLogsPath(executableDir);
  host.broker = broker;
  return host;
}

pl::ProcessLauncher& Host::Launcher() const { return launcher != nullptr ? *launcher : pl::SystemLauncher(); }

std::vector<std::string> mergeEnv(const std::vector<std::string>& env, const EnvOverrides& overrides) {
  std::vector<std::string> out;
  out.reserve(env.size() + overrides.size());
  std::set<std::string, std::less<>> used;
  for (const std::string& entry : env) {
    const std::string_view name = EntryName(entry);
    const auto it = overrides.find(std::string(name));
    if (it != overrides.end() && !used.contains(name)) {
      out.push_back(it->first + "=" + it->second);
      used.insert(it->first);
    } else {
      out.push_back(entry);
    }
  }
  for (const auto& [name, value] : overrides) {
    if (!used.contains(name)) out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<std::string> withoutEnvKeys(const std::vector<std::string>& env,
                                        const std::vector<std::string>& keys) {
  std::set<std::string, std::less<>> drop;
  for (const std::string& key : keys) {
    const std::string_view trimmed = foundation::text::TrimSpace(key);
    if (!trimmed.empty()) drop.emplace(trimmed);
  }
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    if (!drop.contains(EntryName(entry))) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> filterLaunchArgsForUserSession(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (foundation::text::TrimSpace(arg) != kFromServiceArg) out.push_back(arg);
  }
  return out;
}

std::uint32_t sharedGroupMode(std::uint32_t st_mode) {
  const std::uint32_t owner = st_mode & 0700;
  std::uint32_t mode = owner | (owner >> 3);
  if (S_ISDIR(st_mode)) mode |= S_ISGID;
  return mode;
}

Status ensureSharedPathAccessRecursive(const std::string& path, std::uint32_t gid) {
  const std::string_view trimmed = foundation::text::TrimSpace(path);
  if (trimmed.empty()) return Ok();
  const std::string root = CleanPath(trimmed);
  LUMORA_TRY(MakeDirs(root, kCreateDirMode));

  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + root, errno));
  if (S_ISLNK(st.st_mode)) return Ok();
  if (!S_ISDIR(st.st_mode)) {
    UniqueFd file(::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return Fail(Error::FromErrno("open " + root, errno));
    return ChangeGroupAndMode(file.get(), gid, root);
  }
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(Error::FromErrno("open " + root, errno));
  return ShareTree(std::move(dir), gid, root);
}

Status ensureDefaultRuntimePathTraversal(const Host& host, const std::string& path, std::uint32_t uid,
                                         std::uint32_t gid) {
  return ensureRuntimePathTraversal(path, host.defaultDataPath, host.defaultLogsPath, uid, gid);
}

Status ensureRuntimePathTraversal(const std::string& path, const std::string& defaultDataPath,
                                  const std::string& defaultLogsPath, std::uint32_t uid, std::uint32_t gid) {
  const std::string cleaned = CleanPath(path);
  std::string matched;
  for (const std::string& candidate : {defaultDataPath, defaultLogsPath}) {
    if (!foundation::text::TrimSpace(candidate).empty() && cleaned == CleanPath(candidate)) {
      matched = cleaned;
      break;
    }
  }
  if (matched.empty()) return Ok();

  const std::string start = DirName(matched);
  const std::string boundary = DirName(start);
  const bool above =
      boundary != start && (boundary == "/" ? start.starts_with("/") : start.starts_with(boundary + "/"));
  if (!above) return Fail(fmt::format(kErrInvalidTraversalBoundary, boundary, matched));

  std::string current = start;
  while (true) {
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) {
      return Fail(Error(
          fmt::format(kErrCannotInspectParent, current, Error::FromErrno("stat " + current, errno).message()),
          std::error_code(errno, std::generic_category())));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(fmt::format(kErrParentNotDirectory, current));
    if (!CanSearch(st, uid, gid)) {
      if (::chmod(current.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) {
        const int err = errno;
        return Fail(Error(
            fmt::format(kErrCannotGrantSearch, current, Error::FromErrno("chmod " + current, err).message()),
            std::error_code(err, std::generic_category())));
      }
    }
    if (current == boundary) return Ok();
    const std::string parent = DirName(current);
    if (parent == current) return Fail(fmt::format(kErrOutsideBoundary, current, boundary));
    current = parent;
  }
}

Result<std::pair<std::string, bool>> nearestExistingPath(const std::string& path) {
  std::string current = CleanPath(path);
  bool itself = true;
  while (true) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) return std::pair(current, itself);
    if (errno != ENOENT) return Fail(Error::FromErrno("stat " + current, errno));
    const std::string parent = DirName(current);
    if (parent == current) return Fail(Error::FromErrno("stat " + current, ENOENT));
    current = parent;
    itself = false;
  }
}

bool hasDirWritePermissions(std::uint32_t st_mode, std::uint32_t owner, std::uint32_t group,
                            std::uint32_t uid, std::uint32_t gid) {
  struct stat st {};
  st.st_mode = st_mode;
  st.st_uid = owner;
  st.st_gid = group;
  return CanWrite(st, uid, gid) && CanSearch(st, uid, gid);
}

Result<bool> canTraversePathParents(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  std::string current = CleanPath(path);
  while (true) {
    const std::string parent = DirName(current);
    if (parent == current) return true;
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + parent, errno));
    if (!S_ISDIR(st.st_mode) || !CanSearch(st, uid, gid)) return false;
    current = parent;
  }
}

Result<bool> isPathWritableByUser(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  Result<std::pair<std::string, bool>> nearest = nearestExistingPath(path);
  if (!nearest) return std::move(nearest).error();
  const auto& [existing, itself] = *nearest;
  struct stat st {};
  if (::stat(existing.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + existing, errno));
  bool writable = false;
  if (S_ISDIR(st.st_mode)) {
    writable = hasDirWritePermissions(st.st_mode, st.st_uid, st.st_gid, uid, gid);
  } else if (itself) {
    writable = CanWrite(st, uid, gid);
  }
  // An ancestor that is not a directory cannot hold the missing path.
  if (!writable) return false;
  return canTraversePathParents(existing, uid, gid);
}

Status prepareRuntimePathsForUser(const Host& host, const std::string& executableDir,
                                  const std::optional<ds::launchUserSpec>& userSession,
                                  const std::string& dataPath, const std::string& logsPath) {
  if (!userSession || !host.setupLoaded || !host.isRoot()) return Ok();
  if (!dataPath.empty() && !data_paths::samePath(dataPath, executableDir)) {
    LUMORA_TRY(data_paths::ensureWritableDir(dataPath));
    (void)data_paths::migrateLegacyDataFiles(executableDir, dataPath);
  }
  const std::string legacyLogs = foundation::utils::JoinPath({executableDir, data_paths::kLegacyLogsDirName});
  if (!logsPath.empty() && !data_paths::samePath(logsPath, legacyLogs)) {
    LUMORA_TRY(data_paths::ensureWritableDir(logsPath));
    data_paths::migrateLegacyLogFiles(legacyLogs, logsPath);
  }
  for (const std::string& path : {dataPath, logsPath}) {
    if (path.empty()) continue;
    // A tree that holds the service's own program is never handed to the
    // user's group: the user could replace what root runs. Such a path is
    // left as it is, and the launch is refused below unless the user can
    // write it already.
    if (ContainsPath(path, executableDir)) continue;
    LUMORA_TRY(ensureDefaultRuntimePathTraversal(host, path, userSession->uid, userSession->gid));
    LUMORA_TRY(ensureSharedPathAccessRecursive(path, userSession->gid));
  }
  return Ok();
}

LegacyRootRefusal shouldUseLegacyRootLaunch(const Host& host,
                                            const std::optional<ds::launchUserSpec>& userSession,
                                            const std::string& dataPath, const std::string& logsPath) {
  if (!userSession || !host.isRoot()) return {};
  std::vector<std::string> seen;
  for (const std::string& raw : {dataPath, logsPath}) {
    const std::string_view trimmed = foundation::text::TrimSpace(raw);
    if (trimmed.empty()) continue;
    const std::string path = CleanPath(trimmed);
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    Result<bool> writable = isPathWritableByUser(path, userSession->uid, userSession->gid);
    if (!writable) return {true, fmt::format(kErrCannotVerifyWrite, path, writable.error().message())};
    if (!*writable)
      return {true, fmt::format(kErrNotWritableByUser, path, userSession->uid, userSession->gid)};
  }
  return {};
}

Result<LaunchedProcess> launchProcess(const Host& host, const std::string& exe, const std::string& dir,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env) {
  std::vector<std::string> combined = host.sessions.display.environment;
  combined.insert(combined.end(), env.begin(), env.end());
  const std::vector<std::string> base = LastValueWins(combined);

  pl::LaunchOptions options;
  options.working_directory = dir;
  options.stdout_target = pl::StdioTarget::Descriptor(STDOUT_FILENO);
  options.stderr_target = pl::StdioTarget::Descriptor(STDERR_FILENO);

  Result<std::optional<ds::launchUserSpec>> resolved = ds::resolveLaunchUserSpec(host.sessions);
  if (!resolved && ds::configuredWaylandSessionRequested(host.sessions)) return std::move(resolved).error();
  const std::optional<ds::launchUserSpec> userSession = resolved ? *resolved : std::nullopt;

  bool headless = false;
  std::vector<std::string> childEnv;
  if (userSession) {
    if (Status st =
            prepareRuntimePathsForUser(host, host.executableDir, userSession, host.dataPath, host.logsPath);
        !st) {
      return Fail(Error(
          fmt::format(kErrPrepareRuntimePaths, userSession->uid, userSession->gid, st.error().message()),
          st.error().sys()));
    }
    if (const LegacyRootRefusal refusal =
            shouldUseLegacyRootLaunch(host, userSession, host.dataPath, host.logsPath);
        refusal.refuse) {
      return Fail(fmt::format(kErrRefuseRootLaunch, refusal.reason));
    }
    options.argv.push_back(exe);
    for (std::string& arg : filterLaunchArgsForUserSession(args)) options.argv.push_back(std::move(arg));
    options.credentials = pl::Credentials{userSession->uid, userSession->gid};

    childEnv = mergeEnv(mergeEnv(withoutEnvKeys(base, {std::string(kEnvNoTray)}), userSession->env),
                        agentEnvOverrides());
    auto value = [&](const char* name) {
      const auto it = userSession->env.find(name);
      return it != userSession->env.end() ? it->second : std::string();
    };
    if (userSession->source == ds::kSourceUser || userSession->source == ds::kSourceConfiguredWayland) {
      foundation::logger::Infof(kLogLaunchingAsUser, userSession->uid, userSession->gid, userSession->source,
                                value("DISPLAY"), value("WAYLAND_DISPLAY"));
    } else {
      if (userSession->source == ds::kSourceGreeter) {
        foundation::logger::Infof(kLogLaunchingInGreeter, userSession->uid, userSession->gid);
      } else {
        foundation::logger::Infof(kLogLaunchingInConsole, userSession->uid, userSession->gid);
      }
      childEnv = mergeEnv(childEnv, headlessEnvOverrides());
      headless = true;
    }
  } else {
    options.argv.push_back(exe);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    childEnv = base;
    if (host.isRoot()) {
      if (!resolved) foundation::logger::Infof(kLogLaunchingAsRoot, resolved.error().message());
      childEnv = mergeEnv(childEnv, headlessEnvOverrides());
      headless = true;
    }
  }

  // The token travels on a sealed memory file, not in the environment that
  // the session's user can read from /proc.
  std::string token;
  for (const std::string& entry : childEnv) {
    if (EntryName(entry) == app::entry_ports::rpc::kEnvToken &&
        entry.size() > app::entry_ports::rpc::kEnvToken.size()) {
      token =
          std::string(foundation::text::TrimSpace(entry.substr(app::entry_ports::rpc::kEnvToken.size() + 1)));
    }
  }
  childEnv = withoutEnvKeys(childEnv, {std::string(app::entry_ports::rpc::kEnvToken),
                                       std::string(app::entry_ports::rpc::kEnvTokenFd)});
  options.environment = std::move(childEnv);
  // The credentials the service passes on purpose reach the child; any other
  // of its own does not.
  for (const std::string& entry : env) {
    const std::string_view name = EntryName(entry);
    if (name != app::entry_ports::rpc::kEnvToken) options.keep_secrets.emplace_back(name);
  }
  options.keep_secrets.emplace_back(kEnvPrivilegedRPC);
  options.keep_secrets.emplace_back(app::entry_ports::rpc::kEnvTokenFd);

  const bool waylandSession = [&] {
    if (!userSession) return false;
    if (userSession->source != ds::kSourceUser && userSession->source != ds::kSourceGreeter &&
        userSession->source != ds::kSourceConfiguredWayland) {
      return false;
    }
    const auto it = userSession->env.find("XDG_SESSION_TYPE");
    return it != userSession->env.end() &&
           Lower(foundation::text::TrimSpace(it->second)) == kWaylandSessionType;
  }();
  std::unique_ptr<WaylandBroker::Preparation> handOff;
  if (host.broker != nullptr) {
    Result<std::unique_ptr<WaylandBroker::Preparation>> prepared =
        host.broker->PrepareChild(options, userSession ? userSession->uid : 0, waylandSession);
    if (prepared) {
      handOff = std::move(*prepared);
    } else {
      foundation::logger::Infof(kLogBrokerUnavailable, prepared.error().message());
    }
  } else if (waylandSession) {
    foundation::logger::Infof(kLogBrokerUnavailable, kErrBrokerNotBuilt);
  }

  UniqueFd tokenFile;
  if (!token.empty()) {
    Result<UniqueFd> made = TokenFile(token);
    if (!made) {
      if (handOff) handOff->Cleanup();
      return std::move(made).error();
    }
    tokenFile = std::move(*made);
    const int childFd = FreeChildFd(options);
    options.inherited_fds.push_back({tokenFile.get(), childFd});
    options.environment->push_back(std::string(app::entry_ports::rpc::kEnvTokenFd) + "=" +
                                   std::to_string(childFd));
  }

  Result<int> pid = host.Launcher().Launch(options);
  if (!pid) {
    if (handOff) handOff->Cleanup();
    return std::move(pid).error();
  }
  if (handOff) handOff->Started(*pid);
  return LaunchedProcess{*pid, headless};
}

}  // namespace lumora::entry::agent_launch
