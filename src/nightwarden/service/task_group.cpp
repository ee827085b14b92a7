#include "nightwarden/service/task_group.hpp"

#include <system_error>
#include <utility>

namespace lumora::nightwarden::service {

TaskGroup::~TaskGroup() {
  std::list<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    entries.swap(entries_);
  }
  // Each task takes mu_ as its last step, so the joins happen without it.
  for (auto& entry : entries) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

void TaskGroup::Run(std::function<void()> task) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((*it)->done) {
        // Done under mu_ as the task's last step: the join waits at most for
        // the thread's return.
        (*it)->thread.join();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    auto entry = std::make_shared<Entry>();
    try {
      entry->thread = std::jthread([this, entry, shared] {
        (*shared)();
        std::lock_guard done(mu_);
        entry->done = true;
      });
      entries_.push_back(std::move(entry));
      return;
    } catch (const std::system_error&) {
      // No thread to be had.
    }
  }
  (*shared)();
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  int running = 0;
  for (const auto& entry : entries_) running += entry->done ? 0 : 1;
  return running;
}

}  // namespace lumora::nightwarden::service
