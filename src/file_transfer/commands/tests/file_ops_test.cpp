#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_transfer/commands/file_ops.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::commands {
namespace {
namespace fs = std::filesystem;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

TEST(FileOpsTest, NewFileNeverWritesThroughALink) {
  TempDir dir;
  // A free name is created exclusively.
  ASSERT_TRUE(CreateEmptyFile(dir.File("new"), CreateMode::kExclusive));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "new"));
  EXPECT_FALSE(CreateEmptyFile(dir.File("new"), CreateMode::kExclusive));

  // A dangling link planted at the name fails and nothing appears where it
  // points.
  fs::create_symlink(dir.path() / "planted-target", dir.path() / "planted");
  EXPECT_FALSE(CreateEmptyFile(dir.File("planted"), CreateMode::kExclusive));
  EXPECT_FALSE(fs::exists(dir.path() / "planted-target"));

  // Truncating an existing file works; truncating through a link fails and
  // leaves the linked file as it was.
  WriteFile(dir.path() / "full", "content");
  ASSERT_TRUE(CreateEmptyFile(dir.File("full"), CreateMode::kTruncate));
  EXPECT_EQ(fs::file_size(dir.path() / "full"), 0U);
  WriteFile(dir.path() / "precious", "keep");
  fs::create_symlink(dir.path() / "precious", dir.path() / "to-precious");
  EXPECT_FALSE(CreateEmptyFile(dir.File("to-precious"), CreateMode::kTruncate));
  EXPECT_EQ(ReadFile(dir.path() / "precious"), "keep");
}

TEST(FileOpsTest, MakeDirectoriesWithParents) {
  TempDir dir;
  ASSERT_TRUE(MakeDirectories(dir.File("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
  EXPECT_TRUE(MakeDirectories(dir.File("a/b"), 0755));  // existing: success
  WriteFile(dir.path() / "file", "");
  EXPECT_FALSE(MakeDirectories(dir.File("file"), 0755));
  EXPECT_FALSE(MakeDirectories(dir.File("file/sub"), 0755));
}

TEST(FileOpsTest, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside.path() / "kept", "kept");
  WriteFileWithParents(dir.path() / "tree/a/b/file", "x");
  fs::create_symlink(outside.path(), dir.path() / "tree/a/to-outside");
  fs::create_symlink(dir.path() / "gone", dir.path() / "tree/dangling");
  ASSERT_TRUE(RemoveTree(dir.File("tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
  EXPECT_EQ(ReadFile(outside.path() / "kept"), "kept");

  // A link given directly is removed itself.
  fs::create_symlink(outside.path(), dir.path() / "link");
  ASSERT_TRUE(RemoveTree(dir.File("link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::exists(outside.path() / "kept"));
}

TEST(FileOpsTest, CopyTreeMergesAndSkipsWhatItCannotCopy) {
  TempDir dir;
  WriteFileWithParents(dir.path() / "src/top.txt", "new top");
  WriteFileWithParents(dir.path() / "src/sub/inner.txt", "inner");
  ASSERT_EQ(::chmod(dir.File("src/sub/inner.txt").c_str(), 0640), 0);
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("src/sub/inner.txt").c_str(), times, 0), 0);
  ASSERT_EQ(::mkfifo(dir.File("src/pipe").c_str(), 0644), 0);
  WriteFile(dir.path() / "src/to-link", "source data");
  WriteFile(dir.path() / "precious", "keep");

  // The destination already holds part of the tree: a file to overwrite,
  // one to keep, and a link planted where a file will be copied.
  WriteFileWithParents(dir.path() / "dst/top.txt", "old top");
  WriteFileWithParents(dir.path() / "dst/sub/other.txt", "other");
  fs::create_symlink(dir.path() / "precious", dir.path() / "dst/to-link");

  std::vector<std::string> notices;
  const Status s =
      CopyTree(dir.File("src"), dir.File("dst"), [&](const std::string& text) { notices.push_back(text); });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ReadFile(dir.path() / "dst/top.txt"), "new top");
  EXPECT_EQ(ReadFile(dir.path() / "dst/sub/inner.txt"), "inner");
  EXPECT_EQ(ReadFile(dir.path() / "dst/sub/other.txt"), "other");
  EXPECT_EQ(fs::status(dir.path() / "dst/sub/inner.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("dst/sub/inner.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  // The pipe is not read (it would wait for a writer) and the planted link
  // is not written through.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "dst/pipe")));
  EXPECT_EQ(ReadFile(dir.path() / "precious"), "keep");
  EXPECT_EQ(notices,
            (std::vector<std::string>{"Failed to retrieve source: " + dir.File("src/pipe"),
                                      "Failed to find the destination: " + dir.File("dst/to-link")}));
}

TEST(FileOpsTest, CopyTreeSkipsADirectoryLinkPlantedInTheDestination) {
  TempDir dir;
  TempDir elsewhere;
  WriteFileWithParents(dir.path() / "src/sub/inner.txt", "inner");
  WriteFileWithParents(dir.path() / "src/after.txt", "after");
  fs::create_directory(dir.path() / "dst");
  fs::create_symlink(elsewhere.path(), dir.path() / "dst/sub");
  std::vector<std::string> notices;
  ASSERT_TRUE(
      CopyTree(dir.File("src"), dir.File("dst"), [&](const std::string& t) { notices.push_back(t); }));
  EXPECT_EQ(notices, std::vector<std::string>{"Failed to find the destination: " + dir.File("dst/sub")});
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(ReadFile(dir.path() / "dst/after.txt"), "after");

  // A file copied into a directory that does not exist is skipped; a tree
  // gets its missing parents.
  notices.clear();
  ASSERT_TRUE(CopyTree(dir.File("src/after.txt"), dir.File("none/after.txt"),
                       [&](const std::string& t) { notices.push_back(t); }));
  EXPECT_EQ(notices,
            std::vector<std::string>{"Failed to find the destination: " + dir.File("none/after.txt")});
  ASSERT_TRUE(CopyTree(dir.File("src"), dir.File("new/parents/src"), [](const std::string&) {}));
  EXPECT_EQ(ReadFile(dir.path() / "new/parents/src/sub/inner.txt"), "inner");
}

TEST(FileOpsTest, CopyTreeEndsWhenADirectoryCannotBeMade) {
  TempDir dir;
  WriteFileWithParents(dir.path() / "src/sub/inner.txt", "inner");
  WriteFileWithParents(dir.path() / "dst/sub", "a file where a directory goes");
  std::vector<std::string> notices;
  EXPECT_FALSE(
      CopyTree(dir.File("src"), dir.File("dst"), [&](const std::string& t) { notices.push_back(t); }));
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(CopyTree(dir.File("missing"), dir.File("dst2"), [](const std::string&) {}));
}

}  // namespace
}  // namespace lumora::file_transfer::commands
