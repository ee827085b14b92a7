#include "foundation/utils/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/detail/env.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/runtime_mode.hpp"

namespace lumora::foundation::utils {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDefaultTempDir = "/tmp";
constexpr int kTempNameAttempts = 10000;
constexpr std::string_view kDebugBinaryPrefix = "__debug_bin";
constexpr std::string_view kTransientBuildDirs[] = {"/CMakeFiles/CMakeScratch/", "/CMakeFiles/CMakeTmp/"};

std::mutex& EmbedMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const EmbedFS>& EmbedSlot() {
  static std::shared_ptr<const EmbedFS> slot;
  return slot;
}

Result<std::string> ReadWholeFile(const fs::path& path, std::string_view shown_name) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(fmt::format("open {}", shown_name), errno));
  return ReadAll(fd.get(), shown_name);
}

Result<std::string> ReadScript(std::string_view fileName) {
  if (IsDevelopment()) {
    const fs::path rel = fs::path(kDevelopmentScriptDir) / fs::path(std::string(fileName));
    return ReadWholeFile(rel, rel.string());
  }
  const std::string name = fmt::format("{}{}", kEmbeddedScriptDir, fileName);
  const auto embedded = GetEmbedFS();
  if (!embedded) return Fail(fmt::format("open {}: built-in files are not available", name));
  return embedded->Read(name);
}

fs::path TempDirectory() {
  std::string dir = detail::GetEnvOrEmpty("TMPDIR");
  if (dir.empty()) dir = kDefaultTempDir;
  return fs::path(dir);
}

// Only spreads names: the exclusive creation is what makes a name ours.
std::uint32_t RandomNameNumber() {
  std::uint32_t n = 0;
  if (auto bytes = crypto::GenerateRandomBytes(sizeof(n))) {
    std::memcpy(&n, bytes->data(), sizeof(n));
  } else {
    // A seed from the system's clock, when the random source fails.
    n = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<std::uint32_t>(::getpid());
  }
  return n;
}

}  // namespace

// ---- EmbedFS ----

void EmbedFS::Add(std::string name, std::string contents) { files_[std::move(name)] = std::move(contents); }

Result<std::string> EmbedFS::Read(std::string_view path) const {
  const auto it = files_.find(path);
  if (it == files_.end()) return Fail(fmt::format("open {}: file does not exist", path));
  return it->second;
}

bool EmbedFS::Contains(std::string_view path) const { return files_.find(path) != files_.end(); }

void SetEmbedFS(std::shared_ptr<const EmbedFS> fs) {
  std::lock_guard lock(EmbedMutex());
  EmbedSlot() = std::move(fs);
}

std::shared_ptr<const EmbedFS> GetEmbedFS() {
  std::lock_guard lock(EmbedMutex());
  return EmbedSlot();
}

// ---- Built-in scripts ----

Result<fs::path> PrepareExecutable(std::string_view fileName) {
  auto script = ReadScript(fileName);
  if (!script) return std::move(script).error();

  // "<name>-<number><ext>" after the script's base name.
  const std::string base = fs::path(std::string(fileName)).filename().string();
  const std::size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);

  // Absolute, so that the path can never be taken for an option by the
  // interpreter that runs it.
  std::error_code ec;
  fs::path dir = fs::absolute(TempDirectory(), ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("temporary directory"));

  fs::path path;
  int created = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && created < 0; ++attempt) {
    path = dir / fmt::format("{}-{}{}", stem, RandomNameNumber(), ext);
    created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
    }
  }
  if (created < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), EEXIST));
  UniqueFd fd(created);

  // Written through the exclusive handle: nothing can swap the file between
  // its creation and the write.
  Status written = WriteAll(fd.get(), *script, path.string());
  const int close_error = fd.Close() != 0 ? errno : 0;
  if (written && close_error != 0) {
    written = Fail(Error::FromErrno(fmt::format("close {}", path.string()), close_error));
  }
  if (!written) {
    ::unlink(path.c_str());
    return std::move(written).error();
  }
  return path;
}

bool IsTransientExecutable(std::string_view executablePath) {
  const std::string_view trimmed = text::TrimSpace(executablePath);
  if (trimmed.empty()) return true;
  std::string cleaned = fs::path(std::string(trimmed)).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty() || cleaned == ".") return true;
  if (fs::path(cleaned).filename().string().starts_with(kDebugBinaryPrefix)) return true;
  const std::string rooted = cleaned.front() == '/' ? cleaned : "/" + cleaned;
  for (std::string_view dir : kTransientBuildDirs) {
    if (rooted.find(dir) != std::string::npos) return true;
  }
  return false;
}

// ---- Stop signal ----

bool StopSignal::Close() {
  // The token first, so that a waiter that returns always sees it stopped;
  // stop callbacks run here, outside the lock.
  if (!source_.request_stop()) return false;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return true;
}

bool StopSignal::Closed() const { return source_.stop_requested(); }

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

void CloseStopSignal(StopSignal* signal) {
  if (signal != nullptr) signal->Close();
}

}  // namespace lumora::foundation::utils
