#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "tunnel/webrtc_stack/media_loop.hpp"

namespace lumora::app::executors {

// The executors of the whole process, made once by the composition root
// (app/composition's Runtime) before the core and stopped after it: the
// io_context with its few threads (every socket and timer of every
// subsystem, each object on a strand of its own, the peers' events
// included), the one bounded pool for blocking work, and the media loop,
// the GLib thread the WebRTC stack runs on (started with the first peer).
// They are members of the process's runtime context (app/runtime_context):
// the App and the components of src/app take the context, the components
// of the lower areas take the one executor they need by reference from the
// composition root, and none starts threads of its own for this work (a
// blocking loop that runs for the whole process may keep its own jthread).
// Tests run on the executors of a test context (testing/test_context).
//
// Beside them, a joiner for the threads whose owner cannot join them
// itself (a core released on one of its own tasks hands that task over).
//
// Shutdown order: the core and every subsystem let go first (the last
// WebRTC object with them); then Stop() joins the joiner's threads (which
// end as soon as their owner let go, and may still need the io threads to
// do so), then the io threads, then the
// pool's, then the media loop's: a handler or job dropped by the first two
// may still release a peer, whose stack objects the loop then finds refused
// instead of gone. Stop must be called from a thread that is none of these
// (the entry point's).
class Executors {
 public:
  struct Sizes {
    int ioThreads = foundation::io_threads::DefaultIoThreadCount();
    // The web servers' handlers share the pool with the other blocking
    // work; its threads start as work comes, so an idle process has none.
    int blockingThreads = 8;
    std::size_t blockingQueue = 256;
  };

  Executors() : Executors(Sizes{}) {}
  explicit Executors(Sizes sizes);
  ~Executors();
  Executors(const Executors&) = delete;
  Executors& operator=(const Executors&) = delete;

  boost::asio::io_context& io() { return io_.io(); }
  foundation::io_threads::IoThreads& ioThreads() { return io_; }
  foundation::io_threads::BlockingPool& blocking() { return pool_; }
  tunnel::webrtc_stack::MediaLoop& media() { return media_; }
  foundation::io_threads::ThreadJoiner& threads() { return threads_; }

  void Stop();

 private:
  // Destroyed after Stop(), from the last: the io_context's unrun handlers
  // go first, while the pool and the loop are still there to refuse them.
  tunnel::webrtc_stack::MediaLoop media_;
  foundation::io_threads::BoundedBlockingPool pool_;
  foundation::io_threads::IoThreads io_;
  foundation::io_threads::ThreadJoiner threads_;
};

}  // namespace lumora::app::executors
