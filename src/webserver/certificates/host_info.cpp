#include "webserver/certificates/host_info.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace lumora::webserver::certificates {

Result<std::string> SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Error::FromErrno("gethostname", errno);
  return std::string(buf);
}

Result<std::vector<IpAddress>> SystemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::FromErrno("getifaddrs", errno);
  std::vector<IpAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof(sin));
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      out.push_back(IpAddress::FromV4(bytes));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof(sin6));
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      out.push_back(IpAddress::FromV6(bytes));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace lumora::webserver::certificates
