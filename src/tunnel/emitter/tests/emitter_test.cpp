#include "tunnel/emitter/emitter.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::tunnel::emitter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto kDeadline = std::chrono::seconds(10);

// A door that blocks Wait until Open.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A list of texts written from several threads.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// For a state that has no notification of its own (the background thread's
// end): checks it until it holds or the deadline passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Captured {
  std::shared_ptr<lumora::testing::test_support::CaptureWriter> writer =
      std::make_shared<lumora::testing::test_support::CaptureWriter>();
  Config WithLogger(Config c = {}) {
    c.Logger = NewLineLogger(writer);
    return c;
  }
};

// The background threads of the SafeEmit tests; it outlives every emitter
// of the test program.
lumora::foundation::io_threads::ThreadJoiner& TestThreads() {
  static lumora::foundation::io_threads::ThreadJoiner joiner;
  return joiner;
}

Config Threaded(Config c = {}) {
  c.threads = &TestThreads();
  return c;
}

struct SignalRecord {
  std::string type;
  std::string sdp;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(SignalRecord, type, sdp)
};

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each call gives a closure of one and the same type.
auto Appender(Journal* journal, std::string name) {
  return [journal, name] { journal->Add(name); };
}

void FreeA(int /*v*/) {}
void FreeB(int /*v*/) {}

// ---------------------------------------------------------------------------
// Emit

TEST(EmitterTest, EmitCallsListenersInRegistrationOrder) {
  EventEmitter e;
  Journal journal;
  ASSERT_TRUE(e.On("signal", Appender(&journal, "1")));
  ASSERT_TRUE(e.On("signal", [&journal](const std::string& s) { journal.Add("2:" + s); }));
  ASSERT_TRUE(e.AddListener("signal", Appender(&journal, "3")));
  ASSERT_TRUE(e.On("other", Appender(&journal, "other")));

  Result<bool> emitted = e.Emit("signal", "offer");
  ASSERT_TRUE(emitted);
  EXPECT_TRUE(*emitted);
  EXPECT_THAT(journal.Entries(), ElementsAre("1", "2:offer", "3"));
}

TEST(EmitterTest, EmitWithoutListenersReturnsFalseAndCallsNothing) {
  EventEmitter e;
  Journal journal;
  Result<bool> unknown = e.Emit("connect");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // An event whose listeners were all removed keeps its empty entry.
  auto listener = Appender(&journal, "x");
  ASSERT_TRUE(e.On("close", listener));
  ASSERT_TRUE(e.Off("close", listener));
  Result<bool> emptied = e.Emit("close");
  ASSERT_TRUE(emptied);
  EXPECT_FALSE(*emptied);
  EXPECT_EQ(e.Len(), 1);
  EXPECT_THAT(journal.Entries(), IsEmpty());
}

TEST(EmitterTest, MissingArgumentsBecomeZeroValuesAndExtraOnesAreDropped) {
  EventEmitter e;
  bool called = false;
  ASSERT_TRUE(e.On("close", [&](Status err, std::string text, int n, Bytes data, double d) {
    called = true;
    EXPECT_TRUE(err.has_value());
    EXPECT_EQ(text, "");
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(d, 0.0);
  }));
  ASSERT_TRUE(e.Emit("close"));
  EXPECT_TRUE(called);

  std::string got;
  ASSERT_TRUE(e.On("data", [&](std::string first) { got = first; }));
  ASSERT_TRUE(e.Emit("data", "first", 2, Error("third")));
  EXPECT_EQ(got, "first");
}

TEST(EmitterTest, NoValueArgumentsBecomeZeroValues) {
  EventEmitter e;
  int calls = 0;
  ASSERT_TRUE(e.On("error", [&](const Error& err, const std::shared_ptr<int>& p) {
    ++calls;
    EXPECT_EQ(err.message(), "");
    EXPECT_EQ(p, nullptr);
  }));
  ASSERT_TRUE(e.Emit("error", nullptr, Arg()));
  EXPECT_EQ(calls, 1);
}

