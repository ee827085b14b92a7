#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "tunnel/webrtc_stack/media_loop.hpp"

namespace lumora::testing::test_executors {

// One set of executors for the whole test program: a few io threads, a
// bounded blocking pool and the media loop. Made at the first use and
// stopped at the program's exit, after the tests' objects are gone, in the
// process's order (io threads, then the pool, then the media loop).
class TestExecutors {
 public:
  static TestExecutors& Get();

  boost::asio::io_context& io() { return io_.io(); }
  boost::asio::any_io_executor executor() { return io_.io().get_executor(); }
  foundation::io_threads::BlockingPool& blocking() { return pool_; }
  tunnel::webrtc_stack::MediaLoop& media() { return media_; }

 private:
  TestExecutors();

  // Destroyed from the last: the io threads, then the pool, then the loop.
  tunnel::webrtc_stack::MediaLoop media_;
  foundation::io_threads::BoundedBlockingPool pool_;
  foundation::io_threads::IoThreads io_;
};

}  // namespace lumora::testing::test_executors
