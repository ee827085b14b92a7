#include "update/selfupdate/release.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::update::selfupdate {
namespace {

using nlohmann::json;

TEST(Channel, TextsOrdinalsAndValidity) {
  struct Case {
    const char* text;
    int ordinal;
    const char* string;
  };
  const Case cases[] = {
      {"alpha", 0, "alpha"}, {"beta", 1, "beta"}, {"stable", 2, "stable"},
      {"Stable", -1, ""},    {"nightly", -1, ""}, {"", -1, ""},
  };
  for (const Case& c : cases) {
    const Type t(c.text);
    EXPECT_EQ(t.Ordinal(), c.ordinal) << c.text;
    EXPECT_EQ(t.IsValid(), c.ordinal >= 0) << c.text;
    EXPECT_EQ(t.String(), c.string) << c.text;
  }
}

TEST(Versions, CompareVersion) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1},    {"1.9.0", "1.10.0", -1},
      {"1.2", "1.2.0", 0},       {"1.2.3-rc1", "0.0.1", -1},  // unreadable: no parts at all
      {"1.2.3-rc1", "0.0.0", 0}, {"2", "1.99.99", 1},
      {"1.-1", "1.0", -1},       {"", "0.0.0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " " << c.b;

  auto parts = parseVersion("1.+2.-3");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::int64_t>{1, 2, -3}));
  for (const char* bad : {"", "1..2", "1.2.", "1.x", "1.2.3-rc1", "99999999999999999999"}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }
}

TEST(Info, DecodesTheCatalogueRecord) {
  const std::string digest(32, '\x07');
  json doc = {{"version", "1.4.2"},
              {"path", "zk-lumora-1.4.2.zip"},
              {"sha256", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="},
              {"signature", "AQID"},
              {"size", 1234},
              {"modTime", "2026-01-02T03:04:05.5+01:00"},
              {"compatibility", {{"schema", 1}, {"arch", "arm"}}},
              {"somethingElse", true}};
  auto info = InfoFromJson(doc);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->version, "1.4.2");
  EXPECT_EQ(info->path, "zk-lumora-1.4.2.zip");
  EXPECT_EQ(info->sha256, digest);
  EXPECT_EQ(info->signature, "\x01\x02\x03");
  EXPECT_EQ(info->size, 1234);
  ASSERT_TRUE(info->compatibility);
  EXPECT_EQ(info->compatibility->arch, "arm");
  EXPECT_TRUE(validateInfo(*info));

  json back;
  InfoToJson(*info, back);
  auto again = InfoFromJson(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sha256, digest);
  EXPECT_EQ(again->modTime, info->modTime);

  for (const char* bad :
       {R"({"sha256":"not base64!"})", R"({"size":"12"})", R"({"size":1.5})", R"({"version":1})",
        R"({"modTime":"yesterday"})", R"({"compatibility":[]})", R"("x")"}) {
    EXPECT_FALSE(InfoFromJson(json::parse(bad))) << bad;
  }
}

TEST(Info, ValidateWantsA32ByteDigestWhenThereIsAVersion) {
  Info none;
  EXPECT_TRUE(validateInfo(none));
  Info short_digest;
  short_digest.version = "1.0.0";
  short_digest.sha256 = std::string(31, 'x');
  const Status refused = validateInfo(short_digest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad cmd hash in info. Expected 32 got 31");
  Info missing;
  missing.version = "1.0.0";
  ASSERT_FALSE(validateInfo(missing));
  EXPECT_EQ(validateInfo(missing).error().message(), "bad cmd hash in info. Expected 32 got 0");
}

TEST(Release, Json) {
  json out;
  ReleaseToJson(Release{"beta", "1.2.0"}, out);
  EXPECT_EQ(out.dump(), R"({"channel":"beta","version":"1.2.0"})");
}

}  // namespace
}  // namespace lumora::update::selfupdate
