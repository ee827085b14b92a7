#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/application/application.hpp"
#include "foundation/base/result.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "tunnel/emitter/listener.hpp"

// The event emitter: a table of named events with ordered listener lists.
//
// `Emit` calls the listeners at once, in the emitting thread, in
// registration order. `SafeEmit` hands the calls to one background thread
// per emitter (started on demand on the joiner given in Config, ended after
// an idle time) and returns a handle to wait on. Listeners and argument
// adaptation: see listener.hpp.
//
// The emitter never holds its lock while a listener runs, while it writes a
// warning, or while SafeEmit waits for room in a full call queue, so a
// listener may use its own emitter freely.
namespace lumora::tunnel::emitter {

inline constexpr std::string_view kModulePackage = "zk-lumora-runtime/tunnel/emitter";
inline constexpr std::string_view kModuleName = "emitter";
inline constexpr std::string_view kModuleMajor = "1";
inline constexpr std::string_view kModuleMinor = "0";
inline constexpr std::string_view kModulePatch = "0";

// Prefix of every line of the standard logger.
inline constexpr std::string_view kLogPrefix = "[EventEmitter]";

inline constexpr int kDefaultQueueSize = 128;
inline constexpr int kDefaultMaxListeners = 10;
inline constexpr std::chrono::nanoseconds kDefaultIdleLoopExitingDur = std::chrono::seconds(60);

// The error of WaitCtx when its context ends first.
inline constexpr std::string_view kContextCanceled = "context canceled";

// Where the emitter writes its warnings.
class ILogger {
 public:
  virtual ~ILogger() = default;
  // Writes one message; `where` is the emitter's source location of the call.
  virtual void Output(const std::source_location& where, std::string_view message) = 0;
};

// The standard logger: each message becomes one line
// "[EventEmitter]YYYY/MM/DD HH:MM:SS file.cpp:LINE: message" in local time,
// with a line end added unless the message ends with one. Lines are written
// whole, one at a time.
std::shared_ptr<ILogger> NewLineLogger(std::shared_ptr<foundation::logger::Writer> out);
// The standard logger on standard output (the default `Logger`).
std::shared_ptr<ILogger> StdoutLogger();

// Called with the event name and the failure when a listener run by the
// background thread fails.
using PanicHandlerFunc = std::function<void(std::string_view event, const Error& failure)>;

struct Config {
  // Default: StdoutLogger().
  std::shared_ptr<ILogger> Logger;
  // Default: JsonDecoder.
  std::shared_ptr<const IDecoder> Decoder;
  // Capacity of the background call queue, in SafeEmit calls (each entry is
  // the calls of one SafeEmit). 0 or less: 128.
  int QueueSize = 0;
  // Listener count per event at which On warns. 0: 10; below 0: no limit.
  int MaxListeners = 0;
  // Default: writes "SafeEmit() | event listener threw an error
  // [event:<event>]: <stack trace of the background thread>\n" through
  // Logger (the "\n" being a backslash and an n).
  PanicHandlerFunc PanicHandler;
  // Idle time after which the background thread ends. 0 or less: 60 s.
  std::chrono::nanoseconds IdleLoopExitingDur{0};
  // Where the background threads run; must outlive the emitter. The joiner,
  // not the emitter, joins them, so an emitter released by its own
  // background listener leaves no thread behind. Null: SafeEmit has no
  // background thread and drops its calls with a warning (its handle's
  // waits return at once); Emit is unaffected.
  foundation::io_threads::ThreadJoiner* threads = nullptr;
};

namespace detail {
class Countdown;
struct intervalListener;
class Background;
}  // namespace detail

// The handle of one SafeEmit.
class AsyncResult {
 public:
  virtual ~AsyncResult() = default;
  // Returns when every call queued by the SafeEmit has run. Never fails.
  virtual Status Wait() = 0;
  // As Wait, or kContextCanceled once `ctx` is stopped first.
  virtual Status WaitCtx(std::stop_token ctx) = 0;
  // As Wait for at most `timeout`; false when calls were still pending.
  virtual bool WaitFor(std::chrono::nanoseconds timeout) = 0;
};

class AsyncResultImpl final : public AsyncResult {
 public:
  explicit AsyncResultImpl(std::shared_ptr<detail::Countdown> wg);
  Status Wait() override;
  Status WaitCtx(std::stop_token ctx) override;
  bool WaitFor(std::chrono::nanoseconds timeout) override;

 private:
  std::shared_ptr<detail::Countdown> wg_;
};

class IEventEmitter {
 public:
  virtual ~IEventEmitter() = default;

