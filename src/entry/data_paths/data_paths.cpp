#include "entry/data_paths/data_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "entry/data_paths/detail/files.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::entry::data_paths {
namespace {

constexpr std::string_view kNoFallbackDataDir = "no fallback data directory available";

constexpr std::array<std::string_view, 6> kSystemModes = {
    foundation::utils::kServiceSupervisor, foundation::utils::kServiceUserAgent,
    foundation::utils::kServiceHeadless,   foundation::utils::kPrivilegedHelper,
    foundation::utils::kUpdateHelper,      foundation::utils::kStandaloneAdmin,
};

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string TempBase() {
  std::string base = EnvOrEmpty("TMPDIR");
  if (base.empty()) base = "/tmp";
  return base;
}

// The directory checks on a path whose last element must not be a link
// (the temporary fallbacks, where anybody may have put one).
Status EnsureWritableDirNoLink(const std::string& dir);

// "<TMPDIR or /tmp>/v48817.63/<leaf>".
std::string TempFallback(std::string_view leaf) {
  return foundation::utils::JoinPath({TempBase(), kTempFallbackDirName, leaf});
}

// The shared temporary fallback of the user modes sits in a folder with a
// fixed name in a directory everyone may write to, so someone else may have
// made that name first: a link or a folder of another user there would put
// this user's files where that user reads them (or where the link points).
// Only a real directory of this user that others cannot write to is used.
Status EnsureOwnTempFallback(const std::string& dir) {
  const std::string base = foundation::utils::DirName(dir);
  LUMORA_TRY(detail::MkdirAll(base, kDirMode));
  Result<foundation::utils::UniqueFd> fd = detail::OpenDirNoFollow(base);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::FromErrno("stat " + base, errno);
  if (st.st_uid != ::geteuid()) return Fail(fmt::format("refusing directory of another user: {}", base));
  if ((st.st_mode & S_IWOTH) != 0) {
    return Fail(fmt::format("refusing directory writable by others: {}", base));
  }
  return EnsureWritableDirNoLink(dir);
}

// The temporary fallback of the system modes: a new directory only this
// process's user could have made (mkdtemp makes it with 0700 and fails when
// the name exists), checked on the open directory before it gets the usual
// bits. Nothing anyone planted in the temporary directory is ever used.
Result<std::string> MakePrivateTempFallback(std::string_view leaf) {
  std::string dir =
      foundation::utils::JoinPath({TempBase(), fmt::format("{}-{}-XXXXXX", kTempFallbackDirName, leaf)});
  if (::mkdtemp(dir.data()) == nullptr) return Error::FromErrno("mkdtemp " + dir, errno);
  Status st = [&]() -> Status {
    Result<foundation::utils::UniqueFd> fd = detail::OpenDirNoFollow(dir);
    if (!fd) return std::move(fd).error();
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd->get(), &opened) != 0) return Error::FromErrno("stat " + dir, errno);
    if (::lstat(dir.c_str(), &named) != 0) return Error::FromErrno("lstat " + dir, errno);
    const bool same = named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    if (!same || !S_ISDIR(opened.st_mode) || opened.st_uid != ::geteuid() || (opened.st_mode & 0077) != 0) {
      return Fail(fmt::format("refusing temporary directory not made private: {}", dir));
    }
    LUMORA_TRY(detail::ChmodDir(fd->get(), dir, kDirMode));
    return detail::ProbeWritable(fd->get(), dir);
  }();
  if (!st) {
    // Only an empty directory goes, which is all that mkdtemp made.
    ::rmdir(dir.c_str());
    return std::move(st).error();
  }
  return dir;
}

// Proves one fallback candidate, the temporary one made safe first: a fresh
// private directory in a system mode, the shared one of this user otherwise.
// The directory to use, or why the candidate is not usable.
Result<std::string> ProveFallback(const std::string& candidate, std::string_view leaf, bool system) {
  if (samePath(candidate, TempFallback(leaf))) {
    if (system) return MakePrivateTempFallback(leaf);
    LUMORA_TRY(EnsureOwnTempFallback(candidate));
    return candidate;
  }
  LUMORA_TRY(ensureWritableDir(candidate));
  return candidate;
}

void AppendUnique(std::vector<std::string>& list, std::string path) {
  if (path.empty()) return;
  for (const auto& have : list) {
    if (samePath(have, path)) return;
  }
  list.push_back(std::move(path));
}

std::string HomeOf(const passwd* pw) {
  if (pw == nullptr || pw->pw_dir == nullptr) return {};
  return pw->pw_dir;
}

