#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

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
              ++sends;
              return Ok();
            }};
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
    Status s = f->get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "download stopped");
  }
  EXPECT_EQ(ch.sends, 0);
  ch.buffered = 0;
  EXPECT_FALSE(SendWithFlowControl(ch.Flow(), "c", low)) << "nothing is sent once closed";
}

}  // namespace
}  // namespace lumora::file_transfer::sender
