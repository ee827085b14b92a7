#include "foundation/log_capture/log_capture.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::log_capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testing::test_support::CaptureWriter;

std::string Line(int n) { return fmt::format("line {}\n", n); }

std::vector<std::string> Messages(const std::vector<LogMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.message);
  return out;
}

std::vector<LogMessage> Drain(MessageQueue& q) {
  std::vector<LogMessage> out;
  while (auto m = q.TryPop()) out.push_back((*m)->message());
  return out;
}

TEST(LogCaptureTest, RingKeepsTheLast512Lines) {
  LoggerWriter w(nullptr);
  for (int i = 1; i <= 513; ++i) w.Write(Line(i));
  const auto buffer = w.GetBuffer();
  ASSERT_EQ(buffer.size(), 512u);
  EXPECT_EQ(buffer.front().message, Line(2));
  EXPECT_EQ(buffer.back().message, Line(513));
  for (std::size_t i = 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i].id, buffer[i - 1].id + 1);
}

TEST(LogCaptureTest, ReplacementKeepsTheIdAndEveryWriteReachesNextUnchanged) {
  auto next = std::make_shared<CaptureWriter>();
  LoggerWriter w(next);
  const auto before = std::chrono::system_clock::now();
  for (int i = 1; i <= 7; ++i) w.Write(Line(i));
  w.Write("\rprogress 50%");
  w.Write(Line(8));
  const auto after = std::chrono::system_clock::now();

  const auto buffer = w.GetBuffer();
  ASSERT_EQ(buffer.size(), 9u);
  const LogMessage& seventh = buffer[6];
  const LogMessage& redraw = buffer[7];
  const LogMessage& eighth = buffer[8];
  EXPECT_EQ(redraw.id, seventh.id);
  EXPECT_TRUE(redraw.replace);
  EXPECT_EQ(redraw.message, "progress 50%");
  EXPECT_EQ(eighth.id, seventh.id + 1);
  EXPECT_FALSE(eighth.replace);
  EXPECT_FALSE(seventh.replace);
  for (const auto& m : buffer) {
    EXPECT_GE(m.timestamp, before);
    EXPECT_LE(m.timestamp, after);
  }

  const auto writes = next->Writes();
  ASSERT_EQ(writes.size(), 9u);
  EXPECT_EQ(writes[6], Line(7));
  EXPECT_EQ(writes[7], "\rprogress 50%");
  EXPECT_EQ(writes[8], Line(8));
}

TEST(LogCaptureTest, IdRestartsAtOneAfterTheLargest) {
  detail::SetLastID(std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(NewLogMessage("a\n").id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(NewLogMessage("\rredraw").id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(NewLogMessage("b\n").id, 1);
  EXPECT_EQ(NewLogMessage("c\n").id, 2);
}

TEST(LogCaptureTest, FullSubscriberMissesLinesWhileFullOthersAreUnaffected) {
  LoggerWriter w(nullptr);
  w.Write("before subscribing\n");
  auto idle = w.Subscribe(128);
  auto roomy = w.Subscribe(1024);
  for (int i = 1; i <= 200; ++i) w.Write(Line(i));

  // The idle reader has the first 128 lines written after it subscribed.
  EXPECT_EQ(idle.queue->Size(), 128u);
  auto first = idle.queue->TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->message().message, Line(1));
  // One slot free: line 201 gets in, 202 is missed and not retried.
  w.Write(Line(201));
  w.Write(Line(202));
  const auto rest = Drain(*idle.queue);
  ASSERT_EQ(rest.size(), 128u);
  EXPECT_EQ(rest[126].message, Line(128));
  EXPECT_EQ(rest[127].message, Line(201));

  const auto all = Drain(*roomy.queue);
  ASSERT_EQ(all.size(), 202u);
  for (int i = 1; i <= 202; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i - 1)].message, Line(i));
  idle.cancel();
  roomy.cancel();
}

TEST(LogCaptureTest, CancelClosesTheQueueOnceAndStopsDelivery) {
  std::optional<LoggerWriter> w(std::in_place, nullptr);
  auto sub = w->Subscribe(8);
  auto other = w->Subscribe(8);
  w->Write("kept\n");
  sub.cancel();
  sub.cancel();  // harmless
  w->Write("after cancel\n");
  EXPECT_TRUE(sub.queue->Closed());
  EXPECT_THAT(Messages(Drain(*sub.queue)), ElementsAre("kept\n"));
  EXPECT_FALSE(sub.queue->Pop().has_value());  // closed: no wait
  EXPECT_THAT(Messages(Drain(*other.queue)), ElementsAre("kept\n", "after cancel\n"));

  // A subscription may outlive its writer.
  w.reset();
  other.cancel();
  EXPECT_TRUE(other.queue->Closed());
}

