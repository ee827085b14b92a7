#include "tunnel/ice_config/ice_config.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/request/request.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::tunnel::ice_config {
namespace {

using namespace std::chrono_literals;
using webrtc_stack::IceServer;

constexpr std::string_view kDefaultStun = LUMORA_ICE_DEFAULT_STUN_URL;

// A server as (urls, username, credential), for comparisons.
struct Server {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const Server&, const Server&) = default;
};

std::vector<Server> Servers(const std::vector<IceServer>& servers) {
  std::vector<Server> out;
  for (const IceServer& s : servers) out.push_back({s.urls, s.username, s.credential});
  return out;
}

std::string Describe(const std::vector<Server>& servers) {
  std::string out;
  for (const Server& s : servers) {
    out += "{";
    for (const std::string& u : s.urls) out += "[" + u + "]";
    out += " " + s.username + " " + s.credential + "} ";
  }
  return out;
}

const Server kDefault{{std::string(kDefaultStun)}, "", ""};

TEST(BuildICEServersTest, FromSetup) {
  struct Case {
    const char* name;
    std::string_view stun, turn, user, password;
    std::vector<Server> want;
  };
  const Case cases[] = {
      {"only STUN", "stun:stun.example:3478", "", "", "", {{{"stun:stun.example:3478"}, "", ""}}},
      {"TURN with credentials, blank STUN",
       "  ",
       "turn:turn.example:5349",
       "dev",
       "secret",
       {{{"turn:turn.example:5349"}, "dev", "secret"}}},
      {"all blank", "", "", "", "", {kDefault}},
      {"setup defaults: TURN URL without credentials", "", "turn:turn.example:5349", "", "", {kDefault}},
      {"TURN without password", "stun:s", "turn:t", "dev", "", {{{"stun:s"}, "", ""}}},
      {"both, texts trimmed",
       " stun:s \n",
       "\tturn:t ",
       " dev ",
       " secret ",
       {{{"stun:s"}, "", ""}, {{"turn:t"}, "dev", "secret"}}},
  };
  for (const Case& c : cases) {
    const auto got = Servers(BuildICEServers(c.stun, c.turn, c.user, c.password));
    EXPECT_EQ(got, c.want) << c.name << ": " << Describe(got);
  }
  const webrtc_stack::Configuration setup = ConfigurationFromSetup("stun:s", "", "", "");
  EXPECT_EQ(setup.sdp_semantics, webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback);
  EXPECT_EQ(Servers(setup.ice_servers), (std::vector<Server>{{{"stun:s"}, "", ""}}));
}

TEST(BuildICEServersTest, FromCloudEntries) {
  struct Case {
    const char* name;
    std::vector<ICEServerConfig> entries;
    std::vector<Server> want;
  };
  const Case cases[] = {
      {"no entries", {}, {kDefault}},
      {"TURN without credential is dropped", {{{"  turns:t.example:443 ", ""}, "dev", ""}}, {kDefault}},
      {"STUN with only a user name gets neither",
       {{{"  stun:s.example:3478 ", ""}, "dev", ""}},
       {{{"stun:s.example:3478"}, "", ""}}},
      {"scheme in capitals counts as TURN", {{{"TURN:t.example"}, "", "pw"}}, {kDefault}},
      {"entry without URL is dropped", {{{" ", ""}, "dev", "pw"}}, {kDefault}},
      {"credentials trimmed and kept",
       {{{"turn:t?transport=tcp", "turn:t?transport=udp"}, " dev ", " pw "}},
       {{{"turn:t?transport=tcp", "turn:t?transport=udp"}, "dev", "pw"}}},
      {"blank credentials count as missing", {{{"turn:t"}, " ", "pw"}}, {kDefault}},
      {"order kept, bad ones dropped one by one",
       {{{"stun:a"}, "", ""}, {{"turn:b"}, "", ""}, {{"turn:c"}, "u", "p"}},
       {{{"stun:a"}, "", ""}, {{"turn:c"}, "u", "p"}}},
      {"STUN with both credentials keeps them", {{{"stun:a"}, "u", "p"}}, {{{"stun:a"}, "u", "p"}}},
  };
  for (const Case& c : cases) {
    const auto got = Servers(BuildICEServersFromConfigs(c.entries));
    EXPECT_EQ(got, c.want) << c.name << ": " << Describe(got);
  }
}

