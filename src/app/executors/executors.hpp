#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"

namespace lumora::app {

// The executors of the whole process, made once by the entry point before
// the core and stopped after it: the io_context with its few threads (every
// socket and timer of every subsystem, each object on a strand of its own)
// and the one bounded pool for blocking work. Subsystems get them by
// reference from the composition root and never start threads of their own
// for this work.
//
// Shutdown order: the core and every subsystem let go first; then Stop()
// joins the io threads, then the pool's. Stop must be called from a thread
// that is neither (the entry point's).
class Executors {
 public:
  struct Sizes {
    int ioThreads = io_threads::DefaultIoThreadCount();
    int blockingThreads = 4;
    std::size_t blockingQueue = 256;
  };

  Executors() : Executors(Sizes{}) {}
  explicit Executors(Sizes sizes);
  ~Executors();
  Executors(const Executors&) = delete;
  Executors& operator=(const Executors&) = delete;

  boost::asio::io_context& io() { return io_.io(); }
  io_threads::IoThreads& ioThreads() { return io_; }
  io_threads::BlockingPool& blocking() { return pool_; }

  void Stop();

 private:
  io_threads::IoThreads io_;
  io_threads::BoundedBlockingPool pool_;
};

}  // namespace lumora::app
