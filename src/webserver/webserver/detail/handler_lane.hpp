#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "foundation/io_threads/blocking_pool.hpp"

namespace lumora::webserver::detail {

// The way of one server's blocking handler work onto the process's blocking
// pool. Handing each piece of work to the pool on its own costs a lock of
// the pool and the wake of a sleeping pool thread per request; here at most
// `max_runners` pool jobs of the server (runners) take the work from the
// lane's queue one after the other and end when it is empty, so that work
// arriving while a runner runs costs a short lock and no wake.
//
// Bounds: at most `max_runners` pieces of the server's work run at once and
// the lane holds at most `max_runners` pool jobs, each counted by the pool
// against its own bound. The lane's queue is bounded by its callers (a
// connection has at most one piece of work in it).
//
// Refusal: Post refuses (false, the work is never run) once the lane is
// closed, and when the pool refuses the runner the work needs and no runner
// of the lane runs that would take it.
//
// Thread contract: Post from any thread; Close from any thread except a
// runner (it waits for the work it accepted to end).
class HandlerLane {
 public:
  HandlerLane(foundation::io_threads::BlockingPool& pool, std::size_t max_runners);
  HandlerLane(const HandlerLane&) = delete;
  HandlerLane& operator=(const HandlerLane&) = delete;

  bool Post(std::function<void()> work);
  // Refuses further work and returns once every piece accepted has run.
  void Close();

 private:
  void Run();

  foundation::io_threads::BlockingPool& pool_;
  const std::size_t max_runners_;
  std::mutex mu_;
  std::condition_variable idle_;             // signalled when the last runner ends
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::atomic<std::size_t> queued_{0};       // queue_'s size, written under mu_, read without it
  std::size_t runners_ = 0;                  // guarded by mu_; pool jobs accepted and not ended
  std::size_t busy_ = 0;                     // guarded by mu_; runners running a piece of work
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace lumora::webserver::detail
