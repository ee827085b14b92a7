#include "foundation/features/features.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"

namespace lumora::features {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "features-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class LogCapture final : public logger::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::shared_ptr<LogCapture> InstallCapture() {
  static TempDir logs_dir;
  logger::Config cfg;
  cfg.LogsPath = logs_dir.path().string();
  logger::Init(cfg);
  auto c = std::make_shared<LogCapture>();
  logger::SetWriter(c);
  return c;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  auto logs = InstallCapture();
  const std::string file = dir_.File(".features.env");
  fs::create_directory(file);
  Features f(file);
  EXPECT_FALSE(f.DhcpServer);
  EXPECT_NE(logs->Text().find("  info:  error loading features file\n"), std::string::npos) << logs->Text();
  EXPECT_FALSE(f.Load());
}

}  // namespace
}  // namespace lumora::features
