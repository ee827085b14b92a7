#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "file_transfer/sender/flow_control.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::sender {
namespace {

using namespace std::chrono_literals;
namespace ts = testing::test_support;
using Clock = std::chrono::steady_clock;

// A channel whose buffered amount the test sets.
struct FakeChannel {
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> open{true};
  std::atomic<int> sends{0};
  // How often the sender asked for the buffered amount: once for a send
  // that did not wait.
  std::atomic<int> queries{0};
  FlowChannel Flow() {
    return {[this] {
              ++queries;
              return buffered.load();
            },
            [this](std::string_view) -> Status {
              if (!open) return Error("data channel is not open");
              ++sends;
              return Ok();
            },
            [this] { return open.load(); }};
  }
};

TEST(FlowControl, SendsAtOnceUpToOneMebibyteBuffered) {
  FakeChannel ch;
  LowBufferSignal low;
  for (const std::uint64_t level : {std::uint64_t{0}, kMaxBufferedBytes}) {
    ch.buffered = level;
    ch.queries = 0;
    ASSERT_TRUE(SendWithFlowControl(ch.Flow(), "frame", low));
    EXPECT_EQ(ch.queries, 1) << "the send waited for a poll at " << level << " bytes buffered";
  }
  EXPECT_EQ(ch.sends, 2);
}

TEST(FlowControl, HoldsBackUntilTheLowSignalOrThePoll) {
  FakeChannel ch;
  LowBufferSignal low;

  // Woken by the low-buffer event.
  ch.buffered = kMaxBufferedBytes + 1;
  auto sent = std::async(std::launch::async, [&] { return SendWithFlowControl(ch.Flow(), "frame", low); });
  EXPECT_EQ(sent.wait_for(500ms), std::future_status::timeout) << "polls alone must not send while full";
  EXPECT_EQ(ch.sends, 0);
  ch.buffered = 524288;
  low.Post();
  ASSERT_EQ(sent.wait_for(ts::Scaled(5s)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(ch.sends, 1);

  // A pending signal was absorbed: a full buffer holds again. Without an
  // event, the poll finds the buffer drained within 200 ms.
  ch.buffered = kMaxBufferedBytes + 1;
  const auto before = Clock::now();
  sent = std::async(std::launch::async, [&] { return SendWithFlowControl(ch.Flow(), "frame", low); });
  std::this_thread::sleep_for(50ms);
  ch.buffered = 0;
  ASSERT_EQ(sent.wait_for(ts::Scaled(5s)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_LT(Clock::now() - before, ts::Scaled(1s));
  EXPECT_EQ(ch.sends, 2);
}

TEST(FlowControl, ClosingTheSignalEndsEveryWait) {
  FakeChannel ch;
  LowBufferSignal low;
  ch.buffered = 10 * kMaxBufferedBytes;
  auto a = std::async(std::launch::async, [&] { return SendWithFlowControl(ch.Flow(), "a", low); });
  auto b = std::async(std::launch::async, [&] { return SendWithFlowControl(ch.Flow(), "b", low); });
  std::this_thread::sleep_for(50ms);
  low.Close();
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(ts::Scaled(5s)), std::future_status::ready);
    Result<std::uint64_t> s = f->get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "download stopped");
  }
  EXPECT_EQ(ch.sends, 0);
  ch.buffered = 0;
  EXPECT_FALSE(SendWithFlowControl(ch.Flow(), "c", low)) << "nothing is sent once closed";
}

// A channel that begins to close while frames are held back (its buffer
// may never drain then) ends the wait: the frame goes to the send, which
// refuses it.
TEST(FlowControl, AClosingChannelEndsTheHoldBack) {
  FakeChannel ch;
  LowBufferSignal low;
  ch.buffered = 10 * kMaxBufferedBytes;
  auto sent = std::async(std::launch::async, [&] { return SendWithFlowControl(ch.Flow(), "frame", low); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  ch.open = false;
  const std::future_status ended = sent.wait_for(ts::Scaled(5s));
  low.Close();  // releases a wait that did not end
  ASSERT_EQ(ended, std::future_status::ready);
  Result<std::uint64_t> result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "data channel is not open");
  EXPECT_EQ(ch.sends, 0);
}

TEST(FlowControl, SentBytesMarkEachMessage) {
  FakeChannel ch;
  LowBufferSignal low;
  SentBytes sent;
  Result<std::uint64_t> first = SendWithFlowControl(ch.Flow(), "abc", low, &sent);
  Result<std::uint64_t> second = SendWithFlowControl(ch.Flow(), "defgh", low, &sent);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 3u);
  EXPECT_EQ(*second, 8u);
  ch.open = false;
  EXPECT_FALSE(SendWithFlowControl(ch.Flow(), "refused", low, &sent));
  EXPECT_EQ(sent.Taken(), 8u) << "a refused message is not counted";
}

// The bytes taken minus the bytes buffered have left the channel; a
// message has left once that reaches its mark, and only an open channel's
// buffer tells (a closing stack drops what it holds).
TEST(FlowControl, WaitUntilSentWaitsForTheMarkOnAnOpenChannel) {
  struct Case {
    std::string name;
    std::uint64_t taken, buffered, mark;
    bool open;
    // Empty: the wait goes on until the buffer drains.
    std::optional<std::string> at_once;
  };
  const std::string closed(kErrChannelClosedWithFrames);
  const std::vector<Case> cases = {
      {"all left", 100, 0, 100, true, ""},
      {"left up to the mark", 100, 30, 70, true, ""},
      {"one byte short", 100, 31, 70, true, std::nullopt},
      {"more buffered than counted", 100, 150, 10, true, std::nullopt},
      {"drained but closing", 100, 0, 100, false, closed},
      {"closing with the frames buffered", 100, 100, 100, false, closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel ch;
    LowBufferSignal low;
    SentBytes sent;
    sent.Add(c.taken);
    ch.buffered = c.buffered;
    ch.open = c.open;
    auto waited = std::async(std::launch::async, [&] { return WaitUntilSent(ch.Flow(), sent, c.mark, low); });
    if (!c.at_once) {
      EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "it did not wait";
      ch.buffered = 0;  // drained, and found at the next look
    }
    const std::future_status ended = waited.wait_for(ts::Scaled(5s));
    low.Close();
    ASSERT_EQ(ended, std::future_status::ready);
    Status s = waited.get();
    const std::string expected = c.at_once ? *c.at_once : "";
    EXPECT_EQ(s ? "" : s.error().message(), expected);
  }
}

TEST(FlowControl, WaitUntilSentEndsOnCloseOrStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "channel closed");
    FakeChannel ch;
    LowBufferSignal low;
    SentBytes sent;
    sent.Add(500);
    ch.buffered = 500;
    auto waited = std::async(std::launch::async, [&] { return WaitUntilSent(ch.Flow(), sent, 500, low); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    if (stop) {
      low.Close();
    } else {
      ch.open = false;
    }
    const std::future_status ended = waited.wait_for(ts::Scaled(5s));
    low.Close();
    ASSERT_EQ(ended, std::future_status::ready);
    Status s = waited.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              stop ? std::string(kErrDownloadStopped) : std::string(kErrChannelClosedWithFrames));
  }
}

}  // namespace
}  // namespace lumora::file_transfer::sender
