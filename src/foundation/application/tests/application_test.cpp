#include "foundation/application/application.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace lumora::foundation::application {
namespace {

Config RuntimeConfig() { return Config{.Code = "V48817.63", .Name = "ZK Lumora Runtime", .Description = ""}; }

TEST(Application, NewCompletesTheBuildValues) {
  const Application app = New(RuntimeConfig());
  EXPECT_EQ(app.version.String(), "2.2.174");
  EXPECT_EQ(app.config.Major, "2");
  EXPECT_EQ(app.config.Minor, "2");
  EXPECT_EQ(app.config.Patch, "174");
  EXPECT_EQ(app.config.Package, "zk-lumora-runtime");
  EXPECT_EQ(app.config.Code, "V48817.63");
  EXPECT_EQ(app.config.Name, "ZK Lumora Runtime");
  EXPECT_EQ(app.String(), "zk-lumora-runtime V2.2.174");
  EXPECT_EQ(app.version.GitBranch, "dev");
  EXPECT_TRUE(std::regex_match(app.version.GitCommit, std::regex("[0-9a-f]{40}"))) << app.version.GitCommit;
  EXPECT_FALSE(app.version.BuildDate.empty());
  EXPECT_EQ(app.version.Platform.rfind("linux/", 0), 0u) << app.version.Platform;
}

TEST(Application, GivenFieldsAreKept) {
  Config c = RuntimeConfig();
  c.Package = "nightwarden";
  c.Major = "3";
  c.Patch = "9";
  const Application app = New(c);
  EXPECT_EQ(app.version.String(), "3.2.9");
  EXPECT_EQ(app.String(), "nightwarden V3.2.9");
}

TEST(Version, DetailsAreSevenLabelledLines) {
  const Version v{.Major = "1",
                  .Minor = "2",
                  .Patch = "3",
                  .GitCommit = "abc",
                  .GitBranch = "dev",
                  .BuildDate = "2024-01-02T03:04:05Z",
                  .ToolchainVersion = "g++ 12",
                  .Compiler = "gcc",
                  .Platform = "linux/arm"};
  EXPECT_EQ(v.Details(),
            "Version 1.2.3\n"
            "GitCommit abc\n"
            "GitBranch dev\n"
            "BuildDate 2024-01-02T03:04:05Z\n"
            "ToolchainVersion g++ 12\n"
            "Compiler gcc\n"
            "Platform linux/arm\n");
}

}  // namespace
}  // namespace lumora::foundation::application
