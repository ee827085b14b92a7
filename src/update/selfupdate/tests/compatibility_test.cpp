#include "update/selfupdate/compatibility.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update/selfupdate/release.hpp"

namespace lumora::update::selfupdate {
namespace {

using nlohmann::json;

HostCapabilities ArmHost(std::string libc_version = "2.31") {
  HostCapabilities host;
  host.OS = "linux";
  host.Arch = "arm";
  host.Variant = "desktop";
  host.LibcFamily = "glibc";
  host.LibcVersion = std::move(libc_version);
  host.UpdateGuardProtocol = 1;
  return host;
}

// The refusal table: each block against the host, the expected text after
// "update release is incompatible with this host: " (empty: accepted).
TEST(Compatibility, CheckRefusesWhatTheHostDoesNotMeet) {
  struct Case {
    const char* block;
    const char* libc_version;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"schema":1})", "2.31", ""},
      {R"({"schema":2,"os":"linux"})", "2.31", "unsupported compatibility schema 2"},
      {R"({"os":"linux"})", "2.31", "unsupported compatibility schema 0"},
      {R"({"schema":1,"os":"Linux "})", "2.31", ""},
      {R"({"schema":1,"os":"windows"})", "2.31", R"(operating system "windows" is required)"},
      {R"({"schema":1,"os":"linux","arch":"amd64"})", "2.31", R"(architecture "amd64" is required)"},
      {R"({"schema":1,"arch":"ARM"})", "2.31", ""},
      {R"({"schema":1,"variant":"headless"})", "2.31", R"(variant "headless" is required)"},
      {R"({"schema":1,"libc":{"family":"glibc","version":""}})", "2.31", "incomplete libc requirement"},
      {R"({"schema":1,"libc":{"family":" ","version":"2.28"}})", "2.31", "incomplete libc requirement"},
      {R"({"schema":1,"libc":{"family":"musl","version":"1.2"}})", "2.31",
       R"(libc family "musl" is required)"},
      {R"({"schema":1,"libc":{"family":"glibc","version":"2.36"}})", "2.31",
       "glibc 2.36 or newer is required"},
      {R"({"schema":1,"libc":{"family":"glibc","version":"2.36"}})", "2.36", ""},
      {R"({"schema":1,"libc":{"family":"glibc","version":"2.36"}})", "2.36.1", ""},
      {R"({"schema":1,"libc":{"family":"glibc","version":"2.28"}})", " ", "glibc 2.28 or newer is required"},
      {R"({"schema":1,"minimumOsVersion":"1"})", "2.31", "operating system version 1 or newer is required"},
      {R"({"schema":1,"updateGuardProtocol":2})", "2.31", "update guard protocol 2 is required"},
      {R"({"schema":1,"updateGuardProtocol":1})", "2.31", ""},
      {R"({"schema":1,"updateGuardProtocol":0})", "2.31", ""},
      {R"({"schema":1,"features":["anything","at all"]})", "2.31", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    auto block = CompatibilityFromJson(json::parse(c.block));
    ASSERT_TRUE(block) << block.error().message();
    const Status got = block->Check(ArmHost(c.libc_version));
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              std::string("update release is incompatible with this host: ") + c.refusal);
    EXPECT_TRUE(IsIncompatibleRelease(got.error()));
  }
}

TEST(Compatibility, PolicyAndMissingMetadata) {
  Info bare;
  bare.version = "1.0.0";
  const CompatibilityPolicy required{ArmHost(), true};
  const CompatibilityPolicy optional{ArmHost(), false};
  const Status refused = bare.CheckCompatibility(&required);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "update compatibility metadata is required");
  EXPECT_FALSE(IsIncompatibleRelease(refused.error()));
  EXPECT_TRUE(bare.CheckCompatibility(&optional));
  EXPECT_TRUE(bare.CheckCompatibility(nullptr));

  Info with_block = bare;
  with_block.compatibility = Compatibility{.schema = 1, .arch = "amd64"};
  EXPECT_FALSE(with_block.CheckCompatibility(&optional));
  EXPECT_TRUE(with_block.CheckCompatibility(nullptr));
}

TEST(Compatibility, CompareNumericVersion) {
  struct Case {
    const char* left;
    const char* right;
    int want;
  };
  const Case cases[] = {
      {"2.31", "2.28", 1},
      {"2.28", "2.31", -1},
      {"2.36-9+deb12u4", "2.36.9.12.4", 0},
      {"2.36-9+deb12u4", "2.36.9.12.5", -1},
      {"2.36", "2.36.0", 0},
      {"", "0", 0},
      {"01.2", "1.2", 0},
      {"100000000000000000000000", "99999999999999999999999", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compareNumericVersion(c.left, c.right), c.want) << c.left << " " << c.right;
}

TEST(Compatibility, BlocksOfTheWrongShapeDoNotDecode) {
  for (const char* text : {R"({"schema":"1"})", R"({"schema":1.5})", R"({"os":3})", R"({"libc":"glibc"})",
                           R"({"features":"x"})", R"([1])"}) {
    EXPECT_FALSE(CompatibilityFromJson(json::parse(text))) << text;
  }
  auto decoded =
      CompatibilityFromJson(json::parse(R"({"Schema":1,"ARCH":"arm","unknown":{"x":1},"libc":null})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->schema, 1);
  EXPECT_EQ(decoded->arch, "arm");
  EXPECT_FALSE(decoded->libc.has_value());
}

TEST(Compatibility, HostDescriptionLeavesEmptyFieldsOut) {
  EXPECT_EQ(HostCapabilitiesJson(ArmHost()),
            R"({"os":"linux","arch":"arm","variant":"desktop","libcFamily":"glibc","libcVersion":"2.31",)"
            R"("updateGuardProtocol":1})");
  EXPECT_EQ(HostCapabilitiesJson(HostCapabilities{.OS = "linux", .Arch = "arm"}),
            R"({"os":"linux","arch":"arm"})");
}

}  // namespace
}  // namespace lumora::update::selfupdate