TEST(BuildICEServersTest, UrlHelpers) {
  EXPECT_EQ(cleanICEURLs({" a ", "", "\t", "b"}), (std::vector<std::string>{"a", "b"}));
  struct Case {
    std::vector<std::string> urls;
    bool turn;
  };
  const Case cases[] = {
      {{"stun:a"}, false},  {{" turn:a"}, true},      {{"stun:a", "TURNS:b"}, true},
      {{"turnx:a"}, false}, {{"stun:turn:a"}, false}, {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(containsTURNURL(c.urls), c.turn) << (c.urls.empty() ? "" : c.urls[0]);
}

TEST(IceResponseJsonTest, EncodeAndDecode) {
  webrtcIceResponse reply;
  reply.iceServers = {{{"stun:a"}, "", ""}, {{"turn:b"}, "u", "p"}};
  nlohmann::ordered_json j = reply;
  EXPECT_EQ(j.dump(),
            R"({"iceServers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u","credential":"p"}]})");
  reply.expiresAt = 1700000000;
  reply.ttlSeconds = 600;
  j = reply;
  EXPECT_EQ(j.dump(),
            R"({"iceServers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u","credential":"p"}],)"
            R"("expiresAt":1700000000,"ttlSeconds":600})");
  j = webrtcIceResponse{};
  EXPECT_EQ(j.dump(), R"({"iceServers":[]})");

  auto decoded = DecodeIceResponse(nlohmann::json::parse(
      R"({"iceServers":[{"urls":["turn:b"],"username":"u","credential":"p","extra":1},{"urls":null}],)"
      R"("ttlSeconds":30,"other":"x"})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->iceServers.size(), 2u);
  EXPECT_EQ(decoded->iceServers[0].urls, std::vector<std::string>{"turn:b"});
  EXPECT_EQ(decoded->iceServers[0].credential, "p");
  EXPECT_TRUE(decoded->iceServers[1].urls.empty());
  EXPECT_EQ(decoded->ttlSeconds, 30);
  EXPECT_EQ(decoded->expiresAt, 0);

  for (const char* bad : {R"([])", R"({"iceServers":{}})", R"({"iceServers":[{"urls":"stun:a"}]})",
                          R"({"iceServers":[{"urls":[1]}]})", R"({"iceServers":[{"username":5}]})",
                          R"({"ttlSeconds":"30"})", R"({"expiresAt":1.5})"}) {
    auto r = DecodeIceResponse(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind(kErrInvalidReply, 0), 0u) << r.error().message();
  }
}

class IceCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = testing::test_cloud::TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    foundation::request::Config config;
    config.BaseURL = cloud_->HttpUrl() + "/";
    config.Timeout = 10s;
    config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
    rest_ = std::make_unique<foundation::request::Request>(config);
  }

  void Serve(int status, std::string body) {
    cloud_->On("GET", "/devices/7/webrtc/ice-servers",
               testing::test_cloud::Reply{.status = status, .body = std::move(body)});
  }

  std::unique_ptr<testing::test_cloud::TestCloud> cloud_;
  std::unique_ptr<foundation::request::Request> rest_;
  SharedConfiguration shared_{ConfigurationFromSetup("stun:setup", "", "", "")};
};

TEST_F(IceCloudTest, ReplyReplacesTheSharedConfiguration) {
  Serve(200,
        R"({"iceServers":[{"urls":[" stun:cloud "]},{"urls":["turn:relay"],"username":"dev"},)"
        R"({"urls":["turns:relay:443"],"username":"dev","credential":"s3cr3t-pw"}],"ttlSeconds":86400})");
  webrtc_stack::Configuration before = shared_.Get();
  before.ice_transport_policy = webrtc_stack::IceTransportPolicy::kRelay;
  shared_.Replace(before);  // a setting the replacement clears

  testing::test_support::LogCapture logs;
  ASSERT_TRUE(refreshWebrtcIceConfiguration(rest_.get(), &shared_, 7));

  const auto requests = cloud_->Requests("GET", "/devices/7/webrtc/ice-servers");
  ASSERT_EQ(requests.size(), 1u);
  const webrtc_stack::Configuration now = shared_.Get();
  EXPECT_EQ(Servers(now.ice_servers),
            (std::vector<Server>{{{"stun:cloud"}, "", ""}, {{"turns:relay:443"}, "dev", "s3cr3t-pw"}}));
  EXPECT_EQ(now.sdp_semantics, webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback);
  EXPECT_EQ(now.ice_transport_policy, webrtc_stack::IceTransportPolicy::kAll);
  // The count is of the entries received, before any was dropped.
  EXPECT_TRUE(logs.HasLine("info", "WebRTC ICE configuration updated from server (3 server(s), ttl=86400s)"))
      << logs.Text();
  EXPECT_EQ(logs.Count("s3cr3t-pw"), 0) << "a TURN credential reached the log";
}

TEST_F(IceCloudTest, EmptyListKeepsTheCurrentConfiguration) {
  Serve(200, R"({"iceServers":[],"ttlSeconds":60})");
  testing::test_support::LogCapture logs;
  ASSERT_TRUE(refreshWebrtcIceConfiguration(rest_.get(), &shared_, 7));
  EXPECT_EQ(Servers(shared_.Get().ice_servers), (std::vector<Server>{{{"stun:setup"}, "", ""}}));
  EXPECT_TRUE(logs.HasLine("info", kLogEmptyConfiguration)) << logs.Text();
}

TEST_F(IceCloudTest, FailuresKeepTheCurrentConfiguration) {
  // Not ready: nothing is asked of the cloud.
  EXPECT_EQ(refreshWebrtcIceConfiguration(rest_.get(), &shared_, 0).error().message(), kErrDeviceNotReady);
  EXPECT_EQ(refreshWebrtcIceConfiguration(nullptr, &shared_, 7).error().message(), kErrDeviceNotReady);
  EXPECT_EQ(loadWebrtcIceConfiguration(rest_.get(), nullptr, 7).error().message(), kErrDeviceNotReady);
  EXPECT_TRUE(cloud_->Requests().empty());

  Serve(500, R"({"code":"ERR_INTERNAL"})");
  Status failed = refreshWebrtcIceConfiguration(rest_.get(), &shared_, 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(foundation::request::AsResponseError(failed.error())->StatusCode, 500);

  Serve(200, R"({"iceServers":"stun:x"})");
  failed = refreshWebrtcIceConfiguration(rest_.get(), &shared_, 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind(kErrInvalidReply, 0), 0u);

  EXPECT_EQ(Servers(shared_.Get().ice_servers), (std::vector<Server>{{{"stun:setup"}, "", ""}}));
  EXPECT_EQ(cloud_->Requests().size(), 2u);
}

TEST(SharedConfigurationTest, ReadersSeeWholeConfigurations) {
  // Two configurations that differ in every field a peer reads.
  webrtc_stack::Configuration a;
  a.ice_servers = {{{"stun:a"}, "", "", {}}};
  a.sdp_semantics = webrtc_stack::SdpSemantics::kUnifiedPlan;
  webrtc_stack::Configuration b;
  b.ice_servers = {{{"stun:b"}, "", "", {}}, {{"turn:b"}, "u", "p", {}}};
  b.sdp_semantics = webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback;
  SharedConfiguration shared(a);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) shared.Replace(i % 2 == 0 ? b : a);
    stop = true;
  });
  int mixed = 0;
  while (!stop) {
    const webrtc_stack::Configuration got = shared.Get();
    const bool is_a = got.ice_servers.size() == 1 && got.ice_servers[0].urls[0] == "stun:a" &&
                      got.sdp_semantics == webrtc_stack::SdpSemantics::kUnifiedPlan;
    const bool is_b = got.ice_servers.size() == 2 && got.ice_servers[0].urls[0] == "stun:b" &&
                      got.sdp_semantics == webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback;
    if (!is_a && !is_b) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace lumora::tunnel::ice_config
