#pragma once

#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::tunnel_connection {

// Logged, with what was thrown, when a handler lets an exception out of
// the io_context; the thread keeps running the other handlers.
inline constexpr std::string_view kLogHandlerFailed = "tunnel network thread: a handler failed:";

// The network threads of tunnels: one io_context run by a few threads, for
// the signalling sockets and their timers. Every tunnel keeps the threads it
// was made with, so they outlive the last tunnel that uses them. The last
// owner stops and joins them; when that happens on one of the threads
// themselves, the join is left to a thread of its own.
class NetworkThreads {
 public:
  static std::shared_ptr<NetworkThreads> Start(int threads = 2);
  ~NetworkThreads();
  NetworkThreads(const NetworkThreads&) = delete;
  NetworkThreads& operator=(const NetworkThreads&) = delete;

  boost::asio::io_context& io();

 private:
  struct Impl;
  explicit NetworkThreads(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::tunnel_connection
