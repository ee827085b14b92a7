#pragma once

#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace lumora::foundation::io_threads {

// Logged, with what was thrown, when a handler lets an exception out of the
// io_context; the thread keeps running the other handlers.
inline constexpr std::string_view kLogHandlerFailed = "network thread: a handler failed:";

// One io_context run by a few threads. Objects that use it take the
// io_context (or an executor of it) by reference and serialise their own
// state on a strand of it; the owner of the IoThreads outlives every one of
// them.
//
// Thread contract: Stop() (also run by the destructor) ends the run loops
// and joins every thread; it must not be called from one of them (a handler
// cannot join its own thread). It is idempotent. Handlers still queued when
// it returns are destroyed with the io_context, without running.
class IoThreads {
 public:
  explicit IoThreads(int threads);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Whether the calling thread is one of the io threads.
  bool OnIoThread() const;
  std::size_t Size() const { return threads_.size(); }

  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// A few io threads for this machine: between 2 and 4, by the number of
// hardware threads.
int DefaultIoThreadCount();

}  // namespace lumora::foundation::io_threads
