#include "foundation/descriptors/descriptors.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace lumora::foundation::descriptors {
namespace {

// Restores the open-file limit the test started with.
class DescriptorsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  void SetSoft(rlim_t soft) {
    rlimit low = saved_;
    low.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }

  rlimit saved_{};
};

TEST_F(DescriptorsTest, OpenAndFreeFollowTheDescriptorsAndTheSoftLimit) {
  const Result<std::size_t> before = OpenDescriptors();
  ASSERT_TRUE(before) << before.error().message();
  const int extra = ::dup(STDERR_FILENO);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(OpenDescriptors().value(), *before + 1);

  struct Case {
    const char* name;
    rlim_t soft;
    std::size_t free;
  };
  const std::size_t open = *before + 1;
  // At the limit not even the listing can be opened; that is none left too.
  std::vector<Case> cases = {{"ten left", open + 10, 10}, {"one left", open + 1, 1}};
#if !defined(LUMORA_UBSAN_VPTR)
  // The sanitizer's type check needs a descriptor of its own.
  cases.push_back({"none left", open, 0});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSoft(c.soft);
    EXPECT_EQ(FreeDescriptors(), std::optional<std::size_t>(c.free));
  }
  ::close(extra);
}

TEST_F(DescriptorsTest, TheSoftLimitIsRaisedToTheHardOne) {
  if (saved_.rlim_max < 64) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  SetSoft(saved_.rlim_max / 2);
  const Result<std::size_t> raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved_.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::size_t>(saved_.rlim_max));
  // Raising again changes nothing.
  EXPECT_EQ(RaiseOpenFileLimit().value(), *raised);
}

}  // namespace
}  // namespace lumora::foundation::descriptors
