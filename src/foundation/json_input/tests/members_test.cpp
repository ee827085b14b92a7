#include "foundation/json_input/members.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::foundation::json_input {
namespace {

using nlohmann::json;

// One member read with every typed read: what each says, and that a read
// that does not take the member leaves the field as it was.
TEST(JsonInputMembers, EachTypedReadTakesOnlyItsOwnType) {
  const json record = json::parse(R"({
    "null": null, "text": "t", "yes": true, "zero": 0, "negative": -5,
    "int64Max": 9223372036854775807, "aboveInt64": 9223372036854775808,
    "fraction": 1.5, "texts": ["a", "b"], "mixed": ["a", 1], "empty": [], "object": {}
  })");
  struct Case {
    const char* member;
    Taken text, boolean, int64, uint64, textList;
  };
  constexpr Taken A = Taken::kAbsent, T = Taken::kTaken, W = Taken::kWrongType;
  const Case cases[] = {
      {"missing", A, A, A, A, A},  {"null", A, A, A, A, A},       {"text", T, W, W, W, W},
      {"yes", W, T, W, W, W},      {"zero", W, W, T, T, W},       {"negative", W, W, T, W, W},
      {"int64Max", W, W, T, T, W}, {"aboveInt64", W, W, W, T, W}, {"fraction", W, W, W, W, W},
      {"texts", W, W, W, W, T},    {"mixed", W, W, W, W, W},      {"empty", W, W, W, W, T},
      {"object", W, W, W, W, W},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::string text = "kept";
    bool boolean = false;
    std::int64_t int64 = 7;
    std::uint64_t uint64 = 7;
    std::vector<std::string> list = {"kept"};
    EXPECT_EQ(Text(record, c.member, text), c.text);
    EXPECT_EQ(Bool(record, c.member, boolean), c.boolean);
    EXPECT_EQ(Int64(record, c.member, int64), c.int64);
    EXPECT_EQ(UInt64(record, c.member, uint64), c.uint64);
    EXPECT_EQ(TextList(record, c.member, list), c.textList);
    if (c.text != T) {
      EXPECT_EQ(text, "kept");
    }
    if (c.boolean != T) {
      EXPECT_FALSE(boolean);
    }
    if (c.int64 != T) {
      EXPECT_EQ(int64, 7);
    }
    if (c.uint64 != T) {
      EXPECT_EQ(uint64, 7u);
    }
    if (c.textList != T) {
      EXPECT_EQ(list, std::vector<std::string>{"kept"});
    }
  }
  std::int64_t v = 0;
  ASSERT_EQ(Int64(record, "int64Max", v), T);
  EXPECT_EQ(v, INT64_MAX);
  ASSERT_EQ(Int64(record, "negative", v), T);
  EXPECT_EQ(v, -5);
}

TEST(JsonInputMembers, ATextListNamesItsFirstBadItem) {
  std::vector<std::string> out;
  std::size_t bad = 0;
  EXPECT_EQ(TextList(json::parse(R"(["a", "b", 3, 4])"), out, &bad), Taken::kWrongType);
  EXPECT_EQ(bad, 2u);
  EXPECT_EQ(TextList(json::parse(R"("a")"), out, &bad), Taken::kWrongType);
  EXPECT_EQ(bad, std::string::npos);
  EXPECT_TRUE(out.empty());
}

TEST(JsonInputMembers, OnlyAnObjectHasMembers) {
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"a": "x"})");
  ASSERT_NE(Member(ordered, "a"), nullptr);
  EXPECT_EQ(Member(json::parse(R"(["a"])"), "a"), nullptr);
  std::string out;
  EXPECT_EQ(Text(json::parse("\"a\""), "a", out), Taken::kAbsent);
}

}  // namespace
}  // namespace lumora::foundation::json_input
