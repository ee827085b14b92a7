#include "foundation/text/text.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::foundation::text {
namespace {

// ---- UTF-8 decoder ----

TEST(TextUtf8Test, DecodeRuneAcceptsEveryWellFormedLength) {
  struct Case {
    std::string bytes;
    char32_t code_point;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 0x00},
      {"A", 0x41},
      {"\x7f", 0x7F},
      {"\xc2\x80", 0x80},
      {"\xc3\xa9", 0xE9},
      {"\xdf\xbf", 0x7FF},
      {"\xe0\xa0\x80", 0x800},
      {"\xe2\x82\xac", 0x20AC},
      {"\xed\x9f\xbf", 0xD7FF},  // last before the surrogates
      {"\xee\x80\x80", 0xE000},  // first after them
      {"\xef\xbf\xbd", 0xFFFD},
      {"\xef\xbf\xbf", 0xFFFF},
      {"\xf0\x90\x80\x80", 0x10000},
      {"\xf0\x9f\x98\x80", 0x1F600},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF},
  };
  for (const auto& c : cases) {
    const DecodedRune r = DecodeRune(c.bytes);
    EXPECT_TRUE(r.valid) << c.bytes;
    EXPECT_EQ(r.code_point, c.code_point) << c.bytes;
    EXPECT_EQ(r.length, c.bytes.size()) << c.bytes;
    std::string again;
    AppendUtf8(again, c.code_point);
    EXPECT_EQ(again, c.bytes);
    EXPECT_TRUE(IsValidUtf8(c.bytes));
  }
}

TEST(TextUtf8Test, DecodeRuneRefusesEveryIllFormedSequence) {
  const std::pair<const char*, std::string> cases[] = {
      // Overlong forms of every length, at both ends of their ranges.
      {"overlong 2-byte NUL", "\xc0\x80"},
      {"overlong 2-byte '/'", "\xc0\xaf"},
      {"overlong 2-byte U+007F", "\xc1\xbf"},
      {"overlong 3-byte NUL", "\xe0\x80\x80"},
      {"overlong 3-byte '/'", "\xe0\x80\xaf"},
      {"overlong 3-byte U+07FF", "\xe0\x9f\xbf"},
      {"overlong 4-byte NUL", "\xf0\x80\x80\x80"},
      {"overlong 4-byte '/'", "\xf0\x80\x80\xaf"},
      {"overlong 4-byte U+FFFF", "\xf0\x8f\xbf\xbf"},
      {"5-byte form", "\xf8\x88\x80\x80\x80"},
      {"6-byte form", "\xfc\x84\x80\x80\x80\x80"},
      // UTF-16 surrogates encoded directly.
      {"high surrogate first", "\xed\xa0\x80"},
      {"high surrogate last", "\xed\xaf\xbf"},
      {"low surrogate first", "\xed\xb0\x80"},
      {"low surrogate last", "\xed\xbf\xbf"},
      {"surrogate pair", "\xed\xa0\xbd\xed\xb8\x80"},
      // Beyond U+10FFFF.
      {"U+110000", "\xf4\x90\x80\x80"},
      {"F4 BF", "\xf4\xbf\xbf\xbf"},
      {"F5 lead", "\xf5\x80\x80\x80"},
      {"FF byte", "\xff"},
      {"FE byte", "\xfe"},
      // Cut short.
      {"2-byte missing 1", "\xc3"},
      {"3-byte missing 1", "\xe2\x82"},
      {"3-byte missing 2", "\xe2"},
      {"4-byte missing 1", "\xf0\x9f\x98"},
      {"4-byte missing 3", "\xf0"},
      {"cut by an ASCII byte",
       "\xe2\x82"
       "A"},
      // Continuation bytes alone.
      {"lone 80", "\x80"},
      {"lone BF", "\xbf"},
      {"two continuations", "\x80\x80"},
  };
  for (const auto& [name, bytes] : cases) {
    const DecodedRune r = DecodeRune(bytes);
    EXPECT_FALSE(r.valid) << name;
    EXPECT_EQ(r.code_point, kReplacementCharacter) << name;
    EXPECT_EQ(r.length, 1u) << name;
    EXPECT_FALSE(IsValidUtf8(bytes)) << name;
    // Every byte of an ill-formed sequence becomes one U+FFFD, except bytes
    // that start a valid sequence of their own after resynchronising.
    const std::string valid = ToValidUtf8(bytes);
    EXPECT_TRUE(IsValidUtf8(valid)) << name;
    EXPECT_TRUE(valid.starts_with(kReplacementUtf8)) << name;
  }
}

