#include "foundation/printable/printable.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace lumora::foundation::printable {
namespace {

TEST(PrintableTest, SanitizePrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello\tworld\n", "helloworld"},
      {"two words", "two words"},
      {"caf\xc3\xa9 e\xcc\x81", "caf\xc3\xa9 e\xcc\x81"},  // letter, combining mark
      {"\xc2\xa0nbsp\xe2\x80\x83", "nbsp"},                // other spaces dropped
      {"zero\xe2\x80\x8bwidth", "zerowidth"},              // format character
      {"bell\x07\x1b[0m", "bell[0m"},                      // controls
      {"\xe2\x82\xac 1\xc2\xbd \xf0\x9f\x98\x80", "\xe2\x82\xac 1\xc2\xbd \xf0\x9f\x98\x80"},
      {"line\xe2\x80\xa8sep", "linesep"},                        // line separator
      {"bad\xff", "bad\xef\xbf\xbd"},                            // invalid byte
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut sequence, one mark per byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\xee\x80\x80pua", "pua"},                                // private use
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizePrintable(in), want) << in;
}

}  // namespace
}  // namespace lumora::foundation::printable
