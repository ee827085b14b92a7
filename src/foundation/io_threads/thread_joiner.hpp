#pragma once

#include <functional>
#include <memory>

namespace lumora::foundation::io_threads {

// Dedicated threads for loops that block for the life of something (a
// track's writer, a reader that ends only when its source is closed), whose
// owner cannot join them itself: the loop may end long after the owner let
// go, or drop the owner's last reference on its own thread. The joiner owns
// every such thread instead; a thread that has finished is joined by the
// next Start, and Stop waits for and joins all of them, so none outlives the
// joiner and none is ever detached.
//
// Thread contract: Start and Stop may be called from any thread, a joiner
// thread included, except that Stop must not be called from one of its own
// threads (it would wait for itself). Stop refuses new threads; a loop must
// watch its own stop signal, which its owner closes before Stop. Idempotent.
class ThreadJoiner {
 public:
  ThreadJoiner();
  ~ThreadJoiner();
  ThreadJoiner(const ThreadJoiner&) = delete;
  ThreadJoiner& operator=(const ThreadJoiner&) = delete;

  // Runs `loop` on a new thread. False when stopped or when no thread could
  // be started: `loop` is not run. A loop that throws is logged.
  bool Start(std::function<void()> loop);
  void Stop();
  // The threads started and not joined yet.
  std::size_t Threads() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::foundation::io_threads
