#include "update/updateguard/updateguard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::update::updateguard {
namespace {

namespace fs = std::filesystem;
namespace text = foundation::text;
using foundation::clock::WallTime;

constexpr std::size_t kMarkMaxBytes = 4096;
constexpr std::size_t kTransactionMaxBytes = 64 * 1024;
constexpr std::size_t kResultMaxBytes = 16384;
constexpr std::string_view kRolledBackMessage =
    "The runtime update was rolled back because the new version did not become healthy.";

Status Err(std::string message) { return Fail(Error(std::move(message))); }

// The trimmed path, lexically normal, without a trailing separator.
fs::path Clean(std::string_view path) {
  path = text::TrimSpace(path);
  if (path.empty()) return {};
  std::string cleaned = fs::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

std::string NormalizeVersion(std::string_view version) {
  version = text::TrimSpace(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  return std::string(version);
}

// At most `limit` bytes of the file.
Result<std::string> ReadSmall(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
  std::string data(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return Fail(Error::FromErrno(fmt::format("read {}", path.string()), errnum));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(fmt::format("write {}", path), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// Replaces `path` by a temporary file of `prefix` + a random suffix in its
// directory, written, given `mode` and renamed over it.
Status ReplaceFile(const fs::path& path, std::string_view bytes, mode_t mode, std::string_view prefix,
                   mode_t directoryMode) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()), ec));
    ::chmod(dir.c_str(), directoryMode);
  }
  std::string temporary = (dir / (std::string(prefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("create temporary file in {}", dir.string()), errno));
  Status st = WriteAll(fd, bytes, temporary);
  if (st && ::fchmod(fd, mode) != 0) st = Fail(Error::FromErrno(fmt::format("chmod {}", temporary), errno));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno(fmt::format("close {}", temporary), errno));
  if (st && ::rename(temporary.c_str(), path.c_str()) != 0)
    st = Fail(Error::FromErrno(fmt::format("rename {}", temporary), errno));
  if (!st) ::unlink(temporary.c_str());
  return st;
}

Status writeAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return ReplaceFile(path, bytes, mode, ".update-guard-", 0700);
}

std::string TokenLine(const Transaction& t) { return t.token + "\n"; }

bool MarkHolds(const std::string& path, const Transaction& t) {
  if (path.empty()) return false;
  auto content = ReadSmall(path, kMarkMaxBytes);
  return content && text::TrimSpace(*content) == t.token;
}

bool healthy(const Transaction& t) { return MarkHolds(t.healthPath, t); }
bool cancelled(const Transaction& t) { return MarkHolds(t.cancelPath, t); }

bool backupCreated(const Transaction& t) {
  struct stat st {};
  if (::lstat(t.backupPath.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return t.mode == kModeAppImage ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

void cleanupState(const Transaction& t, const fs::path& transactionPath) {
  ::unlink(t.healthPath.c_str());
  ::unlink(t.cancelPath.c_str());
  ::unlink(transactionPath.c_str());
}

Status syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", dir.string()), errno));
  const int synced = ::fsync(fd);
  const int errnum = errno;
  ::close(fd);
  if (synced != 0) return Fail(Error::FromErrno(fmt::format("sync {}", dir.string()), errnum));
  return Ok();
}

Status restoreFile(const fs::path& backup, const fs::path& target) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0)
    return Err(fmt::format("invalid AppImage rollback backup: {}", Error::FromErrno(errno).message()));
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return Err("invalid AppImage rollback backup");
  ::unlink(target.c_str());
  if (::rename(backup.c_str(), target.c_str()) != 0)
    return Fail(Error::FromErrno(fmt::format("rename {}", backup.string()), errno));
  return syncDirectory(target.parent_path());
}

