#include "foundation/io_threads/io_threads.hpp"

#include <algorithm>
#include <cassert>
#include <exception>

#include "foundation/logger/logger.hpp"

namespace lumora::foundation::io_threads {

IoThreads::IoThreads(int threads) : work_(boost::asio::make_work_guard(io_)) {
  const int n = std::max(threads, 1);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // Handlers report their own errors; this is a last resort. The
          // handler that threw is gone with its operation, which closes
          // what it owned; the thread goes on with the others.
          logger::Error(kLogHandlerFailed, e.what());
        } catch (...) {
          logger::Error(kLogHandlerFailed, "a value that is not an exception");
        }
      }
    });
  }
}

IoThreads::~IoThreads() { Stop(); }

bool IoThreads::OnIoThread() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const std::thread& t) { return t.get_id() == self; });
}

void IoThreads::Stop() {
  if (stopped_) return;
  assert(!OnIoThread() && "IoThreads::Stop on one of its own threads");
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

int DefaultIoThreadCount() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(hw / 2), 2, 4);
}

}  // namespace lumora::foundation::io_threads