std::string LookupHomeByName(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 16384> buf{};
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0) return {};
  return HomeOf(found);
}

std::string LookupHomeById(std::string_view text) {
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size()) return {};
  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 16384> buf{};
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0) return {};
  return HomeOf(found);
}

}  // namespace

Layout Layout::ForExecutableDir(const std::string& executableDir) {
  Layout l;
  l.executableDir = executableDir;
  l.systemDataPath = foundation::setup::DefaultSystemDataPath(executableDir);
  l.systemLogsPath = foundation::setup::DefaultSystemLogsPath(executableDir);
  l.userDataPath = foundation::setup::DefaultUserDataPath();
  l.userLogsPath = foundation::setup::DefaultUserLogsPath();
  return l;
}

bool IsSystemRuntimeMode(const foundation::utils::RuntimeMode& mode) {
  for (std::string_view m : kSystemModes) {
    if (mode == m) return true;
  }
  return false;
}

bool samePath(std::string_view a, std::string_view b) {
  return foundation::utils::CleanPath(a) == foundation::utils::CleanPath(b);
}

void applyRuntimePathPolicy(foundation::setup::Setup* setup, const foundation::utils::RuntimeMode& mode,
                            const Layout& layout) {
  if (setup == nullptr || IsSystemRuntimeMode(mode)) return;
  if (!setup->DataPathConfigured() && samePath(setup->DataPath, layout.systemDataPath)) {
    setup->DataPath = layout.userDataPath;
  }
  if (!setup->LogsPathConfigured() && samePath(setup->LogsPath, layout.systemLogsPath)) {
    setup->LogsPath = layout.userLogsPath;
  }
}

std::string preferredDataPathForRuntimeMode(const foundation::utils::RuntimeMode& mode,
                                            const Layout& layout) {
  return IsSystemRuntimeMode(mode) ? layout.systemDataPath : layout.userDataPath;
}

std::string preferredLogsPathForRuntimeMode(const foundation::utils::RuntimeMode& mode,
                                            const Layout& layout) {
  return IsSystemRuntimeMode(mode) ? layout.systemLogsPath : layout.userLogsPath;
}

std::string SudoUserHomeDir() {
  const std::string user(foundation::text::TrimSpace(EnvOrEmpty("SUDO_USER")));
  if (!user.empty() && user != "root") return LookupHomeByName(user);
  const std::string uid(foundation::text::TrimSpace(EnvOrEmpty("SUDO_UID")));
  if (!uid.empty() && uid != "0") return LookupHomeById(uid);
  return {};
}

std::vector<std::string> LegacyDataPaths(const Layout& layout) {
  std::vector<std::string> out;
  AppendUnique(out, layout.executableDir);
  AppendUnique(out, layout.userDataPath);
  const std::string home = SudoUserHomeDir();
  if (!home.empty()) AppendUnique(out, foundation::utils::JoinPath({home, kUserStateDataSuffix}));
  return out;
}

std::vector<std::string> LegacyLogsPaths(const Layout& layout) {
  if (layout.executableDir.empty()) return {};
  return {foundation::utils::JoinPath({layout.executableDir, kLegacyLogsDirName})};
}

std::vector<std::string> DataFallbackCandidates(std::string_view preferred, const Layout& layout) {
  return {std::string(preferred), layout.userDataPath, TempFallback(kTempFallbackDataName)};
}

std::vector<std::string> LogsFallbackCandidates(std::string_view preferred, const Layout& layout) {
  return {std::string(preferred), layout.userLogsPath, TempFallback(kTempFallbackLogsName)};
}

