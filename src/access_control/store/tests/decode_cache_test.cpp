#include "access_control/store/detail/decode_cache.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace lumora::access_control::store::detail {
namespace {

int decodes = 0;

// Stands in for a record decoder: counts its calls, refuses text that
// starts with '!'.
Result<std::string> DecodeText(std::string_view raw) {
  ++decodes;
  if (!raw.empty() && raw.front() == '!') return Error("undecodable");
  return std::string(raw);
}

class DecodeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { decodes = 0; }
  DecodeCache<std::string> cache_{&DecodeText, 3};
};

TEST_F(DecodeCacheTest, KeptRecordOnlyForTheSameBytes) {
  auto first = cache_.Get("u1", "enabled:1");
  ASSERT_TRUE(first);
  auto again = cache_.Get("u1", "enabled:1");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(decodes, 1);

  // One byte changed, same length: decoded again and the change is seen.
  auto changed = cache_.Get("u1", "enabled:0");
  ASSERT_TRUE(changed);
  EXPECT_EQ(**changed, "enabled:0");
  EXPECT_EQ(decodes, 2);
  // Shorter and longer forms with the same start are other bytes too.
  EXPECT_EQ(**cache_.Get("u1", "enabled:"), "enabled:");
  EXPECT_EQ(**cache_.Get("u1", "enabled:00"), "enabled:00");
  EXPECT_EQ(decodes, 4);
  // The earlier bytes again: decoded anew, never an older value by mistake.
  EXPECT_EQ(**cache_.Get("u1", "enabled:1"), "enabled:1");
  EXPECT_EQ(decodes, 5);

  // The same bytes under another key are another record.
  auto other = cache_.Get("u2", "enabled:1");
  ASSERT_TRUE(other);
  EXPECT_EQ(decodes, 6);
}

TEST_F(DecodeCacheTest, UndecodableBytesFailEveryTimeAndAreNotKept) {
  ASSERT_TRUE(cache_.Get("u1", "good"));
  for (int i = 0; i < 2; ++i) {
    auto bad = cache_.Get("u1", "!bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "undecodable");
  }
  EXPECT_EQ(decodes, 3);
  EXPECT_EQ(**cache_.Get("u1", "good"), "good");
}

TEST_F(DecodeCacheTest, StaysWithinItsCapacity) {
  for (int i = 0; i < 10; ++i) {
    const std::string key = "k" + std::to_string(i);
    auto got = cache_.Get(key, key);
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, key);
    EXPECT_LE(cache_.size(), 3U);
  }
  // A record handed out stays valid after the cache let it go.
  auto held = cache_.Get("x", "held");
  for (int i = 0; i < 5; ++i) (void)cache_.Get("y" + std::to_string(i), "v");
  EXPECT_EQ(**held, "held");
}

}  // namespace
}  // namespace lumora::access_control::store::detail
