#include "access_control/store/login_limiter.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock/fake_clock.hpp"

namespace lumora::access_control::store {
namespace {

using namespace std::chrono_literals;

// One step of a scenario: move the clock on, record a failure, reset, or
// check the answer for a key.
struct Step {
  enum Kind { kAdvance, kFail, kReset, kCheck } kind;
  std::chrono::nanoseconds by{0};  // kAdvance: how far; kCheck: the expected retry-after
  bool blocked = false;            // kCheck
  std::string key = "10.0.0.1|admin";
};

Step Advance(std::chrono::nanoseconds by) { return {Step::kAdvance, by}; }
Step Fail(std::string key = "10.0.0.1|admin") { return {Step::kFail, {}, false, std::move(key)}; }
Step Reset() { return {Step::kReset}; }
Step Open(std::string key = "10.0.0.1|admin") { return {Step::kCheck, 0s, false, std::move(key)}; }
Step Blocked(std::chrono::nanoseconds retry_after) { return {Step::kCheck, retry_after, true}; }

std::vector<Step> Repeat(int n, const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), steps.begin(), steps.end());
  return out;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LoginLimiterTest, Scenarios) {
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const Scenario scenarios[] = {
      {"five failures within a minute leave the key open, the sixth blocks it for 60 s",
       Join({Repeat(5, {Fail(), Advance(10s)}),
             {Open(), Fail(), Blocked(60s), Advance(59s), Blocked(1s)},
             {Advance(1s), Open()}})},
      {"a seventh failure after the first block ended blocks for 120 s",
       Join({Repeat(6, {Fail()}), {Advance(60s), Open(), Fail(), Blocked(120s)}})},
      {"the eighth blocks for 240 s, the ninth and every later one for 480 s",
       Join({Repeat(8, {Fail()}),
             {Blocked(240s), Fail(), Blocked(480s), Fail(), Blocked(480s), Fail(), Blocked(480s)}})},
      {"the window's end unblocks: an eighth failure 4 minutes in is open once the window is over 5 minutes "
       "old",
       Join({{Fail(), Advance(10s)},
             Repeat(6, {Fail()}),
             {Advance(230s), Fail(), Blocked(240s), Advance(59s), Blocked(181s), Advance(2s), Open()}})},
      {"a failure 5 minutes and 1 second after the window's first starts a new window counting 1",
       Join(
           {Repeat(5, {Fail()}), {Advance(5min + 1s)}, Repeat(5, {Fail()}), {Open(), Fail(), Blocked(60s)}})},
      {"after a reset the next failure counts as the first", Join({Repeat(6, {Fail()}),
                                                                   {Blocked(60s), Reset(), Open()},
                                                                   Repeat(5, {Fail()}),
                                                                   {Open(), Fail(), Blocked(60s)}})},
      {"keys are independent", Join({Repeat(6, {Fail("10.0.0.1|admin")}),
                                     {Blocked(60s), Open("10.0.0.2|admin"), Open("10.0.0.1|operator"),
                                      Fail("10.0.0.2|admin"), Blocked(60s)}})},
  };
  for (const Scenario& s : scenarios) {
    testing::fake_clock::FakeClock clock(testing::fake_clock::FakeClock::Mode::kManual);
    LoginLimiter limiter(clock);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      switch (step.kind) {
        case Step::kAdvance:
          clock.Advance(step.by);
          break;
        case Step::kFail:
          limiter.RecordLoginFailure(step.key, clock.Now());
          break;
        case Step::kReset:
          limiter.ResetLoginLimit(step.key);
          break;
        case Step::kCheck: {
          const LoginLimitCheck got = limiter.CheckLoginLimit(step.key, clock.Now());
          EXPECT_EQ(got.blocked, step.blocked) << s.name << ", step " << i;
          EXPECT_EQ(got.retryAfter, step.by) << s.name << ", step " << i;
          break;
        }
      }
    }
  }
}

TEST(LoginLimiterTest, RetryAfterCountsFromTheClocksCurrentReading) {
  testing::fake_clock::FakeClock clock(testing::fake_clock::FakeClock::Mode::kManual);
  LoginLimiter limiter(clock);
  for (int i = 0; i < 6; ++i) limiter.RecordLoginFailure("k", clock.Now());
  const auto asked_at = clock.Now();
  clock.Advance(20s);
  const LoginLimitCheck got = limiter.CheckLoginLimit("k", asked_at);
  EXPECT_TRUE(got.blocked);
  EXPECT_EQ(got.retryAfter, 40s);
}

TEST(LoginLimiterTest, KeysWhoseWindowEndedDoNotPileUp) {
  // A stream of failures under ever new keys (one per guessed user name)
  // must not grow the table without end.
  testing::fake_clock::FakeClock clock(testing::fake_clock::FakeClock::Mode::kManual);
  LoginLimiter limiter(clock);
  for (int i = 0; i < 3000; ++i) limiter.RecordLoginFailure("old-" + std::to_string(i), clock.Now());
  clock.Advance(4min);
  // Nine failures: blocked for 480 s, beyond the sweep below.
  for (int i = 0; i < 9; ++i) limiter.RecordLoginFailure("blocked", clock.Now());
  clock.Advance(2min);
  for (int i = 0; i < 5000; ++i) limiter.RecordLoginFailure("new-" + std::to_string(i), clock.Now());
  EXPECT_LE(limiter.KeyCount(), 5000u + 1u);
  // A key whose window is still running keeps its state.
  EXPECT_TRUE(limiter.CheckLoginLimit("blocked", clock.Now()).blocked);
  EXPECT_FALSE(limiter.CheckLoginLimit("old-1", clock.Now()).blocked);
}

