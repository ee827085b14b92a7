#include "tunnel/session_limits/session_limits.hpp"

#include <sys/resource.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::tunnel::session_limits {
namespace {

std::string Refusal(const Result<Slot>& r) {
  if (r) return "admitted";
  return r.error().code() + ": " + r.error().message();
}

TEST(SessionLimits, TheRuntimesCapsPerUserAndInAll) {
  SessionLimits limits({.free_descriptors = [] { return std::optional<std::size_t>(1 << 20); }});
  std::vector<Slot> held;
  for (std::size_t i = 0; i < kMaxSessionsPerUser; ++i) {
    auto slot = limits.Admit("alice");
    ASSERT_TRUE(slot) << Refusal(slot);
    held.push_back(*slot);
  }
  EXPECT_EQ(Refusal(limits.Admit("alice")), "ERR_SESSION_LIMIT: too many remote sessions for this user");
  // Other users, and sessions without an owner, take the rest.
  while (held.size() < kMaxSessions) {
    auto slot = limits.Admit(held.size() % 2 == 0 ? "user" + std::to_string(held.size()) : "");
    ASSERT_TRUE(slot) << held.size() << " " << Refusal(slot);
    held.push_back(*slot);
  }
  EXPECT_EQ(limits.Count(), kMaxSessions);
  EXPECT_EQ(Refusal(limits.Admit("carol")), "ERR_SESSION_LIMIT: too many remote sessions");
  EXPECT_EQ(Refusal(limits.Admit("")), "ERR_SESSION_LIMIT: too many remote sessions");

  // A place given back (by its last copy) is free again, for its owner too.
  Slot copy = held.front();
  held.erase(held.begin());
  EXPECT_EQ(limits.Count(), kMaxSessions);
  copy.reset();
  EXPECT_EQ(limits.Count(), kMaxSessions - 1);
  EXPECT_EQ(limits.Count("alice"), kMaxSessionsPerUser - 1);
  auto again = limits.Admit("alice");
  EXPECT_TRUE(again) << Refusal(again);
  held.clear();
  again->reset();
  EXPECT_EQ(limits.Count(), 0u);
  EXPECT_EQ(limits.Count("alice"), 0u);
}

TEST(SessionLimits, NewSessionsAreRefusedUnderTheDescriptorReserve) {
  std::optional<std::size_t> free;
  SessionLimits limits({.free_descriptors = [&] { return free; }});
  struct Case {
    const char* name;
    std::optional<std::size_t> free;
    bool admitted;
  };
  const Case cases[] = {{"well above", kDescriptorReserve * 4, true},
                        {"at the reserve", kDescriptorReserve, true},
                        {"one under", kDescriptorReserve - 1, false},
                        {"none", 0, false},
                        {"cannot be told", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    free = c.free;
    auto slot = limits.Admit("alice");
    EXPECT_EQ(Refusal(slot), c.admitted ? "admitted"
                                        : "ERR_SESSION_RESOURCES: too few free descriptors for "
                                          "another remote session");
  }
  EXPECT_EQ(limits.Count(), 0u) << "a refused session holds nothing";
}

// The process's own count: a soft limit that leaves fewer descriptors than
// the reserve refuses.
TEST(SessionLimits, TheProcessesOwnDescriptorsAreCounted) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 4 * kDescriptorReserve) GTEST_SKIP() << "the hard open-file limit is too low";
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  SessionLimits limits;
  rlimit low = saved;
  low.rlim_cur = kDescriptorReserve / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(Refusal(limits.Admit("alice")),
            "ERR_SESSION_RESOURCES: too few free descriptors for another remote session");
  low.rlim_cur = 4 * kDescriptorReserve;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_TRUE(limits.Admit("alice"));
}

// Admissions racing for the last places never exceed the caps.
TEST(SessionLimits, ConcurrentAdmissionsStayUnderTheCaps) {
  SessionLimits limits(
      {.per_owner = 3, .total = 8, .free_descriptors = [] { return std::optional<std::size_t>(1 << 20); }});
  std::mutex mu;
  std::vector<Slot> held;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto slot = limits.Admit(t % 2 == 0 ? "alice" : "");
          if (!slot) continue;
          std::lock_guard lock(mu);
          held.push_back(*slot);
        }
      });
    }
  }
  EXPECT_EQ(held.size(), 8u);
  EXPECT_LE(limits.Count("alice"), 3u);
}

}  // namespace
}  // namespace lumora::tunnel::session_limits
