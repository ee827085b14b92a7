// The administrator's new password as read from a standard input that is
// not a terminal: the first two lines within the first 1024 bytes.
//
// Properties: no crash; a password is given only when the input's first two
// lines (a carriage return before a line feed dropped) are the same, and it
// is that line, at most 1024 bytes long and without a line feed.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_support.hpp"
#include "entry/admin_console/admin_console.hpp"

namespace admin_console = lumora::entry::admin_console;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // More than the reader takes, yet within a pipe's buffer.
  const std::string_view input = lumora::fuzz::AsText(data, std::min<std::size_t>(size, 8192));
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const ssize_t written = ::write(fds[1], input.data(), input.size());
  ::close(fds[1]);
  if (written != static_cast<ssize_t>(input.size())) {
    ::close(fds[0]);
    return 0;
  }
  auto got = admin_console::readLocalAdministratorPassword({.input = fds[0], .prompts = -1});
  ::close(fds[0]);
  if (!got) {
    LUMORA_FUZZ_CHECK(got.error().message() == admin_console::kProvideTwice);
    return 0;
  }
  const std::string& password = *got;
  LUMORA_FUZZ_CHECK(password.size() <= admin_console::kMaxPipedPasswordInput);
  LUMORA_FUZZ_CHECK(password.find('\n') == std::string::npos);
  const std::string_view head = input.substr(0, admin_console::kMaxPipedPasswordInput);
  LUMORA_FUZZ_CHECK(head.starts_with(password));
  std::string_view after = head.substr(password.size());
  if (after.starts_with("\r\n")) {
    after.remove_prefix(2);
  } else {
    LUMORA_FUZZ_CHECK(after.starts_with('\n'));
    after.remove_prefix(1);
  }
  LUMORA_FUZZ_CHECK(after.starts_with(password));
  return 0;
}
