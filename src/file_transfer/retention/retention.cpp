#include "file_transfer/retention/retention.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "file_transfer/retention/document.hpp"
#include "file_transfer/retention/safe_open.hpp"

namespace lumora::file_transfer::retention {

namespace {

constexpr std::string_view kRegistryDirectoryName = ".file-transfer-retention";
constexpr std::string_view kRegistryFileName = "uploads.json";
constexpr std::string_view kLockFileName = "registry.lock";
constexpr std::string_view kOwnerMarkerName = ".zk-lumora-upload-owner";
constexpr std::int64_t kMarkerMaxBytes = 64;
constexpr std::int64_t kInactivitySeconds = 7 * 24 * 3600;
constexpr std::size_t kBatchFiles = 128;

constexpr std::string_view kErrRegistryNotPrivate = "upload registry directory is not private";
constexpr std::string_view kErrIdentityOrPrivacy = "upload directory identity or privacy changed";
constexpr std::string_view kErrUnrecognizedMarker = "unrecognized upload directory marker";
constexpr std::string_view kErrFileReplaced = "registered upload file was replaced";
constexpr std::string_view kErrValidationPrefix = "upload retention validation/removal failed: ";

Error Err(std::string_view text) { return Error(std::string(text)); }

// The errors' texts one per line (none gives Ok).
Status JoinErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return Ok();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error(std::move(text));
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("random source", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Reads at most `limit` bytes.
Result<std::string> ReadAtMost(int fd, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Creates `name` in `directory` exclusively (0600) and writes `content`.
Status CreateWithContent(int directory, const std::string& name, std::string_view content) {
  UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::FromErrno(name, errno);
  std::vector<Error> errors;
  if (Status st = WriteAll(fd.get(), content); !st) errors.push_back(st.error());
  if (Status st = fd.Close(); !st) errors.push_back(st.error());
  return JoinErrors(errors);
}

// The directory part and the last element of a path.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

struct uploadRetentionState {
  UniqueFd root;
  UniqueFd lock;
  uploadRegistry data;
  std::size_t cursor = 0;
  std::shared_ptr<foundation::clock::Clock> clock;

  UploadTime Now() const { return uploadTimeFrom(clock->WallNow()); }

  Status save() const {
    auto encoded = encodeUploadRegistry(data);
    if (!encoded) return std::move(encoded).error();
    auto token = NewToken();
    if (!token) return std::move(token).error();
    const std::string tmp = "registry-" + *token + ".tmp";
    UniqueFd fd(
        ::openat(root.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Error::FromErrno(tmp, errno);
    std::vector<Error> errors;
    if (Status st = WriteAll(fd.get(), *encoded); !st) errors.push_back(st.error());
    if (::fsync(fd.get()) != 0) errors.push_back(Error::FromErrno("fsync", errno));
    if (Status st = fd.Close(); !st) errors.push_back(st.error());
    if (errors.empty() &&
        ::renameat(root.get(), tmp.c_str(), root.get(), std::string(kRegistryFileName).c_str()) != 0)
      errors.push_back(Error::FromErrno("rename", errno));
    if (!errors.empty()) ::unlinkat(root.get(), tmp.c_str(), 0);
    return JoinErrors(errors);
  }
};

// The open registry, or none. Guarded by stagingDirectoryMu().
std::unique_ptr<uploadRetentionState>& uploadRetention() {
  static std::unique_ptr<uploadRetentionState> state;
  return state;
}

// Staged file path -> receivers holding it; an entry goes at 0. Guarded by
// stagingDirectoryMu().
std::map<std::string, int>& activeStagedFiles() {
  static std::map<std::string, int> files;
  return files;
}

// The record of a staged file in the open registry, or null.
uploadRetainedFile* FindFileLocked(const std::string& stagedPath) {
  auto& state = uploadRetention();
  if (!state) return nullptr;
  const auto [directory, name] = SplitPath(stagedPath);
  auto dir = state->data.Directories.find(directory);
  if (dir == state->data.Directories.end()) return nullptr;
  auto file = dir->second.Files.find(name);
  return file == dir->second.Files.end() ? nullptr : &file->second;
}

Status verifyUploadDirectory(int handle, const uploadRetainedDirectory& entry) {
  struct stat st {};
  auto id = uploadRetentionFileID(handle);
  if (!id || ::fstat(handle, &st) != 0 || *id != entry.ID || (st.st_mode & 077) != 0)
    return Err(kErrIdentityOrPrivacy);
  auto marker = openUploadRegular(handle, std::string(kOwnerMarkerName), kMarkerMaxBytes);
  if (!marker) return std::move(marker).error();
  auto content = ReadAtMost(marker->get(), kMarkerMaxBytes + 1);
  if (!content) return std::move(content).error();
  if (*content != entry.Token) return Err(kErrUnrecognizedMarker);
  return Ok();
}

void ReleaseOpenUpload(const std::string& stagedPath) {
  std::lock_guard lock(stagingDirectoryMu());
  auto& files = activeStagedFiles();
  int left = 0;
  if (auto it = files.find(stagedPath); it != files.end()) {
    left = --it->second;
    if (left <= 0) files.erase(it);
  }
  if (uploadRetainedFile* record = FindFileLocked(stagedPath)) {
    record->Active = left > 0;
    record->LastUsed = uploadRetention()->Now();
    (void)uploadRetention()->save();
  }
}

// One file of a batch, past the skip test: its error, if any.
Status CleanupFileLocked(uploadRetentionState& state, const std::string& directory, const std::string& name,
                         UploadTime cutoff, UploadRetentionResult& result) {
  auto& directories = state.data.Directories;
  const auto forget = [&] {
    auto dir = directories.find(directory);
    if (dir == directories.end()) return;
    dir->second.Files.erase(name);
    if (dir->second.Files.empty()) directories.erase(dir);
  };
  auto handle = openUploadDirectory(directory);
  if (!handle) {
    if (missingUploadPath(handle.error())) {
      forget();
      return Ok();
    }
    return std::move(handle).error();
  }
  const uploadRetainedDirectory& entry = directories.at(directory);
  LUMORA_TRY(verifyUploadDirectory(handle->get(), entry));
  const std::string recordedID = entry.Files.at(name).ID;
  auto file = openUploadRegular(handle->get(), name, 0);
  if (!file) {
    if (missingUploadPath(file.error())) {
      directories.at(directory).Files.erase(name);
      return Ok();
    }
    return std::move(file).error();
  }
  auto id = uploadRetentionFileID(file->get());
  if (!id || *id != recordedID) return Err(kErrFileReplaced);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Err(kErrFileReplaced);
  const UploadTime modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                            static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  if (modified < cutoff) {
    if (::unlinkat(handle->get(), name.c_str(), 0) != 0) return Error::FromErrno(name, errno);
    directories.at(directory).Files.erase(name);
    ++result.Removed;
  } else {
    ++result.Skipped;
  }
  return Ok();
}

UploadRetentionOutcome cleanupInactiveUploadsLocked(foundation::clock::WallTime nowWall) {
  UploadRetentionOutcome out;
  auto& state = uploadRetention();
  if (!state) return out;
  std::vector<std::string> paths;
  for (const auto& [directory, entry] : state->data.Directories)
    for (const auto& [name, file] : entry.Files) paths.push_back(directory + "/" + name);
  if (paths.empty()) return out;
  std::sort(paths.begin(), paths.end());
  const std::size_t n = paths.size();
  const std::size_t start = state->cursor % n;
  const UploadTime cutoff = uploadTimeBefore(uploadTimeFrom(nowWall), kInactivitySeconds);
  std::vector<Error> errors;
  std::size_t i = 0;
  for (; i < n && i < kBatchFiles; ++i) {
    const std::string& path = paths[(start + i) % n];
    const auto [directory, name] = SplitPath(path);
    const uploadRetainedFile* record = FindFileLocked(path);
    if (record == nullptr) continue;  // gone with its directory earlier in this batch
    if (activeStagedFiles().contains(path) || record->Active || !(record->LastUsed < cutoff)) {
      ++out.result.Skipped;
      continue;
    }
    if (Status st = CleanupFileLocked(*state, directory, name, cutoff, out.result); !st) {
      errors.push_back(Error(std::string(kErrValidationPrefix) + st.error().message()));
      ++out.result.Skipped;
    }
    removeEmptyUploadStagingLocked(directory);
  }
  state->cursor = start + i;
  if (Status st = state->save(); !st) errors.push_back(st.error());
  out.result.Examined = static_cast<int>(i);
  out.result.More = i < n;
  out.status = JoinErrors(errors);
  return out;
}

}  // namespace

std::mutex& stagingDirectoryMu() {
  static std::mutex mu;
  return mu;
}

UploadRetentionOutcome InitializeUploadRetention(const std::string& dataPath,
                                                 std::shared_ptr<foundation::clock::Clock> clock) {
  std::lock_guard lock(stagingDirectoryMu());
  if (uploadRetention() || !activeStagedFiles().empty()) return {{}, Err(kErrRetentionInUse)};
  auto state = std::make_unique<uploadRetentionState>();
  state->clock = std::move(clock);
  const auto opened = [&]() -> UploadRetentionOutcome {
    auto data = openUploadDirectory(dataPath);
    if (!data) return {{}, std::move(data).error()};
    const std::string registryName(kRegistryDirectoryName);
    if (::mkdirat(data->get(), registryName.c_str(), 0700) != 0 && errno != EEXIST)
      return {{}, Error::FromErrno(registryName, errno)};
    auto root = openUploadChild(data->get(), registryName);
    if (!root) return {{}, std::move(root).error()};
    state->root = std::move(root).value();
    struct stat st {};
    if (::fstat(state->root.get(), &st) != 0 || (st.st_mode & 077) != 0)
      return {{}, Err(kErrRegistryNotPrivate)};

    const std::string lockName(kLockFileName);
    UniqueFd lockFd(::openat(state->root.get(), lockName.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lockFd.valid()) {
      if (errno != EEXIST) return {{}, Error::FromErrno(lockName, errno)};
      auto existing = openUploadRegular(state->root.get(), lockName, 0);
      if (!existing) return {{}, std::move(existing).error()};
      lockFd = std::move(existing).value();
    }
    state->lock = std::move(lockFd);
    if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0)
      return {{}, Error::FromErrno("registry lock", errno)};

    auto document = openUploadRegular(state->root.get(), std::string(kRegistryFileName),
                                      static_cast<std::int64_t>(kMaxUploadRegistryBytes));
    if (!document) {
      if (!missingUploadPath(document.error())) return {{}, Err(kErrRegistryInvalid)};
      state->data = uploadRegistry{};
    } else {
      auto bytes = ReadAtMost(document->get(), kMaxUploadRegistryBytes + 1);
      if (!bytes) return {{}, Err(kErrRegistryInvalid)};
      auto decoded = decodeUploadRegistry(*bytes);
      if (!decoded) return {{}, std::move(decoded).error()};
      state->data = std::move(decoded).value();
    }

    const UploadTime now = state->Now();
    for (auto& [path, directory] : state->data.Directories)
      for (auto& [name, file] : directory.Files)
        if (file.Active) {
          file.Active = false;
          file.LastUsed = now;
        }
    if (Status saved = state->save(); !saved) return {{}, saved.error()};
    const foundation::clock::WallTime wallNow = state->clock->WallNow();
    uploadRetention() = std::move(state);
    return cleanupInactiveUploadsLocked(wallNow);
  };
  UploadRetentionOutcome out = opened();
  if (!out.status) {
    // Closing the lock file releases the lock.
    uploadRetention().reset();
    state.reset();
    out.status = Err(kErrRetentionInitFailed);
  }
  return out;
}

UploadRetentionOutcome CleanupInactiveUploads(foundation::clock::WallTime now) {
  std::lock_guard lock(stagingDirectoryMu());
  UploadRetentionOutcome out = cleanupInactiveUploadsLocked(now);
  if (!out.status) out.status = Err(kErrRetentionCleanupFailed);
  return out;
}

Status CloseUploadRetention() {
  std::lock_guard lock(stagingDirectoryMu());
  if (!activeStagedFiles().empty()) return Err(kErrRetentionReceiversActive);
  auto& state = uploadRetention();
  if (!state) return Ok();
  const Status lockClosed = state->lock.Close();
  const Status rootClosed = state->root.Close();
  state.reset();
  if (!lockClosed || !rootClosed) return Err(kErrRetentionShutdownFailed);
  return Ok();
}

Status observeUploadDirectoryLocked(const std::string& stagingDirectory, bool created) {
  auto& state = uploadRetention();
  if (!state) return Ok();
  auto handle = openUploadDirectory(stagingDirectory);
  if (!handle) return std::move(handle).error();
  auto& directories = state->data.Directories;
  if (auto known = directories.find(stagingDirectory); known != directories.end())
    return verifyUploadDirectory(handle->get(), known->second);
  if (!created) return Ok();
  if (directories.size() >= kMaxUploadDirectories) return Err(kErrRegistryCapacity);
  auto id = uploadRetentionFileID(handle->get());
  if (!id) return std::move(id).error();
  auto token = NewToken();
  if (!token) return std::move(token).error();
  LUMORA_TRY(CreateWithContent(handle->get(), std::string(kOwnerMarkerName), *token));
  directories[stagingDirectory] = uploadRetainedDirectory{.ID = *id, .Token = *token, .Files = {}};
  if (Status st = state->save(); !st) {
    directories.erase(stagingDirectory);
    return st;
  }
  return Ok();
}

Result<ReleaseStaging> retainOpenUploadLocked(const std::string& stagedPath, int fd) {
  auto& state = uploadRetention();
  if (state) {
    const auto [directory, name] = SplitPath(stagedPath);
    if (auto dir = state->data.Directories.find(directory); dir != state->data.Directories.end()) {
      auto id = uploadRetentionFileID(fd);
      if (!id) return std::move(id).error();
      dir->second.Files[name] = uploadRetainedFile{.ID = *id, .LastUsed = state->Now(), .Active = true};
      if (Status st = state->save(); !st) {
        state->data.Directories.at(directory).Files.erase(name);
        return st.error();
      }
    }
  }
  ++activeStagedFiles()[stagedPath];
  // Run exactly once, whoever calls it how often.
  auto once = std::make_shared<std::once_flag>();
  return ReleaseStaging(
      [stagedPath, once] { std::call_once(*once, [&] { ReleaseOpenUpload(stagedPath); }); });
}

Status forgetCompletedUploadLocked(const std::string& stagedPath) {
  auto& state = uploadRetention();
  if (!state) return Ok();
  const auto [directory, name] = SplitPath(stagedPath);
  auto dir = state->data.Directories.find(directory);
  if (dir == state->data.Directories.end() || dir->second.Files.erase(name) == 0) return Ok();
  return state->save();
}

void removeEmptyUploadStagingLocked(const std::string& stagingDirectory) {
  auto& state = uploadRetention();
  if (!state || !state->data.Directories.contains(stagingDirectory)) {
    // Succeeds only when the directory is empty.
    ::rmdir(stagingDirectory.c_str());
    return;
  }
  const auto known = state->data.Directories.find(stagingDirectory);
  const auto [parentPath, name] = SplitPath(stagingDirectory);
  auto parent = openUploadDirectory(parentPath);
  if (!parent) return;
  auto handle = openUploadChild(parent->get(), name);
  if (!handle) return;
  if (!verifyUploadDirectory(handle->get(), known->second)) return;
  // At most two names besides "." and "..".
  {
    const int listFd = ::dup(handle->get());
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      ::close(listFd);
      return;
    }
    std::vector<std::string> names;
    while (names.size() < 2) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view n(entry->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(dir);
    if (names.size() != 1 || names[0] != kOwnerMarkerName) return;
  }
  const std::string marker(kOwnerMarkerName);
  if (::unlinkat(handle->get(), marker.c_str(), 0) != 0) return;
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
    (void)CreateWithContent(handle->get(), marker, known->second.Token);
    return;
  }
  state->data.Directories.erase(known);
  (void)state->save();
}

bool stagedFileActiveLocked(const std::string& stagedPath) {
  return activeStagedFiles().count(stagedPath) != 0;
}

}  // namespace lumora::file_transfer::retention
