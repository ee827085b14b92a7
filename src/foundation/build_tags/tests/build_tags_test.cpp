#include "foundation/build_tags/build_tags.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::foundation::build_tags {
namespace {

TEST(BuildTags, ThisBuildHasEveryPartAndWritesTheWireNames) {
  const BuildTags& tags = Current();
  EXPECT_TRUE(tags.RemoteDesktop);
  EXPECT_TRUE(tags.Systray);
  EXPECT_TRUE(tags.Service);
  EXPECT_EQ(&tags, &Current());

  EXPECT_EQ(nlohmann::ordered_json(tags).dump(), R"({"remoteDesktop":true,"systray":true,"service":true})");
  const BuildTags mixed{.RemoteDesktop = true, .Systray = false, .Service = true};
  EXPECT_EQ(nlohmann::json(mixed),
            nlohmann::json::parse(R"({"remoteDesktop":true,"systray":false,"service":true})"));
}

}  // namespace
}  // namespace lumora::foundation::build_tags