namespace {

// A configured directory may be a link an administrator made (a data
// directory moved to another disk). Such a link is followed only when
// nobody but root or this user could have made it: the link and the folder
// holding it belong to one of them and that folder is not writable by
// others. Anything else is refused as a planted link. The directory to use.
Result<std::string> ResolveTrustedLink(const std::string& dir) {
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return dir;
  const std::string parent = foundation::utils::DirName(dir);
  struct stat holder {};
  const auto trusted = [](uid_t uid) { return uid == 0 || uid == ::geteuid(); };
  if (::stat(parent.c_str(), &holder) != 0 || !trusted(link.st_uid) || !trusted(holder.st_uid) ||
      (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format("refusing symlink directory: {}", dir));
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return Error::FromErrno("resolve " + dir, errno);
  return std::string(real.get());
}

}  // namespace

Status ensureWritableDir(const std::string& configured) {
  Result<std::string> resolved = ResolveTrustedLink(configured);
  if (!resolved) return std::move(resolved).error();
  return EnsureWritableDirNoLink(*resolved);
}

namespace {

Status EnsureWritableDirNoLink(const std::string& dir) {
  LUMORA_TRY(detail::MkdirAll(dir, kDirMode));
  // Everything after this works on the open directory: a link put in its
  // place meanwhile is neither followed by the chmod nor by the probe.
  Result<foundation::utils::UniqueFd> fd = detail::OpenDirNoFollow(dir);
  if (!fd && fd.error().Is(std::errc::permission_denied)) {
    // A directory we may not read: its bits are set without following a
    // link (glibc refuses to change a link here), then it opens. One that
    // is not ours to change is judged as ChmodDir would.
    if (::fchmodat(AT_FDCWD, dir.c_str(), kDirMode, AT_SYMLINK_NOFOLLOW) == 0) {
      fd = detail::OpenDirNoFollow(dir);
    } else {
      const int err = errno;
      struct stat st {};
      const bool acceptable = (err == EPERM || err == EACCES) && ::lstat(dir.c_str(), &st) == 0 &&
                              S_ISDIR(st.st_mode) && (st.st_mode & 0777) == kDirMode;
      if (!acceptable) return Error::FromErrno("chmod " + dir, err);
    }
  }
  if (!fd) return std::move(fd).error();
  LUMORA_TRY(detail::ChmodDir(fd->get(), dir, kDirMode));
  return detail::ProbeWritable(fd->get(), dir);
}

}  // namespace

bool shouldAdoptPreferredRuntimePath(std::string_view current, std::string_view preferred,
                                     const std::vector<std::string>& legacy) {
  current = foundation::text::TrimSpace(current);
  preferred = foundation::text::TrimSpace(preferred);
  if (current.empty() || preferred.empty() || samePath(current, preferred)) return false;
  for (const auto& path : legacy) {
    if (!foundation::text::TrimSpace(path).empty() && samePath(current, foundation::text::TrimSpace(path)))
      return true;
  }
  return false;
}

MigrationCount migrateLegacyDataFiles(std::string_view from, std::string_view to) {
  MigrationCount count;
  if (from.empty() || to.empty() || samePath(from, to)) return count;
  for (const auto& file : kLegacyDataFiles) {
    const std::string src = foundation::utils::JoinPath({from, file.name});
    const std::string dst = foundation::utils::JoinPath({to, file.name});
    Result<bool> copied = file.name == kDeviceFileName ? detail::CopyDeviceFile(src, dst, file.mode)
                                                       : detail::CopyWhenMissing(src, dst, file.mode);
    if (copied) {
      if (*copied) {
        ++count.copied;
        foundation::logger::Infof("Migrated {} from {} to {}", file.name, from, to);
      }
      continue;
    }
    // A file that was never there is no failure.
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) continue;
    ++count.failed;
    foundation::logger::Infof("Unable to migrate {} from {} to {}: {}", file.name, from, to, copied.error());
  }
  return count;
}

void migrateLegacyLogFiles(std::string_view from, std::string_view to) {
  if (from.empty() || to.empty() || samePath(from, to)) return;
  const std::string dir(from);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string src = foundation::utils::JoinPath({from, name});
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)detail::CopyWhenMissing(src, foundation::utils::JoinPath({to, name}), kLogFileMode);
  }
}

void cleanupLegacyPath(std::string_view dir) {
  if (dir.empty()) return;
  const std::string path(dir);
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), &::closedir);
    if (!d) return;
    while (const dirent* entry = ::readdir(d.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return;
    }
  }
  if (::rmdir(path.c_str()) == 0) foundation::logger::Infof("Removed empty legacy path {}", dir);
}

Result<std::string> firstWritableDataPath(std::string_view current, std::string_view preferred,
                                          const Layout& layout) {
  Status last;  // the failure of the last candidate tried; success while none was tried
  for (const auto& candidate : DataFallbackCandidates(preferred, layout)) {
    if (candidate.empty() || samePath(candidate, current)) continue;
    Result<std::string> usable = ProveFallback(candidate, kTempFallbackDataName, false);
    if (usable) return usable;
    last = std::move(usable).error();
  }
  if (!last) return Fail(std::move(last).error());
  return Fail(std::string(kNoFallbackDataDir));
}

