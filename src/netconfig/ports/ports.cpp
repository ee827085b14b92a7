#include "netconfig/ports/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/text/text.hpp"

namespace lumora::netconfig::ports {
namespace {

constexpr std::int64_t kMaxPort = 65535;

// Closes the descriptor on every way out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SocketError(std::string_view network, std::int64_t port, std::string_view step, int errnum) {
  return Error("listen " + std::string(network) + " :" + std::to_string(port) + ": " + std::string(step) +
                   ": " + ErrnoText(errnum),
               std::error_code(errnum, std::generic_category()));
}

// Binds (and for TCP listens on) the port on every local address: the IPv6
// wildcard that also takes IPv4, or the IPv4 wildcard on a host without
// IPv6. Nothing of it outlives the call.
Status BindAll(int type, std::int64_t port) {
  const std::string_view network = type == SOCK_STREAM ? "tcp" : "udp";
  if (port < 0 || port > kMaxPort) {
    return Fail("listen " + std::string(network) + " :" + std::to_string(port) + ": address " +
                std::to_string(port) + ": invalid port");
  }
  bool v6 = true;
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    v6 = false;
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(SocketError(network, port, "socket", errno));
  Socket sock(fd);
  const int on = 1;
  const int off = 0;
  // A listener the runtime closed a moment ago leaves connections in
  // TIME_WAIT; they do not make the port unusable for a new listener.
  if (type == SOCK_STREAM && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    return Fail(SocketError(network, port, "setsockopt", errno));
  }
  int rc = 0;
  if (v6) {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
      return Fail(SocketError(network, port, "setsockopt", errno));
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) return Fail(SocketError(network, port, "bind", errno));
  if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)
    return Fail(SocketError(network, port, "listen", errno));
  return Ok();
}

Result<bool> IsFree(int type, std::int64_t port) {
  Status bound = BindAll(type, port);
  if (bound) return true;
  if (isAddrInUse(bound.error())) return false;
  return std::move(bound).error();
}

}  // namespace

bool isAddrInUse(const Error& error) {
  const std::string text = foundation::text::ToLower(error.message());
  if (text.empty()) return false;
  return text.find("address already in use") != std::string::npos ||
         text.find("only one usage") != std::string::npos ||
         text.find("bind: cannot assign requested address") != std::string::npos ||
         text.find("permission denied") != std::string::npos;
}

Result<bool> IsTcpPortFree(std::int64_t port) { return IsFree(SOCK_STREAM, port); }

Result<bool> IsUdpPortFree(std::int64_t port) { return IsFree(SOCK_DGRAM, port); }

Result<bool> IsPortFreeBoth(std::int64_t port) {
  auto tcp = IsTcpPortFree(port);
  if (!tcp) return tcp;
  auto udp = IsUdpPortFree(port);
  if (!udp) return udp;
  return *tcp && *udp;
}

Result<bool> IsPortFreeAll(std::string_view protocol, std::int64_t port) {
  const std::string p = foundation::text::ToLower(protocol);
  if (p == "tcp") return IsTcpPortFree(port);
  if (p == "udp") return IsUdpPortFree(port);
  if (p == "tcp,udp") return IsPortFreeBoth(port);
  return Fail(std::string(kUnsupportedProtocol));
}

}  // namespace lumora::netconfig::ports
