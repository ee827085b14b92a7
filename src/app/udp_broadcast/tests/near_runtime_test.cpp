// The "found" record: its JSON form in its fixed member order, and how an
// answer's record is read.

#include "app/udp_broadcast/near_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::app::udp_broadcast {
namespace {

using Json = nlohmann::ordered_json;

NearRuntime Sample() {
  NearRuntime r;
  r.macAddress = {"00:11:22:33:44:55"};
  r.systemInfo = R"({"os":"linux arm","hostname":"panel"})";
  r.version = "1.2.3";
  r.id = 42;
  r.hostname = "panel";
  r.networkInterfaces["eth0"]["192.168.1.10"] = VerifiedSubnet{{"192.168.1.10", "24"}, true};
  r.networkInterfaces["eth0"]["10.0.0.2"] = VerifiedSubnet{{"10.0.0.2", "8"}, false};
  r.networkInterfaces["wlan0"];
  r.webServerPort = 3000;
  r.sslEnabled = true;
  return r;
}

TEST(NearRuntimeTest, WritesItsMembersInTheirOrderAndVerifiedOnlyWhenTrue) {
  const Json j = Sample();
  EXPECT_EQ(
      j.dump(),
      R"({"macAddress":["00:11:22:33:44:55"],"systemInfo":"{\"os\":\"linux arm\",\"hostname\":\"panel\"}",)"
      R"("version":"1.2.3","id":42,"hostname":"panel","networkInterfaces":{"eth0":{"10.0.0.2":)"
      R"({"ip":"10.0.0.2","mask":"8"},"192.168.1.10":{"ip":"192.168.1.10","mask":"24","verified":true}},)"
      R"("wlan0":{}},"webServerPort":3000,"sslEnabled":true})");
  EXPECT_EQ(Json(NearRuntime{}).dump(),
            R"({"macAddress":[],"systemInfo":"","version":"","id":0,"hostname":"","networkInterfaces":{},)"
            R"("webServerPort":0,"sslEnabled":false})");
}

TEST(NearRuntimeTest, ReadsWhatItWrites) {
  auto back = ParseNearRuntime(Json(Sample()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Sample());
}

TEST(NearRuntimeTest, AbsentOrNullMembersKeepTheirZeroValueAndWrongTypesFail) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"id":null,"macAddress":null,"networkInterfaces":{"eth0":null},"unknown":[1]})", true},
      {R"({"macAddress":[null,"aa"]})", true},
      {R"({"id":9223372036854775807})", true},
      {R"({"id":-1})", true},
      {R"({"id":"7"})", false},
      {R"({"id":1.5})", false},
      {R"({"id":9223372036854775808})", false},
      {R"({"webServerPort":true})", false},
      {R"({"sslEnabled":"yes"})", false},
      {R"({"macAddress":"aa"})", false},
      {R"({"macAddress":[1]})", false},
      {R"({"networkInterfaces":[]})", false},
      {R"({"networkInterfaces":{"eth0":[]}})", false},
      {R"({"networkInterfaces":{"eth0":{"1.2.3.4":"x"}}})", false},
      {R"({"networkInterfaces":{"eth0":{"1.2.3.4":{"mask":24}}}})", false},
      {"[]", false},
      {"\"text\"", false},
  };
  for (const Case& c : cases) {
    auto r = ParseNearRuntime(Json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : ": " + r.error().message());
  }
  auto partial = ParseNearRuntime(Json::parse(R"({"hostname":"h","macAddress":[null,"aa"]})"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->hostname, "h");
  EXPECT_EQ(partial->macAddress, (std::vector<std::string>{"", "aa"}));
  EXPECT_EQ(partial->id, 0);
}

}  // namespace
}  // namespace lumora::app::udp_broadcast
