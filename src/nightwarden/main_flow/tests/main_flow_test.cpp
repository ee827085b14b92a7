#include "nightwarden/main_flow/main_flow.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::nightwarden::main_flow {
namespace {

using Mode = CommandLine::Mode;

TEST(ParseCommandLineTest, TheFirstWordDecides) {
  struct Case {
    std::vector<std::string_view> args;
    Mode mode;
    std::string_view word;  // the action or the transaction file
    bool debug;
    bool quiet;
  };
  const Case cases[] = {
      {{}, Mode::kService, "", false, false},
      {{"-d", "-q"}, Mode::kService, "", true, true},
      {{"update-guard", "/data/update-guard/.update-guard.json"},
       Mode::kUpdateGuard,
       "/data/update-guard/.update-guard.json",
       false,
       false},
      // Two further words: the service, not the guard.
      {{"update-guard", "a", "b"}, Mode::kService, "", false, false},
      {{"update-guard", "a", "-d"}, Mode::kService, "", true, false},
      {{"update-guard"}, Mode::kService, "", false, false},
      {{"install", "-d"}, Mode::kControl, "install", true, false},
      {{"uninstall"}, Mode::kControl, "uninstall", false, false},
      {{"start", "-q"}, Mode::kControl, "start", false, true},
      {{"stop"}, Mode::kControl, "stop", false, false},
      {{"restart", "-q", "-d"}, Mode::kControl, "restart", true, true},
      // Only the first word is a control word.
      {{"-d", "install"}, Mode::kService, "", true, false},
      {{"Install"}, Mode::kService, "", false, false},
      {{"status"}, Mode::kService, "", false, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto a : c.args) shown += std::string(a) + " ";
    const CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.mode, c.mode) << shown;
    EXPECT_EQ(c.mode == Mode::kUpdateGuard ? got.transactionFile : got.action, c.word) << shown;
    EXPECT_EQ(got.debug, c.debug) << shown;
    EXPECT_EQ(got.quiet, c.quiet) << shown;
  }
}

TEST(MainTest, TheUpdateGuardRunsThroughItsHook) {
  std::string seen;
  const Hooks hooks{.updateGuard = [&](const std::string& file) {
    seen = file;
    return Status(Fail("release kept\nafter the mark"));
  }};
  std::vector<std::string> words = {"nightwarden", "update-guard", "/tmp/tx.json"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main(static_cast<int>(argv.size()), argv.data(), hooks), 1);
  // The error as one line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "release kept after the mark\n");
  EXPECT_EQ(seen, "/tmp/tx.json");

  const Hooks passing{.updateGuard = [](const std::string&) { return Ok(); }};
  EXPECT_EQ(Main(static_cast<int>(argv.size()), argv.data(), passing), 0);

  // Not built in: a clear one-line error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main(static_cast<int>(argv.size()), argv.data()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "update guard is not part of this build\n");
}

TEST(MainTest, TheBuiltProgramCarriesTheUpdateGuard) {
  const Hooks built = ProductionHooks();
  ASSERT_TRUE(built.updateGuard);
  // A transaction that is not there ends the guard with the read error.
  const Status status = built.updateGuard("/nonexistent/update-guard/.update-guard.json");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(std::errc::no_such_file_or_directory)) << status.error().message();
}

}  // namespace
}  // namespace lumora::nightwarden::main_flow
