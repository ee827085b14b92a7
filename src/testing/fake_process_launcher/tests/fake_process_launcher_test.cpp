#include "testing/fake_process_launcher/fake_process_launcher.hpp"

#include <gtest/gtest.h>

namespace lumora::testing::fake_process_launcher {
namespace {

namespace launcher = platform::process_launcher;

launcher::LaunchOptions Program(std::string program) {
  launcher::LaunchOptions options;
  options.argv = {std::move(program)};
  return options;
}

TEST(FakeProcessLauncherTest, RunsNothingAndAnswersAsScripted) {
  FakeProcessLauncher fake;
  Result<int> refused = fake.Launch(Program("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotExpected);
  EXPECT_TRUE(fake.LaunchDetached(Program("b")));

  fake.SetLaunchResult(41);
  fake.SetDetachedResult(Fail("no"));
  EXPECT_EQ(fake.Launch(Program("c")).value(), 41);
  EXPECT_FALSE(fake.LaunchDetached(Program("d")));

  ASSERT_EQ(fake.Launches().size(), 2u);
  EXPECT_EQ(fake.Launches()[0].argv[0], "a");
  EXPECT_EQ(fake.Launches()[1].argv[0], "c");
  ASSERT_EQ(fake.Detached().size(), 2u);
  EXPECT_EQ(fake.Detached()[1].argv[0], "d");
  EXPECT_EQ(fake.Launched(), 4);
}

TEST(FakeProcessLauncherTest, HandsEveryStartOnToTheRealLauncher) {
  FakeProcessLauncher fake(launcher::SystemLauncher());
  Result<int> pid = fake.Launch(Program("/bin/true"));
  ASSERT_TRUE(pid) << pid.error().message();
  Result<launcher::ExitStatus> ended = launcher::WaitForExit(*pid);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success());
  // The real launcher's refusal comes back as it is.
  EXPECT_FALSE(fake.Launch(Program("/nonexistent/program")));
  EXPECT_EQ(fake.Launched(), 2);
}

}  // namespace
}  // namespace lumora::testing::fake_process_launcher
