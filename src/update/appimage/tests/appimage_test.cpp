#include "update/appimage/appimage.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::update::appimage {
namespace {

namespace fs = std::filesystem;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

TEST(AppImageEnvironmentTest, TheExecutableMustRunFromInsideTheMountedImage) {
  TempDir dir("lumora-appimage-");
  const fs::path image = dir.path() / "Runtime.AppImage";
  const fs::path mount = dir.path() / "mount";
  WriteFile(image, "image");
  WriteFileWithParents(mount / "usr/bin/runtime", "program");
  fs::create_symlink(image, dir.path() / "link.AppImage");
  fs::create_directories(dir.path() / "elsewhere");
  WriteFile(dir.path() / "elsewhere/runtime", "program");

  const std::string exe = (mount / "usr/bin/runtime").string();
  EXPECT_EQ(validateAppImageEnvironment(image.string(), mount.string(), exe), image);
  EXPECT_EQ(
      validateAppImageEnvironment(" " + (dir.path() / "link.AppImage").string() + " ", mount.string(), exe),
      image)
      << "links are resolved";
  struct Case {
    std::string image, dir, exe;
  };
  const Case refused[] = {
      {"", mount.string(), exe},
      {image.string(), "", exe},
      {image.string(), mount.string(), ""},
      {image.string(), mount.string(), (dir.path() / "elsewhere/runtime").string()},
      {image.string(), mount.string(), mount.string()},
      {(dir.path() / "missing").string(), mount.string(), exe},
      {mount.string(), mount.string(), exe},
  };
  for (const Case& c : refused)
    EXPECT_TRUE(validateAppImageEnvironment(c.image, c.dir, c.exe).empty()) << c.image << " " << c.exe;
  EXPECT_TRUE(detectedAppImagePath().empty()) << "the test does not run from an AppImage";
}

TEST(AppImageFilesTest, OnlyRegularFilesAreReplacedOrRemoved) {
  TempDir dir("lumora-appimage-");
  const fs::path file = dir.path() / ".Runtime.AppImage.old";
  WriteFile(file, "old");
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_TRUE(requireRegularAppImageTarget(file));
  EXPECT_EQ(requireRegularAppImageTarget(dir.path() / "link").error().message(), kErrNotRegular);
  EXPECT_FALSE(requireRegularAppImageTarget(dir.path() / "missing"));

  EXPECT_EQ(removeRegularUpdateFile(dir.path() / "link").error().message(), kErrUnexpectedBackup);
  EXPECT_EQ(removeRegularUpdateFile(dir.path()).error().message(), kErrUnexpectedBackup);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(removeRegularUpdateFile(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(removeRegularUpdateFile(file)) << "a missing file is fine";
  EXPECT_TRUE(syncDirectory(dir.path()));
  EXPECT_FALSE(syncDirectory(dir.path() / "missing"));
}

}  // namespace
}  // namespace lumora::update::appimage