bool useFallbackLogsPath(foundation::setup::Setup& setup, std::string_view preferred, const Layout& layout,
                         const foundation::utils::RuntimeMode& mode, std::ostream& err) {
  const bool system = IsSystemRuntimeMode(mode);
  for (const auto& candidate : LogsFallbackCandidates(preferred, layout)) {
    if (candidate.empty() || samePath(candidate, setup.LogsPath)) continue;
    Result<std::string> usable = ProveFallback(candidate, kTempFallbackLogsName, system);
    if (!usable) continue;
    setup.LogsPath = *usable;
    err << "using fallback logs directory " << *usable << "\n";
    return true;
  }
  return false;
}

Result<std::string> PrepareLogsPath(foundation::setup::Setup& setup,
                                    const foundation::utils::RuntimeMode& mode, const Layout& layout,
                                    std::ostream& err) {
  std::string old;
  const std::string preferred = preferredLogsPathForRuntimeMode(mode, layout);
  // A configured logs path is never replaced by the mode's choice.
  if (!setup.LogsPathConfigured() &&
      shouldAdoptPreferredRuntimePath(setup.LogsPath, preferred, LegacyLogsPaths(layout))) {
    old = setup.LogsPath;
    if (Status st = ensureWritableDir(preferred); st) {
      migrateLegacyLogFiles(old, preferred);
      setup.LogsPath = preferred;
      err << "migrated logs path to " << preferred << "\n";
    } else {
      err << "cannot use preferred logs directory " << preferred << ": " << st.error().message() << "\n";
    }
  }
  Status st = ensureWritableDir(setup.LogsPath);
  if (!st) {
    err << "cannot create logs directory " << setup.LogsPath << ": " << st.error().message() << "\n";
    if (!useFallbackLogsPath(setup, preferred, layout, mode, err)) return Fail(std::move(st).error());
  }
  return old;
}

void CleanupOldLogsPath(std::string_view oldLogsPath, std::string_view currentLogsPath) {
  if (oldLogsPath.empty() || samePath(oldLogsPath, currentLogsPath)) return;
  cleanupLegacyPath(oldLogsPath);
}

Status prepareRuntimeDataPath(foundation::setup::Setup& setup, const foundation::utils::RuntimeMode& mode,
                              const Layout& layout) {
  const std::string preferred = preferredDataPathForRuntimeMode(mode, layout);
  const std::vector<std::string> legacy = LegacyDataPaths(layout);

  // A configured data path is never replaced by the mode's choice.
  if (!setup.DataPathConfigured() && shouldAdoptPreferredRuntimePath(setup.DataPath, preferred, legacy)) {
    if (Status st = ensureWritableDir(preferred); !st) {
      foundation::logger::Infof("Unable to use preferred data path {}: {}", preferred, st.error());
    } else {
      const std::string old = setup.DataPath;
      setup.DataPath = preferred;
      if (!samePath(old, preferred)) {
        const MigrationCount count = migrateLegacyDataFiles(old, preferred);
        if (count.copied > 0) foundation::logger::Infof("Migrated data path to {}", preferred);
        if (count.copied > 0 && count.failed == 0) cleanupLegacyPath(old);
      }
    }
  }

  if (Status st = ensureWritableDir(setup.DataPath); !st) {
    if (IsSystemRuntimeMode(mode) || setup.DataPathConfigured()) {
      foundation::logger::Errorf("Error creating data directory {}: {}", setup.DataPath, st.error());
      return st;
    }
    Result<std::string> fallback = firstWritableDataPath(setup.DataPath, preferred, layout);
    if (!fallback) {
      foundation::logger::Errorf("Error creating data directory {}: {}", setup.DataPath, st.error());
      foundation::logger::Errorf("Error creating fallback data directory: {}", fallback.error());
      return st;
    }
    foundation::logger::Infof("Data path {} is not writable, using fallback {}", setup.DataPath, *fallback);
    const std::string unwritable = setup.DataPath;
    setup.DataPath = *fallback;
    const MigrationCount count = migrateLegacyDataFiles(unwritable, setup.DataPath);
    if (count.copied > 0 && count.failed == 0) cleanupLegacyPath(unwritable);
  }

  for (const auto& dir : legacy) {
    if (dir.empty() || samePath(dir, setup.DataPath)) continue;
    const MigrationCount count = migrateLegacyDataFiles(dir, setup.DataPath);
    if (count.copied > 0) {
      foundation::logger::Infof("Migrated {} legacy data file(s) from {} to {}", count.copied, dir,
                                setup.DataPath);
    }
    if (count.copied > 0 && count.failed == 0) cleanupLegacyPath(dir);
  }
  return Ok();
}

}  // namespace lumora::entry::data_paths
