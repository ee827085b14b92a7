#include "tunnel/streams/streams.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::tunnel::streams {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// Close order of every track, shared by the tracks of a test.
struct CloseLog {
  std::mutex mu;
  std::vector<std::string> closed;

  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return closed;
  }
};

class FakeTrack final : public peer::Track {
 public:
  FakeTrack(std::string id, std::shared_ptr<CloseLog> log) : id_(std::move(id)), log_(std::move(log)) {}
  std::string ID() const override { return id_; }
  webrtc_stack::MediaKind Kind() const override { return webrtc_stack::MediaKind::kVideo; }
  Status SetSender(std::shared_ptr<webrtc_stack::RtpSender>) override { return Ok(); }
  bool ContinueRtpFrom(const peer::Track&) override { return false; }
  void Close() override {
    if (before_close_) before_close_();
    std::lock_guard lock(log_->mu);
    log_->closed.push_back(id_);
  }
  // Runs at the start of Close (a slow capture shutting down).
  void SetBeforeClose(std::function<void()> f) { before_close_ = std::move(f); }

 private:
  std::string id_;
  std::shared_ptr<CloseLog> log_;
  std::function<void()> before_close_;
};

class FakeStream final : public peer::MediaStream {
 public:
  FakeStream(std::string id, std::vector<std::shared_ptr<peer::Track>> tracks)
      : id_(std::move(id)), tracks_(std::move(tracks)) {}
  std::string ID() const override { return id_; }
  std::vector<std::shared_ptr<peer::Track>> GetTracks() const override { return tracks_; }

 private:
  std::string id_;
  std::vector<std::shared_ptr<peer::Track>> tracks_;
};

// A stream with the tracks "<id>-video" and "<id>-audio".
Streams::Stream MakeStream(const std::string& id, const std::shared_ptr<CloseLog>& log) {
  return std::make_shared<FakeStream>(
      id, std::vector<std::shared_ptr<peer::Track>>{std::make_shared<FakeTrack>(id + "-video", log),
                                                    std::make_shared<FakeTrack>(id + "-audio", log)});
}

// A one-shot gate that threads wait on with a deadline.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(StreamsTest, SharedByUseCountAndClosedWithTheLastUser) {
  Streams registry;
  auto log = std::make_shared<CloseLog>();
  int opens = 0;
  const auto open = [&]() -> Result<Streams::Stream> {
    ++opens;
    return MakeStream("screen1", log);
  };

  auto first = registry.AcquireOrOpen("local-screen1", open);
  ASSERT_TRUE(first) << first.error().message();
  auto second = registry.AcquireOrOpen("local-screen1", open);
  ASSERT_TRUE(second);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(registry.Uses("local-screen1"), 2);
  EXPECT_EQ(registry.Lookup("local-screen1"), *first);

  registry.removeStream("local-screen1");
  EXPECT_EQ(registry.Uses("local-screen1"), 1);
  EXPECT_TRUE(log->Get().empty()) << "the other tunnel still shows the screen";

  registry.removeStream("local-screen1");
  EXPECT_EQ(log->Get(), (std::vector<std::string>{"screen1-video", "screen1-audio"}));
  EXPECT_EQ(registry.Lookup("local-screen1"), nullptr);
  EXPECT_EQ(registry.Uses("local-screen1"), 0);

  // Released entirely: the next user opens a new stream.
  auto third = registry.AcquireOrOpen("local-screen1", open);
  ASSERT_TRUE(third);
  EXPECT_EQ(opens, 2);
  EXPECT_NE(*third, *first);
}

TEST(StreamsTest, UnknownKeysForgetAndStore) {
  Streams registry;
  auto log = std::make_shared<CloseLog>();
  registry.removeStream("local-none");  // nothing to release
  EXPECT_EQ(registry.Uses("local-none"), 0);

  // A stored stream counts like an opened one.
  const Streams::Stream old_stream = MakeStream("old", log);
  registry.Acquire("local-screen1", old_stream);
  registry.Acquire("local-screen1", old_stream);
  EXPECT_EQ(registry.Uses("local-screen1"), 2);

  // A swap: the broken stream is forgotten (not closed by the registry) and
  // its replacement starts with one use.
  registry.forgetStream("local-screen1");
  EXPECT_EQ(registry.Lookup("local-screen1"), nullptr);
  const Streams::Stream replacement = MakeStream("new", log);
  registry.Acquire("local-screen1", replacement);
  EXPECT_EQ(registry.Uses("local-screen1"), 1);
  EXPECT_EQ(registry.Lookup("local-screen1"), replacement);
  EXPECT_TRUE(log->Get().empty());

  registry.removeStream("local-screen1");
  EXPECT_EQ(log->Get(), (std::vector<std::string>{"new-video", "new-audio"}));
}