Status copyAtomic(const fs::path& source, const fs::path& target, mode_t mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail(Error::FromErrno(fmt::format("open {}", source.string()), errno));
  std::string data;
  std::array<char, 64 * 1024> chunk{};
  const fs::path dir = target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      ::close(in);
      return Fail(Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()), ec));
    }
    ::chmod(dir.c_str(), 0755);
  }
  std::string temporary = (dir / ".update-rollback-XXXXXX").string();
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    const int errnum = errno;
    ::close(in);
    return Fail(Error::FromErrno(fmt::format("create temporary file in {}", dir.string()), errnum));
  }
  Status st = Ok();
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Error::FromErrno(fmt::format("read {}", source.string()), errno));
      break;
    }
    if (n == 0) break;
    st = WriteAll(out, std::string_view(chunk.data(), static_cast<std::size_t>(n)), temporary);
    if (!st) break;
  }
  ::close(in);
  if (st && ::fchmod(out, mode) != 0) st = Fail(Error::FromErrno(fmt::format("chmod {}", temporary), errno));
  if (::close(out) != 0 && st) st = Fail(Error::FromErrno(fmt::format("close {}", temporary), errno));
  if (st && ::rename(temporary.c_str(), target.c_str()) != 0)
    st = Fail(Error::FromErrno(fmt::format("rename {}", temporary), errno));
  if (!st) ::unlink(temporary.c_str());
  return st;
}

// True when the link's target, taken from the link's directory, lies
// strictly inside `directory` (lexically).
bool LinkStaysInside(const fs::path& link, const fs::path& linkTarget, const fs::path& directory) {
  const fs::path resolved =
      (linkTarget.is_absolute() ? linkTarget : link.parent_path() / linkTarget).lexically_normal();
  const fs::path relative = resolved.lexically_relative(directory.lexically_normal());
  const std::string r = relative.string();
  return !relative.empty() && r != "." && r != ".." && !r.starts_with("../");
}

Status RestoreLink(const fs::path& target, const fs::path& linkTarget) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const fs::path temporary = target.parent_path() / (".update-rollback-link-" + target.filename().string());
  ::unlink(temporary.c_str());
  if (::symlink(linkTarget.c_str(), temporary.c_str()) != 0)
    return Fail(Error::FromErrno(fmt::format("symlink {}", temporary.string()), errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    return Fail(Error::FromErrno(fmt::format("rename {}", temporary.string()), errnum));
  }
  return Ok();
}

// Walks the backup in lexical order, parents before their contents, and
// puts each entry back; the first failure is kept and the walk goes on with
// the other entries.
class DirectoryRestore {
 public:
  DirectoryRestore(fs::path backup, fs::path install)
      : backup_(std::move(backup)), install_(std::move(install)) {}

  Status Run() {
    Walk(backup_, fs::path());
    if (first_) return Fail(std::move(*first_));
    return Ok();
  }

 private:
  void Note(Error e) {
    if (!first_) first_ = std::move(e);
  }

  void Walk(const fs::path& dir, const fs::path& relative) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      Note(Error::FromErrno(fmt::format("open {}", dir.string()), errno));
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path entry = dir / name;
      const fs::path rel = (relative / name).lexically_normal();
      const std::string r = rel.string();
      if (rel.empty() || r == ".." || r.starts_with("../")) {
        Note(Error("rollback source escaped backup"));
        continue;
      }
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) {
        Note(Error(fmt::format("invalid rollback entry {}", r)));
        continue;
      }
      const fs::path target = install_ / rel;
      const mode_t bits = st.st_mode & 07777;
      if (S_ISLNK(st.st_mode)) {
        // The install backs up as links only the links that lead inside the
        // install directory; those are put back as links, any other is left
        // out as the backup left it out.
        std::error_code ec;
        const fs::path linkTarget = fs::read_symlink(entry, ec);
        if (!ec && LinkStaysInside(target, linkTarget, install_)) {
          if (Status restored = RestoreLink(target, linkTarget); !restored) Note(std::move(restored).error());
        }
      } else if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        if (!fs::is_directory(target, ec)) {
          fs::create_directories(target, ec);
          if (ec) {
            Note(Error(fmt::format("mkdir {}: {}", target.string(), ec.message()), ec));
            continue;
          }
          ::chmod(target.c_str(), bits);
        }
        Walk(entry, rel);
      } else if (S_ISREG(st.st_mode)) {
        if (Status copied = copyAtomic(entry, target, bits); !copied) Note(std::move(copied).error());
      } else {
        Note(Error(fmt::format("invalid rollback file {}", r)));
      }
    }
  }

  fs::path backup_;
  fs::path install_;
  std::optional<Error> first_;
};

