#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace lumora::foundation::io_threads {

// Where blocking work goes (processes, scripts, D-Bus calls, hashing, disk
// transactions, a loop that waits on a device): never on an io thread. A
// lower area takes a BlockingPool& from its constructor.
class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Queues `job` to run on a pool thread. False when the pool is full or
  // stopped: the job is not run, and the caller decides what that means.
  virtual bool Post(std::function<void()> job) = 0;
};

// At most a fixed number of threads, started as work comes, and a queue of
// a fixed capacity. A job that throws is logged and dropped; the thread goes
// on.
//
// Thread contract: Stop() (also run by the destructor) refuses new jobs,
// lets the threads finish the jobs already queued, and joins them; a job
// that loops must watch its own stop signal, which its owner closes before
// the pool stops. Stop must not be called from a pool thread. Idempotent.
class BoundedBlockingPool final : public BlockingPool {
 public:
  BoundedBlockingPool(int threads, std::size_t capacity);
  ~BoundedBlockingPool() override;
  BoundedBlockingPool(const BoundedBlockingPool&) = delete;
  BoundedBlockingPool& operator=(const BoundedBlockingPool&) = delete;

  bool Post(std::function<void()> job) override;
  void Stop();
  // The threads started so far.
  std::size_t Threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::foundation::io_threads