TEST(LoginLimiterTest, OnePeersStreamOfNamesIsBoundedAndEvictsNoOtherPeersRecord) {
  testing::fake_clock::FakeClock clock(testing::fake_clock::FakeClock::Mode::kManual);
  LoginLimiter limiter(clock);
  // Another peer's blocked record, and the streaming peer's own.
  for (int i = 0; i < 6; ++i) limiter.RecordLoginFailure("10.0.0.9", "10.0.0.9:admin", clock.Now());
  for (int i = 0; i < 6; ++i) limiter.RecordLoginFailure("10.0.0.1", "10.0.0.1:admin", clock.Now());
  // Random names of any length from one address, as fast as they come.
  const std::string long_tail(60000, 'x');
  for (int i = 0; i < 8000; ++i) {
    limiter.RecordLoginFailure("10.0.0.1", "10.0.0.1:" + std::to_string(i) + long_tail, clock.Now());
  }
  EXPECT_LE(limiter.KeyCount(), kLoginMaxKeysPerPeer + 1);
  EXPECT_TRUE(limiter.CheckLoginLimit("10.0.0.9:admin", clock.Now()).blocked);
  // The stream does not lift its own peer's block either.
  EXPECT_TRUE(limiter.CheckLoginLimit("10.0.0.1:admin", clock.Now()).blocked);

  // Many peers fill the table; it stays within its bound, and the peer
  // holding the most loses entries first.
  for (int peer = 0; peer < 3000; ++peer) {
    const std::string address = "192.0.2." + std::to_string(peer);
    for (int i = 0; i < 2; ++i) {
      limiter.RecordLoginFailure(address, address + ":" + std::to_string(i), clock.Now());
    }
  }
  EXPECT_LE(limiter.KeyCount(), kLoginMaxKeys);
  EXPECT_TRUE(limiter.CheckLoginLimit("10.0.0.9:admin", clock.Now()).blocked);
  EXPECT_TRUE(limiter.CheckLoginLimit("10.0.0.1:admin", clock.Now()).blocked);
}

TEST(LoginLimiterTest, AFloodFromManyAddressesLiftsNoBlock) {
  testing::fake_clock::FakeClock clock(testing::fake_clock::FakeClock::Mode::kManual);
  LoginLimiter limiter(clock);
  // One key each, as many addresses of a network as the table holds twice:
  // the blocked address holds as many keys as each of them.
  for (int i = 0; i < 6; ++i) limiter.RecordLoginFailure("fe80::1", "fe80::1:admin", clock.Now());
  for (std::size_t i = 0; i < 2 * kLoginMaxKeys; ++i) {
    const std::string address = "2001:db8::" + std::to_string(i);
    limiter.RecordLoginFailure(address, address + ":admin", clock.Now());
  }
  EXPECT_LE(limiter.KeyCount(), kLoginMaxKeys);
  EXPECT_TRUE(limiter.CheckLoginLimit("fe80::1:admin", clock.Now()).blocked);
}

TEST(LoginLimiterTest, AccountDelayGrowsFromOneSecondToThirtyAndEnds) {
  testing::fake_clock::FakeClock clock(testing::fake_clock::FakeClock::Mode::kManual);
  LoginLimiter limiter(clock);
  const auto check = [&] { return limiter.CheckAccountDelay("admin", clock.Now()); };
  for (int i = 0; i < kAccountFreeFailures; ++i) limiter.RecordAccountFailure("admin", clock.Now());
  EXPECT_FALSE(check().blocked);
  // Each failure once the delay is over: 1, 2, 4, 8, 16, then 30 s on.
  for (std::chrono::seconds expected : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
    limiter.RecordAccountFailure("admin", clock.Now());
    const LoginLimitCheck got = check();
    EXPECT_TRUE(got.blocked) << expected.count();
    EXPECT_EQ(got.retryAfter, expected);
    clock.Advance(expected);
    EXPECT_FALSE(check().blocked) << "the delay ends: a right password may be tried";
  }
  EXPECT_FALSE(limiter.CheckAccountDelay("operator", clock.Now()).blocked) << "accounts are independent";
  // A failure more than a window after the last one starts over.
  clock.Advance(kLoginWindow + 1s);
  limiter.RecordAccountFailure("admin", clock.Now());
  EXPECT_FALSE(check().blocked);
  // So does a reset (a successful login).
  for (int i = 0; i < kAccountFreeFailures; ++i) limiter.RecordAccountFailure("admin", clock.Now());
  limiter.ResetAccountDelay("admin");
  limiter.RecordAccountFailure("admin", clock.Now());
  EXPECT_FALSE(check().blocked);
}

TEST(LoginLimiterTest, AccountTableIsBoundedAndKeepsTheAccountUnderAttack) {
  testing::fake_clock::FakeClock clock(testing::fake_clock::FakeClock::Mode::kManual);
  LoginLimiter limiter(clock);
  const std::string long_tail(60000, 'y');
  for (int i = 0; i < 3 * static_cast<int>(kAccountMaxNames); ++i) {
    limiter.RecordAccountFailure(std::to_string(i) + long_tail, clock.Now());
    // The attacked account fails now and then among the random names.
    if (i % 500 == 0) {
      for (int k = 0; k <= kAccountFreeFailures; ++k) limiter.RecordAccountFailure("admin", clock.Now());
    }
  }
  EXPECT_LE(limiter.AccountCount(), kAccountMaxNames);
  EXPECT_TRUE(limiter.CheckAccountDelay("admin", clock.Now()).blocked);
}

}  // namespace
}  // namespace lumora::access_control::store
