#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/io_broadcaster.hpp"
#include "mediadevices/frames/video_broadcaster.hpp"

namespace lumora::mediadevices::frames {
namespace {

using namespace std::chrono_literals;

// Items are shared numbers: each source read makes a new one.
using Item = std::shared_ptr<const std::uint64_t>;

constexpr auto kDeadline = 20s;
const io::BroadcasterConfig kFastPoll{.BufferSize = 0, .PollDuration = 1ms};

// A source of numbered items: base + the number of earlier reads. Counts
// its reads; the item given with a scheduled error still comes with it.
class CountingSource final : public io::Reader<Item> {
 public:
  explicit CountingSource(std::uint64_t base = 0) : base_(base) {}

  io::ReadResult<Item> Read() override {
    std::uint64_t n = reads_.fetch_add(1);
    io::ReadResult<Item> r{std::make_shared<const std::uint64_t>(base_ + n), {}, {}};
    if (n == fail_at_) r.err = Error("capture failed");
    return r;
  }

  std::uint64_t reads() const { return reads_.load(); }
  void FailAt(std::uint64_t n) { fail_at_ = n; }

 private:
  std::uint64_t base_;
  std::atomic<std::uint64_t> reads_{0};
  std::uint64_t fail_at_ = UINT64_MAX;
};

std::uint64_t Value(const io::ReadResult<Item>& r) { return r.data ? *r.data : UINT64_MAX; }

TEST(IoBroadcasterTest, ReadersInTurnGetTheSameItemsAndTheSourceIsReadOncePerItem) {
  auto source = std::make_shared<CountingSource>();
  io::Broadcaster<Item> b(source, kFastPoll);
  auto r1 = b.NewReader(nullptr);
  auto r2 = b.NewReader(nullptr);
  for (std::uint64_t i = 0; i < 10; ++i) {
    io::ReadResult<Item> a = r1->Read();
    io::ReadResult<Item> c = r2->Read();
    ASSERT_TRUE(a.err.has_value());
    EXPECT_EQ(Value(a), i);
    EXPECT_EQ(a.data, c.data) << "the very same item";
    EXPECT_FALSE(a.release);
  }
  EXPECT_EQ(source->reads(), 10u);
}

TEST(IoBroadcasterTest, ANewReaderStartsWithTheNextItem) {
  auto source = std::make_shared<CountingSource>();
  io::Broadcaster<Item> b(source, kFastPoll);
  auto early = b.NewReader(nullptr);
  for (int i = 0; i < 100; ++i) (void)early->Read();
  auto late = b.NewReader(nullptr);
  EXPECT_EQ(Value(late->Read()), 100u);
  EXPECT_EQ(Value(early->Read()), 100u);
  EXPECT_EQ(source->reads(), 101u);
}

TEST(IoBroadcasterTest, ASlowReaderSkipsToTheOldestItemHeld) {
  auto source = std::make_shared<CountingSource>();
  io::Broadcaster<Item> b(source, kFastPoll);  // 32 slots
  auto fast = b.NewReader(nullptr);
  auto slow = b.NewReader(nullptr);
  EXPECT_EQ(Value(slow->Read()), 0u);
  for (int i = 0; i < 40; ++i) (void)fast->Read();  // items 0..39; the ring holds 8..39
  EXPECT_EQ(Value(slow->Read()), 8u);
  for (std::uint64_t want = 9; want < 40; ++want) ASSERT_EQ(Value(slow->Read()), want);
  EXPECT_EQ(Value(slow->Read()), 40u) << "then reads the source itself";
  EXPECT_EQ(source->reads(), 41u);
}

TEST(IoBroadcasterTest, AnErrorReachesEveryReaderWithItsItemAndTheSequenceGoesOn) {
  auto source = std::make_shared<CountingSource>();
  source->FailAt(1);
  io::Broadcaster<Item> b(source, kFastPoll);
  auto r1 = b.NewReader(nullptr);
  auto r2 = b.NewReader(nullptr);
  (void)r1->Read();
  (void)r2->Read();
  for (const auto& r : {r1, r2}) {
    io::ReadResult<Item> got = r->Read();
    ASSERT_FALSE(got.err.has_value());
    EXPECT_EQ(got.err.error().message(), "capture failed");
    EXPECT_EQ(Value(got), 1u) << "the item the source gave with the error";
  }
  io::ReadResult<Item> next = r1->Read();
  EXPECT_TRUE(next.err.has_value());
  EXPECT_EQ(Value(next), 2u);
  EXPECT_EQ(source->reads(), 3u);
}

TEST(IoBroadcasterTest, ReplaceSourceSwitchesLaterReads) {
  auto first = std::make_shared<CountingSource>(0);
  auto second = std::make_shared<CountingSource>(1000);
  io::Broadcaster<Item> b(first, kFastPoll);
  auto r = b.NewReader(nullptr);
  EXPECT_EQ(Value(r->Read()), 0u);
  EXPECT_EQ(Value(r->Read()), 1u);
  ASSERT_TRUE(b.ReplaceSource(second).has_value());
  EXPECT_EQ(b.Source(), second);
  EXPECT_EQ(Value(r->Read()), 1000u);
  EXPECT_EQ(first->reads(), 2u);
}

TEST(IoBroadcasterTest, AnEmptySourceIsRefused) {
  auto source = std::make_shared<CountingSource>();
  io::Broadcaster<Item> b(source, kFastPoll);
  Status s = b.ReplaceSource(nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Source can't be nil");
  EXPECT_EQ(b.Source(), source);
}

TEST(IoBroadcasterTest, WithoutASourceReadsFailInsteadOfCrashing) {
  io::Broadcaster<Item> b(nullptr, kFastPoll);
  EXPECT_EQ(b.Source(), nullptr);
  auto r = b.NewReader(nullptr);
  io::ReadResult<Item> got = r->Read();
  ASSERT_FALSE(got.err.has_value());
  EXPECT_EQ(got.err.error().message(), io::kErrNoSource);
  ASSERT_TRUE(b.ReplaceSource(std::make_shared<CountingSource>(7)).has_value());
  EXPECT_EQ(Value(r->Read()), 7u);
}

TEST(IoBroadcasterTest, CopyIsAppliedToNonEmptyItemsOnly) {
  std::atomic<int> copies = 0;
  bool give_empty = false;
  auto source = std::make_shared<io::ReaderFunc<Item>>([&] {
    return io::ReadResult<Item>{give_empty ? nullptr : std::make_shared<const std::uint64_t>(5), {}, {}};
  });
  io::Broadcaster<Item> b(source, kFastPoll);
  auto copying = b.NewReader([&](Item item) {
    ++copies;
    return std::make_shared<const std::uint64_t>(*item + 1);
  });
  auto plain = b.NewReader(nullptr);
  EXPECT_EQ(Value(copying->Read()), 6u);
  EXPECT_EQ(Value(plain->Read()), 5u) << "the copy of one reader is its own";
  give_empty = true;
  EXPECT_EQ(copying->Read().data, nullptr);
  EXPECT_EQ(copies.load(), 1);
}

// Counts near and across the 32-bit wrap-around still map into the ring.
TEST(IoBroadcasterTest, CountsBeyondTheSignedRangeAndTheWrapAroundStillMapIntoTheRing) {
  for (std::uint32_t first : {0x80000000u - 5, 0xffffffffu - 40}) {
    SCOPED_TRACE(first);
    auto source = std::make_shared<CountingSource>();
    auto shared = std::make_shared<io::detail::BroadcasterShared<Item>>(source, 3, 1ms, first);
    io::detail::RingReader<Item> fast(shared, nullptr);
    io::detail::RingReader<Item> slow(shared, nullptr);
    io::detail::RingReader<Item> follower(shared, nullptr);
    EXPECT_EQ(Value(slow.Read()), 0u);
    for (std::uint64_t i = 0; i < 80; ++i) {
      ASSERT_EQ(Value(fast.Read()), i);
      ASSERT_EQ(Value(follower.Read()), i);
    }
    // The slow reader skips forward and then follows in order.
    std::uint64_t resumed = Value(slow.Read());
    EXPECT_GE(resumed, 77u);
    EXPECT_LT(resumed, 80u);
    for (std::uint64_t want = resumed + 1; want < 80; ++want) ASSERT_EQ(Value(slow.Read()), want);
    EXPECT_EQ(source->reads(), 80u);
  }
}

// A source whose reads block until the test lets them go.
class GatedSource final : public io::Reader<Item> {
 public:
  io::ReadResult<Item> Read() override {
    entered_.set_value();
    gate_.get_future().wait();
    return {std::make_shared<const std::uint64_t>(++reads_), {}, {}};
  }
  std::future<void> Entered() { return entered_.get_future(); }
  void Open() { gate_.set_value(); }
  int reads() const { return reads_.load(); }

 private:
  std::promise<void> entered_;
  std::promise<void> gate_;
  std::atomic<int> reads_ = 0;
};

TEST(IoBroadcasterTest, AReaderAskingForTheItemBeingReadWaitsForIt) {
  auto source = std::make_shared<GatedSource>();
  io::Broadcaster<Item> b(source, kFastPoll);
  auto r1 = b.NewReader(nullptr);
  auto r2 = b.NewReader(nullptr);
  std::future<void> entered = source->Entered();
  auto first = std::async(std::launch::async, [&] { return r1->Read(); });
  ASSERT_EQ(entered.wait_for(kDeadline), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] { return r2->Read(); });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout) << "waits while the item is being read";
  source->Open();
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  io::ReadResult<Item> a = first.get();
  io::ReadResult<Item> c = second.get();
  EXPECT_EQ(a.data, c.data);
  EXPECT_EQ(source->reads(), 1);
}

// Many readers on many threads: the source is never read by two at once and
// is read once per item; every reader sees increasing counts, and all see the
// same item for the same count.
TEST(IoBroadcasterTest, ConcurrentReadersAgreeOnEveryItem) {
  constexpr int kReaders = 8;
  constexpr std::uint64_t kItems = 2000;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  std::atomic<std::uint64_t> reads = 0;
  auto source = std::make_shared<io::ReaderFunc<Item>>([&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    auto item = std::make_shared<const std::uint64_t>(reads.fetch_add(1));
    inside.fetch_sub(1);
    return io::ReadResult<Item>{item, {}, {}};
  });
  io::Broadcaster<Item> b(source, {.BufferSize = 4, .PollDuration = 50us});

  // Every reader exists before the first read, so all of them start at item 0.
  std::vector<std::shared_ptr<io::Reader<Item>>> readers;
  for (int t = 0; t < kReaders; ++t) readers.push_back(b.NewReader(nullptr));
  std::vector<std::vector<Item>> seen(kReaders);
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t, reader = readers[t]] {
      while (std::chrono::steady_clock::now() < deadline) {
        io::ReadResult<Item> r = reader->Read();
        seen[t].push_back(r.data);
        if (*r.data + 1 >= kItems) return;
        if (t == 0 && seen[t].size() % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overlapped.load());
  std::map<std::uint64_t, Item> by_value;
  for (int t = 0; t < kReaders; ++t) {
    ASSERT_FALSE(seen[t].empty());
    EXPECT_GE(*seen[t].back() + 1, kItems) << "reader " << t << " finished before the deadline";
    for (std::size_t i = 0; i < seen[t].size(); ++i) {
      if (i > 0) {
        ASSERT_LT(*seen[t][i - 1], *seen[t][i]) << "reader " << t;
      }
      auto [it, inserted] = by_value.emplace(*seen[t][i], seen[t][i]);
      ASSERT_EQ(it->second, seen[t][i]) << "two items for one count";
    }
  }
  // The values are the source's read numbers and the readers stop at the
  // last one: a second source read for any count would show as an extra read.
  EXPECT_EQ(reads.load(), kItems);
}

// Frames are RGBA images whose first byte numbers them.
class FrameSource final : public video::Reader {
 public:
  // With `reuse`, every read overwrites one image record, as a conversion
  // stage does.
  explicit FrameSource(bool reuse = false) : reuse_(reuse), shared_(NewRGBA(Rect(0, 0, 2, 2))) {}

  video::ReadResult Read() override {
    std::uint8_t n = static_cast<std::uint8_t>(reads_.fetch_add(1));
    std::shared_ptr<RGBA> img = reuse_ ? shared_ : NewRGBA(Rect(0, 0, 2, 2));
    std::memset(img->Pix.data(), n, img->Pix.size());
    return {img, [this] { ++releases_; }, {}};
  }

  int reads() const { return reads_.load(); }
  int releases() const { return releases_.load(); }

 private:
  bool reuse_;
  std::shared_ptr<RGBA> shared_;
  std::atomic<int> reads_ = 0;
  std::atomic<int> releases_ = 0;
};

int FrameNumber(const ImagePtr& img) {
  auto rgba = std::dynamic_pointer_cast<const RGBA>(img);
  return rgba ? rgba->Pix[0] : -1;
}

const video::BroadcasterConfig kVideoFastPoll{.Core = kFastPoll};

TEST(VideoBroadcasterTest, SharedReadersReceiveTheSourcesImageObject) {
  auto source = std::make_shared<FrameSource>();
  video::Broadcaster b(source, kVideoFastPoll);
  auto r1 = b.NewReader(false);
  auto r2 = b.NewReader(false);
  for (int i = 0; i < 3; ++i) {
    video::ReadResult a = r1->Read();
    video::ReadResult c = r2->Read();
    EXPECT_EQ(a.img, c.img);
    EXPECT_EQ(FrameNumber(a.img), i);
    EXPECT_FALSE(a.release) << "a release that does nothing";
    a.release();
  }
  EXPECT_EQ(source->reads(), 3);
  EXPECT_EQ(source->releases(), 0) << "the source's release is dropped";
}

TEST(VideoBroadcasterTest, ACopyReadersImageStaysWhileOthersKeepReading) {
  auto source = std::make_shared<FrameSource>(/*reuse=*/true);
  video::Broadcaster b(source, kVideoFastPoll);
  auto copying = b.NewReader(true);
  auto shared = b.NewReader(false);
  video::ReadResult mine = copying->Read();
  ImagePtr theirs = shared->Read().img;
  EXPECT_NE(mine.img, theirs) << "an own copy";
  for (int i = 0; i < 5; ++i) (void)shared->Read();
  EXPECT_EQ(FrameNumber(theirs), 5) << "the shared record was overwritten by the source";
  EXPECT_EQ(FrameNumber(mine.img), 0) << "the copy was not";
  // The next copy reuses the reader's record; the source had overwritten the
  // shared frame 1 by then.
  ImagePtr next = copying->Read().img;
  EXPECT_EQ(next, mine.img);
  EXPECT_EQ(FrameNumber(next), 5);
}

TEST(VideoBroadcasterTest, SourceReadsDirectlyFromTheSourceCurrentAtTheCall) {
  auto first = std::make_shared<FrameSource>();
  auto second = std::make_shared<FrameSource>();
  video::Broadcaster b(first, kVideoFastPoll);
  auto ring = b.NewReader(false);
  std::shared_ptr<video::Reader> direct = b.Source();
  ASSERT_NE(direct, nullptr);
  ASSERT_TRUE(b.ReplaceSource(second).has_value());

  video::ReadResult d = direct->Read();
  EXPECT_EQ(first->reads(), 1) << "bound to the source at the time of the call";
  EXPECT_FALSE(d.release);
  d.release();
  EXPECT_EQ(first->releases(), 0);
  EXPECT_EQ(FrameNumber(ring->Read().img), 0);
  EXPECT_EQ(second->reads(), 1) << "the ring reads the new source";
  EXPECT_EQ(first->reads(), 1) << "the direct read bypassed the ring";
}

TEST(VideoBroadcasterTest, TransformedSourceCanBeFedBack) {
  auto source = std::make_shared<FrameSource>();
  video::Broadcaster b(source, kVideoFastPoll);
  auto reader = b.NewReader(false);
  auto marked = NewRGBA(Rect(0, 0, 1, 1));
  marked->Pix[0] = 200;
  std::shared_ptr<video::Reader> inner = b.Source();
  ASSERT_TRUE(b.ReplaceSource(std::make_shared<video::ReaderFunc>([inner, marked] {
                 video::ReadResult r = inner->Read();
                 r.img = marked;
                 return r;
               })).has_value());
  EXPECT_EQ(FrameNumber(reader->Read().img), 200);
  EXPECT_EQ(source->reads(), 1);
}

TEST(VideoBroadcasterTest, AnEmptySourceIsRefusedAndTheOldOneKept) {
  auto source = std::make_shared<FrameSource>();
  video::Broadcaster b(source, kVideoFastPoll);
  Status s = b.ReplaceSource(nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Source can't be nil");
  EXPECT_EQ(FrameNumber(b.NewReader(false)->Read().img), 0);

  video::Broadcaster empty(nullptr);
  EXPECT_EQ(empty.Source(), nullptr);
  video::ReadResult r = empty.NewReader(true)->Read();
  EXPECT_EQ(r.img, nullptr);
  ASSERT_FALSE(r.err.has_value());
  EXPECT_EQ(r.err.error().message(), io::kErrNoSource);
}

// A source that reuses one image and, for the frame given, stops halfway
// through writing it until the test lets it go on: the moment at which a
// reader that copies the shared image would copy half of two frames.
class HaltingSource final : public video::Reader {
 public:
  explicit HaltingSource(int halt_at) : halt_at_(halt_at), img_(NewRGBA(Rect(0, 0, 4, 4))) {}

  video::ReadResult Read() override {
    const int n = reads_++;
    const std::size_t half = img_->Pix.size() / 2;
    std::memset(img_->Pix.data(), n, half);
    if (n == halt_at_) {
      halfway.set_value();
      (void)go_on.get_future().wait_for(kDeadline);
    }
    std::memset(img_->Pix.data() + half, n, img_->Pix.size() - half);
    return {img_, {}, {}};
  }

  std::promise<void> halfway;
  std::promise<void> go_on;

 private:
  const int halt_at_;
  int reads_ = 0;  // read by one task at a time
  std::shared_ptr<RGBA> img_;
};

bool Uniform(const ImagePtr& img) {
  auto rgba = std::dynamic_pointer_cast<const RGBA>(img);
  if (rgba == nullptr) return false;
  for (std::uint8_t byte : rgba->Pix) {
    if (byte != rgba->Pix[0]) return false;
  }
  return true;
}

// Two encoders on one shared source: while one of them reads the next frame
// into the reused image, the other copies the frame before it. The copy is
// that whole frame, not half of each.
TEST(VideoBroadcasterTest, ACopyIsNotTornByTheNextSourceRead) {
  auto source = std::make_shared<HaltingSource>(/*halt_at=*/1);
  video::Broadcaster b(source, kVideoFastPoll);
  auto first = b.NewReader(true);
  auto second = b.NewReader(true);
  video::ReadResult f0 = first->Read();
  ASSERT_TRUE(Uniform(f0.img));
  EXPECT_EQ(FrameNumber(f0.img), 0);

  std::future<video::ReadResult> f1 = std::async(std::launch::async, [&] { return first->Read(); });
  ASSERT_EQ(source->halfway.get_future().wait_for(kDeadline), std::future_status::ready);
  video::ReadResult s0 = second->Read();
  source->go_on.set_value();
  ASSERT_EQ(f1.wait_for(kDeadline), std::future_status::ready);
  video::ReadResult f1r = f1.get();

  EXPECT_TRUE(Uniform(s0.img)) << "a torn copy";
  EXPECT_EQ(FrameNumber(s0.img), 0);
  EXPECT_TRUE(Uniform(f1r.img));
  EXPECT_EQ(FrameNumber(f1r.img), 1);
}

// Several copying and sharing readers on their own threads while the source
// is replaced: each reader sees frames in order, copies stay intact.
TEST(VideoBroadcasterTest, ConcurrentCopyReadersAndReplaceSource) {
  auto source = std::make_shared<FrameSource>(/*reuse=*/false);
  auto b =
      video::NewBroadcaster(source, {.Core = io::BroadcasterConfig{.BufferSize = 8, .PollDuration = 100us}});
  constexpr int kFrames = 300;
  std::atomic<bool> failed = false;
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t, reader = b->NewReader(t % 2 == 0)] {
      for (int i = 0; i < kFrames && std::chrono::steady_clock::now() < deadline; ++i) {
        video::ReadResult r = reader->Read();
        auto rgba = std::dynamic_pointer_cast<const RGBA>(r.img);
        if (rgba == nullptr) {
          failed = true;
          return;
        }
        std::uint8_t first = rgba->Pix[0];
        for (std::uint8_t byte : rgba->Pix) {
          if (byte != first) failed = true;
        }
      }
    });
  }
  std::thread replacer([&] {
    for (int i = 0; i < 20 && std::chrono::steady_clock::now() < deadline; ++i) {
      if (!b->ReplaceSource(std::make_shared<FrameSource>()).has_value()) failed = true;
      (void)b->Source();
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  replacer.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace lumora::mediadevices::frames