TEST(LogCaptureTest, ReaderIsToldOncePerLineThatFindsItsQueueEmpty) {
  LoggerWriter w(nullptr);
  int told_snapshot = 0;
  int told_plain = 0;
  auto sub = w.SubscribeWithSnapshot(4, [&] { ++told_snapshot; });
  auto plain = w.Subscribe(4, [&] { ++told_plain; });
  auto silent = w.Subscribe(4);  // asks for no calls and still gets the lines

  struct Step {
    const char* what;
    int pops;   // taken from `sub` before the write (-1: all)
    int lines;  // then written
    int told;   // the calls for `sub` so far
  };
  const Step steps[] = {
      {"a burst into an empty queue is told once", 0, 3, 1},
      {"a line behind one still waiting is not told", 1, 1, 1},
      {"drained: the next line is told", -1, 1, 2},
      {"a full queue refuses the lines and is not told", 0, 6, 2},
      {"drained again: told again", -1, 1, 3},
  };
  for (const Step& step : steps) {
    if (step.pops < 0) {
      Drain(*sub.queue);
    } else {
      for (int p = 0; p < step.pops; ++p) sub.queue->TryPop();
    }
    for (int i = 0; i < step.lines; ++i) w.Write(Line(i));
    EXPECT_EQ(told_snapshot, step.told) << step.what;
  }
  // `plain` never read: told once, for the first line.
  EXPECT_EQ(told_plain, 1);
  EXPECT_EQ(silent.queue->Size(), 4u);

  // After cancel: neither lines nor calls.
  Drain(*sub.queue);
  sub.cancel();
  sub.cancel();
  w.Write("after cancel\n");
  EXPECT_EQ(told_snapshot, 3);
  EXPECT_FALSE(sub.queue->TryPop().has_value());
  plain.cancel();
  silent.cancel();
}

TEST(LogCaptureTest, ReaderIsToldOutsideTheCaptureLock) {
  // Under the capture's lock the callback's look at the ring, or a writer
  // on another thread, would wait for the callback to return.
  LoggerWriter w(nullptr);
  std::vector<std::size_t> buffer_sizes;
  auto sub = w.Subscribe(8, [&] {
    buffer_sizes.push_back(w.GetBuffer().size());
    if (buffer_sizes.size() == 1) std::jthread([&] { w.Write("from another thread\n"); });
  });
  w.Write("first\n");
  // The other thread's line found the first one waiting: no second call.
  EXPECT_EQ(buffer_sizes, (std::vector<std::size_t>{1}));
  EXPECT_THAT(Messages(Drain(*sub.queue)), ElementsAre("first\n", "from another thread\n"));
  sub.cancel();
}

// A reader that sleeps until told, as an event loop does: it must see every
// line of concurrent writers, in each writer's order, and never sleep
// through a line it was owed a call for.
TEST(LogCaptureTest, AReaderThatWaitsOnlyForTheCallMissesNoLineOfConcurrentWriters) {
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 5000;
  constexpr int kTotal = kWriters * kLinesEach;
  LoggerWriter w(nullptr);

  std::mutex mu;
  std::condition_variable cv;
  bool told = false;
  auto sub = w.Subscribe(kTotal, [&] {
    {
      std::lock_guard lock(mu);
      told = true;
    }
    cv.notify_one();
  });

  std::vector<LogMessage> seen;
  bool timed_out = false;
  std::jthread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.size() < static_cast<std::size_t>(kTotal)) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_until(lock, deadline, [&] { return told; })) {
          timed_out = true;
          return;
        }
        told = false;
      }
      while (auto m = sub.queue->TryPop()) seen.push_back((*m)->message());
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; k < kLinesEach; ++k) w.Write(fmt::format("{} {}\n", t, k));
      });
    }
  }
  reader.join();
  sub.cancel();
  ASSERT_FALSE(timed_out) << "the reader was left waiting with " << sub.queue->Size()
                          << " lines queued, after " << seen.size() << " lines";
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTotal));
  std::map<int, int> next_k;
  for (const auto& m : seen) {
    int t = 0;
    int k = 0;
    ASSERT_EQ(std::sscanf(m.message.c_str(), "%d %d", &t, &k), 2);
    ASSERT_EQ(k, next_k[t]) << "writer " << t;
    next_k[t] = k + 1;
  }
}

// Ids are handed out under the capture lock, so a line lost or repeated at
// the seam between snapshot and queue shows as a break in the id sequence.
void ExpectConsecutiveIds(const std::vector<LogMessage>& seen, std::size_t snapshot_size) {
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].id, seen[i - 1].id + 1) << "at " << i << ", snapshot size " << snapshot_size;
  }
}

