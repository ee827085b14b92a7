#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_transfer/commands/duplicates.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::commands {
namespace {
namespace fs = std::filesystem;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

// Files are given by name, directories with a trailing "/".
void Populate(const TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (n.ends_with('/')) {
      fs::create_directory(dir.path() / n.substr(0, n.size() - 1));
    } else {
      WriteFile(dir.path() / n, "x");
    }
  }
}

// The next number after the highest of the same kind and extension.
TEST(DuplicatesTest, EntryDuplicateTakesOneAboveTheHighest) {
  struct Case {
    std::vector<std::string> present;
    std::string entry, want;
  };
  const std::vector<Case> cases = {
      {{"photo.jpg", "photo(2).jpg", "photo(7).png"}, "photo.jpg", "photo(3).jpg"},
      {{"data/", "data(9)"}, "data/", "data(1)"},
      {{"report.txt", "report(4).txt"}, "report.txt", "report(5).txt"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar(1).gz"},
      {{".bashrc"}, ".bashrc", "(1).bashrc"},
      {{"x.txt", "x(a).txt", "x(12)b.txt", "x (3).txt"}, "x.txt", "x(1).txt"},
      {{"x.txt", "x(3)/"}, "x.txt", "x(1).txt"},  // a directory does not count for a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    Populate(dir, c.present);
    const std::string entry =
        dir.File(c.entry.ends_with('/') ? c.entry.substr(0, c.entry.size() - 1) : c.entry);
    Result<std::string> got = createEntryDuplicate(entry, dir.str());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, dir.File(c.want));
  }
}

TEST(DuplicatesTest, EntryDuplicateFailsWithoutEntryOrDirectory) {
  TempDir dir;
  EXPECT_FALSE(createEntryDuplicate(dir.File("missing.txt"), dir.str()));
  WriteFile(dir.path() / "a.txt", "x");
  EXPECT_FALSE(createEntryDuplicate(dir.File("a.txt"), dir.File("no-such-dir")));
  // Nothing counted (the entry lives elsewhere) gives number 0.
  TempDir other;
  Result<std::string> zero = createEntryDuplicate(dir.File("a.txt"), other.str());
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, other.File("a(0).txt"));
}

}  // namespace
}  // namespace lumora::file_transfer::commands
