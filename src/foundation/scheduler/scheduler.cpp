#include "foundation/scheduler/scheduler.hpp"

#include <utility>

namespace lumora::foundation::scheduler {
namespace {

constexpr std::chrono::nanoseconds kDefaultDelay{1000};

Config WithDefaults(Config c) {
  if (c.Delay == std::chrono::nanoseconds::zero()) c.Delay = kDefaultDelay;
  if (!c.Task) c.Task = [] {};
  return c;
}

}  // namespace

Scheduler::Scheduler(Config config) : config_(WithDefaults(std::move(config))) {}

void Scheduler::Start() { Start(std::stop_token()); }

void Scheduler::Start(std::stop_token thread_stop) {
  std::stop_source run;
  {
    std::lock_guard lock(mu);
    if (running) return;
    running = true;
    stop = std::stop_source();
    run = stop;
  }
  // On every way out; a later Start after Stop keeps its own state.
  struct ClearRunning {
    Scheduler* self;
    const std::stop_source& run;
    ~ClearRunning() {
      std::lock_guard lock(self->mu);
      if (self->stop == run) self->running = false;
    }
  } clear_running{this, run};

  // The end of the context or of the hosting thread stops this run as Stop
  // does, so that a single token wakes every wait below.
  auto forward = [run]() mutable noexcept { run.request_stop(); };
  std::stop_callback on_ctx_end(config_.Ctx, forward);
  std::stop_callback on_thread_end(thread_stop, forward);
  const std::stop_token token = run.get_token();

  if (runTask(token) == RunResult::kStopped) return;
  for (;;) {
    if (token.stop_requested()) return;
    waitForNextRun(token);
    if (token.stop_requested()) return;
    if (runTask(token) == RunResult::kStopped) return;
  }
}

void Scheduler::waitForNextRun(const std::stop_token& run_stop) {
  // The wait's own stop signal, ended by a trigger request or the run's stop.
  std::stop_source woken;
  {
    // A stopped loop leaves the signal to the loop that may follow it (Stop
    // and the next Start take mu too).
    std::lock_guard lock(mu);
    if (run_stop.stop_requested()) return;
    wake = woken;
  }
  // A request made before the signal above was published is in the queue
  // already; one made after it ends the wait.
  if (trigger.TryPop()) return;
  std::stop_callback on_stop(run_stop, [woken]() mutable noexcept { woken.request_stop(); });
  // A delay too long to express as a deadline waits for a request or the stop.
  const clock::SteadyTime now = config_.Clock->Now();
  const clock::SteadyTime deadline =
      config_.Delay >= clock::SteadyTime::max() - now
          ? clock::SteadyTime::max()
          : now + std::chrono::ceil<clock::SteadyTime::duration>(config_.Delay);
  // Woken early: by the request, which is taken now, or by the stop.
  if (!config_.Clock->SleepUntil(deadline, woken.get_token())) (void)trigger.TryPop();
}

Scheduler::RunResult Scheduler::runTask(const std::stop_token& run_stop) {
  std::lock_guard task_lock(taskMu);
  {
    // Stop takes mu too, so a run either starts before Stop returns or not at
    // all.
    std::lock_guard lock(mu);
    if (config_.Ctx.stop_requested() || run_stop.stop_requested()) return RunResult::kStopped;
  }
  config_.Task();
  return RunResult::kRan;
}

void Scheduler::Stop() {
  std::lock_guard lock(mu);
  if (!running) return;
  running = false;
  stop.request_stop();
}

void Scheduler::Trigger() {
  trigger.TryPush(Request{});
  std::stop_source waiting;
  {
    std::lock_guard lock(mu);
    waiting = wake;
  }
  waiting.request_stop();
}

bool Scheduler::IsRunning() const {
  std::lock_guard lock(mu);
  return running;
}

}  // namespace lumora::foundation::scheduler