TEST(LogCaptureTest, SnapshotThenSubscribeUnderConcurrentWritersLosesAndRepeatsNothing) {
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 2000;
  constexpr int kTotal = kWriters * kLinesEach;
  // Many subscriptions make a race at the seam likely to show; every tenth
  // has room for everything and is checked end to end, the others only at
  // the seam (their small queues fill and then miss the later lines).
  constexpr int kSubscriptions = 200;
  constexpr std::size_t kSeamRoom = 32;
  auto complete = [](int s) { return s % 10 == 0; };

  LoggerWriter w(nullptr);
  std::atomic<int> written{0};
  std::vector<SnapshotSubscription> subs;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; k < kLinesEach; ++k) {
          w.Write(fmt::format("{} {}\n", t, k));
          written.fetch_add(1);
        }
      });
    }
    // Subscribe at points spread over the writing.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int s = 0; s < kSubscriptions; ++s) {
      const int target = s * kTotal / kSubscriptions;
      while (written.load() < target && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      subs.push_back(w.SubscribeWithSnapshot(complete(s) ? kTotal : kSeamRoom));
    }
  }

  for (int s = 0; s < kSubscriptions; ++s) {
    SnapshotSubscription& sub = subs[static_cast<std::size_t>(s)];
    std::vector<LogMessage> seen;
    for (const auto& line : sub.snapshot) seen.push_back(line->message());
    for (auto& m : Drain(*sub.queue)) seen.push_back(std::move(m));
    sub.cancel();
    ASSERT_FALSE(seen.empty());
    ExpectConsecutiveIds(seen, sub.snapshot.size());
    if (!complete(s)) continue;
    // Each writer's lines appear in order, without gaps, up to its last one.
    std::map<int, int> last_k;
    for (const auto& m : seen) {
      int t = 0;
      int k = 0;
      ASSERT_EQ(std::sscanf(m.message.c_str(), "%d %d", &t, &k), 2);
      auto it = last_k.find(t);
      if (it != last_k.end()) {
        ASSERT_EQ(k, it->second + 1) << "writer " << t;
        it->second = k;
      } else {
        last_k[t] = k;
      }
    }
    for (const auto& [t, k] : last_k) EXPECT_EQ(k, kLinesEach - 1) << "writer " << t;
  }
}

// Sets the local time zone for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~TimeZone() {
    env_.Restore();
    ::tzset();
  }

 private:
  testing::test_support::ScopedEnv env_;
};

TEST(LogCaptureTest, JsonFormHasItsKeysAndAnRfc3339Timestamp) {
  struct Case {
    const char* tz;
    std::chrono::nanoseconds since_epoch;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 1700000000s + 123456000ns, "2023-11-14T22:13:20.123456Z"},
      {"UTC0", 1700000000s, "2023-11-14T22:13:20Z"},
      {"XYZ-02:30", 1700000000s + 5ns, "2023-11-15T00:43:20.000000005+02:30"},
      {"ABC+05", 1700000000s + 100ms, "2023-11-14T17:13:20.1-05:00"},
  };
  for (const Case& c : cases) {
    TimeZone tz(c.tz);
    LogMessage m{.id = 42,
                 .timestamp = std::chrono::system_clock::time_point(
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since_epoch)),
                 .message = "hello \"world\"\n",
                 .replace = true};
    const nlohmann::json j = m;
    EXPECT_EQ(j, nlohmann::json::parse(fmt::format(
                     R"({{"id":42,"timestamp":"{}","message":"hello \"world\"\n","replace":true}})", c.want)))
        << c.tz;
  }
}

TEST(LogCaptureTest, CapturesTheLoggersStandardOutputLines) {
  const testing::test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());

  auto next = std::make_shared<CaptureWriter>();
  auto capture = std::make_shared<LoggerWriter>(next);
  {
    // Debug lines go to standard output only, so no log file is written.
    logger::Logger log({.LogsPath = dir.str(), .Debug = true});
    log.SetWriter(capture);
    log.Debug("hello", 1);
  }
  const auto buffer = capture->GetBuffer();
  ASSERT_EQ(buffer.size(), 1u);
  EXPECT_THAT(buffer[0].message, ::testing::EndsWith("  debug:  hello 1\n"));
  EXPECT_THAT(next->Writes(), ElementsAre(buffer[0].message));
}

TEST(LogCaptureTest, EverySubscriberSharesOneLineWhoseTextIsMadeOnce) {
  LoggerWriter w(nullptr);
  auto a = w.Subscribe(4);
  auto b = w.SubscribeWithSnapshot(4);
  w.Write("bad \xff byte \"quoted\"\n");
  auto from_a = a.queue->TryPop();
  auto from_b = b.queue->TryPop();
  ASSERT_TRUE(from_a && from_b);
  EXPECT_EQ(from_a->get(), from_b->get());
  const nlohmann::json text = nlohmann::json::parse((*from_a)->JSON());
  EXPECT_EQ(text["message"], "bad \xef\xbf\xbd byte \"quoted\"\n");  // invalid UTF-8 replaced
  EXPECT_EQ(text["id"], (*from_a)->message().id);
  EXPECT_EQ(&(*from_a)->JSON(), &(*from_b)->JSON());
  // The next subscriber's snapshot holds the same line.
  auto c = w.SubscribeWithSnapshot(4);
  ASSERT_FALSE(c.snapshot.empty());
  EXPECT_EQ(c.snapshot.back().get(), from_a->get());
}

}  // namespace
}  // namespace lumora::foundation::log_capture
