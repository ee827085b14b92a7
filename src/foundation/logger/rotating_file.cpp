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

namespace lumora::foundation::logger {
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

Error SymlinkRefused(const fs::path& file) {
  return Error(fmt::format("refusing symlink log file: {}", file.string()),
               std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Opens the log file for appending. A symbolic link put where the log file
// belongs is never followed (a process of root writing or creating through
// it would append to, truncate or create any file the link names), and
// anything but a regular file is refused: a FIFO or device would block or
// swallow the lines.
Result<int> OpenLogFile(const fs::path& file, int flags, std::string_view context) {
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, kFileMode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return SymlinkRefused(file);
    return Error::FromErrno(context, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("expected regular log file: {}", file.string()));
  }
  return fd;
}

}  // namespace

RotatingFile::RotatingFile(fs::path file, std::uint64_t max_size, int max_backups,
                           std::shared_ptr<clock::Clock> clock)
    : file_(std::move(file)), max_size_(max_size), max_backups_(max_backups), clock_(std::move(clock)) {}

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
  if (::lstat(file_.c_str(), &st) != 0) return Rotate();  // nothing there yet
  if (S_ISLNK(st.st_mode)) return SymlinkRefused(file_);
  if (static_cast<std::uint64_t>(st.st_size) + write_len > max_size_) return Rotate();
  Result<int> fd = OpenLogFile(file_, 0, "can't open logfile");
  if (fd) {
    // The size of what was opened, not of what lstat saw.
    if (::fstat(*fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) + write_len > max_size_) {
      ::close(*fd);
      return Rotate();
    }
    fd_ = *fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return Ok();
  }
  // A symbolic link that appeared since the lstat is refused as above; an
  // existing file that can't be opened is moved aside.
  if (fd.error().Is(std::errc::too_many_symbolic_link_levels)) return std::move(fd).error();
  return Rotate();
}

Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Whatever is at the name is moved aside as it is (rename never follows
  // a link), so the new file is made in its place.
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0) {
    const fs::path backup = BackupName(file_, clock_->WallNow());
    if (::rename(file_.c_str(), backup.c_str()) != 0) return Error::FromErrno("can't rename log file", errno);
  }
  // A link planted between the rename and this open is not followed.
  Result<int> fd = OpenLogFile(file_, O_CREAT | O_TRUNC, "can't open new logfile");
  if (!fd) return std::move(fd).error();
  fd_ = *fd;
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

}  // namespace lumora::foundation::logger
