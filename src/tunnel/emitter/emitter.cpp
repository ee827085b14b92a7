#include "tunnel/emitter/emitter.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "foundation/bounded_queue/bounded_queue.hpp"

namespace lumora::tunnel::emitter {
namespace {

constexpr std::string_view kNotAFunctionFormat = "listener must be a function, got {}";
constexpr std::string_view kNullSuffix = " (null)";
// The "\n" at the end of these texts is a backslash and an n.
constexpr std::string_view kMaxListenersFormat =
    "AddListener | max listeners ({}) for event: \"{}\" are reached!\\n";
constexpr std::string_view kListenerThrewFormat =
    "SafeEmit() | event listener threw an error [event:{}]: {}\\n";
constexpr std::string_view kQueueFullInListenerFormat =
    "SafeEmit() | call queue full in a background listener, calls dropped [event:{}]\\n";
constexpr std::string_view kNoThreadsFormat =
    "SafeEmit() | no background threads configured, calls dropped [event:{}]\\n";
constexpr std::string_view kStartFailedFormat =
    "SafeEmit() | background task could not start, calls dropped [event:{}]: {}\\n";

constexpr std::string_view kThreadNotStarted = "the thread joiner started no thread";

constexpr int kMaxStackFrames = 64;

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LocalDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class LineLogger final : public ILogger {
 public:
  explicit LineLogger(std::shared_ptr<foundation::logger::Writer> out) : out_(std::move(out)) {}

  void Output(const std::source_location& where, std::string_view message) override {
    std::string line = fmt::format("{}{} {}:{}: {}", kLogPrefix, LocalDateTime(), BaseName(where.file_name()),
                                   where.line(), message);
    if (line.back() != '\n') line += '\n';
    std::lock_guard lock(mu_);
    out_->Write(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<foundation::logger::Writer> out_;
};

// The stack of the calling thread, one frame a line.
std::string StackTrace() {
  void* frames[kMaxStackFrames];
  const int n = ::backtrace(frames, kMaxStackFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += symbols != nullptr ? std::string(symbols.get()[i]) : fmt::format("{}", frames[i]);
  }
  return out;
}

void Warn(ILogger& logger, std::string_view message,
          const std::source_location& where = std::source_location::current()) {
  logger.Output(where, message);
}

Config WithDefaults(Config c) {
  if (c.Logger == nullptr) c.Logger = StdoutLogger();
  if (c.Decoder == nullptr) c.Decoder = std::make_shared<JsonDecoder>();
  if (c.QueueSize <= 0) c.QueueSize = kDefaultQueueSize;
  if (c.MaxListeners == 0) c.MaxListeners = kDefaultMaxListeners;
  if (c.IdleLoopExitingDur <= std::chrono::nanoseconds::zero())
    c.IdleLoopExitingDur = kDefaultIdleLoopExitingDur;
  if (!c.PanicHandler) {
    c.PanicHandler = [logger = c.Logger](std::string_view event, const Error& /*failure*/) {
      Warn(*logger, fmt::format(kListenerThrewFormat, event, StackTrace()));
    };
  }
  return c;
}

Error NotAFunction(const Listener& listener) {
  return Error(fmt::format(kNotAFunctionFormat, listener.GivenTypeName() + std::string(kNullSuffix)));
}

}  // namespace

namespace detail {

// The countdown of one SafeEmit.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : count_(count) {}

  void Done(std::size_t n = 1) {
    std::lock_guard lock(mu_);
    count_ = n >= count_ ? 0 : count_ - n;
    if (count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return zero_.wait(lock, stop, [this] { return count_ == 0; });
  }
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any zero_;
  std::size_t count_;
};

// A run-once guard: the first Claim wins.
struct OnceGuard {
  std::atomic<bool> done{false};
  bool Claim() { return !done.exchange(true, std::memory_order_acq_rel); }
};

// One registered listener. Never changed after registration except for its
// guard.
struct intervalListener {
  std::unique_ptr<OnceGuard> Once;  // only for listeners added with Once
  std::string evt;
  Listener listenerValue;
  const std::vector<std::type_index>* argTypes;
  std::shared_ptr<const IDecoder> decoder;
};

// One queued call.
struct listenerCaller {
  std::shared_ptr<Countdown> wg;
  std::shared_ptr<const intervalListener> listener;
  std::shared_ptr<const Args> values;
};

// The calls of one SafeEmit: the entry of the call queue, so that the calls
// of one emission stay together in queue order.
using CallBatch = std::vector<listenerCaller>;

namespace {
// Set on a background thread to the Background it serves.
thread_local const void* tls_background = nullptr;
}  // namespace

// One background thread with its call queue.
struct Loop {
  explicit Loop(std::size_t capacity) : listenerCallerCh(capacity) {}

  foundation::bounded_queue::BoundedQueue<std::shared_ptr<const CallBatch>> listenerCallerCh;
  // Producers waiting for room wait here; the thread signals each pop and
  // the close.
  std::mutex space_mu;
  std::condition_variable space_cv;
  // Set when this loop's thread has run its last call; the thread itself is
  // joined by the joiner it runs on.
  std::mutex finished_mu;
  std::condition_variable finished_cv;
  bool finished = false;  // guarded by finished_mu
  // The loop before this one, waited for by this loop's thread before it
  // runs anything, so that calls never run on two threads at once.
  std::shared_ptr<Loop> predecessor;

  void MarkFinished() {
    std::lock_guard lock(finished_mu);
    finished = true;
    finished_cv.notify_all();
  }
  void WaitFinished() {
    std::unique_lock lock(finished_mu);
    finished_cv.wait(lock, [this] { return finished; });
  }
};

// The background thread of one emitter and the state it shares with it.
class Background : public std::enable_shared_from_this<Background> {
 public:
  explicit Background(const Config& config)
      : threads_(config.threads),
        logger_(config.Logger),
        panic_handler_(config.PanicHandler),
        idle_(config.IdleLoopExitingDur),
        capacity_(static_cast<std::size_t>(config.QueueSize)) {}

  bool Running() const { return loopStarted.load() == 1; }

  // Queues one SafeEmit's calls, starting a thread when none runs and
  // waiting while the queue is full. Holds no lock of the emitter.
  void Enqueue(std::string_view event, const std::shared_ptr<const CallBatch>& batch, Countdown& wg) {
    if (threads_ == nullptr) {
      Warn(*logger_, fmt::format(kNoThreadsFormat, event));
      wg.Done(batch->size());
      return;
    }
    for (;;) {
      std::shared_ptr<Loop> loop;
      std::string failure;
      if (!CurrentOrStart(loop, failure)) {
        Warn(*logger_, fmt::format(kStartFailedFormat, event, failure));
        wg.Done(batch->size());
        return;
      }
      std::unique_lock lock(loop->space_mu);
      for (;;) {
        if (loop->listenerCallerCh.TryPush(batch)) return;
        if (loop->listenerCallerCh.Closed()) break;  // stopping: use a new loop
        if (tls_background == this) {
          // The background thread waiting for room in its own queue would
          // wait for ever.
          lock.unlock();
          Warn(*logger_, fmt::format(kQueueFullInListenerFormat, event));
          wg.Done(batch->size());
          return;
        }
        loop->space_cv.wait(lock);
      }
    }
  }

  // Closes the queue of `which`, or of the current loop when null; its
  // thread still runs what was queued, then ends.
  void Stop(Loop* which) {
    std::shared_ptr<Loop> keep;
    {
      std::lock_guard lock(loop_mu_);
      keep = loop_;
      Loop* target = which != nullptr ? which : loop_.get();
      if (target == nullptr) return;
      if (target == loop_.get()) {
        std::int32_t started = 1;
        loopStarted.compare_exchange_strong(started, 0);
      }
      target->listenerCallerCh.Close();
      which = target;
    }
    { std::lock_guard space(which->space_mu); }
    which->space_cv.notify_all();
  }

  // Drops what is still queued and waits for the running thread to finish
  // (not when called on a background thread of this emitter: that thread
  // ends after its current listener and is joined by the joiner).
  void Shutdown() {
    discard_.store(true);
    std::shared_ptr<Loop> loop;
    {
      std::lock_guard lock(loop_mu_);
      loop = loop_;
    }
    if (loop == nullptr) return;
    Stop(loop.get());
    if (tls_background != this) loop->WaitFinished();
  }

  // loopStarted: 1 while the newest loop's thread runs and its queue is
  // open; changed only by compare-and-set under loop_mu_.
  std::atomic<std::int32_t> loopStarted{0};

 private:
  bool CurrentOrStart(std::shared_ptr<Loop>& out, std::string& failure) {
    std::lock_guard lock(loop_mu_);
    if (loop_ != nullptr && !loop_->listenerCallerCh.Closed()) {
      out = loop_;
      return true;
    }
    auto next = std::make_shared<Loop>(capacity_);
    next->predecessor = loop_;
    if (!threads_->Start([self = shared_from_this(), next] { Run(self, next); })) {
      failure = kThreadNotStarted;
      return false;
    }
    loop_ = next;
    std::int32_t stopped = 0;
    loopStarted.compare_exchange_strong(stopped, 1);
    out = std::move(next);
    return true;
  }

  static void Run(std::shared_ptr<Background> self, std::shared_ptr<Loop> me) {
    tls_background = self.get();
    if (me->predecessor != nullptr) {
      me->predecessor->WaitFinished();
      me->predecessor.reset();
    }
    for (;;) {
      std::optional<std::shared_ptr<const CallBatch>> batch = me->listenerCallerCh.Pop({}, self->idle_);
      if (!batch) {
        if (me->listenerCallerCh.Closed()) break;  // closed and drained
        self->Stop(me.get());                      // idle: close, then drain what slipped in
        continue;
      }
      { std::lock_guard space(me->space_mu); }
      me->space_cv.notify_all();
      self->RunBatch(**batch);
    }
    tls_background = nullptr;
    me->MarkFinished();
  }

  void RunBatch(const CallBatch& batch) {
    for (const listenerCaller& call : batch) {
      if (!discard_.load()) {
        Status st = call.listener->listenerValue.Call(*call.values, *call.listener->decoder);
        if (!st) ReportFailure(call.listener->evt, st.error());
      }
      call.wg->Done();
    }
  }

  void ReportFailure(std::string_view event, const Error& failure) {
    try {
      panic_handler_(event, failure);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failing handler must not end the background thread.
    }
  }

  foundation::io_threads::ThreadJoiner* const threads_;
  const std::shared_ptr<ILogger> logger_;
  const PanicHandlerFunc panic_handler_;
  const std::chrono::nanoseconds idle_;
  const std::size_t capacity_;
  std::atomic<bool> discard_{false};
  // Guards loop_. Held only briefly: never while a listener runs or a
  // producer waits for room.
  std::mutex loop_mu_;
  std::shared_ptr<Loop> loop_;  // the newest loop, open or closed
};

}  // namespace detail

std::shared_ptr<ILogger> NewLineLogger(std::shared_ptr<foundation::logger::Writer> out) {
  return std::make_shared<LineLogger>(std::move(out));
}

std::shared_ptr<ILogger> StdoutLogger() {
  static const std::shared_ptr<ILogger> logger = NewLineLogger(foundation::logger::StdoutWriter());
  return logger;
}

AsyncResultImpl::AsyncResultImpl(std::shared_ptr<detail::Countdown> wg) : wg_(std::move(wg)) {}

Status AsyncResultImpl::Wait() {
  wg_->Wait();
  return Ok();
}

Status AsyncResultImpl::WaitCtx(std::stop_token ctx) {
  if (wg_->Wait(std::move(ctx))) return Ok();
  return Fail(std::string(kContextCanceled));
}

bool AsyncResultImpl::WaitFor(std::chrono::nanoseconds timeout) { return wg_->WaitFor(timeout); }

EventEmitter::EventEmitter(Config config)
    : module_(
          foundation::application::New(foundation::application::Config{.Name = std::string(kModuleName),
                                                                       .Package = std::string(kModulePackage),
                                                                       .Major = std::string(kModuleMajor),
                                                                       .Minor = std::string(kModuleMinor),
                                                                       .Patch = std::string(kModulePatch)})),
      config_(WithDefaults(std::move(config))),
      background_(std::make_shared<detail::Background>(config_)) {}

EventEmitter::~EventEmitter() { background_->Shutdown(); }

Status EventEmitter::AddListener(std::string_view event, Listener listener) {
  return Register(event, std::move(listener), /*once=*/false);
}

Status EventEmitter::On(std::string_view event, Listener listener) {
  return Register(event, std::move(listener), /*once=*/false);
}

Status EventEmitter::Once(std::string_view event, Listener listener) {
  return Register(event, std::move(listener), /*once=*/true);
}

Status EventEmitter::Register(std::string_view event, Listener listener, bool once) {
  if (!listener.IsFunction()) return NotAFunction(listener);
  const std::vector<std::type_index>* arg_types = &listener.ArgTypes();
  auto record = std::make_shared<detail::intervalListener>(detail::intervalListener{
      .Once = once ? std::make_unique<detail::OnceGuard>() : nullptr,
      .evt = std::string(event),
      .listenerValue = std::move(listener),
      .argTypes = arg_types,
      .decoder = config_.Decoder,
  });

  bool warn = false;
  {
    std::lock_guard lock(mu);
    auto it = evtListeners.try_emplace(std::string(event)).first;
    const ListenerList* current = it->second.get();
    const std::size_t count = current != nullptr ? current->size() : 0;
    warn = !once && config_.MaxListeners > 0 && count >= static_cast<std::size_t>(config_.MaxListeners);
    auto next = std::make_shared<ListenerList>();
    next->reserve(count + 1);
    if (current != nullptr) next->assign(current->begin(), current->end());
    next->push_back(std::move(record));
    it->second = std::move(next);
  }
  if (warn) Warn(*config_.Logger, fmt::format(kMaxListenersFormat, config_.MaxListeners, event));
  return Ok();
}

std::shared_ptr<const EventEmitter::ListenerList> EventEmitter::Snapshot(std::string_view event) const {
  std::lock_guard lock(mu);
  auto it = evtListeners.find(event);
  return it == evtListeners.end() ? nullptr : it->second;
}

Result<bool> EventEmitter::EmitArgs(std::string_view event, const Args& args) {
  const std::shared_ptr<const ListenerList> list = Snapshot(event);
  if (list == nullptr || list->empty()) return false;
  std::vector<const detail::intervalListener*> reached_once;
  Status failure;
  for (const auto& listener : *list) {
    if (listener->Once != nullptr) {
      reached_once.push_back(listener.get());
      if (!listener->Once->Claim()) continue;
    }
    failure = listener->listenerValue.Call(args, *listener->decoder);
    if (!failure) break;
  }
  RemoveRecords(event, reached_once);
  if (!failure) return std::move(failure).error();
  return true;
}

std::shared_ptr<AsyncResult> EventEmitter::SafeEmitArgs(std::string_view event, Args args) {
  const std::shared_ptr<const ListenerList> list = Snapshot(event);
  std::vector<std::shared_ptr<const detail::intervalListener>> callees;
  std::vector<const detail::intervalListener*> claimed_once;
  if (list != nullptr) {
    callees.reserve(list->size());
    for (const auto& listener : *list) {
      // A once-listener whose call was already made (or queued) is neither
      // queued nor counted.
      if (listener->Once != nullptr) {
        if (!listener->Once->Claim()) continue;
        claimed_once.push_back(listener.get());
      }
      callees.push_back(listener);
    }
  }
  auto wg = std::make_shared<detail::Countdown>(callees.size());
  if (!callees.empty()) {
    auto values = std::make_shared<const Args>(std::move(args));
    auto batch = std::make_shared<detail::CallBatch>();
    batch->reserve(callees.size());
    for (auto& listener : callees) batch->push_back(detail::listenerCaller{wg, std::move(listener), values});
    background_->Enqueue(event, batch, *wg);
  }
  RemoveRecords(event, claimed_once);
  return std::make_shared<AsyncResultImpl>(std::move(wg));
}

int EventEmitter::ListenerCount(std::string_view event) const {
  const std::shared_ptr<const ListenerList> list = Snapshot(event);
  return list == nullptr ? 0 : static_cast<int>(list->size());
}

int EventEmitter::Len() const {
  std::lock_guard lock(mu);
  return static_cast<int>(evtListeners.size());
}

bool EventEmitter::LoopRunning() const { return background_->Running(); }

Status EventEmitter::Off(std::string_view event, Listener listener) {
  if (!listener.IsFunction()) return NotAFunction(listener);
  bool emptied = false;
  {
    std::lock_guard lock(mu);
    auto it = evtListeners.find(event);
    if (it == evtListeners.end() || it->second == nullptr) return Ok();
    const ListenerList& current = *it->second;
    auto found = std::find_if(current.begin(), current.end(), [&listener](const auto& record) {
      return record->listenerValue.Key() == listener.Key();
    });
    if (found == current.end()) return Ok();
    auto next = std::make_shared<ListenerList>();
    next->reserve(current.size() - 1);
    next->insert(next->end(), current.begin(), found);
    next->insert(next->end(), std::next(found), current.end());
    emptied = next->empty();
    it->second = std::move(next);
  }
  if (emptied) background_->Stop(nullptr);
  return Ok();
}

Status EventEmitter::RemoveListener(std::string_view event, Listener listener) {
  return Off(event, std::move(listener));
}

void EventEmitter::RemoveRecords(std::string_view event,
                                 const std::vector<const detail::intervalListener*>& records) {
  if (records.empty()) return;
  bool emptied = false;
  {
    std::lock_guard lock(mu);
    auto it = evtListeners.find(event);
    if (it == evtListeners.end() || it->second == nullptr) return;
    const ListenerList& current = *it->second;
    auto next = std::make_shared<ListenerList>();
    next->reserve(current.size());
    for (const auto& record : current) {
      if (std::find(records.begin(), records.end(), record.get()) == records.end()) next->push_back(record);
    }
    if (next->size() == current.size()) return;
    emptied = next->empty();
    it->second = std::move(next);
  }
  if (emptied) background_->Stop(nullptr);
}

IEventEmitter& EventEmitter::RemoveAllListeners(const std::vector<std::string>& events) {
  bool empty = false;
  {
    std::lock_guard lock(mu);
    if (events.empty()) {
      evtListeners.clear();
    } else {
      for (const std::string& event : events) {
        auto it = evtListeners.find(event);
        if (it != evtListeners.end()) evtListeners.erase(it);
      }
    }
    empty = evtListeners.empty();
  }
  if (empty) background_->Stop(nullptr);
  return *this;
}

std::unique_ptr<IEventEmitter> New(Config config) {
  return std::make_unique<EventEmitter>(std::move(config));
}

}  // namespace lumora::tunnel::emitter
