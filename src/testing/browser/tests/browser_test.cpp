#include "testing/browser/browser.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::testing::browser {
namespace {

namespace fs = std::filesystem;

TEST(InlinePageScripts, SharedScriptsTravelInsideThePage) {
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  test_support::WriteFile(dir.File("join.js"), "window.a = 1;\n");
  test_support::WriteFile(dir.File("more_2.js"), "window.b = 2;");
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"no script of the folder", "<p>x</p><script>window.c = 3;</script>",
       "<p>x</p><script>window.c = 3;</script>"},
      {"one script, the text kept around it", "<head></head><script src=\"join.js\"></script><p>after</p>",
       "<head></head><script>\nwindow.a = 1;\n</script><p>after</p>"},
      {"two scripts, and one twice, in order",
       "<script src=\"join.js\"></script><script src=\"more_2.js\"></script><script "
       "src=\"join.js\"></script>",
       "<script>\nwindow.a = 1;\n</script><script>\nwindow.b = 2;\n</script><script>\nwindow.a = "
       "1;\n</script>"},
      // Only a plain file name of the folder is taken; anything else is the
      // page's own business and stays as written.
      {"a path", "<script src=\"../join.js\"></script>", "<script src=\"../join.js\"></script>"},
      {"a URL", "<script src=\"http://192.0.2.1/join.js\"></script>",
       "<script src=\"http://192.0.2.1/join.js\"></script>"},
      {"not a .js name", "<script src=\"join\"></script>", "<script src=\"join\"></script>"},
      {"more attributes", "<script src=\"join.js\" defer></script>",
       "<script src=\"join.js\" defer></script>"},
      {"an unfinished element at the end", "<script src=\"join", "<script src=\"join"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> page = InlinePageScripts(c.html, dir.path());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(*page, c.want);
  }
}

TEST(InlinePageScripts, AScriptThatCannotTravelIsAnError) {
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  test_support::WriteFile(dir.File("ends.js"), "const s = '</SCRIPT>';\n");
  struct Case {
    const char* html;
    const char* names;
  };
  for (const Case& c : {Case{"<script src=\"missing.js\"></script>", "missing.js"},
                        Case{"<script src=\"ends.js\"></script>", "ends.js"}}) {
    SCOPED_TRACE(c.html);
    Result<std::string> page = InlinePageScripts(c.html, dir.path());
    ASSERT_FALSE(page) << *page;
    EXPECT_NE(page.error().message().find(c.names), std::string::npos) << page.error().message();
  }
}

// Every page of the tests opens: each shared script it names is there and
// is inlined.
TEST(InlinePageScripts, EveryTestPageInlines) {
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(BrowserPagesDir())) {
    if (entry.path().extension() != ".html") continue;
    ++pages;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string html = test_support::ReadFile(entry.path());
    Result<std::string> page = InlinePageScripts(html, BrowserPagesDir());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->find("<script src="), std::string::npos) << "a script of the page was left out";
  }
  EXPECT_GT(pages, 0) << "no pages in " << BrowserPagesDir();
}

}  // namespace
}  // namespace lumora::testing::browser
