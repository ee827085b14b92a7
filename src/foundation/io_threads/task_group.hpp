#pragma once

#include <functional>
#include <memory>

namespace lumora::foundation::io_threads {

class ThreadJoiner;

// The tasks of one owner on a joiner of the process (which outlives the
// owner), counted so that the owner can wait for them at its end. A task
// may be the one that lets the owner go: Wait called from one of the
// group's own tasks waits for the others only, and the calling task, which
// must then touch nothing of its owner's, ends later and is joined by the
// joiner. No thread is detached.
//
// Thread contract: Start and Wait from any thread. A task must watch its
// own stop signal, which its owner closes before Wait. Close refuses new
// tasks; Wait does not, so that the owner decides when it stops starting
// them.
class TaskGroup {
 public:
  explicit TaskGroup(ThreadJoiner& threads);
  // Waits (Wait) for the group's tasks.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a thread of the joiner, counted until everything it
  // holds is gone. False, with `task` not run, once closed or when the
  // joiner starts no thread (it was stopped).
  bool Start(std::function<void()> task);
  // New tasks are refused from now on.
  void Close();
  // Waits until every task of the group has ended but the calling one.
  void Wait();
  // Whether the calling thread runs one of the group's tasks.
  bool InTask() const;

 private:
  struct State;
  ThreadJoiner& threads_;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::foundation::io_threads
