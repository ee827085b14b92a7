#include "foundation/logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>

namespace lumora::foundation::logger {
namespace {

constexpr std::string_view kDefaultLogsPath = "./logs";
constexpr std::string_view kDefaultCombineFileName = "combine.log";
constexpr std::string_view kDefaultErrorFileName = "error.log";

constexpr std::string_view kDebugLabel = " debug: ";
constexpr std::string_view kInfoLabel = " info: ";
constexpr std::string_view kErrorLabel = " error: ";

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a failed write is dropped for this destination only
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

Config WithDefaults(Config c) {
  if (c.LogsPath.empty()) c.LogsPath = kDefaultLogsPath;
  if (c.CombineFileName.empty()) c.CombineFileName = kDefaultCombineFileName;
  if (c.ErrorFileName.empty()) c.ErrorFileName = kDefaultErrorFileName;
  return c;
}

std::string_view Label(Level level) {
  switch (level) {
    case Level::kDebug:
      return kDebugLabel;
    case Level::kInfo:
      return kInfoLabel;
    case Level::kError:
      return kErrorLabel;
  }
  return kInfoLabel;
}

std::string LocalDateTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "tag  info:  message\n"
std::string Body(Level level, const std::source_location& where, std::string_view message) {
  std::string line = CallerTag(where);
  line += ' ';
  line += Label(level);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::atomic<Logger*> g_instance{nullptr};
std::mutex g_init_mu;

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
  static const std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  return writer;
}

std::string CallerTag(const std::source_location& where) {
  std::string_view fn = where.function_name();
  if (fn.empty() && where.line() == 0) return ":0";
  return fmt::format("{}:{}", QualifiedName(fn), where.line());
}

std::string_view QualifiedName(std::string_view fn) {
  // Cut at the parameter list, then drop the return type.
  int depth = 0;
  std::size_t end = fn.size();
  for (std::size_t i = 0; i < fn.size(); ++i) {
    char c = fn[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      // "operator()" is part of the name.
      if (i >= 8 && fn.substr(i - 8, 8) == "operator" && i + 1 < fn.size() && fn[i + 1] == ')') {
        ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  std::string_view head = fn.substr(0, end);
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  return head.substr(start);
}

Logger::Logger(Config config)
    : config_(WithDefaults(std::move(config))),
      stdout_(StdoutWriter()),
      // The process's one logger is made by Init before any component and
      // lives until the process ends, so it names its backups by the
      // system's calendar time; RotatingFile itself takes any clock.
      combine_(std::filesystem::path(config_.LogsPath) / config_.CombineFileName,
               RotatingFile::kDefaultMaxSize, RotatingFile::kDefaultMaxBackups, clock::SystemClock()),
      error_(std::filesystem::path(config_.LogsPath) / config_.ErrorFileName, RotatingFile::kDefaultMaxSize,
             RotatingFile::kDefaultMaxBackups, clock::SystemClock()) {}

void Logger::SetDebug(bool on) {
  std::unique_lock lock(configMu);
  config_.Debug = on;
}

void Logger::SetSilent(bool on) {
  std::unique_lock lock(configMu);
  config_.Silent = on;
}

bool Logger::DebugEnabled() const {
  std::shared_lock lock(configMu);
  return config_.Debug;
}

bool Logger::SilentEnabled() const {
  std::shared_lock lock(configMu);
  return config_.Silent;
}

void Logger::SetWriter(std::shared_ptr<Writer> writer) {
  std::lock_guard lock(stdoutMu_);
  stdout_ = writer ? std::move(writer) : StdoutWriter();
}

std::shared_ptr<Writer> Logger::GetWriter() const {
  std::lock_guard lock(stdoutMu_);
  return stdout_;
}

void Logger::Write(Level level, const std::source_location& where, std::string_view message) {
  const std::string body = Body(level, where, message);
  bool debug = false;
  bool silent = false;
  {
    std::shared_lock lock(configMu);
    debug = config_.Debug;
    silent = config_.Silent;
  }
  if (!silent && (level != Level::kDebug || debug)) {
    std::lock_guard lock(stdoutMu_);
    stdout_->Write(body);
  }
  if (level == Level::kDebug) return;
  const std::string line = LocalDateTimePrefix() + body;
  {
    std::lock_guard lock(mux1);
    (void)combine_.Write(line);
  }
  if (level == Level::kError) {
    std::lock_guard lock(mux2);
    (void)error_.Write(line);
  }
}

void Init(Config config) {
  std::lock_guard lock(g_init_mu);
  if (g_instance.load() != nullptr) return;
  // Lives until the process ends; the operating system closes the files.
  g_instance.store(new Logger(std::move(config)));
}

Logger* Instance() { return g_instance.load(std::memory_order_acquire); }

namespace detail {
void WriteShared(Level level, const std::source_location& where, std::string_view message) {
  if (Logger* l = Instance()) {
    l->Write(level, where, message);
    return;
  }
  // Before the shared logger exists, everything but debug goes to stderr.
  if (level == Level::kDebug) return;
  static FdWriter stderr_writer(STDERR_FILENO);
  stderr_writer.Write(Body(level, where, message));
}
}  // namespace detail

void SetDebug(bool enabled) {
  if (Logger* l = Instance()) l->SetDebug(enabled);
}
void SetSilent(bool enabled) {
  if (Logger* l = Instance()) l->SetSilent(enabled);
}
bool DebugEnabled() {
  Logger* l = Instance();
  return l != nullptr && l->DebugEnabled();
}
bool SilentEnabled() {
  Logger* l = Instance();
  return l != nullptr && l->SilentEnabled();
}
void SetWriter(std::shared_ptr<Writer> writer) {
  if (Logger* l = Instance()) l->SetWriter(std::move(writer));
}
std::shared_ptr<Writer> GetWriter() {
  Logger* l = Instance();
  return l != nullptr ? l->GetWriter() : StdoutWriter();
}

}  // namespace lumora::foundation::logger
