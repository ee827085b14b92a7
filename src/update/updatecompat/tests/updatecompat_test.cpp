#include "update/updatecompat/updatecompat.hpp"

#include <gtest/gtest.h>

namespace lumora::update::updatecompat {
namespace {

TEST(UpdateCompat, VariantFromPlatform) {
  struct Case {
    const char* platform;
    const char* variant;
  };
  const Case cases[] = {
      {"linux-arm-headless", "headless"},
      {"linux-arm", "desktop"},
      {" Linux-AMD64 ", "desktop"},
      {"windows-amd64", "desktop"},
      {"armhf", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(variantFromPlatform(c.platform), c.variant) << c.platform;
}

TEST(UpdateCompat, CurrentDescribesThisBuildAndHost) {
  const selfupdate::HostCapabilities host = Current(selfupdate::UpdatePlatform());
  EXPECT_EQ(host.OS, "linux");
  EXPECT_EQ(host.Arch, selfupdate::BuildArch());
  EXPECT_EQ(host.Variant, "desktop");
  EXPECT_EQ(host.LibcFamily, "glibc");
  EXPECT_EQ(selfupdate::compareNumericVersion(host.LibcVersion, "2.17"), 1) << host.LibcVersion;
  EXPECT_TRUE(host.OSVersion.empty());
  EXPECT_EQ(host.UpdateGuardProtocol, 1);
#if defined(__x86_64__)
  EXPECT_EQ(selfupdate::UpdatePlatform(), "linux-amd64");
#elif defined(__arm__)
  EXPECT_EQ(selfupdate::UpdatePlatform(), "linux-arm");
#endif
  // A release built for this host passes; one for another architecture
  // does not.
  selfupdate::Compatibility same{.schema = 1, .os = "linux", .arch = std::string(selfupdate::BuildArch())};
  same.libc = selfupdate::LibcRequirement{"glibc", "2.17"};
  EXPECT_TRUE(same.Check(host));
  selfupdate::Compatibility other{.schema = 1, .arch = selfupdate::BuildArch() == "arm" ? "amd64" : "arm"};
  EXPECT_FALSE(other.Check(host));
}

}  // namespace
}  // namespace lumora::update::updatecompat
