#include "foundation/io_threads/task_group.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "foundation/io_threads/thread_joiner.hpp"

namespace lumora::foundation::io_threads {

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;      // guarded by mu
  bool closed = false;  // guarded by mu
};

namespace {
// The group of the task running on this thread, if any.
thread_local const void* current_group = nullptr;
}  // namespace

TaskGroup::TaskGroup(ThreadJoiner& threads) : threads_(threads), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Wait(); }

bool TaskGroup::Start(std::function<void()> task) {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return false;
    ++state->running;
  }
  const bool started = threads_.Start([state, task = std::move(task)]() mutable {
    struct Leave {
      State& s;
      ~Leave() {
        current_group = nullptr;
        std::lock_guard lock(s.mu);
        --s.running;
        s.ended.notify_all();
      }
    } leave{*state};
    current_group = state.get();
    // Declared after `leave`: what the task holds goes before the count
    // drops.
    const std::function<void()> run = std::move(task);
    run();
  });
  if (!started) {
    std::lock_guard lock(state->mu);
    --state->running;
    state->ended.notify_all();
  }
  return started;
}

void TaskGroup::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

void TaskGroup::Wait() {
  const int self = InTask() ? 1 : 0;
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->running <= self; });
}

bool TaskGroup::InTask() const { return current_group == state_.get(); }

}  // namespace lumora::foundation::io_threads
