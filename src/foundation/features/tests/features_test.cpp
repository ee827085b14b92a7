#include "foundation/features/features.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::features {
namespace {
namespace fs = std::filesystem;

using testing::test_support::ReadFile;
using testing::test_support::TempDir;

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DHCP_SERVER", "NTP_SERVER", "APN", "DISCOVER_DEVICES"}) ::unsetenv(name);
  }
  TempDir dir_;
};

TEST_F(FeaturesTest, MissingFileGivesAllOffAndSaveRoundTrips) {
  const std::string file = dir_.File(".features.env");
  Features f(file);
  EXPECT_FALSE(f.DhcpServer);
  EXPECT_FALSE(f.NtpServer);
  EXPECT_FALSE(f.Apn);
  EXPECT_FALSE(f.DiscoverDevices);

  f.NtpServer = true;
  f.DiscoverDevices = true;
  ASSERT_TRUE(f.Save());
  EXPECT_EQ(ReadFile(file),
            "APN=\"false\"\nDHCP_SERVER=\"false\"\nDISCOVER_DEVICES=\"true\"\nNTP_SERVER=\"true\"\n");
  Features back(file);
  EXPECT_FALSE(back.DhcpServer);
  EXPECT_TRUE(back.NtpServer);
  EXPECT_FALSE(back.Apn);
  EXPECT_TRUE(back.DiscoverDevices);
}

TEST_F(FeaturesTest, UnreadableFileIsLoggedAndDefaultsKept) {
  testing::test_support::LogCapture logs;
  const std::string file = dir_.File(".features.env");
  fs::create_directory(file);
  Features f(file);
  EXPECT_FALSE(f.DhcpServer);
  EXPECT_NE(logs.Text().find("  info:  error loading features file\n"), std::string::npos) << logs.Text();
  EXPECT_FALSE(f.Load());
}

}  // namespace
}  // namespace lumora::foundation::features