TEST(EmitterTest, BytesAreDecodedIntoTheParameterType) {
  EventEmitter e;
  SignalRecord record;
  nlohmann::json doc;
  int number = 0;
  Bytes raw;
  ASSERT_TRUE(e.On("signal", [&](SignalRecord r) { record = r; }));
  ASSERT_TRUE(e.On("signal", [&](const nlohmann::json& j) { doc = j; }));
  ASSERT_TRUE(e.On("signal", [&](const Bytes& b) { raw = b; }));
  ASSERT_TRUE(e.On("n", [&](int n) { number = n; }));

  const Bytes text = ToBytes(R"({"type":"offer","sdp":"v=0"})");
  ASSERT_TRUE(e.Emit("signal", text));
  EXPECT_EQ(record.type, "offer");
  EXPECT_EQ(record.sdp, "v=0");
  EXPECT_EQ(doc["type"], "offer");
  EXPECT_EQ(raw, text);  // a byte parameter takes the bytes as they are

  ASSERT_TRUE(e.Emit("n", ToBytes("42")));
  EXPECT_EQ(number, 42);
}

TEST(EmitterTest, ConvertibleArgumentsAreConverted) {
  EventEmitter e;
  std::int64_t as_int64 = 0;
  double as_double = 0;
  int truncated = 0;
  Status wrapped;
  Error unwrapped;
  Bytes bytes;
  std::string_view view;
  ASSERT_TRUE(e.On("int64", [&](std::int64_t v) { as_int64 = v; }));
  ASSERT_TRUE(e.On("double", [&](double v) { as_double = v; }));
  ASSERT_TRUE(e.On("int", [&](int v) { truncated = v; }));
  ASSERT_TRUE(e.On("status", [&](Status v) { wrapped = v; }));
  ASSERT_TRUE(e.On("err", [&](Error v) { unwrapped = v; }));
  ASSERT_TRUE(e.On("bytes", [&](const Bytes& v) { bytes = v; }));
  ASSERT_TRUE(e.On("view", [&](std::string_view v) { view = v; }));

  ASSERT_TRUE(e.Emit("int64", 7));
  ASSERT_TRUE(e.Emit("double", 3u));
  ASSERT_TRUE(e.Emit("int", -3.9));
  ASSERT_TRUE(e.Emit("status", Error("closed")));
  ASSERT_TRUE(e.Emit("err", Status(Error("lost"))));
  ASSERT_TRUE(e.Emit("bytes", "ab"));
  const Args held{Arg(std::string("held"))};
  ASSERT_TRUE(e.EmitArgs("view", held));

  EXPECT_EQ(as_int64, 7);
  EXPECT_EQ(as_double, 3.0);
  EXPECT_EQ(truncated, -3);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(), "closed");
  EXPECT_EQ(unwrapped.message(), "lost");
  EXPECT_EQ(bytes, ToBytes("ab"));
  EXPECT_EQ(view.data(), held[0].get<std::string>()->data());  // a view of the emitted text
}

