#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "file_transfer/staging/staging.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::staging {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::test_support;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Staging, MakesTheDirectoriesAndNamesTheStagedFile) {
  ts::TempDir dir;
  const std::string destination = dir.File("a/b/report.pdf");
  Result<std::string> staged = stagedUploadPath(destination, 1234);
  ASSERT_TRUE(staged) << staged.error().message();
  // "upload-" + sha256("<destination>:1234").
  EXPECT_EQ(*staged, dir.File("a/b/.zk-lumora-upload/") + stagedUploadName(destination, 1234));
  EXPECT_EQ(stagedUploadName("/tmp/a", 5).size(), 7u + 64u);
  EXPECT_NE(stagedUploadName("/tmp/a", 5), stagedUploadName("/tmp/a", 6)) << "the size is part of the name";
  EXPECT_EQ(ModeOf(dir.File("a/b/.zk-lumora-upload")), 0700u);
  EXPECT_TRUE(fs::is_directory(dir.File("a/b")));

  // An own directory of another mode is taken and tightened.
  ASSERT_EQ(::chmod(dir.File("a/b/.zk-lumora-upload").c_str(), 0755), 0);
  ASSERT_TRUE(stagedUploadPath(destination, 1));
  EXPECT_EQ(ModeOf(dir.File("a/b/.zk-lumora-upload")), 0700u);
}

TEST(Staging, StagedNameIsTheHashOfDestinationAndSize) {
  ts::TempDir dir;
  const std::string file = dir.File("text");
  ts::WriteFile(file, "/srv/report.pdf:1234");
  Result<std::string> hash = sha256File(file);
  ASSERT_TRUE(hash);
  EXPECT_EQ(stagedUploadName("/srv/report.pdf", 1234), "upload-" + *hash);
}

TEST(Staging, ForeignOrFakeStagingDirectoriesAreRefused) {
  ts::TempDir dir;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& staging, const std::string& elsewhere)> plant;
  };
  const Case cases[] = {
      {"a link to a directory", false,
       [](const std::string& staging, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), staging.c_str()), 0);
       }},
      {"a dangling link", false,
       [](const std::string& staging, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), staging.c_str()), 0);
       }},
      {"a regular file", false,
       [](const std::string& staging, const std::string&) { ts::WriteFile(staging, "x"); }},
      {"another user's directory", true,
       [](const std::string& staging, const std::string&) {
         ASSERT_EQ(::mkdir(staging.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
         ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "[ SKIPPED CASE ] " << c.name << ": needs root to plant another user's directory\n";
      continue;
    }
    const std::string parent = dir.File("d" + std::to_string(++n));
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    const std::string staging = parent + "/.zk-lumora-upload";
    const std::string elsewhere = parent + "/elsewhere";
    ASSERT_NO_FATAL_FAILURE(c.plant(staging, elsewhere));
    const bool planted = fs::exists(fs::symlink_status(staging));
    const mode_t before = planted ? ModeOf(staging) : 0;
    Result<std::string> staged = stagedUploadPath(parent + "/file.bin", 10);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), "invalid staging directory");
    if (planted) {
      EXPECT_EQ(ModeOf(staging), before) << "never chmod what is not ours";
    }
    if (fs::is_directory(elsewhere)) {
      EXPECT_EQ(ModeOf(elsewhere), 0777u) << "a link's target is left alone";
    }
  }
}

TEST(Staging, Sha256OfFiles) {
  ts::TempDir dir;
  ts::WriteFile(dir.File("empty"), "");
  ts::WriteFile(dir.File("abc"), "abc");
  ts::WriteFile(dir.File("big"), std::string(200000, 'a'));
  EXPECT_EQ(*sha256File(dir.File("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*sha256File(dir.File("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Result<std::string> big = sha256File(dir.File("big"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 64u);
  Result<std::string> missing = sha256File(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace lumora::file_transfer::staging
