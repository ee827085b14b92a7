#include "foundation/base/error.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace lumora {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error Error::FromErrno(int errnum) {
  return Error(ErrnoText(errnum), std::error_code(errnum, std::generic_category()));
}

Error Error::FromErrno(std::string_view context, int errnum) {
  return Error(fmt::format("{}: {}", context, ErrnoText(errnum)),
               std::error_code(errnum, std::generic_category()));
}

Error Error::FromCode(std::error_code ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return Error(ErrnoText(ec.value()), std::error_code(ec.value(), std::generic_category()));
  }
  return Error(ec.message(), ec);
}

Error Error::Wrap(std::string_view context) const& {
  Error e = *this;
  e.message_ = fmt::format("{}: {}", context, message_);
  return e;
}

Error Error::Wrap(std::string_view context) && {
  message_ = fmt::format("{}: {}", context, message_);
  return std::move(*this);
}

}  // namespace lumora
