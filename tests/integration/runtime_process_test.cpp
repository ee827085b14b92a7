// Runs the built zk-lumora-runtime as a real process: it serves its web
// interface, ends in order on SIGTERM, and refuses an update it cannot run.
// Each run has its own data and logs directories.

#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_harness.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::NotInOrder;
using ::lumora::integration::ReadAll;
using ::lumora::integration::RuntimeProcess;
using ::lumora::integration::ScratchDir;
using ::lumora::integration::StatusLine;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kExecutable = LUMORA_RUNTIME_EXE;

class RuntimeBody : public ::testing::Test {
 protected:
  ScratchDir dir_{"runtime-body-"};
  RuntimeProcess runtime_{kExecutable, dir_};
};

TEST_F(RuntimeBody, ServesTheWebInterfaceAndShutsDownInOrderOnSigterm) {
  ASSERT_TRUE(runtime_.Spawn({}));
  const auto port = runtime_.AwaitOutput(
      std::regex(R"(Starting web server \(TLS=true, local UI: http://localhost:(\d+)\))"));
  ASSERT_TRUE(port) << runtime_.Output();
  ASSERT_TRUE(runtime_.AwaitOutput(
      std::regex(R"(Starting local web server \(TLS=false, local UI: http://localhost:\d+\))")))
      << runtime_.Output();

  EXPECT_THAT(StatusLine(std::stoi(*port)), HasSubstr("HTTP/1.1 200")) << "the web interface answers";

  ASSERT_TRUE(runtime_.Signal(SIGTERM));
  const auto status = runtime_.AwaitExit();
  ASSERT_TRUE(status) << "no exit within the deadline\n" << runtime_.Output();
  EXPECT_EQ(*status, 0) << runtime_.Output();

  const std::string out = runtime_.Output();
  const auto missing =
      NotInOrder(out, {
                          "Device file not found at " + (dir_.Data() / ".device.env").string(),
                          "Skipping tray initialization: no graphical session available",
                          "External request to quit",
                          "Stop web server",
                          "Stop local web server",
                      });
  EXPECT_FALSE(missing) << "missing or out of order: " << *missing << "\n" << out;
  EXPECT_THAT(out, Not(HasSubstr("Shutdown did not finish")));
  // The records are saved and the lock is left behind, free.
  EXPECT_TRUE(fs::exists(dir_.Data() / ".device.env"));
  EXPECT_TRUE(fs::exists(dir_.Data() / ".features.env"));
}

// A write to a connection or pipe whose other end is gone raises SIGPIPE;
// the runtime answers it with EPIPE to the writer and goes on running.
TEST_F(RuntimeBody, SigpipeDoesNotEndTheRuntime) {
  ASSERT_TRUE(runtime_.Spawn({}));
  const auto port = runtime_.AwaitOutput(
      std::regex(R"(Starting web server \(TLS=true, local UI: http://localhost:(\d+)\))"));
  ASSERT_TRUE(port) << runtime_.Output();

  ASSERT_TRUE(runtime_.Signal(SIGPIPE));
  EXPECT_THAT(StatusLine(std::stoi(*port)), HasSubstr("HTTP/1.1 200")) << "the web interface still answers";

  ASSERT_TRUE(runtime_.Signal(SIGTERM));
  const auto status = runtime_.AwaitExit();
  ASSERT_TRUE(status) << "no exit within the deadline\n" << runtime_.Output();
  EXPECT_EQ(*status, 0) << runtime_.Output();
}

TEST_F(RuntimeBody, WebServerOffForThisRunOnly) {
  ASSERT_TRUE(runtime_.Spawn({"-w=false"}));
  ASSERT_TRUE(runtime_.AwaitOutput(std::regex("Skipping tray initialization"))) << runtime_.Output();
  ASSERT_TRUE(runtime_.Signal(SIGTERM));
  const auto status = runtime_.AwaitExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(runtime_.Output(), Not(HasSubstr("Starting web server")));
  EXPECT_THAT(ReadAll(dir_.Data() / ".preferences.env"), Not(HasSubstr("WEB_SERVER_ENABLED=\"false\"")))
      << "without -s nothing is written";
}

TEST_F(RuntimeBody, SaveWritesTheOverridesAndUpdateFailsClearly) {
  // A channel no catalogue has: the update fails without the network.
  ASSERT_TRUE(runtime_.Spawn({"-s", "-w=false", "-p", "secret-pass", "-u", "-update-channel", "nightly"}));
  const auto status = runtime_.AwaitExit();
  ASSERT_TRUE(status) << runtime_.Output();
  EXPECT_EQ(*status, 1);
  const std::string out = runtime_.Output();
  EXPECT_THAT(out, HasSubstr("Error updating device"));
  EXPECT_THAT(out, HasSubstr("invalid update channel \"nightly\""));
  EXPECT_THAT(out, Not(HasSubstr("Starting web server")));
  const std::string prefs = ReadAll(dir_.Data() / ".preferences.env");
  EXPECT_THAT(prefs, HasSubstr("WEB_SERVER_ENABLED=\"false\""));
  EXPECT_THAT(prefs, HasSubstr(R"(CONNECTIONS_PASSWORD="\$2b\$10\$)"));
  EXPECT_THAT(prefs + out, Not(HasSubstr("secret-pass"))) << "only the hash is kept";
}

}  // namespace
