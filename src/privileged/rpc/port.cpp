#include "privileged/rpc/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/detail/env.hpp"
#include "privileged/rpc/detail/text.hpp"

namespace lumora::privileged::rpc {

Result<std::uint16_t> ParsePort(std::string_view port) {
  std::string_view text = foundation::text::TrimSpace(port);
  if (text.empty()) text = kDefaultPort;
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  const bool digits_only = text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only || ec != std::errc() || ptr != end || value > 65535) {
    return Fail(fmt::format(fmt::runtime(kErrInvalidPort), text));
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::string> AvailableLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  Result<std::string> result;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    result = Fail(Error::FromErrno("listen tcp 127.0.0.1:0", errno));
  } else if (::listen(fd, 1) != 0) {
    result = Fail(Error::FromErrno("listen tcp 127.0.0.1:0", errno));
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    result = Fail(Error::FromErrno("getsockname", errno));
  } else {
    result = std::to_string(ntohs(addr.sin_port));
  }
  ::close(fd);
  return result;
}

std::string ConfiguredPort(const foundation::setup::Setup& setup) {
  const std::string from_env(foundation::text::TrimSpace(foundation::utils::detail::GetEnvOrEmpty(kEnvPort)));
  if (!from_env.empty()) return from_env;
  const std::string_view data_path = foundation::text::TrimSpace(setup.DataPath);
  if (!data_path.empty()) {
    // A read error leaves the defaults, whose port (0) does not count.
    const auto file = std::filesystem::path(data_path) / foundation::preferences::kPreferencesFileName;
    const foundation::preferences::Preferences prefs =
        foundation::preferences::Preferences::New(file.string());
    if (prefs.RpcPort > 0) return std::to_string(prefs.RpcPort);
  }
  const std::string_view from_setup = foundation::text::TrimSpace(setup.RpcPort);
  return std::string(from_setup.empty() ? kDefaultPort : from_setup);
}

}  // namespace lumora::privileged::rpc
