#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace lumora {

// An error as a value: the message text (the system's texts are compared,
// logged, redacted and sent as they are), an optional machine-readable code
// and an optional operating-system error.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code ec) : message_(std::move(message)), ec_(ec) {}
  Error(std::string message, std::string code) : message_(std::move(message)), code_(std::move(code)) {}

  // An error built from an OS error number, with its text ("permission denied").
  static Error FromErrno(int errnum);
  // Same as FromErrno, the text prefixed with "<context>: ".
  static Error FromErrno(std::string_view context, int errnum);
  static Error FromCode(std::error_code ec);

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  std::error_code sys() const { return ec_; }

  // True when this error carries the given OS error.
  bool Is(std::errc e) const { return ec_ == std::make_error_code(e); }

  // A new error whose text is "<context>: <message>"; code and OS error kept.
  Error Wrap(std::string_view context) const&;
  Error Wrap(std::string_view context) &&;

  Error& WithCode(std::string code) & {
    code_ = std::move(code);
    return *this;
  }
  Error&& WithCode(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::string code_;
  std::error_code ec_;
};

// Lower-case text of an OS error number, as the system writes it
// ("no such file or directory", "permission denied").
std::string ErrnoText(int errnum);

}  // namespace lumora