Status restoreDirectory(const fs::path& backup, const fs::path& installExecutable) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0)
    return Err(fmt::format("invalid directory rollback backup: {}", Error::FromErrno(errno).message()));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Err("invalid directory rollback backup");
  return DirectoryRestore(backup, installExecutable.parent_path()).Run();
}

// Merges the outcome into the update result file, keeping its other keys.
void recordResult(const Transaction& t, std::string_view status, std::string_view code, WallTime now) {
  if (text::TrimSpace(t.resultPath).empty()) return;
  nlohmann::json table = nlohmann::json::object();
  if (auto content = ReadSmall(t.resultPath, kResultMaxBytes)) {
    if (auto doc = foundation::json_input::ParseFirst(*content); doc && doc->is_object())
      table = std::move(*doc);
  }
  table["status"] = status;
  table["code"] = code;
  table["timestamp"] = foundation::clock::FormatRFC3339(now);
  if (!t.fromVersion.empty()) table["fromVersion"] = t.fromVersion;
  if (!t.targetVersion.empty()) table["targetVersion"] = t.targetVersion;
  if (code == "update-rolled-back") table["message"] = kRolledBackMessage;
  (void)writeAtomic(t.resultPath, table.dump(2) + "\n", 0600);
}

Status Systemctl(platform::process_launcher::ProcessLauncher& launcher, std::string_view verb,
                 std::string_view service) {
  auto run =
      platform::process_launcher::RunProcess(launcher, {"systemctl", std::string(verb), std::string(service)},
                                             {.timeout = std::chrono::seconds(90)});
  if (!run) return Fail(std::move(run).error());
  if (!run->Success())
    return Err(fmt::format("systemctl {} {}: {}: {}", verb, service, run->StatusText(),
                           text::TrimSpace(run->output)));
  return Ok();
}

void stopRuntimeService(platform::process_launcher::ProcessLauncher& launcher) {
  for (std::string_view service : kRuntimeServices) (void)Systemctl(launcher, "stop", service);
}

Status startRuntimeService(platform::process_launcher::ProcessLauncher& launcher) {
  Error last;
  for (std::string_view service : kRuntimeServices) {
    Status started = Systemctl(launcher, "start", service);
    if (started) return Ok();
    last = std::move(started).error();
  }
  return Err(fmt::format("unable to restart runtime service after rollback: {}", last.message()));
}

Status Rollback(const Environment& env, const Transaction& t, const fs::path& transactionPath) {
  stopRuntimeService(env.launcher);
  Status restored = t.mode == kModeAppImage ? restoreFile(t.backupPath, t.installPath)
                                            : restoreDirectory(t.backupPath, t.installPath);
  if (!restored) {
    recordResult(t, "failed", "update-rollback-failed", env.clock.WallNow());
    return restored;
  }
  if (!t.stagingPath.empty()) {
    std::error_code ec;
    fs::remove_all(t.stagingPath, ec);
  }
  ::unlink((fs::path(t.installPath).parent_path() / kUpdatedFlag).c_str());
  recordResult(t, "rolled-back", "update-rolled-back", env.clock.WallNow());
  cleanupState(t, transactionPath);
  return startRuntimeService(env.launcher);
}

bool ReadText(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const nlohmann::json& doc, const char* key, std::int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return false;
  out = it->get<std::int64_t>();
  return true;
}

std::string Encode(const Transaction& t) {
  nlohmann::ordered_json j;
  j["schema"] = t.schema;
  j["token"] = t.token;
  j["mode"] = t.mode;
  j["installPath"] = t.installPath;
  j["backupPath"] = t.backupPath;
  if (!t.stagingPath.empty()) j["stagingPath"] = t.stagingPath;
  j["healthPath"] = t.healthPath;
  j["cancelPath"] = t.cancelPath;
  if (!t.resultPath.empty()) j["resultPath"] = t.resultPath;
  if (!t.fromVersion.empty()) j["fromVersion"] = t.fromVersion;
  if (!t.targetVersion.empty()) j["targetVersion"] = t.targetVersion;
  if (!t.bootId.empty()) j["bootId"] = t.bootId;
  j["startedAt"] = foundation::clock::FormatRFC3339(t.startedAt);
  j["timeoutSeconds"] = t.timeoutSeconds;
  return j.dump(2) + "\n";
}

}  // namespace

