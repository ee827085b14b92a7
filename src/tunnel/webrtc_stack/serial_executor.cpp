#include "tunnel/webrtc_stack/serial_executor.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace lumora::webrtc_stack {

struct SerialExecutor::State {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> ready;
  // Delayed tasks by due time; equal times keep their posting order.
  std::multimap<Clock::time_point, Task> delayed;
  bool stopping = false;
  // Set by the one Stop() that joins or detaches the thread.
  bool thread_claimed = false;
  std::thread::id thread_id;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      const auto now = Clock::now();
      while (!delayed.empty() && delayed.begin()->first <= now) {
        ready.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
      }
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // captured values are released outside the lock
        lock.lock();
        continue;
      }
      if (stopping) return;
      if (delayed.empty()) {
        cv.wait(lock);
      } else {
        // A copy: the node may be gone by the time the wait returns.
        const Clock::time_point due = delayed.begin()->first;
        cv.wait_until(lock, due);
      }
    }
  }
};

std::shared_ptr<SerialExecutor> SerialExecutor::Start(std::string name) {
  auto state = std::make_shared<State>();
  std::unique_lock lock(state->mu);
  // The thread holds the state, so it outlives an executor dropped on it.
  state->thread = std::thread([state] { state->Run(); });
  state->thread_id = state->thread.get_id();
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(state->thread.native_handle(), name.c_str());
  lock.unlock();
  return std::shared_ptr<SerialExecutor>(new SerialExecutor(std::move(state)));
}

SerialExecutor::SerialExecutor(std::shared_ptr<State> state) : state_(std::move(state)) {}

SerialExecutor::~SerialExecutor() {
  // Never waits: the last reference may be dropped on any thread, a stack
  // thread included. The thread runs what is queued and ends by itself.
  std::multimap<State::Clock::time_point, Task> dropped;
  bool claimed = false;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->delayed);
    claimed = !state_->thread_claimed;
    state_->thread_claimed = true;
  }
  state_->cv.notify_one();
  dropped.clear();
  if (claimed) state_->thread.detach();
}

bool SerialExecutor::Post(Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    state_->ready.push_back(std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

bool SerialExecutor::PostAfter(std::chrono::steady_clock::duration delay, Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    state_->delayed.emplace(State::Clock::now() + delay, std::move(task));
  }
  state_->cv.notify_one();
  return true;
}

bool SerialExecutor::RunsHere() const {
  std::lock_guard lock(state_->mu);
  return std::this_thread::get_id() == state_->thread_id;
}

void SerialExecutor::Stop() {
  std::multimap<State::Clock::time_point, Task> dropped;
  bool claimed = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopping) {
      state_->stopping = true;
      dropped.swap(state_->delayed);
    }
    claimed = !state_->thread_claimed;
    state_->thread_claimed = true;
  }
  state_->cv.notify_one();
  dropped.clear();
  // Only the first Stop() touches the thread object; a later one (or one on
  // the thread itself while another waits for it) returns at once.
  if (!claimed) return;
  if (std::this_thread::get_id() == state_->thread_id) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

}  // namespace lumora::webrtc_stack
