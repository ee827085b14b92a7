#pragma once

#include <functional>
#include <memory>

#include "foundation/io_threads/blocking_pool.hpp"

namespace lumora::foundation::io_threads {

// Blocking jobs that must run one at a time and in the order posted (the
// frames of one channel, say), on the process's shared blocking pool: at
// most one pool thread works for a queue at any moment, and none while the
// queue is empty.
//
// Thread contract: Post and Drain may be called from any thread; a job
// runs on a pool thread and may Post to its own queue (the job runs after
// the current one). When the pool refuses the queue's worker (full or
// stopped), the jobs waiting in the queue are dropped, Post returns false,
// and a later Post tries the pool again. The pool must outlive the queue's
// last job; the queue stays alive while it has work (the worker holds it).
class SerialQueue final : public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> Create(BlockingPool& pool);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `job` behind the jobs posted before it. False: dropped (an
  // empty job, or the pool refused; see above).
  bool Post(std::function<void()> job);
  // Blocks until the queue is empty and no job of it runs. Never call it
  // from one of this queue's jobs.
  void Drain();

 private:
  explicit SerialQueue(BlockingPool& pool);
  void Run();
  // Runs up to a turn's worth of jobs; false when the queue ran empty (the
  // worker has ended).
  bool RunTurn();

  struct State;
  BlockingPool& pool_;
  std::unique_ptr<State> state_;
};

}  // namespace lumora::foundation::io_threads
