#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

// Tasks run one at a time, in the order they were posted, on a strand of an
// executor the owner hands in (the process's shared io_context). Every event
// of a peer connection is delivered on its executor, so that the handlers of
// one peer never run concurrently and never run on a thread of the WebRTC
// stack. The executor starts no thread of its own: its tasks run on the
// threads of the given executor, which its owner joins at shutdown, after
// the last SerialExecutor on it is gone. Tasks still queued then are
// destroyed without running.
//
// Tasks run on shared io threads: they may wait on the stack (its calls wait
// at most kOperationTimeout), but never for long.
namespace lumora::tunnel::webrtc_stack {

class SerialExecutor {
 public:
  using Task = std::function<void()>;

  static std::shared_ptr<SerialExecutor> Start(boost::asio::any_io_executor executor);

  // Refuses further tasks and drops the delayed ones; the tasks already
  // queued still run. Never waits, so the last reference may be dropped
  // anywhere, a task of this executor included.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues a task. Never blocks and never runs the task in the caller;
  // after Stop() the task is dropped. False when it was dropped.
  bool Post(Task task);
  // Queues a task to run once `delay` has passed (in due-time order with the
  // others); dropped when the executor stops first.
  bool PostAfter(std::chrono::steady_clock::duration delay, Task task);

  // True when called from a task of this executor.
  bool RunsHere() const;

  // Refuses later posts, drops the delayed tasks that are not due and waits
  // until the tasks already queued have run. It does not wait when called
  // from a task of this executor (the running task is the caller) or from a
  // thread of the underlying io_context (waiting there could hold up the
  // very thread the queue needs); nor does a second Stop().
  void Stop();

 private:
  struct State;
  explicit SerialExecutor(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace lumora::tunnel::webrtc_stack