Status validateTransaction(const fs::path& path, const Transaction& t) {
  if (t.schema != 1 || text::TrimSpace(t.token).empty()) return Err(std::string(kErrInvalidTransaction));
  for (const std::string& p : {path.string(), t.installPath, t.backupPath, t.healthPath, t.cancelPath})
    if (!p.starts_with('/')) return Err("update guard paths must be absolute");
  const fs::path transaction = Clean(path.string());
  const fs::path dir = transaction.parent_path();
  if (transaction.filename() != kTransactionName || Clean(t.healthPath) != dir / kHealthName ||
      Clean(t.cancelPath) != dir / kCancelName)
    return Err("invalid update guard state paths");
  if (!t.resultPath.empty() && Clean(t.resultPath) != dir.parent_path() / kResultName)
    return Err("invalid update guard result path");
  const fs::path install = Clean(t.installPath);
  const fs::path installDir = install.parent_path();
  if (t.mode == kModeDirectory) {
    if (installDir == "/") return Err("refusing root update install directory");
    if (Clean(t.backupPath) != installDir / ".old") return Err("invalid update guard backup path");
    if (!t.stagingPath.empty() && Clean(t.stagingPath) != installDir / ".new")
      return Err("invalid update guard staging path");
  } else if (t.mode == kModeAppImage) {
    if (Clean(t.backupPath) != installDir / ("." + install.filename().string() + ".old"))
      return Err("invalid AppImage rollback path");
  } else {
    return Err(fmt::format("unsupported update guard mode {}", text::QuoteText(t.mode)));
  }
  return Ok();
}

Result<Transaction> readTransaction(const fs::path& path) {
  auto content = ReadSmall(path, kTransactionMaxBytes);
  if (!content) return Fail(std::move(content).error());
  auto doc = foundation::json_input::Parse(*content);
  if (!doc) return Fail(Error(fmt::format("decode {}: {}", path.string(), doc.error().message())));
  if (!doc->is_object()) return Fail(Error(std::string(kErrInvalidTransaction)));
  Transaction t;
  std::string startedAt;
  const bool typed =
      ReadInt(*doc, "schema", t.schema) && ReadText(*doc, "token", t.token) &&
      ReadText(*doc, "mode", t.mode) && ReadText(*doc, "installPath", t.installPath) &&
      ReadText(*doc, "backupPath", t.backupPath) && ReadText(*doc, "stagingPath", t.stagingPath) &&
      ReadText(*doc, "healthPath", t.healthPath) && ReadText(*doc, "cancelPath", t.cancelPath) &&
      ReadText(*doc, "resultPath", t.resultPath) && ReadText(*doc, "fromVersion", t.fromVersion) &&
      ReadText(*doc, "targetVersion", t.targetVersion) && ReadText(*doc, "bootId", t.bootId) &&
      ReadText(*doc, "startedAt", startedAt) && ReadInt(*doc, "timeoutSeconds", t.timeoutSeconds);
  if (!typed) return Fail(Error(fmt::format("decode {}: a member has the wrong type", path.string())));
  if (!startedAt.empty()) {
    auto when = foundation::clock::ParseRFC3339(startedAt);
    if (!when) return Fail(Error(fmt::format("decode {}: {}", path.string(), when.error().message())));
    t.startedAt = *when;
  }
  if (Status valid = validateTransaction(path, t); !valid) return Fail(std::move(valid).error());
  return t;
}

Status WriteTransaction(const fs::path& path, const Transaction& t) {
  if (Status valid = validateTransaction(path, t); !valid) return valid;
  return writeAtomic(path, Encode(t), 0600);
}

Result<std::string> CurrentBootID(const fs::path& bootIdPath) {
  auto content = ReadSmall(bootIdPath, kMarkMaxBytes);
  if (!content)
    return Fail(Error(fmt::format("read update guard boot identity: {}", content.error().message())));
  const std::string id(text::TrimSpace(*content));
  if (id.empty()) return Fail(Error("update guard boot identity is empty"));
  return id;
}

Status MarkHealthy(const fs::path& transactionPath, std::string_view currentVersion) {
  auto t = readTransaction(transactionPath);
  if (!t) {
    if (t.error().Is(std::errc::no_such_file_or_directory)) return Ok();
    return Fail(std::move(t).error());
  }
  const std::string current = NormalizeVersion(currentVersion);
  if (current.empty() || current != NormalizeVersion(t->targetVersion) || !backupCreated(*t)) return Ok();
  return writeAtomic(t->healthPath, TokenLine(*t), 0600);
}

