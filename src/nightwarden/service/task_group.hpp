#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// Threads for tasks that must not hold up whoever starts them (a reboot job
// that the schedule's stop does not wait for) and that may outlive it: the
// group owns every thread and joins them all when it ends.
namespace lumora::nightwarden::service {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task still running.
  ~TaskGroup();

  // Runs `task` on a thread of its own and returns at once. Threads of tasks
  // that have ended are joined here first, so the group holds only the
  // running ones and those that ended since the last call. When the system
  // gives no thread, the task runs on the caller's before Run returns. Safe
  // from any thread; `task` must not throw.
  void Run(std::function<void()> task);

  // Tasks started and not yet ended.
  int Running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };

  mutable std::mutex mu_;
  // Threads are only added and joined under mu_; a task marks its own entry
  // done under mu_ as its last step.
  std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace lumora::nightwarden::service
