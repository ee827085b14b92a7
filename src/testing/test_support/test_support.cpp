#include "testing/test_support/test_support.hpp"

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace lumora::testing::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ScopedEnv::Set(std::string_view name, std::optional<std::string_view> value) {
  const std::string key(name);
  const bool seen = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == key; });
  if (!seen) {
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  if (value) {
    ::setenv(key.c_str(), std::string(*value).c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

void ScopedEnv::Restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

void CaptureWriter::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
  }
  cv_.notify_all();
}

std::string CaptureWriter::TextLocked() const {
  std::string text;
  for (const auto& w : writes_) text += w;
  return text;
}

std::string CaptureWriter::Text() const {
  std::lock_guard lock(mu_);
  return TextLocked();
}

std::vector<std::string> CaptureWriter::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<std::string> CaptureWriter::Lines() const { return SplitLines(Text()); }

int CaptureWriter::Count(std::string_view part) const {
  const std::string text = Text();
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

bool CaptureWriter::HasLine(std::string_view level, std::string_view message) const {
  return Text().find(fmt::format("  {}:  {}\n", level, message)) != std::string::npos;
}

bool CaptureWriter::WaitFor(std::string_view part, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return TextLocked().find(part) != std::string::npos; });
}

void CaptureWriter::Clear() {
  std::lock_guard lock(mu_);
  writes_.clear();
}

std::string CaptureWriter::TakeText() {
  std::lock_guard lock(mu_);
  std::string text = TextLocked();
  writes_.clear();
  return text;
}

std::vector<std::string> CaptureWriter::TakeWrites() {
  std::lock_guard lock(mu_);
  return std::exchange(writes_, {});
}

LogCapture::LogCapture() {
  InitLogger();
  previous_ = foundation::logger::GetWriter();
  // Not owning: the destructor takes the writer back before this is gone.
  foundation::logger::SetWriter(std::shared_ptr<foundation::logger::Writer>(std::shared_ptr<void>(), this));
}

LogCapture::~LogCapture() { foundation::logger::SetWriter(std::move(previous_)); }

void InitLogger(foundation::logger::Config config) {
  if (foundation::logger::Instance() != nullptr) return;
  if (config.LogsPath.empty()) {
    static TempDir logs_dir("lumora-test-logs-");
    config.LogsPath = logs_dir.str();
  }
  foundation::logger::Init(std::move(config));
}

double TimeFactorFrom(const char* text) {
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // A factor below 1 would shorten the deadlines; NaN compares false and is
  // refused with it.
  if (end == text || *end != '\0' || !(value >= 1.0) || value > 1000.0) return 1.0;
  return value;
}

double TimeFactor() {
  static const double factor = TimeFactorFrom(std::getenv("LUMORA_TEST_TIME_FACTOR"));
  return factor;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds deadline) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(deadline.count()) * TimeFactor()));
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void WriteFileWithParents(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  WriteFile(path, content);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace lumora::testing::test_support