TEST(TextUtf8Test, DecodeRuneReadsAtAnOffsetAndStopsAtTheEnd) {
  const std::string text = "a\xc3\xa9\xe2\x82";
  EXPECT_EQ(DecodeRune(text, 0).code_point, U'a');
  const DecodedRune e = DecodeRune(text, 1);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.code_point, 0xE9u);
  EXPECT_EQ(e.length, 2u);
  EXPECT_FALSE(DecodeRune(text, 3).valid);  // a sequence cut by the end of the text
  EXPECT_FALSE(DecodeRune(std::string_view(text).substr(0, 2), 1).valid);
}

TEST(TextUtf8Test, ToValidUtf8ReplacesEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82"
       "A",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToValidUtf8(in), want) << in;
  std::string out;
  AppendUtf8(out, 0xD800);
  AppendUtf8(out, 0x110000);
  EXPECT_EQ(out, std::string(kReplacementUtf8) + std::string(kReplacementUtf8));
}

TEST(TextQuoteTest, EscapesControlsAndBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\xc2\\x85\""},  // C1 control
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xff", "\"\\xff\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteText(in), want) << in;
    EXPECT_EQ(EscapeText(in), want.substr(1, want.size() - 2)) << in;
  }
}

TEST(TextQuoteTest, ControlEscapesLeaveQuoteAndBackslashAndNameOnlyLineControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", "a\"b\\c"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\a\b\f\v", "\\x07\\x08\\x0c\\x0b"},
      {std::string("\x00\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"caf\xc3\xa9 \xc2\x9b\xff", "caf\xc3\xa9 \\xc2\\x9b\\xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeText(in, Escapes::kControls), want) << in;
}

TEST(TextTest, SplitWithoutEscape) {
  using Pieces = std::vector<std::string>;
  const std::pair<std::string, Pieces> cases[] = {
      {"", {""}},
      {"a|b|c", {"a", "b", "c"}},
      {"a|", {"a", ""}},
      {"|", {"", ""}},
      {"a\\|b|c", {"a\\|b", "c"}},
      {"a\\\\|b", {"a\\\\", "b"}},
      {"a\\\\\\|b", {"a\\\\\\|b"}},
      {"a\\x|b", {"a\\x", "b"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitWithoutEscape(in, '|'), want) << in;
  EXPECT_EQ(SplitWithoutEscape("n\\;x;p;d", ';'), (Pieces{"n\\;x", "p", "d"}));
}

TEST(TextTest, Unescape) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\|b", "a|b"},
      {"a\\;b", "a;b"},
      {"a\\\\b", "a\\b"},
      {"a\\:b\\/c\\-d\\,e", "a\\:b\\/c\\-d\\,e"},
      {"\\\\|", "\\|"},
      {"\\\\;", "\\;"},
      {"plain", "plain"},
      {"", ""},
      {"user\\\\\\:x", "user\\\\:x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Unescape(in), want) << in;
}

TEST(TextTest, TrimAndCase) {
  const std::pair<std::string, std::string> trimmed[] = {
      {"", ""},     {" \t\n\v\f\r", ""},        {"  a b\r\n", "a b"},
      {"\tx", "x"}, {"x\xc2\xa0", "x\xc2\xa0"},  // ASCII white space only
  };
  for (const auto& [in, want] : trimmed) EXPECT_EQ(TrimSpace(in), want) << in;
  EXPECT_EQ(Trim(" \t a \r\n", " \t"), "a \r\n");
  EXPECT_EQ(Trim("--", "-"), "");

  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_EQ(ToLower("HTTPS://Host.Example:1"), "https://host.example:1");
}

}  // namespace
}  // namespace lumora::foundation::text