TEST(EmitterTest, ArgumentsThatDoNotFitFailTheCall) {
  struct Case {
    std::string name;
    Arg arg;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"text", Arg("7"), "argument 0 of type std::string cannot be used as int"},
      {"bool", Arg(true), "argument 0 of type bool cannot be used as int"},
      {"too large", Arg(1e30), "argument 0 of type double is out of range for int"},
      {"nan", Arg(std::nan("")), "argument 0 of type double is out of range for int"},
      {"bad json", Arg(ToBytes("{")), "argument 0: decoding bytes into int: invalid JSON"},
      {"json of another type", Arg(ToBytes("\"x\"")), "argument 0: decoding bytes into int: "},
      // Refused while read: a copy of such a value would overflow the stack.
      {"json nested a million deep", Arg(ToBytes(std::string(1'000'000, '[') + std::string(1'000'000, ']'))),
       "argument 0: decoding bytes into int: JSON nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventEmitter e;
    bool called = false;
    ASSERT_TRUE(e.On("n", [&](int /*v*/) { called = true; }));
    Result<bool> r = e.EmitArgs("n", Args{c.arg});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_FALSE(called);
  }

  EventEmitter e;
  ASSERT_TRUE(e.On("track", [](std::shared_ptr<int> /*track*/) {}));
  Result<bool> r = e.Emit("track", ToBytes("1"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("has no JSON conversion"));
}

TEST(EmitterTest, VariadicAndArgParametersReceiveArgumentsAsTheyAre) {
  EventEmitter e;
  Args all;
  Arg second;
  ASSERT_TRUE(e.On("stream", [&](const Args& args) { all = args; }));
  ASSERT_TRUE(e.On("stream", [&](int /*first*/, Arg v) { second = v; }));
  ASSERT_TRUE(e.Emit("stream", 1, ToBytes("[1]"), "three"));

  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(*all[0].get<int>(), 1);
  EXPECT_EQ(*all[1].get<Bytes>(), ToBytes("[1]"));
  EXPECT_EQ(*all[2].get<std::string>(), "three");
  ASSERT_NE(second.get<Bytes>(), nullptr);  // not decoded
}

TEST(EmitterTest, ReferenceParametersSeeTheArgumentOrACopy) {
  EventEmitter e;
  const Args args{Arg(std::string("text"))};
  const std::string* seen = nullptr;
  ASSERT_TRUE(e.On("data", [&](const std::string& s) { seen = &s; }));
  ASSERT_TRUE(e.On("data", [](std::string& s) { s = "changed"; }));
  ASSERT_TRUE(e.On("data", [](std::string&& s) { s.clear(); }));
  ASSERT_TRUE(e.EmitArgs("data", args));
  EXPECT_EQ(seen, args[0].get<std::string>());
  EXPECT_EQ(*args[0].get<std::string>(), "text");
}

TEST(EmitterTest, ListenerKnowsItsParameterTypes) {
  Listener plain([](int, const std::string&, Bytes&&) {});
  EXPECT_THAT(plain.ArgTypes(),
              ElementsAre(std::type_index(typeid(int)), std::type_index(typeid(std::string)),
                          std::type_index(typeid(Bytes))));
  EXPECT_FALSE(plain.Variadic());
  EXPECT_TRUE(Listener([](const Args&) {}).Variadic());
}

// ---------------------------------------------------------------------------
// Once and failures

TEST(EmitterTest, OnceListenerRunsOnceAndIsRemoved) {
  EventEmitter e;
  Journal journal;
  ASSERT_TRUE(e.On("connect", Appender(&journal, "on")));
  ASSERT_TRUE(e.Once("connect", Appender(&journal, "once")));
  EXPECT_EQ(e.ListenerCount("connect"), 2);

  ASSERT_TRUE(e.Emit("connect"));
  EXPECT_EQ(e.ListenerCount("connect"), 1);
  ASSERT_TRUE(e.Emit("connect"));
  // The once-listener's own record went, not the earlier listener with the
  // same function.
  EXPECT_THAT(journal.Entries(), ElementsAre("on", "once", "on"));
}

TEST(EmitterTest, FailingListenerEndsEmitAndOnceListenersReachedAreRemoved) {
  EventEmitter e;
  Journal journal;
  ASSERT_TRUE(e.Once("data", Appender(&journal, "once")));
  ASSERT_TRUE(e.Once("data", []() { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(e.On("data", Appender(&journal, "later")));

  Result<bool> r = e.Emit("data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_THAT(journal.Entries(), ElementsAre("once"));
  EXPECT_EQ(e.ListenerCount("data"), 1);

  Result<bool> again = e.Emit("data");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_THAT(journal.Entries(), ElementsAre("once", "later"));
}

TEST(EmitterTest, ThrownNonExceptionIsReportedAsFailure) {
  EventEmitter e;
  ASSERT_TRUE(e.On("data", []() { throw 7; }));
  Result<bool> r = e.Emit("data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listener threw a value that is not an exception");
}

TEST(EmitterTest, ListenersMayChangeTheirEmitterDuringEmit) {
  EventEmitter e;
  Journal journal;
  auto second = Appender(&journal, "second");
  bool added = false;
  ASSERT_TRUE(e.On("peer", [&]() {
    journal.Add("first");
    if (added) return;
    added = true;
    ASSERT_TRUE(e.On("peer", Appender(&journal, "added")));
    ASSERT_TRUE(e.Off("peer", second));
    EXPECT_EQ(e.ListenerCount("peer"), 2);
  }));
  ASSERT_TRUE(e.On("peer", second));

  ASSERT_TRUE(e.Emit("peer"));  // the list as it was when the emission began
  ASSERT_TRUE(e.Emit("peer"));
  EXPECT_THAT(journal.Entries(), ElementsAre("first", "second", "first", "added"));
}

// ---------------------------------------------------------------------------
// Removal and bookkeeping

TEST(EmitterTest, OffRemovesTheFirstListenerWithTheSameFunction) {
  EventEmitter e;
  Journal journal;
  ASSERT_TRUE(e.On("close", Appender(&journal, "a")));
  ASSERT_TRUE(e.On("close", [&journal] { journal.Add("other body"); }));
  ASSERT_TRUE(e.On("close", Appender(&journal, "b")));

  // The same body with another captured value counts as the same function.
  ASSERT_TRUE(e.Off("close", Appender(&journal, "unrelated capture")));
  EXPECT_EQ(e.ListenerCount("close"), 2);
  ASSERT_TRUE(e.Emit("close"));
  EXPECT_THAT(journal.Entries(), ElementsAre("other body", "b"));
}

TEST(EmitterTest, OffWithAFunctionNeverRegisteredChangesNothing) {
  EventEmitter e;
  Journal journal;
  ASSERT_TRUE(e.On("close", Appender(&journal, "a")));
  ASSERT_TRUE(e.Off("close", [] {}));
  ASSERT_TRUE(e.Off("unknown", Appender(&journal, "a")));
  EXPECT_EQ(e.ListenerCount("close"), 1);
  EXPECT_EQ(e.ListenerCount("unknown"), 0);
  EXPECT_EQ(e.Len(), 1);  // no entry made for the unknown event
}

TEST(EmitterTest, FunctionPointersAndStdFunctionsAreComparedByTheirFunction) {
  EventEmitter e;
  ASSERT_TRUE(e.On("n", &FreeA));
  ASSERT_TRUE(e.On("n", FreeB));
  ASSERT_TRUE(e.On("n", std::function<void(int)>(&FreeA)));
  ASSERT_TRUE(e.RemoveListener("n", FreeB));
  EXPECT_EQ(e.ListenerCount("n"), 2);
  ASSERT_TRUE(e.Off("n", std::function<void(int)>(FreeA)));  // the first FreeA
  ASSERT_TRUE(e.Off("n", &FreeA));
  EXPECT_EQ(e.ListenerCount("n"), 0);

  Journal journal;
  ASSERT_TRUE(e.On("x", std::function<void()>(Appender(&journal, "wrapped"))));
  ASSERT_TRUE(e.Off("x", Appender(&journal, "raw")));
  EXPECT_EQ(e.ListenerCount("x"), 0);
}

TEST(EmitterTest, RemoveAllListenersRemovesTheNamedEntriesOrAll) {
  EventEmitter e;
  for (std::string_view event : {"a", "b", "c"}) ASSERT_TRUE(e.On(event, [] {}));
  EXPECT_EQ(e.Len(), 3);
  e.RemoveAllListeners({"a", "missing"});
  EXPECT_EQ(e.Len(), 2);
  EXPECT_EQ(e.ListenerCount("a"), 0);
  EXPECT_EQ(e.ListenerCount("b"), 1);
  e.RemoveAllListeners();
  EXPECT_EQ(e.Len(), 0);
}

TEST(EmitterTest, NullFunctionsAreRefusedAndNothingIsRegistered) {
  EventEmitter e;
  void (*null_pointer)(int) = nullptr;
  Status on = e.On("x", null_pointer);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "listener must be a function, got void (*)(int) (null)");

  Status once = e.Once("x", std::function<void()>());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "listener must be a function, got std::function<void ()> (null)");

  Status off = e.Off("x", std::function<void()>());
  ASSERT_FALSE(off);
  EXPECT_EQ(e.Len(), 0);
}

// ---------------------------------------------------------------------------
// Warnings

TEST(EmitterTest, ListenerCountWarningAtTheLimit) {
  struct Case {
    int max_listeners;
    int first_warning_at;  // 0: never
  };
  for (const Case c : {Case{0, 11}, Case{2, 3}, Case{-1, 0}}) {
    SCOPED_TRACE(c.max_listeners);
    Captured captured;
    Config config;
    config.MaxListeners = c.max_listeners;
    EventEmitter e(captured.WithLogger(config));
    for (int i = 1; i <= 12; ++i) {
      ASSERT_TRUE(e.On("signal", [] {}));
      const bool warned = !captured.writer->Text().empty();
      EXPECT_EQ(warned, c.first_warning_at != 0 && i >= c.first_warning_at) << "after listener " << i;
    }
    EXPECT_EQ(e.ListenerCount("signal"), 12);  // added all the same
  }
}

TEST(EmitterTest, ListenerCountWarningText) {
  Captured captured;
  EventEmitter e(captured.WithLogger());
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(e.On("signal", [] {}));
  ASSERT_TRUE(e.Once("signal", [] {}));  // Once never warns
  EXPECT_EQ(e.ListenerCount("signal"), 12);

  const std::vector<std::string> lines = captured.writer->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex line(R"(\[EventEmitter\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} emitter\.cpp:\d+: )"
                        R"(AddListener \| max listeners \(10\) for event: "signal" are reached!\\n)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_EQ(captured.writer->Text().back(), '\n');
}

TEST(EmitterTest, DefaultLoggerWritesToStandardOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  {
    EventEmitter e;
    for (int i = 0; i < 11; ++i) (void)e.On("signal", [] {});
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_THAT(out, StartsWith("[EventEmitter]"));
  EXPECT_THAT(out, HasSubstr(R"(AddListener | max listeners (10) for event: "signal" are reached!\n)"));
}

// ---------------------------------------------------------------------------
// SafeEmit

TEST(EmitterTest, SafeEmitReturnsBeforeListenersRunAndWaitAfterAll) {
  EventEmitter e(Threaded());
  Gate gate;
  Journal journal;
  std::thread::id listener_thread;
  ASSERT_TRUE(e.On("data", [&](const std::string& s) {
    gate.Wait();
    listener_thread = std::this_thread::get_id();
    journal.Add("1:" + s);
  }));
  ASSERT_TRUE(e.On("data", [&](const std::string& s) { journal.Add("2:" + s); }));

  std::shared_ptr<AsyncResult> r = e.SafeEmit("data", "x");
  EXPECT_FALSE(r->WaitFor(std::chrono::milliseconds(0)));
  EXPECT_THAT(journal.Entries(), IsEmpty());
  EXPECT_TRUE(e.LoopRunning());
  gate.Open();
  ASSERT_TRUE(r->WaitFor(kDeadline));
  EXPECT_TRUE(r->Wait());
  EXPECT_THAT(journal.Entries(), ElementsAre("1:x", "2:x"));
  EXPECT_NE(listener_thread, std::this_thread::get_id());
}

TEST(EmitterTest, SafeEmitRunsCallsOneAtATimeInQueueOrder) {
  EventEmitter e(Threaded());
  Journal journal;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (std::string_view event : {"a", "b"}) {
    for (int listener = 0; listener < 2; ++listener) {
      ASSERT_TRUE(e.On(event, [&, listener](int i) {
        if (running.fetch_add(1) != 0) overlapped = true;
        journal.Add(std::to_string(i) + ":" + std::to_string(listener));
        running.fetch_sub(1);
      }));
    }
  }
  std::vector<std::shared_ptr<AsyncResult>> results;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    results.push_back(e.SafeEmit(i % 2 == 0 ? "a" : "b", i));
    want.push_back(std::to_string(i) + ":0");
    want.push_back(std::to_string(i) + ":1");
  }
  for (auto& r : results) ASSERT_TRUE(r->WaitFor(kDeadline));
  EXPECT_EQ(journal.Entries(), want);
  EXPECT_FALSE(overlapped);
}

TEST(EmitterTest, SafeEmitReportsFailuresToThePanicHandlerAndGoesOn) {
  Journal journal;
  Config config;
  config.PanicHandler = [&journal](std::string_view event, const Error& failure) {
    journal.Add(std::string(event) + ": " + failure.message());
  };
  EventEmitter e(Threaded(config));
  ASSERT_TRUE(e.On("error", []() { throw std::runtime_error("bad listener"); }));
  ASSERT_TRUE(e.On("error", [](int) {}));
  ASSERT_TRUE(e.On("error", [&journal] { journal.Add("after"); }));

  std::shared_ptr<AsyncResult> r = e.SafeEmit("error", "not a number");
  ASSERT_TRUE(r->WaitFor(kDeadline));
  EXPECT_THAT(journal.Entries(),
              ElementsAre("error: bad listener",
                          "error: argument 0 of type std::string cannot be used as int", "after"));
}

TEST(EmitterTest, DefaultPanicHandlerWritesTheStackOfTheBackgroundTask) {
  Captured captured;
  EventEmitter e(Threaded(captured.WithLogger()));
  ASSERT_TRUE(e.On("signal", []() { throw std::runtime_error("secret failure value"); }));
  ASSERT_TRUE(e.SafeEmit("signal")->WaitFor(kDeadline));

  const std::string text = captured.writer->Text();
  EXPECT_THAT(text, StartsWith("[EventEmitter]"));
  const std::string head = "SafeEmit() | event listener threw an error [event:signal]: ";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GT(text.size(), at + head.size() + 3);  // a stack trace follows
  EXPECT_THAT(text, ::testing::EndsWith("\\n\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret failure value")));
}

TEST(EmitterTest, WaitCtxReturnsTheContextErrorWhenItEndsFirst) {
  EventEmitter e(Threaded());
  Gate gate;
  ASSERT_TRUE(e.On("data", [&] { gate.Wait(); }));
  std::shared_ptr<AsyncResult> r = e.SafeEmit("data");

  std::stop_source ended;
  ended.request_stop();
  Status st = r->WaitCtx(ended.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kContextCanceled);

  std::stop_source later;
  std::jthread cancel([&later] { later.request_stop(); });
  Status st2 = r->WaitCtx(later.get_token());
  ASSERT_FALSE(st2);

  gate.Open();
  ASSERT_TRUE(r->WaitFor(kDeadline));
  EXPECT_TRUE(r->WaitCtx(ended.get_token()));  // all ran: none, whatever the context
}

TEST(EmitterTest, SafeEmitWithoutListenersIsDoneAtOnce) {
  EventEmitter e(Threaded());
  std::shared_ptr<AsyncResult> r = e.SafeEmit("nothing", 1);
  EXPECT_TRUE(r->WaitFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(e.LoopRunning());
}

TEST(EmitterTest, SafeEmitCountsAOnceListenerOnlyWhenItQueuesItsCall) {
  EventEmitter e(Threaded());
  Gate inside;
  Gate release;
  std::atomic<int> calls{0};
  ASSERT_TRUE(e.Once("connect", [&] {
    ++calls;
    inside.Open();
    release.Wait();
  }));

  // An Emit in another thread has made the once-listener's one call and has
  // not removed it yet: a SafeEmit meanwhile has nothing to wait for.
  std::jthread emitting([&] { (void)e.Emit("connect"); });
  ASSERT_TRUE(inside.Wait());
  EXPECT_EQ(e.ListenerCount("connect"), 1);
  std::shared_ptr<AsyncResult> r = e.SafeEmit("connect");
  EXPECT_TRUE(r->WaitFor(kDeadline));
  release.Open();
  emitting.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(e.ListenerCount("connect"), 0);

  // Two SafeEmits: the first queues the call, the second has none.
  ASSERT_TRUE(e.Once("close", [&] { ++calls; }));
  std::shared_ptr<AsyncResult> first = e.SafeEmit("close");
  std::shared_ptr<AsyncResult> second = e.SafeEmit("close");
  EXPECT_TRUE(first->WaitFor(kDeadline));
  EXPECT_TRUE(second->WaitFor(kDeadline));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(e.ListenerCount("close"), 0);
}

TEST(EmitterTest, FullQueueBlocksOnlyTheSafeEmitThatWaitsForRoom) {
  Config config;
  config.QueueSize = 1;
  EventEmitter e(Threaded(config));
  Gate running;
  Gate release;
  Journal journal;
  ASSERT_TRUE(e.On("block", [&] {
    running.Open();
    release.Wait();
    journal.Add("block");
  }));
  ASSERT_TRUE(e.On("x", [&] { journal.Add("x"); }));
  ASSERT_TRUE(e.On("y", [&] { journal.Add("y"); }));

  std::shared_ptr<AsyncResult> block = e.SafeEmit("block");
  ASSERT_TRUE(running.Wait());
  std::shared_ptr<AsyncResult> x = e.SafeEmit("x");  // fills the queue
  std::atomic<bool> y_returned{false};
  std::shared_ptr<AsyncResult> y;
  std::jthread producer([&] {
    y = e.SafeEmit("y");
    y_returned = true;
  });
  // Nothing tells when the producer has begun to wait; give it a moment so
  // that the checks below run while it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto others = std::async(std::launch::async, [&] {
    EXPECT_TRUE(e.On("z", [&] { journal.Add("z"); }));
    EXPECT_EQ(e.ListenerCount("z"), 1);
    EXPECT_TRUE(e.Emit("z"));
    EXPECT_EQ(e.Len(), 4);
  });
  ASSERT_EQ(others.wait_for(kDeadline), std::future_status::ready);
  others.get();
  EXPECT_FALSE(y_returned.load());  // it cannot have queued yet

  release.Open();
  producer.join();
  for (auto* r : {&block, &x, &y}) ASSERT_TRUE((*r)->WaitFor(kDeadline));
  EXPECT_THAT(journal.Entries(), ElementsAre("z", "block", "x", "y"));
}

TEST(EmitterTest, BackgroundListenerSafeEmitOnAFullQueueDoesNotDeadlock) {
  Captured captured;
  Config config;
  config.QueueSize = 1;
  EventEmitter e(Threaded(captured.WithLogger(config)));
  Gate running;
  Gate queued;
  std::atomic<int> dropped_calls{0};
  std::atomic<bool> inner_done{false};
  ASSERT_TRUE(e.On("a", [&] {
    running.Open();
    queued.Wait();
    inner_done = e.SafeEmit("c")->WaitFor(kDeadline);
  }));
  ASSERT_TRUE(e.On("b", [] {}));
  ASSERT_TRUE(e.On("c", [&] { ++dropped_calls; }));

  std::shared_ptr<AsyncResult> a = e.SafeEmit("a");
  ASSERT_TRUE(running.Wait());
  std::shared_ptr<AsyncResult> b = e.SafeEmit("b");
  queued.Open();
  ASSERT_TRUE(a->WaitFor(kDeadline));
  ASSERT_TRUE(b->WaitFor(kDeadline));
  EXPECT_TRUE(inner_done.load());
  EXPECT_EQ(dropped_calls.load(), 0);
  EXPECT_THAT(captured.writer->Text(),
              HasSubstr("call queue full in a background listener, calls dropped [event:c]"));
}

TEST(EmitterTest, IdleBackgroundTaskEndsAndTheNextSafeEmitStartsANewOne) {
  Config config;
  config.IdleLoopExitingDur = std::chrono::milliseconds(20);
  EventEmitter e(Threaded(config));
  std::atomic<int> calls{0};
  ASSERT_TRUE(e.On("data", [&] { ++calls; }));

  ASSERT_TRUE(e.SafeEmit("data")->WaitFor(kDeadline));
  ASSERT_TRUE(Eventually([&] { return !e.LoopRunning(); }));
  ASSERT_TRUE(e.SafeEmit("data")->WaitFor(kDeadline));
  EXPECT_EQ(calls.load(), 2);
}

TEST(EmitterTest, RemovingTheLastListenerStopsTheTaskAfterWhatWasQueued) {
  EventEmitter e(Threaded());
  Gate release;
  Journal journal;
  auto blocker = [&] {
    release.Wait();
    journal.Add("a");
  };
  ASSERT_TRUE(e.On("a", blocker));
  ASSERT_TRUE(e.On("b", [&] { journal.Add("b"); }));

  std::shared_ptr<AsyncResult> a = e.SafeEmit("a");
  std::shared_ptr<AsyncResult> b1 = e.SafeEmit("b");
  ASSERT_TRUE(e.Off("a", blocker));
  EXPECT_FALSE(e.LoopRunning());
  // A new task starts for this call and runs it after the old one drained.
  std::shared_ptr<AsyncResult> b2 = e.SafeEmit("b");
  EXPECT_TRUE(e.LoopRunning());
  release.Open();
  for (auto* r : {&a, &b1, &b2}) ASSERT_TRUE((*r)->WaitFor(kDeadline));
  EXPECT_THAT(journal.Entries(), ElementsAre("a", "b", "b"));

  e.RemoveAllListeners();
  EXPECT_FALSE(e.LoopRunning());
}

TEST(EmitterTest, DestroyedFromItsOwnBackgroundListenerDropsTheRest) {
  lumora::foundation::io_threads::ThreadJoiner joiner;
  Config config;
  config.threads = &joiner;
  auto e = std::make_unique<EventEmitter>(config);
  Gate release;
  std::atomic<int> later_calls{0};
  ASSERT_TRUE(e->On("close", [&] {
    release.Wait();
    e.reset();  // the owner goes away inside its own event
  }));
  ASSERT_TRUE(e->On("data", [&] { ++later_calls; }));
  std::shared_ptr<AsyncResult> closing = e->SafeEmit("close");
  std::shared_ptr<AsyncResult> data = e->SafeEmit("data");
  release.Open();
  ASSERT_TRUE(closing->WaitFor(kDeadline));
  ASSERT_TRUE(data->WaitFor(kDeadline));
  EXPECT_EQ(later_calls.load(), 0);
  // The background thread was left to its joiner, which joins it: none is
  // detached.
  auto stopped = std::async(std::launch::async, [&] { joiner.Stop(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(joiner.Threads(), 0U);
}

TEST(EmitterTest, SafeEmitWithoutThreadsDropsItsCallsWithAWarning) {
  Captured captured;
  EventEmitter e(captured.WithLogger());
  std::atomic<int> calls{0};
  ASSERT_TRUE(e.On("data", [&] { ++calls; }));
  EXPECT_TRUE(e.SafeEmit("data")->WaitFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(e.LoopRunning());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_THAT(captured.writer->Text(),
              HasSubstr(R"(SafeEmit() | no background threads configured, calls dropped [event:data]\n)"));
  // Emit does not need them.
  EXPECT_TRUE(e.Emit("data"));
  EXPECT_EQ(calls.load(), 1);
}

TEST(EmitterTest, DestructorWaitsForTheRunningListener) {
  auto e = std::make_unique<EventEmitter>(Threaded());
  Gate running;
  Gate release;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(e->On("data", [&] {
    running.Open();
    release.Wait();
    finished = true;
  }));
  std::shared_ptr<AsyncResult> r = e->SafeEmit("data");
  ASSERT_TRUE(running.Wait());
  auto destroyed = std::async(std::launch::async, [&] {
    e.reset();
    return finished.load();
  });
  release.Open();
  ASSERT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(destroyed.get());
  EXPECT_TRUE(r->WaitFor(kDeadline));
}

TEST(EmitterTest, ConcurrentUseFromSeveralThreads) {
  Config config;
  config.MaxListeners = -1;
  config.IdleLoopExitingDur = std::chrono::milliseconds(1);
  EventEmitter e(Threaded(config));
  std::atomic<int> calls{0};
  auto counter = [&calls](int /*i*/) { ++calls; };
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      const std::string event = "event" + std::to_string(t % 2);
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(e.On(event, counter));
        EXPECT_TRUE(e.Once(event, counter));
        EXPECT_TRUE(e.Emit(event, i));
        EXPECT_TRUE(e.SafeEmit(event, i)->WaitFor(kDeadline));
        EXPECT_TRUE(e.Off(event, counter));
        if (i % 50 == 0) e.RemoveAllListeners({"unused"});
      }
    }));
  }
  for (auto& w : workers) ASSERT_EQ(w.wait_for(kDeadline), std::future_status::ready);
  EXPECT_GT(calls.load(), 0);
}

// ---------------------------------------------------------------------------
// Construction

TEST(EmitterTest, NewFillsOnlyTheEmptyFields) {
  EventEmitter defaults;
  EXPECT_EQ(defaults.config().QueueSize, 128);
  EXPECT_EQ(defaults.config().MaxListeners, 10);
  EXPECT_EQ(defaults.config().IdleLoopExitingDur, std::chrono::seconds(60));
  EXPECT_NE(defaults.config().Logger, nullptr);
  EXPECT_NE(defaults.config().Decoder, nullptr);
  EXPECT_TRUE(static_cast<bool>(defaults.config().PanicHandler));
  EXPECT_EQ(defaults.Module().String(), "zk-lumora-runtime/tunnel/emitter V1.0.0");

  Config given;
  given.QueueSize = 5;
  given.MaxListeners = -1;
  given.IdleLoopExitingDur = std::chrono::seconds(1);
  EventEmitter custom(given);
  EXPECT_EQ(custom.config().QueueSize, 5);
  EXPECT_EQ(custom.config().MaxListeners, -1);
  EXPECT_EQ(custom.config().IdleLoopExitingDur, std::chrono::seconds(1));

  std::unique_ptr<IEventEmitter> made = New();
  ASSERT_TRUE(made->On("x", [] {}));
  EXPECT_EQ(made->ListenerCount("x"), 1);
}

}  // namespace
}  // namespace lumora::tunnel::emitter