  // Same as On.
  virtual Status AddListener(std::string_view event, Listener listener) = 0;
  // Calls the event's listeners now, in this thread, in registration order.
  // True when the event had at least one listener. The first failing
  // listener ends the emission: later listeners are not called and its
  // failure is returned (once-listeners reached are still removed).
  virtual Result<bool> EmitArgs(std::string_view event, const Args& args) = 0;
  template <typename... A>
  Result<bool> Emit(std::string_view event, A&&... args) {
    return EmitArgs(event, MakeArgs(std::forward<A>(args)...));
  }
  // The event's current number of listeners; 0 for an unknown event.
  virtual int ListenerCount(std::string_view event) const = 0;
  // Removes the first listener of the event with the same function (see
  // ListenerKey). An error only when `listener` is not a function.
  virtual Status Off(std::string_view event, Listener listener) = 0;
  // Appends a listener; the same function may be added several times. An
  // error naming the given type when `listener` is not a function.
  virtual Status On(std::string_view event, Listener listener) = 0;
  // As On, for a listener that runs at most once and is then removed.
  virtual Status Once(std::string_view event, Listener listener) = 0;
  // Removes the named events' entries, or every entry when none is named.
  virtual IEventEmitter& RemoveAllListeners(const std::vector<std::string>& events) = 0;
  IEventEmitter& RemoveAllListeners() { return RemoveAllListeners(std::vector<std::string>{}); }
  // Same as Off.
  virtual Status RemoveListener(std::string_view event, Listener listener) = 0;
  // Queues one call per listener for the background thread and returns at
  // once (or when there is room in the queue); the handle's Wait returns
  // when those calls have run.
  virtual std::shared_ptr<AsyncResult> SafeEmitArgs(std::string_view event, Args args) = 0;
  template <typename... A>
  std::shared_ptr<AsyncResult> SafeEmit(std::string_view event, A&&... args) {
    return SafeEmitArgs(event, MakeArgs(std::forward<A>(args)...));
  }

  // The argument list of Emit and SafeEmit: one Arg per value. An `Args`
  // value given to them becomes one argument; pass a ready list to EmitArgs
  // or SafeEmitArgs instead.
  template <typename... A>
  static Args MakeArgs(A&&... args) {
    Args list;
    list.reserve(sizeof...(A));
    (list.emplace_back(std::forward<A>(args)), ...);
    return list;
  }
};

class EventEmitter final : public IEventEmitter {
 public:
  // Fills the empty fields of `config` with the defaults.
  explicit EventEmitter(Config config = {});
  // Waits for a listener running in the background thread to return and
  // drops the calls still queued (their handles' waits return). When called
  // from a listener of this emitter's background thread it does not wait.
  ~EventEmitter() override;
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  using IEventEmitter::RemoveAllListeners;

  Status AddListener(std::string_view event, Listener listener) override;
  Result<bool> EmitArgs(std::string_view event, const Args& args) override;
  int ListenerCount(std::string_view event) const override;
  Status Off(std::string_view event, Listener listener) override;
  Status On(std::string_view event, Listener listener) override;
  Status Once(std::string_view event, Listener listener) override;
  IEventEmitter& RemoveAllListeners(const std::vector<std::string>& events) override;
  Status RemoveListener(std::string_view event, Listener listener) override;
  std::shared_ptr<AsyncResult> SafeEmitArgs(std::string_view event, Args args) override;

  // The number of event names in the table; an event whose listeners were
  // all removed with Off keeps its empty entry.
  int Len() const;
  // True while a background thread runs.
  bool LoopRunning() const;
  // The module identity record; String() gives "<package> V1.0.0".
  const foundation::application::Application& Module() const { return module_; }
  const Config& config() const { return config_; }

 private:
  using ListenerList = std::vector<std::shared_ptr<const detail::intervalListener>>;

  Status Register(std::string_view event, Listener listener, bool once);
  std::shared_ptr<const ListenerList> Snapshot(std::string_view event) const;
  // Removes these records (not merely the same functions) from the event.
  void RemoveRecords(std::string_view event, const std::vector<const detail::intervalListener*>& records);

  foundation::application::Application module_;
  Config config_;
  // Guards evtListeners. Never held while a listener runs, a warning is
  // written or a SafeEmit waits for room, nor together with the background's
  // own lock.
  mutable std::mutex mu;
  // The background thread and its call queue (listenerCallerCh); shared with
  // the thread itself.
  std::shared_ptr<detail::Background> background_;
  // Event name -> its listeners in registration order. A list is never
  // changed once published: changes publish a new list, so an emission
  // takes its list with one pointer copy.
  std::map<std::string, std::shared_ptr<const ListenerList>, std::less<>> evtListeners;
};

// A new emitter with `config` completed by the defaults.
std::unique_ptr<IEventEmitter> New(Config config = {});

}  // namespace lumora::tunnel::emitter
