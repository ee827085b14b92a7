#include "testing/udp_peer/udp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace lumora::testing::udp_peer {
namespace {

bool EnterNamespace(const std::string& nsPath) {
  if (nsPath.empty()) return true;
  const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

// Whether a UDP socket of the namespace is bound to `port` now, by the
// kernel's socket table (looking does not take the port, unlike a probe
// bind, which could make the endpoint's own bind fail).
bool PortBound(std::uint16_t port, const std::string& nsPath) {
  bool bound = false;
  RunInNamespace(nsPath, [&] {
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) bound = true;
    }
  });
  return bound;
}

bool WaitPort(std::uint16_t port, bool wantFree, std::chrono::milliseconds deadline,
              const std::string& nsPath) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (PortBound(port, nsPath) != wantFree) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // The endpoint opens and closes its socket on its own thread; nothing
    // tells when but the port itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool RunInNamespace(const std::string& nsPath, const std::function<void()>& fn) {
  if (nsPath.empty()) {
    fn();
    return true;
  }
  bool entered = false;
  std::thread t([&] {
    entered = EnterNamespace(nsPath);
    if (entered) fn();
  });
  t.join();
  return entered;
}

std::unique_ptr<TestSocket> TestSocket::Bind(const std::string& ip, std::uint16_t port,
                                             const std::string& nsPath, std::string* problem) {
  int fd = -1;
  std::string why;
  const bool entered = RunInNamespace(nsPath, [&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::string("socket: ") + std::strerror(errno);
      return;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    const sockaddr_in addr = Address(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      why = "bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  });
  if (!entered) why = "cannot enter the network namespace " + nsPath;
  if (fd < 0) {
    if (problem != nullptr) *problem = why;
    return nullptr;
  }
  sockaddr_in bound{};
  socklen_t size = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  return std::unique_ptr<TestSocket>(new TestSocket(fd, ntohs(bound.sin_port)));
}

TestSocket::~TestSocket() { ::close(fd_); }

bool TestSocket::SendTo(std::string_view payload, const std::string& ip, std::uint16_t port) {
  const sockaddr_in addr = Address(ip, port);
  const ssize_t n = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                             sizeof(addr));
  return n == static_cast<ssize_t>(payload.size());
}

std::optional<TestSocket::Received> TestSocket::Receive(std::chrono::milliseconds deadline) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
  std::vector<char> buf(65536);
  sockaddr_in from{};
  socklen_t size = sizeof(from);
  const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
  if (n < 0) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  return Received{.payload = std::string(buf.data(), static_cast<std::size_t>(n)),
                  .ip = ip,
                  .port = ntohs(from.sin_port)};
}

bool WaitUntilBound(std::uint16_t port, std::chrono::milliseconds deadline, const std::string& nsPath) {
  return WaitPort(port, false, deadline, nsPath);
}

bool WaitUntilFree(std::uint16_t port, std::chrono::milliseconds deadline, const std::string& nsPath) {
  return WaitPort(port, true, deadline, nsPath);
}

struct NamespacedIo::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  bool stopped = false;
};

NamespacedIo::NamespacedIo() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<NamespacedIo> NamespacedIo::Start(const std::string& nsPath) {
  std::unique_ptr<NamespacedIo> io(new NamespacedIo());
  std::promise<bool> entered;
  auto ready = entered.get_future();
  Impl* impl = io->impl_.get();
  impl->thread = std::thread([impl, nsPath, &entered] {
    const bool ok = EnterNamespace(nsPath);
    entered.set_value(ok);
    if (ok) impl->io.run();
  });
  if (!ready.get()) {
    impl->thread.join();
    impl->stopped = true;
    return nullptr;
  }
  return io;
}

NamespacedIo::~NamespacedIo() { Stop(); }

boost::asio::io_context& NamespacedIo::io() { return impl_->io; }

void NamespacedIo::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace lumora::testing::udp_peer
