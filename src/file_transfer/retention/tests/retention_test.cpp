#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "file_transfer/retention/retention.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::retention {
namespace {

// Without a registry a staged file is counted while held (twice held, once
// released: still held), a release runs once however often it is called,
// and an empty staging directory goes while one with a file stays.
TEST(RetentionWithoutRegistryTest, CountsHeldFilesAndRemovesOnlyEmptyDirectories) {
  testing::test_support::TempDir dir;
  const std::string staging = dir.File(".zk-lumora-upload");
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  const std::string staged = staging + "/upload-a";
  ReleaseStaging first, second;
  {
    std::lock_guard lock(stagingDirectoryMu());
    ASSERT_TRUE(observeUploadDirectoryLocked(staging, true));
    auto a = retainOpenUploadLocked(staged, -1);
    auto b = retainOpenUploadLocked(staged, -1);
    ASSERT_TRUE(a && b);
    first = *a;
    second = *b;
    EXPECT_TRUE(stagedFileActiveLocked(staged));
  }
  first();
  first();
  {
    std::lock_guard lock(stagingDirectoryMu());
    EXPECT_TRUE(stagedFileActiveLocked(staged));
  }
  second();
  {
    std::lock_guard lock(stagingDirectoryMu());
    EXPECT_FALSE(stagedFileActiveLocked(staged));
    EXPECT_TRUE(forgetCompletedUploadLocked(staged));
    std::ofstream(staged) << "x";
    removeEmptyUploadStagingLocked(staging);
    EXPECT_TRUE(std::filesystem::exists(staging));
    std::filesystem::remove(staged);
    removeEmptyUploadStagingLocked(staging);
    EXPECT_FALSE(std::filesystem::exists(staging));
  }
}

}  // namespace
}  // namespace lumora::file_transfer::retention
