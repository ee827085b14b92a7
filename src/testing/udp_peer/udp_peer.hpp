#pragma once

// Test-only: UDP sockets and an io_context for the tests of the discovery
// datagrams. A socket belongs to the network namespace of the thread that
// made it, whatever thread uses it later: a socket or an io thread "in" a
// namespace is made by a thread that entered it (setns) first. Namespaces
// are named by their file ("/proc/<pid>/ns/net"); an empty name is the
// caller's own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::testing::udp_peer {

// Runs `fn` on a new thread that has entered the namespace first, and waits
// for it; false (fn not run) when the namespace could not be entered.
bool RunInNamespace(const std::string& nsPath, const std::function<void()>& fn);

// One IPv4 UDP socket, broadcast allowed.
class TestSocket {
 public:
  struct Received {
    std::string payload;
    std::string ip;
    std::uint16_t port = 0;
  };

  // Bound to `ip`:`port` (port 0: any free one) in the namespace. Null, with
  // the reason in `problem` when given, when that fails.
  static std::unique_ptr<TestSocket> Bind(const std::string& ip, std::uint16_t port,
                                          const std::string& nsPath = "", std::string* problem = nullptr);
  ~TestSocket();
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  std::uint16_t Port() const { return port_; }
  // One datagram to `ip`:`port`; false when it was not sent whole.
  bool SendTo(std::string_view payload, const std::string& ip, std::uint16_t port);
  // The next datagram (up to 64 KiB), when one comes within `deadline`.
  std::optional<Received> Receive(std::chrono::milliseconds deadline);

 private:
  explicit TestSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

// True when a UDP socket of the namespace is bound to `port` (an endpoint
// opened it), within `deadline`. Only looks: the port is never taken.
bool WaitUntilBound(std::uint16_t port, std::chrono::milliseconds deadline, const std::string& nsPath = "");
// True when no UDP socket of the namespace is bound to `port` any more (the
// endpoint closed it), within `deadline`.
bool WaitUntilFree(std::uint16_t port, std::chrono::milliseconds deadline, const std::string& nsPath = "");

// An io_context run by one thread inside a namespace until Stop (or the
// destructor) ends and joins it.
class NamespacedIo {
 public:
  // Null when the namespace could not be entered.
  static std::unique_ptr<NamespacedIo> Start(const std::string& nsPath);
  ~NamespacedIo();
  NamespacedIo(const NamespacedIo&) = delete;
  NamespacedIo& operator=(const NamespacedIo&) = delete;

  boost::asio::io_context& io();
  void Stop();

 private:
  NamespacedIo();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing::udp_peer
