#include "tunnel/webrtc_stack/serial_executor.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace lumora::tunnel::webrtc_stack {

namespace asio = boost::asio;

struct SerialExecutor::State {
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  asio::strand<asio::any_io_executor> strand;

  std::mutex mu;
  std::condition_variable drained;
  bool stopping = false;      // guarded by mu
  bool stop_claimed = false;  // guarded by mu: set by the one Stop() that may wait
  std::size_t pending = 0;    // guarded by mu: posted tasks not yet run or destroyed
  std::uint64_t next_id = 0;  // guarded by mu
  struct Delayed {
    std::shared_ptr<asio::steady_timer> timer;
    Task task;
  };
  // Ordered by due time, then by posting order. The handlers of timers that
  // expire together may reach the strand in any order, so each handler runs
  // every task due no later than its own, earliest first.
  using DueKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  std::map<DueKey, Delayed> delayed;  // guarded by mu

  // Refuses later posts and hands back the delayed tasks, to be dropped by
  // the caller outside the lock (their captures may be anything).
  std::map<DueKey, Delayed> BeginStop() {
    std::map<DueKey, Delayed> dropped;
    std::lock_guard lock(mu);
    stopping = true;
    dropped.swap(delayed);
    return dropped;
  }

  // Drops the tasks at once; the timers are cancelled on the strand, where
  // their handlers run.
  void Drop(std::map<DueKey, Delayed>& dropped) {
    if (dropped.empty()) return;
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
    for (auto& [id, d] : dropped) timers.push_back(std::move(d.timer));
    dropped.clear();
    asio::post(strand, [timers = std::move(timers)] {
      for (const auto& t : timers) t->cancel();
    });
  }

  // Counts one queued task down when its handler is destroyed: after it
  // ran, or unrun with the io_context's queue at shutdown.
  class Mark {
   public:
    explicit Mark(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Mark(Mark&& o) noexcept = default;
    Mark& operator=(Mark&&) = delete;
    ~Mark() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mu);
        last = --state_->pending == 0;
      }
      if (last) state_->drained.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };
};

namespace {

// True where Stop must not wait for the queue: on a thread of the io_context
// beneath the strand, or once that io_context has stopped (the queue then
// only goes with it).
bool MustNotWait(const asio::any_io_executor& inner) {
  const auto* io = inner.target<asio::io_context::executor_type>();
  if (io == nullptr) return false;
  return io->running_in_this_thread() || io->context().stopped();
}

}  // namespace

std::shared_ptr<SerialExecutor> SerialExecutor::Start(asio::any_io_executor executor) {
  return std::shared_ptr<SerialExecutor>(new SerialExecutor(std::make_shared<State>(std::move(executor))));
}

SerialExecutor::SerialExecutor(std::shared_ptr<State> state) : state_(std::move(state)) {}

SerialExecutor::~SerialExecutor() {
  // Never waits: the last reference may be dropped on any thread, a task of
  // this executor included. The queued tasks hold the state and run later.
  auto dropped = state_->BeginStop();
  state_->Drop(dropped);
}

bool SerialExecutor::Post(Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    ++state_->pending;
  }
  asio::post(state_->strand, [mark = State::Mark(state_), task = std::move(task)]() mutable {
    task();
    task = nullptr;  // captured values are released before the mark counts down
  });
  return true;
}

bool SerialExecutor::PostAfter(std::chrono::steady_clock::duration delay, Task task) {
  std::shared_ptr<asio::steady_timer> timer;
  State::DueKey key;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    timer = std::make_shared<asio::steady_timer>(state_->strand, delay);
    key = {timer->expiry(), state_->next_id++};
    state_->delayed.emplace(key, State::Delayed{timer, std::move(task)});
  }
  // The timer's handler runs on the strand. It holds the state only while
  // the timer waits: Stop and the destructor cancel every timer.
  timer->async_wait([state = state_, key](const boost::system::error_code& ec) {
    // Entries leave the map under the lock and are destroyed outside it,
    // their timer and the task's captures with them.
    if (ec) {
      std::map<State::DueKey, State::Delayed>::node_type gone;
      std::lock_guard lock(state->mu);
      gone = state->delayed.extract(key);
      return;
    }
    // One task at a time, so that a Stop from a task drops the rest. A task
    // already run by the handler of a later-due timer is gone from the map.
    for (;;) {
      std::map<State::DueKey, State::Delayed>::node_type due;
      {
        std::lock_guard lock(state->mu);
        auto it = state->delayed.begin();
        if (it == state->delayed.end() || key < it->first) return;
        due = state->delayed.extract(it);
      }
      if (due.mapped().task) due.mapped().task();
    }
  });
  return true;
}

bool SerialExecutor::RunsHere() const { return state_->strand.running_in_this_thread(); }

void SerialExecutor::Stop() {
  auto dropped = state_->BeginStop();
  state_->Drop(dropped);
  std::unique_lock lock(state_->mu);
  if (std::exchange(state_->stop_claimed, true)) return;
  if (RunsHere() || MustNotWait(state_->strand.get_inner_executor())) return;
  state_->drained.wait(lock, [&] { return state_->pending == 0; });
}

}  // namespace lumora::tunnel::webrtc_stack
