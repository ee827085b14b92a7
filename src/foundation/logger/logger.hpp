#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "foundation/base/result.hpp"
#include "foundation/logger/rotating_file.hpp"

// Lets fmt format our Error values with {}.
template <>
struct fmt::formatter<lumora::Error> : fmt::formatter<std::string_view> {
  auto format(const lumora::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

namespace lumora::foundation::logger {

struct Config {
  std::string LogsPath;  // default "./logs"
  bool Debug = false;
  bool Silent = false;
  std::string CombineFileName;  // default "combine.log"
  std::string ErrorFileName;    // default "error.log"
};

// Destination of the standard-output line writer.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// The process's standard output.
std::shared_ptr<Writer> StdoutWriter();

// Default text form of one logged value.
template <typename T>
std::string ToText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, Error>) {
    return v.message();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", v);
  }
}

// The first value of a plain logging call; it carries the caller's location.
struct FirstValue {
  template <typename T>
  FirstValue(const T& v, std::source_location loc = std::source_location::current())  // NOLINT
      : text(ToText(v)), where(loc) {}
  std::string text;
  std::source_location where;
};

// The format of a formatted logging call; it carries the caller's location.
// Formats use the {} placeholders of fmt.
template <typename... Args>
struct FormatString {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};

template <typename... Args>
using Format = FormatString<std::type_identity_t<Args>...>;

enum class Level { kDebug, kInfo, kError };

// "<function>:<line>": the qualified name of the calling function.
std::string CallerTag(const std::source_location& where);
// The qualified name in a compiler-reported signature
// ("void ns::Type::Method(int) const" gives "ns::Type::Method").
std::string_view QualifiedName(std::string_view reported);

class Logger {
 public:
  explicit Logger(Config config);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <typename... Ts>
  void Debug(FirstValue first, const Ts&... rest) {
    Write(Level::kDebug, first.where, Join(std::move(first.text), rest...));
  }
  template <typename... Ts>
  void Info(FirstValue first, const Ts&... rest) {
    Write(Level::kInfo, first.where, Join(std::move(first.text), rest...));
  }
  template <typename... Ts>
  void Error(FirstValue first, const Ts&... rest) {
    Write(Level::kError, first.where, Join(std::move(first.text), rest...));
  }
  template <typename... Args>
  void Debugf(Format<Args...> f, Args&&... args) {
    Write(Level::kDebug, f.where, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(Format<Args...> f, Args&&... args) {
    Write(Level::kInfo, f.where, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(Format<Args...> f, Args&&... args) {
    Write(Level::kError, f.where, fmt::format(f.fmt, std::forward<Args>(args)...));
  }

  void SetDebug(bool on);
  void SetSilent(bool on);
  bool DebugEnabled() const;
  bool SilentEnabled() const;
  void SetWriter(std::shared_ptr<Writer> writer);
  std::shared_ptr<Writer> GetWriter() const;

  const Config& config() const { return config_; }

  // Writes one line made of the caller tag, the level label and the message.
  void Write(Level level, const std::source_location& where, std::string_view message);

 private:
  template <typename... Ts>
  static std::string Join(std::string first, const Ts&... rest) {
    ((first += ' ', first += ToText(rest)), ...);
    return first;
  }

  Config config_;
  mutable std::shared_mutex configMu;
  mutable std::mutex stdoutMu_;
  std::shared_ptr<Writer> stdout_;
  std::mutex mux1;
  RotatingFile combine_;
  std::mutex mux2;
  RotatingFile error_;
};

// The shared instance. Init builds it once; later calls are ignored. Before
// Init, lines go to standard error only.
void Init(Config config);
Logger* Instance();

namespace detail {
void WriteShared(Level level, const std::source_location& where, std::string_view message);
template <typename... Ts>
std::string JoinValues(std::string first, const Ts&... rest) {
  ((first += ' ', first += ToText(rest)), ...);
  return first;
}
}  // namespace detail

template <typename... Ts>
void Debug(FirstValue first, const Ts&... rest) {
  detail::WriteShared(Level::kDebug, first.where, detail::JoinValues(std::move(first.text), rest...));
}
template <typename... Ts>
void Info(FirstValue first, const Ts&... rest) {
  detail::WriteShared(Level::kInfo, first.where, detail::JoinValues(std::move(first.text), rest...));
}
template <typename... Ts>
void Error(FirstValue first, const Ts&... rest) {
  detail::WriteShared(Level::kError, first.where, detail::JoinValues(std::move(first.text), rest...));
}
template <typename... Args>
void Debugf(Format<Args...> f, Args&&... args) {
  detail::WriteShared(Level::kDebug, f.where, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(Format<Args...> f, Args&&... args) {
  detail::WriteShared(Level::kInfo, f.where, fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(Format<Args...> f, Args&&... args) {
  detail::WriteShared(Level::kError, f.where, fmt::format(f.fmt, std::forward<Args>(args)...));
}

void SetDebug(bool enabled);
void SetSilent(bool enabled);
bool DebugEnabled();
bool SilentEnabled();
void SetWriter(std::shared_ptr<Writer> writer);
std::shared_ptr<Writer> GetWriter();

}  // namespace lumora::foundation::logger
