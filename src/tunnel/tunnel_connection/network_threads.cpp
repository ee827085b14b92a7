#include "tunnel/tunnel_connection/network_threads.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/logger/logger.hpp"

namespace lumora::tunnel_connection {

struct NetworkThreads::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(io)};
  std::vector<std::thread> threads;

  bool OnOwnThread() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads.begin(), threads.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
  }

  void StopAndJoin() {
    work.reset();
    io.stop();
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

std::shared_ptr<NetworkThreads> NetworkThreads::Start(int threads) {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  for (int i = 0; i < std::max(threads, 1); ++i) {
    raw->threads.emplace_back([raw] {
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (const std::exception& e) {
          // Handlers report their own errors; this is a last resort. The
          // handler that threw is gone with its operation, which closes
          // the socket it owned; the thread goes on with the others.
          logger::Error(kLogHandlerFailed, e.what());
        } catch (...) {
          logger::Error(kLogHandlerFailed, "a value that is not an exception");
        }
      }
    });
  }
  return std::shared_ptr<NetworkThreads>(new NetworkThreads(std::move(impl)));
}

NetworkThreads::NetworkThreads(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetworkThreads::~NetworkThreads() {
  if (!impl_) return;
  if (impl_->OnOwnThread()) {
    // The current handler ends first; the join waits for it elsewhere.
    std::thread([impl = std::move(impl_)] { impl->StopAndJoin(); }).detach();
    return;
  }
  impl_->StopAndJoin();
}

boost::asio::io_context& NetworkThreads::io() { return impl_->io; }

}  // namespace lumora::tunnel_connection
