#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "foundation/bounded_queue/bounded_queue.hpp"
#include "foundation/clock/clock.hpp"

namespace lumora::foundation::scheduler {

struct Config {
  // Pause between the end of one run and the start of the next; zero means
  // 1000 ns.
  std::chrono::nanoseconds Delay{0};
  // The work; empty means a function that does nothing.
  std::function<void()> Task;
  // The context; a token without a stop state (the default) never ends.
  std::stop_token Ctx;
  // The clock the delay is waited on; required.
  std::shared_ptr<clock::Clock> Clock;
};

// Runs a task at once and then again `Delay` after each run ends, until it is
// stopped or its context ends. A run can be asked for early with Trigger;
// two runs of one scheduler never overlap, and the task always runs on the
// thread that called Start.
//
// The scheduler must outlive every Start call on it.
class Scheduler {
 public:
  explicit Scheduler(Config config);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the scheduling loop on the calling thread until Stop, the end of
  // the context or (second form) the end of `thread_stop`, which lets the
  // loop be hosted on a std::jthread:
  //   std::jthread t([&s](std::stop_token st) { s.Start(st); });
  // Returns at once when another Start of this scheduler is running.
  void Start();
  void Start(std::stop_token thread_stop);

  // Ends the running loop: a run in progress finishes, no run starts after
  // Stop has returned. Does nothing when no loop runs; safe from inside the
  // task and from any thread.
  void Stop();

  // Asks for a run as soon as possible without waiting. At most one request
  // is kept; further requests while one is pending are dropped. A request made
  // during a run makes the next run follow it at once.
  void Trigger();

  bool IsRunning() const;

  const Config& config() const { return config_; }

 private:
  struct Request {};
  enum class RunResult { kRan, kStopped };

  RunResult runTask(const std::stop_token& run_stop);
  // Waits for the delay, a trigger request or the stop, whichever comes
  // first.
  void waitForNextRun(const std::stop_token& run_stop);

  Config config_;
  // Guards running, stop and wake.
  mutable std::mutex mu;
  // Held while the task runs, so that runs never overlap.
  std::mutex taskMu;
  bool running = false;
  // The stop signal of the current (or last) Start; each Start makes a new one.
  std::stop_source stop;
  // Pending request for an early run.
  bounded_queue::BoundedQueue<Request> trigger{1, bounded_queue::Overflow::kDropNew};
  // Ends the current wait for the delay early (a trigger request came).
  std::stop_source wake;
};

}  // namespace lumora::foundation::scheduler
