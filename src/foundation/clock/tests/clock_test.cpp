#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/clock/clock.hpp"
#include "testing/fake_clock/fake_clock.hpp"

namespace lumora::foundation::clock {
namespace {
using namespace std::chrono_literals;
using testing::fake_clock::FakeClock;

TEST(ClockTest, SystemClockSleepsAndStops) {
  const std::shared_ptr<Clock> clock = SystemClock();
  EXPECT_EQ(clock, SystemClock());
  EXPECT_NE(clock->Now(), SteadyTime{});
  const auto wall_gap = clock->WallNow() - std::chrono::system_clock::now();
  EXPECT_LT(wall_gap < decltype(wall_gap)::zero() ? -wall_gap : wall_gap, 5s);

  const SteadyTime before = clock->Now();
  EXPECT_TRUE(clock->SleepFor(20ms));
  EXPECT_GE(clock->Now() - before, 20ms);
  EXPECT_TRUE(clock->SleepUntil(before));  // a deadline already passed

  // A stop ends the wait long before the deadline, and says so.
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(50ms);  // the wait must have begun; nothing to observe it by
    stop.request_stop();
  });
  const SteadyTime start = clock->Now();
  EXPECT_FALSE(clock->SleepFor(60s, stop.get_token()));
  EXPECT_LT(clock->Now() - start, 30s);
}

TEST(ClockTest, FakeClockMovesBothTimesTogether) {
  FakeClock automatic;
  const WallTime wall = automatic.WallNow();
  EXPECT_NE(automatic.Now(), SteadyTime{});
  EXPECT_TRUE(automatic.SleepFor(5s));
  EXPECT_EQ(automatic.Elapsed(), 5s);
  EXPECT_EQ(automatic.WallNow() - wall, 5s);

  const WallTime date = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29};
  automatic.SetWallNow(date);
  EXPECT_EQ(automatic.WallNow(), date);
  automatic.Advance(1h);
  EXPECT_EQ(automatic.WallNow(), date + 1h);
  EXPECT_EQ(automatic.Elapsed(), 1h + 5s);

  // In manual mode a sleep waits for Advance, or for its stop.
  FakeClock manual(FakeClock::Mode::kManual);
  bool reached = false;
  std::jthread sleeper([&] { reached = manual.SleepFor(10s); });
  ASSERT_TRUE(manual.WaitForSleep(1, 10000ms));
  manual.Advance(10s);
  sleeper.join();
  EXPECT_TRUE(reached);
  std::stop_source stop;
  std::jthread stopped([&] { reached = manual.SleepFor(10s, stop.get_token()); });
  ASSERT_TRUE(manual.WaitForSleep(2, 10000ms));
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(reached);
  EXPECT_EQ(manual.Sleeps(), (std::vector<std::chrono::nanoseconds>{10s, 10s}));
}

// A component's required clock is passed through as it is; a missing one
// stops the process when the component is made, naming it.
TEST(ClockDeathTest, RequiredStopsOnAMissingClock) {
  const std::shared_ptr<Clock> fake = std::make_shared<FakeClock>();
  EXPECT_EQ(Required(fake, "the pacer"), fake);
  EXPECT_DEATH((void)Required(nullptr, "the pacer"), "the pacer made without a clock");
}

}  // namespace
}  // namespace lumora::foundation::clock
