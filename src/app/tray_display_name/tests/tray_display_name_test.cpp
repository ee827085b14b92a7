// The names from outside as the tray shows them.

#include "app/tray_display_name/tray_display_name.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::app::tray_display_name {
namespace {

TEST(TrayDisplayNameTest, CleansNamesFromOutside) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string eighty(80, 'a');
  const std::vector<Case> cases = {
      {"plain", "Ann", "Ann"},
      {"empty", "", ""},
      {"only blanks", " \t\r\n ", ""},
      {"control characters, tabs and line feeds",
       "  ann\tde\x01vries\r\nsupport\x7f"
       "desk ",
       "ann de vries support desk"},
      {"C1 control (U+0085) and no-break space",
       "a\xc2\x85"
       "b\xc2\xa0"
       "c",
       "a b c"},
      {"format characters: zero-width space, joiner, BOM, bidi override",
       "ann\xe2\x80\x8b"
       "bob\xe2\x80\x8d\xef\xbb\xbf"
       "eve\xe2\x80\xae",
       "ann bob eve"},
      {"other scripts stay", "M\xc3\xbcller \xe5\xb1\xb1\xe7\x94\xb0",
       "M\xc3\xbcller \xe5\xb1\xb1\xe7\x94\xb0"},
      {"cut to 80 code points", eighty + "bcd", eighty},
      // Multi-byte characters count once: 81 of them cut to 80.
      {"cut counts code points",
       [] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"the cut comes after the spaces are joined", std::string(40, 'x') + "\t\t\t\t" + std::string(50, 'y'),
       std::string(40, 'x') + " " + std::string(39, 'y')},
      {"no space is left as the last after the cut", std::string(79, 'x') + " \x01 y", std::string(79, 'x')},
      {"bytes that are not UTF-8",
       "ann\xff\xfe"
       "bob\xc3",
       "ann\xef\xbf\xbd\xef\xbf\xbd"
       "bob\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trayDisplayName(c.in), c.out);
  }
}

}  // namespace
}  // namespace lumora::app::tray_display_name
