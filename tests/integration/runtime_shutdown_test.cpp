// The orderly shutdown of the test build of zk-lumora-runtime as a real
// process: each quit signal runs the shutdown sequence once and in its fixed
// order, and a shutdown step that never returns is ended by the 10 s
// watchdog with status 0.

#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_harness.hpp"

namespace {

using ::lumora::integration::Count;
using ::lumora::integration::NotInOrder;
using ::lumora::integration::RuntimeProcess;
using ::lumora::integration::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr const char* kQuit = "External request to quit";
constexpr const char* kWatchdog = "Shutdown did not finish within 10s, forcing process exit";

// The log lines of the whole shutdown sequence, in its order.
const std::vector<std::string>& ShutdownLines() {
  static const std::vector<std::string> lines = {
      kQuit,
      "Test step: 1:1 NAT reconciliation cancelled",
      "Test step: mqtt shutdown",
      "Test step: port forwarding reset",
      "Test step: 1:1 NAT reset",
      "Test step: gateway routes reset",
      "Test step: upload retention stop",
      "Stop web server",
      "Stop local web server",
      "Test step: discovery stop",
      "Test step: access control close",
      "Test step: near-runtime search stop",
  };
  return lines;
}

// Started and serving: both web servers are up. The local one is up first;
// the other makes its certificates at the first start, which can take
// seconds on a loaded machine, and a stop waits for that.
const std::regex kServing(R"(Starting local web server \(TLS=false)");
const std::regex kPublicServing(R"(Starting web server \(TLS=true)");

class QuitSignal : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignal, RunsTheShutdownSequenceOnceInOrderAndExitsZero) {
  ScratchDir dir("runtime-signal-");
  RuntimeProcess runtime(kExecutable, dir);
  ASSERT_TRUE(runtime.Spawn({}));
  ASSERT_TRUE(runtime.AwaitOutput(kServing)) << runtime.Output();
  ASSERT_TRUE(runtime.AwaitOutput(kPublicServing)) << runtime.Output();

  ASSERT_TRUE(runtime.Signal(GetParam()));
  const auto status = runtime.AwaitExit();
  ASSERT_TRUE(status) << "no exit within the deadline\n" << runtime.Output();
  const std::string out = runtime.Output();
  EXPECT_EQ(*status, 0) << out;
  const auto missing = NotInOrder(out, ShutdownLines());
  EXPECT_FALSE(missing) << "missing or out of order: " << *missing << "\n" << out;
  EXPECT_EQ(Count(out, kQuit), 1) << out;
  EXPECT_EQ(Count(out, "Test step: access control close"), 1) << "the sequence runs once\n" << out;
  EXPECT_THAT(out, Not(HasSubstr("Shutdown did not finish")));
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, ::testing::Values(SIGINT, SIGTERM, SIGQUIT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param));
                         });

TEST(ShutdownWatchdog, EndsAHangingShutdownWithStatusZeroAfterTenSeconds) {
  ScratchDir dir("runtime-watchdog-");
  RuntimeProcess runtime(kExecutable, dir);
  // Discovery stops right after the web servers.
  std::vector<std::string> env = {"LUMORA_TEST_HANG_SHUTDOWN=discovery"};
  // The forced exit leaves the threads of the hanging sequence unjoined on
  // purpose; a ThreadSanitizer build would report each as leaked and end
  // with its own status. Races are still reported.
  if (const char* tsan = std::getenv("TSAN_OPTIONS"); tsan != nullptr) {
    env.push_back(std::string("TSAN_OPTIONS=") + tsan + ":report_thread_leaks=0");
  }
  ASSERT_TRUE(runtime.Spawn({}, env));
  ASSERT_TRUE(runtime.AwaitOutput(kServing)) << runtime.Output();
  ASSERT_TRUE(runtime.AwaitOutput(kPublicServing)) << runtime.Output();

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.Signal(SIGTERM));
  ASSERT_TRUE(runtime.AwaitOutput(std::regex("Test step: discovery hangs"))) << runtime.Output();
  // A second quit signal while the sequence hangs neither ends the process
  // nor starts the sequence again.
  ASSERT_TRUE(runtime.Signal(SIGINT));

  const auto status = runtime.AwaitExit();
  const auto took = std::chrono::steady_clock::now() - stopped;
  ASSERT_TRUE(status) << "no exit within the deadline\n" << runtime.Output();
  const std::string out = runtime.Output();
  EXPECT_EQ(*status, 0) << out;
  EXPECT_GE(took, 9500ms) << "the watchdog waits 10 s from the stop signal";
  EXPECT_LT(took, 20s);
  EXPECT_EQ(Count(out, kWatchdog), 1) << out;
  EXPECT_EQ(Count(out, kQuit), 1) << out;
  const auto missing = NotInOrder(
      out, {kQuit, "Stop web server", "Stop local web server", "Test step: discovery hangs", kWatchdog});
  EXPECT_FALSE(missing) << "missing or out of order: " << *missing << "\n" << out;
  EXPECT_THAT(out, Not(HasSubstr("Test step: access control close"))) << "nothing after the hanging step";
}

}  // namespace
