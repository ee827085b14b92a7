#include "foundation/logger/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace lumora::logger {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0644;
constexpr std::string_view kTimeFormatExample = "2006-01-02T15-04-05.000";

std::string FormatUtc(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// True when `name` is "<stem>-<time><ext>" for this file; the time text is
// returned so that backups sort by it.
bool BackupTime(const std::string& name, const std::string& stem, const std::string& ext, std::string* time) {
  const std::string prefix = stem + "-";
  if (name.size() != prefix.size() + kTimeFormatExample.size() + ext.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  *time = name.substr(prefix.size(), kTimeFormatExample.size());
  return true;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

RotatingFile::RotatingFile(fs::path file, std::uint64_t max_size, int max_backups, Clock clock)
    : file_(std::move(file)), max_size_(max_size), max_backups_(max_backups), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingFile::BackupName(const fs::path& file, std::chrono::system_clock::time_point when) {
  const std::string stem = file.stem().string();
  const std::string ext = file.extension().string();
  return file.parent_path() / (stem + "-" + FormatUtc(when) + ext);
}

Status RotatingFile::Write(std::string_view data) {
  if (data.size() > max_size_) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", data.size(), max_size_));
  }
  if (fd_ < 0) LUMORA_TRY(OpenExistingOrNew(data.size()));
  if (size_ + data.size() > max_size_) LUMORA_TRY(Rotate());
  Status st = WriteAll(fd_, data);
  size_ += data.size();
  return st;
}

Status RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  std::error_code ec;
  fs::create_directories(file_.parent_path().empty() ? fs::path(".") : file_.parent_path(), ec);
  if (ec) return Error::FromCode(ec).Wrap("can't make directories for new logfile");
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) {
    if (static_cast<std::uint64_t>(st.st_size) + write_len > max_size_) return Rotate();
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
      size_ = static_cast<std::uint64_t>(st.st_size);
      return Ok();
    }
    // An existing file that can't be opened is moved aside below.
  }
  return Rotate();
}

Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) {
    const fs::path backup = BackupName(file_, clock_());
    if (::rename(file_.c_str(), backup.c_str()) != 0) return Error::FromErrno("can't rename log file", errno);
  }
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return Error::FromErrno("can't open new logfile", errno);
  fd_ = fd;
  size_ = 0;
  RemoveOldBackups();
  return Ok();
}

void RotatingFile::RemoveOldBackups() {
  if (max_backups_ <= 0) return;
  const std::string stem = file_.stem().string();
  const std::string ext = file_.extension().string();
  std::vector<std::pair<std::string, fs::path>> backups;
  std::error_code ec;
  const fs::path dir = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string time;
    if (BackupTime(entry.path().filename().string(), stem, ext, &time)) {
      backups.emplace_back(time, entry.path());
    }
  }
  if (backups.size() <= static_cast<std::size_t>(max_backups_)) return;
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = static_cast<std::size_t>(max_backups_); i < backups.size(); ++i) {
    fs::remove(backups[i].second, ec);
  }
}

}  // namespace lumora::logger
