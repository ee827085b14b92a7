#include "foundation/io_threads/serial_queue.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "foundation/logger/logger.hpp"

namespace lumora::foundation::io_threads {

namespace {
constexpr std::string_view kLogJobFailed = "serial queue: a job failed:";
// Jobs run per turn on a pool thread before the worker queues itself
// again, so that a busy queue does not keep a thread from other work.
constexpr int kJobsPerTurn = 64;
}  // namespace

struct SerialQueue::State {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  bool running = false;                    // a worker is queued or working; guarded by mu
};

std::shared_ptr<SerialQueue> SerialQueue::Create(BlockingPool& pool) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(pool));
}

SerialQueue::SerialQueue(BlockingPool& pool) : pool_(pool), state_(std::make_unique<State>()) {}

SerialQueue::~SerialQueue() = default;

bool SerialQueue::Post(std::function<void()> job) {
  if (!job) return false;
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    if (state_->running) return true;
    state_->running = true;
  }
  if (pool_.Post([self = shared_from_this()] { self->Run(); })) return true;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->jobs);
    state_->running = false;
  }
  state_->idle.notify_all();
  // The dropped jobs are destroyed here, outside the lock.
  return false;
}

void SerialQueue::Run() {
  for (;;) {
    if (!RunTurn()) return;
    // Yield the thread: the next turn waits behind the pool's other jobs.
    // A pool that refuses it (stopping) leaves this thread to go on.
    if (pool_.Post([self = shared_from_this()] { self->Run(); })) return;
  }
}

bool SerialQueue::RunTurn() {
  for (int done = 0; done < kJobsPerTurn; ++done) {
    std::function<void()> job;
    {
      std::lock_guard lock(state_->mu);
      if (state_->jobs.empty()) {
        state_->running = false;
        state_->idle.notify_all();
        return false;
      }
      job = std::move(state_->jobs.front());
      state_->jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      logger::Error(kLogJobFailed, e.what());
    } catch (...) {
      logger::Error(kLogJobFailed, "a value that is not an exception");
    }
  }
  return true;
}

void SerialQueue::Drain() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return !state_->running && state_->jobs.empty(); });
}

}  // namespace lumora::foundation::io_threads
