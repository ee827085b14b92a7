#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// One thread that runs tasks one at a time, in the order they were posted.
// Every event of a peer connection is delivered on its executor, so that the
// handlers of one peer never run concurrently and never run on a thread of
// the WebRTC stack.
namespace lumora::webrtc_stack {

class SerialExecutor {
 public:
  using Task = std::function<void()>;

  // Starts the thread; `name` (at most 15 characters are kept) names it.
  static std::shared_ptr<SerialExecutor> Start(std::string name);

  // Refuses further tasks and lets the thread run what is queued and end by
  // itself; never waits, so the last reference may be dropped anywhere.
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

  // Runs the tasks already queued, drops the delayed ones that are not due
  // and ends the thread. Waits for the thread unless called from it (then
  // the thread ends once the running task returns); a second Stop() does
  // not wait either. Later posts are dropped.
  void Stop();

 private:
  struct State;
  explicit SerialExecutor(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace lumora::webrtc_stack
