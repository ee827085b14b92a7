#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "foundation/base/result.hpp"

namespace lumora {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd value");
  return v / 2;
}

Status Chain(int v, int* out) {
  auto r = Half(v);
  LUMORA_TRY(r);
  *out = *r;
  return Ok();
}

TEST(ResultTest, ValueErrorAndPropagation) {
  auto good = Half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd value");
  EXPECT_EQ(bad.value_or(-1), -1);

  int out = 0;
  EXPECT_TRUE(Chain(10, &out));
  EXPECT_EQ(out, 5);
  Status st = Chain(7, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "odd value");
}

TEST(ResultTest, ErrnoErrorsKeepTheirKindThroughWrapping) {
  Error e = Error::FromErrno("open /x", EACCES).Wrap("Error saving");
  EXPECT_EQ(e.message(), "Error saving: open /x: permission denied");
  EXPECT_TRUE(e.Is(std::errc::permission_denied));
  EXPECT_FALSE(e.Is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(Error::FromErrno(ENOENT).message(), "no such file or directory");
}

}  // namespace
}  // namespace lumora