Result<bool> RecoverInterrupted(const fs::path& transactionPath, std::string_view installPath,
                                std::string_view currentVersion, const fs::path& bootIdPath) {
  auto t = readTransaction(transactionPath);
  if (!t) {
    if (t.error().Is(std::errc::no_such_file_or_directory)) return false;
    return Fail(std::move(t).error());
  }
  if (t->bootId.empty()) return false;
  auto boot = CurrentBootID(bootIdPath);
  if (!boot) return Fail(std::move(boot).error());
  if (*boot == t->bootId) return false;

  const std::string current = NormalizeVersion(currentVersion);
  if (Clean(t->installPath) != Clean(installPath) || current.empty() ||
      NormalizeVersion(t->fromVersion) != current)
    return Fail(Error(
        "interrupted update requires recovery: running installation does not match the original runtime"));
  const fs::path installDir = Clean(t->installPath).parent_path();
  std::vector<fs::path> leftovers = {t->backupPath, installDir / kUpdatedFlag};
  if (t->mode == kModeDirectory) leftovers.push_back(installDir / ".new");
  for (const fs::path& p : leftovers) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0)
      return Fail(Error(
          "interrupted update requires recovery: backup, staging or installation marker is still present"));
    if (errno != ENOENT)
      return Fail(Error(fmt::format("inspect interrupted update: {}", Error::FromErrno(errno).message())));
  }
  const fs::path state = Clean(transactionPath.string()).parent_path();
  struct stat st {};
  if (::lstat(state.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("lstat {}", state.string()), errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return Fail(Error("refusing to archive invalid update guard directory"));
  std::string archive = (state.parent_path() / "update-guard-interrupted-XXXXXX").string();
  if (::mkdtemp(archive.data()) == nullptr)
    return Fail(Error(fmt::format("archive interrupted update: {}", Error::FromErrno(errno).message())));
  if (::rename(state.c_str(), (fs::path(archive) / "state").c_str()) != 0) {
    const int errnum = errno;
    ::rmdir(archive.c_str());
    return Fail(Error(fmt::format("archive interrupted update: {}", Error::FromErrno(errnum).message())));
  }
  return true;
}

Status Run(const Environment& env, const fs::path& transactionPath) {
  auto read = readTransaction(transactionPath);
  if (!read) return Fail(std::move(read).error());
  const Transaction& t = *read;
  if (!t.bootId.empty()) {
    auto boot = CurrentBootID(env.bootIdPath);
    if (!boot) return Fail(std::move(boot).error());
    if (*boot != t.bootId) return Err(std::string(kErrOtherBoot));
  }
  const std::chrono::seconds limit = t.timeoutSeconds > 0 && t.timeoutSeconds <= kMaxTimeoutSeconds
                                         ? std::chrono::seconds(t.timeoutSeconds)
                                         : kDefaultTimeout;

  // Phase one: the install has not taken its backup yet.
  const auto installDeadline = env.clock.Now() + env.installWait;
  for (;;) {
    if (cancelled(t)) {
      cleanupState(t, transactionPath);
      return Ok();
    }
    if (healthy(t)) {
      recordResult(t, "installed", "", env.clock.WallNow());
      cleanupState(t, transactionPath);
      return Ok();
    }
    if (backupCreated(t)) break;
    if (env.clock.Now() >= installDeadline) return Err(std::string(kErrNoBackupInTime));
    env.clock.SleepFor(env.pollEvery);
  }

  // Phase two: the new version has `limit` to mark itself healthy.
  const auto healthDeadline = env.clock.Now() + limit;
  for (;;) {
    if (env.clock.Now() >= healthDeadline) return Rollback(env, t, transactionPath);
    if (cancelled(t)) break;
    if (healthy(t)) {
      recordResult(t, "installed", "", env.clock.WallNow());
      break;
    }
    // Not past the deadline: the rollback starts when the time is up.
    env.clock.SleepUntil(std::min(env.clock.Now() + env.pollEvery, healthDeadline));
  }
  cleanupState(t, transactionPath);
  return Ok();
}

}  // namespace lumora::update::updateguard