TEST(StreamsTest, FailedOpenLeavesNoEntry) {
  Streams registry;
  auto log = std::make_shared<CloseLog>();
  auto failed =
      registry.AcquireOrOpen("local-screen1", [] { return Result<Streams::Stream>(Fail("no display")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no display");
  EXPECT_EQ(registry.Lookup("local-screen1"), nullptr);
  EXPECT_EQ(registry.Uses("local-screen1"), 0);

  auto empty = registry.AcquireOrOpen("local-screen1", [] { return Result<Streams::Stream>(nullptr); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), kErrNoStream);
  EXPECT_EQ(registry.Uses("local-screen1"), 0);

  // The key is free again.
  auto opened = registry.AcquireOrOpen("local-screen1", [&] { return Result(MakeStream("s", log)); });
  ASSERT_TRUE(opened);
  EXPECT_EQ(registry.Uses("local-screen1"), 1);
}

TEST(StreamsTest, ConcurrentOpenOfOneKeyOpensOnce) {
  constexpr int kThreads = 8;
  Streams registry;
  auto log = std::make_shared<CloseLog>();
  std::atomic<int> opens{0};
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // The open waits until every caller has arrived, so that the others ask
  // for the key while it runs.
  const auto open = [&]() -> Result<Streams::Stream> {
    ++opens;
    std::unique_lock lock(mu);
    cv.wait_for(lock, kDeadline, [&] { return arrived == kThreads; });
    return MakeStream("screen1", log);
  };

  std::vector<Streams::Stream> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        std::lock_guard lock(mu);
        ++arrived;
        cv.notify_all();
      }
      auto r = registry.AcquireOrOpen("local-screen1", open);
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(registry.Uses("local-screen1"), kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(got[i], got[0]) << i;
  }
}

TEST(StreamsTest, SlowOpenHoldsUpOnlyItsOwnKey) {
  Streams registry;
  auto log = std::make_shared<CloseLog>();
  Gate entered;
  Gate release;
  auto slow = std::async(std::launch::async, [&] {
    return registry.AcquireOrOpen("local-screen1", [&]() -> Result<Streams::Stream> {
      entered.Open();
      release.Wait();
      return MakeStream("screen1", log);
    });
  });
  ASSERT_TRUE(entered.Wait());

  // Another key opens, is looked up and released while screen1 is opening.
  auto other = std::async(std::launch::async, [&] {
    auto r = registry.AcquireOrOpen("local-screen2", [&] { return Result(MakeStream("screen2", log)); });
    registry.Lookup("local-screen1");
    registry.removeStream("local-screen2");
    return r.has_value();
  });
  ASSERT_EQ(other.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_FALSE(release.IsOpen());
  EXPECT_EQ(registry.Lookup("local-screen1"), nullptr) << "not stored before its open ends";

  release.Open();
  ASSERT_EQ(slow.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(registry.Uses("local-screen1"), 1);
}

TEST(StreamsTest, KeyIsNotReopenedWhileItsLastStreamCloses) {
  Streams registry;
  auto log = std::make_shared<CloseLog>();
  auto track = std::make_shared<FakeTrack>("old-video", log);
  Gate closing;
  Gate release;
  track->SetBeforeClose([&] {
    closing.Open();
    release.Wait();
  });
  registry.Acquire("local-screen1",
                   std::make_shared<FakeStream>("old", std::vector<std::shared_ptr<peer::Track>>{track}));

  auto remover = std::async(std::launch::async, [&] { registry.removeStream("local-screen1"); });
  ASSERT_TRUE(closing.Wait());

  std::atomic<bool> opened_after_close{false};
  auto opener = std::async(std::launch::async, [&] {
    return registry.AcquireOrOpen("local-screen1", [&]() -> Result<Streams::Stream> {
      opened_after_close = !log->Get().empty();
      return MakeStream("new", log);
    });
  });
  release.Open();
  ASSERT_EQ(remover.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(opener.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(opener.get());
  EXPECT_TRUE(opened_after_close.load()) << "the capture was reopened while the old one was still closing";
  EXPECT_EQ(registry.Uses("local-screen1"), 1);
}

TEST(StreamsTest, ForEachWalksASnapshotOutsideTheLock) {
  Streams registry;
  auto log = std::make_shared<CloseLog>();
  registry.Acquire("local-screen1", MakeStream("a", log));
  registry.Acquire("local-screen1", registry.Lookup("local-screen1"));
  registry.Acquire("local-screen2", MakeStream("b", log));

  std::map<std::string, int> seen;
  registry.ForEach([&](const Streams::Stream& stream, const std::string& key, int uses,
                       const std::map<std::string, Streams::Stream>& all) {
    seen[key] = uses;
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(key), stream);
    registry.removeStream(key);  // the registry may be used from the walk
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"local-screen1", 2}, {"local-screen2", 1}}));
  EXPECT_EQ(registry.Uses("local-screen1"), 1);
  EXPECT_EQ(registry.Uses("local-screen2"), 0);
}

}  // namespace
}  // namespace lumora::tunnel::streams
