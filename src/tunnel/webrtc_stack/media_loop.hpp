#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "foundation/io_threads/thread_joiner.hpp"

// The one thread of the WebRTC stack: a GLib main context of its own, which
// every peer connection of the process runs on (calls go in through it,
// results come out on the connections' event executors). The process's
// executors own it; every PeerConnection takes it by reference. The thread
// starts with the first connection, so a process that never makes one never
// has it.
//
// Beside it, the dedicated threads that feed the stack and block for the
// life of a binding (a track's writer, its RTCP reader) run on the loop's
// thread joiner, so that no such thread outlives the loop.
//
// Thread contract: Stop() (also run by the destructor) first waits for and
// joins the joiner's threads (they end once the peer connections are gone
// and their tracks unbound), then refuses further calls, lets the loop run
// what was queued, and joins the thread. It comes
// after the last peer connection is gone (a connection left then can no
// longer reach the stack) and must not be called from the loop itself.
// Idempotent.
namespace lumora::tunnel::webrtc_stack {

namespace detail {
class GlibContext;
}  // namespace detail

class MediaLoop {
 public:
  MediaLoop();
  ~MediaLoop();
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  void Stop();

  // For the stack's own objects: the context, its thread started at the
  // first call. After Stop() the context refuses every call.
  std::shared_ptr<detail::GlibContext> context();
  // Where a bound track starts its writer and RTCP reader.
  foundation::io_threads::ThreadJoiner& threads() { return threads_; }

 private:
  foundation::io_threads::ThreadJoiner threads_;
  std::mutex mu_;
  std::shared_ptr<detail::GlibContext> context_;  // guarded by mu_
  std::thread thread_;                            // guarded by mu_
  bool stopped_ = false;                          // guarded by mu_
};

}  // namespace lumora::tunnel::webrtc_stack
