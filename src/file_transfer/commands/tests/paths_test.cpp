#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_transfer/commands/paths.hpp"
#include "file_transfer/commands/validation.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::commands {
namespace {
using testing::test_support::ScopedEnv;

TEST(PathsTest, RelativePathAndInside) {
  struct Case {
    std::string base, target, rel;  // rel "!" for a failure
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/a", "/a", ".", false},        {"/a", "/a/b", "b", true},
      {"/a/", "/a/b/c/", "b/c", true}, {"/a", "/ab", "../ab", false},
      {"/a/b", "/a", "..", false},     {"/a/b", "/c/d", "../../c/d", false},
      {"/", "/x", "x", true},          {"/a/./b/..", "/a/c", "c", true},
      {"a", "/a", "!", false},         {"../a", "b", "!", false},
      {".", "x", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    Result<std::string> rel = RelativePath(c.base, c.target);
    if (c.rel == "!") {
      EXPECT_FALSE(rel);
    } else {
      ASSERT_TRUE(rel) << rel.error().message();
      EXPECT_EQ(*rel, c.rel);
    }
    EXPECT_EQ(pathIsInside(c.base, c.target), c.inside);
  }
}

TEST(PathsTest, ExtensionAndLastElement) {
  EXPECT_EQ(Extension("archive.tar.gz"), ".gz");
  EXPECT_EQ(Extension(".bashrc"), ".bashrc");
  EXPECT_EQ(Extension("data"), "");
  EXPECT_EQ(Extension("dir.d/file"), "");
  EXPECT_EQ(LastElement("/a/b/"), "b");
  EXPECT_EQ(LastElement("/"), "/");
  EXPECT_EQ(LastElement("x"), "x");
}

TEST(PathsTest, HomeDirectoryFallsBackToWorkingDirectory) {
  ScopedEnv env("HOME", "/somewhere/home");
  EXPECT_EQ(resolveHomeDir(), "/somewhere/home");
  env.Set("HOME", "");
  Result<std::string> cwd = AbsolutePath(".");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(resolveHomeDir(), *cwd);
  env.Unset("HOME");
  EXPECT_EQ(resolveHomeDir(), *cwd);
}

TEST(ValidationTest, NamesAndPaths) {
  struct Case {
    std::string cmd, entry, path, input, error;  // error "" for success
  };
  const std::string long_name(256, 'n');
  const std::string longest_name(255, 'n');
  const std::string long_path = "/" + std::string(4096, 'p');
  const std::vector<Case> cases = {
      {"", "x", "", "", "empty command"},
      {"  ", "x", "", "", "empty command"},
      {"chmod", "x", "", "", "unsupported command \"chmod\""},
      {" chmod ", "x", "", "", "unsupported command \"chmod\""},
      {"open", "", "", "", ""},
      {"open", "..", "", "", ""},
      {"open", " .. ", "", "", "invalid entry name"},
      {"open", "a/b", "", "", "entry name contains invalid path separators"},
      {"open", "a/b", "/ok", "", ""},  // only the path counts when given
      {"open", "", long_path, "", "path too long"},
      {"open", "", std::string("/a\0b", 4), "", "path contains invalid characters"},
      {"new file", "", "", "", "empty entry name"},
      {"new file", "   ", "", "", "empty entry name"},
      {"new file", long_name, "", "", "entry name too long"},
      {"new file", longest_name, "", "", ""},
      {"new file", std::string("a\0b", 3), "", "", "entry name contains invalid characters"},
      {"new directory", " . ", "", "", "invalid entry name"},
      {"delete", "..", "", "", "invalid entry name"},
      {"delete", "a\\b", "", "", "entry name contains invalid path separators"},
      {"download", "a/b", "", "", "entry name contains invalid path separators"},
      {"rename", "a", "", "", "empty entry name"},
      {"rename", "a", "", "b/c", "entry name contains invalid path separators"},
      {"rename", "a", "", "b", ""},
      {"move", "a", "", "", "empty path"},
      {"move", "a", "", "/dest", ""},
      {"move", "a", " ", "/dest", "empty path"},
      {"copy", "a", "src", long_path, "path too long"},
      {"copy", "a/b", "", "/dest", "entry name contains invalid path separators"},
      {"copy", "a", "", "dest", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cmd '" + c.cmd + "' entry size " + std::to_string(c.entry.size()));
    const Status s = validateCommandMessage(CommandMessage{"id", c.cmd, c.entry, c.path, c.input});
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace lumora::file_transfer::commands
