#include "foundation/json_input/json_input.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::foundation::json_input {
namespace {

std::string Nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonInput, ParsesOrdinaryDocuments) {
  auto doc = Parse(R"({"type":"signal","data":{"a":[1,2,{"b":null}]}})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["data"]["a"][2]["b"], nullptr);

  auto ordered = ParseOrdered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");

  auto scalar = Parse("  42 ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, 42);
}

TEST(JsonInput, DepthLimitIsExact) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {Nested(kMaxDepth, '[', ']'), true},
      {Nested(kMaxDepth + 1, '[', ']'), false},
      // Mixed objects and arrays count alike.
      {std::string(R"({"a":)") + Nested(kMaxDepth - 1, '[', ']') + "}", true},
      {std::string(R"({"a":)") + Nested(kMaxDepth, '[', ']') + "}", false},
      // Siblings do not add up: depth is nesting, not count.
      {"[" + Nested(kMaxDepth - 1, '[', ']') + "," + Nested(kMaxDepth - 1, '[', ']') + "]", true},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    EXPECT_EQ(doc.has_value(), c.ok) << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(doc.error().message(), kErrTooDeep);
    }
  }
}

TEST(JsonInput, HugeNestingIsRefusedWithoutRecursion) {
  // Deep enough to overflow the stack if any step recursed per level; the
  // unclosed form must be refused the same way.
  const std::size_t depth = 1'000'000;
  for (const auto& text :
       {Nested(depth, '[', ']'), std::string(depth, '['), std::string(depth / 2, '{') + "x"}) {
    auto doc = Parse(text);
    ASSERT_FALSE(doc);
  }
  auto doc = Parse(Nested(depth, '[', ']'));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), kErrTooDeep);
}

TEST(JsonInput, SyntaxErrorsNameOnlyThePosition) {
  const char* bad[] = {"", "{", R"({"password":"hunter2")", "[1,]", "nul", "{} trailing"};
  for (const char* text : bad) {
    auto doc = Parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().message().rfind(std::string(kErrSyntax) + " at byte ", 0), 0u)
        << doc.error().message();
    EXPECT_EQ(doc.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(JsonInput, TheFirstValueIsReadAndWhatFollowsIsNot) {
  auto first = ParseFirst(R"({"id":"a"}
{"id":"b"} and text)");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["id"], "a");
  EXPECT_FALSE(ParseFirst(R"({"id":)"));
  EXPECT_FALSE(ParseFirst(""));
  auto deep = ParseFirst(Nested(kMaxDepth + 1, '[', ']') + " 1");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), kErrTooDeep);
}

}  // namespace
}  // namespace lumora::foundation::json_input
