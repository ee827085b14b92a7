#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::tunnel_connection {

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
