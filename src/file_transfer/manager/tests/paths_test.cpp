#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_transfer/manager/paths.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::manager {
namespace {

namespace ts = testing::test_support;

TEST(Paths, CleanDirAndBase) {
  struct Case {
    std::string in, clean;
  };
  const Case cases[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},   {"../../a", "../../a"},
      {"a/../..", ".."}, {"/", "/"},
      {"./", "."},       {"a/b/../../c", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(DirOf("/srv/a.txt"), "/srv");
  EXPECT_EQ(DirOf("/a.txt"), "/");
  EXPECT_EQ(BaseOf("/srv/a.txt"), "a.txt");
}

TEST(Paths, SafeJoinIsLexicalContainment) {
  struct Case {
    std::string base, relative, result, error;
  };
  const Case cases[] = {
      {"/home/u", "", "/home/u", ""},
      {"/home/u/", "", "/home/u/", ""},
      {"/home/u", "docs", "/home/u/docs", ""},
      {"/home/u", "docs//x/./", "/home/u/docs/x", ""},
      {"/home/u", "a/../b", "/home/u/b", ""},
      {"/home/u", ".", "/home/u", ""},
      {"/home/u", "/etc", "", "absolute path not allowed"},
      {"/home/u", "..", "", "path escapes base directory"},
      {"/home/u", "../x", "", "path escapes base directory"},
      {"/home/u", "a/../../x", "", "path escapes base directory"},
      {"/", "etc", "/etc", ""},
      {"/home/u", "link-to-root/etc", "/home/u/link-to-root/etc", ""},  // links are not resolved
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.relative);
    Result<std::string> joined = safeJoin(c.base, c.relative);
    if (c.error.empty()) {
      ASSERT_TRUE(joined) << joined.error().message();
      EXPECT_EQ(*joined, c.result);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().message(), c.error);
    }
  }
}

TEST(Paths, DestinationOfAnOfferedFile) {
  struct Case {
    const char* label;
    std::string path, name;
    std::int64_t size;
    std::string result, error;
  };
  const Case cases[] = {
      {"plain", "", "a.txt", 3, "/b/a.txt", ""},
      {"leading slash dropped", "/docs", "a.txt", 3, "/b/docs/a.txt", ""},
      {"two slashes", "//etc", "passwd", 3, "", "absolute path not allowed"},
      {"escape", "../x", "a", 3, "", "path escapes base directory"},
      {"slash in name", "", "a/b", 3, "", "invalid file name"},
      {"backslash in name", "", "a\\b", 3, "", "invalid file name"},
      {"colon in name", "", "c:d", 3, "", "invalid file name"},
      {"NUL in name", "", std::string("a\0b", 3), 3, "", "invalid file name"},
      {"dot dot", "", "..", 3, "", "invalid file name"},
      {"dot", "", ".", 3, "", "invalid file name"},
      {"empty name", "", "", 3, "", "missing file name"},
      {"negative size", "", "a", -1, "", "invalid file size"},
      {"path checked before name", "/../..", "", 3, "", "path escapes base directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    protocol::FileDescriptor f;
    f.Path = c.path;
    f.Name = c.name;
    f.Size = c.size;
    Result<std::string> dest = resolveUploadPath("/b", f);
    if (c.error.empty()) {
      ASSERT_TRUE(dest) << dest.error().message();
      EXPECT_EQ(*dest, c.result);
    } else {
      ASSERT_FALSE(dest);
      EXPECT_EQ(dest.error().message(), c.error);
    }
  }
}

TEST(Paths, DuplicateNames) {
  ts::TempDir dir;
  ts::WriteFile(dir.File("report(1).pdf"), "");
  ASSERT_EQ(::symlink("/nonexistent", dir.File("x(1).txt").c_str()), 0);
  struct Case {
    std::string name, result;
  };
  const Case cases[] = {
      {"report.pdf", "report(2).pdf"},
      {"archive.tar.gz", "archive.tar(1).gz"},
      {".bashrc", "(1).bashrc"},
      {"data", "data(1)"},
      {"x.txt", "x(2).txt"},  // a dangling link takes its name
      {"a.", "a(1)."},
  };
  for (const Case& c : cases) {
    Result<std::string> d = createDuplicatePath(dir.str(), c.name);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d, dir.File(c.result)) << c.name;
  }
}

TEST(Paths, EveryDuplicateTakenFails) {
  ts::TempDir dir;
  for (int n = 1; n <= 9999; ++n) ts::WriteFile(dir.File("f(" + std::to_string(n) + ").txt"), "");
  EXPECT_FALSE(createDuplicatePath(dir.str(), "f.txt"));
  Result<ConflictDecision> d = resolveUploadConflict(dir.File("f(1).txt"), "f.txt", "duplicate");
  EXPECT_FALSE(d);
}

TEST(Paths, ConflictRule) {
  ts::TempDir dir;
  const std::string existing = dir.File("a.txt");
  const std::string missing = dir.File("b.txt");
  ts::WriteFile(existing, "12345");
  struct Case {
    std::string path, action;
    std::string result_name, applied;
    bool conflict;
  };
  const Case cases[] = {
      {missing, "override", "b.txt", "none", false},           {missing, "none", "b.txt", "none", false},
      {existing, "override", "a.txt", "override", false},      {existing, "skip", "a.txt", "skip", false},
      {existing, "duplicate", "a(1).txt", "duplicate", false}, {existing, "none", "a.txt", "none", true},
      {existing, "rename", "a.txt", "rename", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.action);
    Result<ConflictDecision> d = resolveUploadConflict(c.path, BaseOf(c.path), c.action);
    ASSERT_TRUE(d);
    EXPECT_EQ(BaseOf(d->path), c.result_name);
    EXPECT_EQ(d->name, c.result_name);
    EXPECT_EQ(d->action, c.applied);
    EXPECT_EQ(d->conflict, c.conflict);
  }
}

TEST(Paths, ConflictMessage) {
  ts::TempDir dir;
  const std::string existing = dir.File("a.txt");
  ts::WriteFile(existing, "12345");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, existing.c_str(), times, 0), 0);
  protocol::ControlMessage m = uploadConflictMessage("c", existing, 0, 0);
  EXPECT_EQ(m.Op, "upload.conflict");
  EXPECT_EQ(m.Path, dir.str());
  EXPECT_EQ(m.Entry, "a.txt");
  ASSERT_TRUE(m.IncomingSize);
  EXPECT_EQ(*m.IncomingSize, 0);
  EXPECT_FALSE(m.IncomingMtime) << "only above 0";
  EXPECT_EQ(m.ExistingSize, 5);
  EXPECT_EQ(m.ExistingMtime, 1700000000123);
  m = uploadConflictMessage("c", dir.File("gone"), 7, 99);
  EXPECT_EQ(m.IncomingMtime, 99);
  EXPECT_FALSE(m.ExistingSize);
  EXPECT_FALSE(m.ExistingMtime);
}

}  // namespace
}  // namespace lumora::file_transfer::manager
