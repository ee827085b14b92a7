#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/platform.hpp"
#include "update/selfupdate/selfupdate.hpp"
#include "update/selfupdate/tests/test_release.hpp"

namespace lumora::update::selfupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::test_cloud::RecordedRequest;
using testing::test_cloud::Reply;
using testing::test_cloud::TestCloud;
using testing::test_support::Scaled;
using testing::test_support::TempDir;

using test_release::kRoot;
// Base64 of 32 bytes, and of 31.
constexpr std::string_view kDigest = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
constexpr std::string_view kShortDigest = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw==";

json Record(std::string_view version, json compatibility = nullptr) {
  json r = {{"version", version},
            {"path", "zk-" + std::string(version) + ".zip"},
            {"sha256", kDigest},
            {"size", 10},
            {"modTime", "2026-01-02T03:04:05Z"}};
  if (!compatibility.is_null()) r["compatibility"] = std::move(compatibility);
  return r;
}

Reply Json(const json& doc) { return Reply{.status = 200, .body = doc.dump()}; }

HostCapabilities Host() {
  return HostCapabilities{.OS = "linux",
                          .Arch = "arm",
                          .Variant = "desktop",
                          .LibcFamily = "glibc",
                          .LibcVersion = "2.31",
                          .UpdateGuardProtocol = 1};
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    config_.CurrentVersion = "1.9.0";
    config_.ApiURL = cloud_->HttpsUrl() + std::string(kRoot);
    config_.Platform = "linux-arm";
    config_.Logger = downloader::LineLogger{};
    config_.MetadataHTTPClient = HTTPClient{.CaFile = cloud_->CaFile()};
  }

  // Scripts a document at the path below the platform folder.
  void Serve(std::string_view path, Reply reply) {
    cloud_->On("GET", std::string(kRoot) + "/linux-arm" + std::string(path), std::move(reply));
  }

  SelfUpdate Updater() { return SelfUpdate::NewForExecutable(config_, {}); }

  template <typename T>
  T Run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&io] { io.run(); });
    const bool done = future.wait_for(Scaled(std::chrono::seconds(30))) == std::future_status::ready;
    if (!done) io.stop();
    runner.join();
    if (!done) {
      ADD_FAILURE() << "catalogue request did not finish in time";
      return T{};
    }
    return future.get();
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const RecordedRequest& r : cloud_->Requests()) paths.push_back(r.path);
    return paths;
  }

  std::unique_ptr<TestCloud> cloud_;
  Config config_;
};

TEST_F(CatalogueTest, ChannelFoldersAndEscaping) {
  config_.Platform = "linux arm/x";
  SelfUpdate up = Updater();
  const std::string base = config_.ApiURL + "/linux+arm%2Fx";
  EXPECT_EQ(up.channelBaseURL("stable"), base);
  EXPECT_EQ(up.channelBaseURL("beta"), base + "/beta");
  EXPECT_EQ(up.channelBaseURL("alpha"), base + "/alpha");
  EXPECT_EQ(up.channelBaseURL("nightly"), base);
  EXPECT_EQ(QueryEscape("a-b_c.d~e f+g%"), "a-b_c.d~e+f%2Bg%25");
}

TEST_F(CatalogueTest, UpdateAvailableAsksTheConfiguredChannelAndTheMoreStableOnes) {
  Serve("/latest.json", Json(Record("1.10.0")));
  Serve("/beta/latest.json", Json(Record("1.9.0")));
  Serve("/alpha/latest.json", Json(Record("2.0.0")));
  struct Case {
    const char* channel;
    std::vector<std::string> paths;
    std::vector<std::string> newer;
  };
  const std::string root = std::string(kRoot) + "/linux-arm";
  const Case cases[] = {
      {"stable", {root + "/latest.json"}, {"stable"}},
      {"beta", {root + "/beta/latest.json", root + "/latest.json"}, {"stable"}},
      {"alpha",
       {root + "/alpha/latest.json", root + "/beta/latest.json", root + "/latest.json"},
       {"alpha", "stable"}},
      {"nightly", {root + "/latest.json"}, {"stable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    cloud_->ClearRequests();
    config_.Channel = Type(c.channel);
    SelfUpdate up = Updater();
    auto got = Run(up.UpdateAvailable());
    EXPECT_EQ(Paths(), c.paths);
    std::vector<std::string> newer;
    for (const auto& [channel, info] : got.values) newer.push_back(channel);
    EXPECT_EQ(newer, c.newer);
    EXPECT_THAT(got.errors, IsEmpty());
  }
  EXPECT_EQ(config_.Channel.Text(), "stable");  // "nightly" became the default
  const RecordedRequest sent = cloud_->Requests().front();
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("Cache-Control"), "no-cache");

  // A development build never asks.
  cloud_->ClearRequests();
  config_.CurrentVersion = "0.0.0";
  SelfUpdate dev = Updater();
  auto none = Run(dev.UpdateAvailable());
  EXPECT_THAT(none.values, IsEmpty());
  EXPECT_THAT(none.errors, IsEmpty());
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(CatalogueTest, EmptyLatestIsNoUpdateAndNeedsNoDigest) {
  Serve("/latest.json", Json(json{{"version", ""}}));
  SelfUpdate up = Updater();
  auto got = Run(up.UpdateAvailable());
  EXPECT_THAT(got.values, IsEmpty());
  EXPECT_THAT(got.errors, IsEmpty());
}

TEST_F(CatalogueTest, ReleasesFallBackToLatestOnlyOn404) {
  Serve("/alpha/releases.json", Json(json::array({Record("1.1.0"), Record("1.0.0")})));
  Serve("/beta/releases.json", Reply{.status = 500, .body = "{}"});
  Serve("/latest.json", Json(Record("1.2.0")));  // stable has no list
  SelfUpdate up = Updater();
  auto got = Run(up.GetReleases());
  ASSERT_EQ(got.values.count("alpha"), 1u);
  ASSERT_EQ(got.values["alpha"].size(), 2u);
  EXPECT_EQ(got.values["alpha"][0].version, "1.1.0");
  ASSERT_EQ(got.values.count("stable"), 1u);
  ASSERT_EQ(got.values["stable"].size(), 1u);
  EXPECT_EQ(got.values["stable"][0].version, "1.2.0");
  ASSERT_EQ(got.errors.count("beta"), 1u);
  EXPECT_EQ(got.errors.at("beta").message(), "update catalogue HTTP status 500");
  EXPECT_EQ(CatalogHTTPStatus(got.errors.at("beta")), 500);
  EXPECT_EQ(got.values.count("beta"), 0u);
  // The 500 channel was not asked for its latest.json.
  for (const std::string& path : Paths()) EXPECT_NE(path, std::string(kRoot) + "/linux-arm/beta/latest.json");
}

TEST_F(CatalogueTest, RedirectsAreRefusedAndNeverFollowed) {
  for (int status : {301, 302}) {
    SCOPED_TRACE(status);
    cloud_->ClearRequests();
    Serve("/latest.json", Reply{.status = status, .headers = {{"Location", "/elsewhere/latest.json"}}});
    SelfUpdate up = Updater();
    auto got = Run(up.fetchInfo({"stable"}));
    ASSERT_EQ(got.errors.count("stable"), 1u);
    EXPECT_EQ(got.errors.at("stable").message(), "update catalogue redirect refused");
    EXPECT_THAT(Paths(), ElementsAre(std::string(kRoot) + "/linux-arm/latest.json"));
  }
}

TEST_F(CatalogueTest, DocumentsAreReadUpTo8MiB) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    const char* error;
  };
  const Case cases[] = {
      {"exactly the limit", 8388608, false, ""},
      {"one byte more, declared", 8388609, false, "update catalogue exceeds size limit"},
      {"one byte more, no length", 8388609, true, "update catalogue exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list padded with blanks to the size.
    Reply reply{.status = 200, .body = "[" + std::string(c.size - 2, ' ') + "]"};
    reply.chunked = c.chunked;
    Serve("/releases.json", reply);
    SelfUpdate up = Updater();
    auto got = Run(up.fetchReleases({"stable"}));
    if (std::string(c.error).empty()) {
      EXPECT_THAT(got.errors, IsEmpty());
      ASSERT_EQ(got.values.count("stable"), 1u);
      EXPECT_THAT(got.values["stable"], IsEmpty());
    } else {
      ASSERT_EQ(got.errors.count("stable"), 1u);
      EXPECT_EQ(got.errors.at("stable").message(), c.error);
    }
  }
}

TEST_F(CatalogueTest, BadDocumentsAreTheChannelsError) {
  json short_digest = Record("1.0.0");
  short_digest["sha256"] = kShortDigest;
  json no_digest = Record("1.0.0");
  no_digest.erase("sha256");
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "<html>", "invalid update catalogue JSON"},
      {"wrong type", R"({"version":1.5})", "invalid update catalogue JSON"},
      {"short digest", short_digest.dump(), "bad cmd hash in info. Expected 32 got 31"},
      {"no digest", no_digest.dump(), "bad cmd hash in info. Expected 32 got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve("/latest.json", Reply{.status = 200, .body = c.body});
    Serve("/releases.json", Reply{.status = 200, .body = "[" + c.body + "]"});
    SelfUpdate up = Updater();
    auto latest = Run(up.fetchInfo({"stable"}));
    ASSERT_EQ(latest.errors.count("stable"), 1u);
    EXPECT_EQ(latest.errors.at("stable").message(), c.error);
    auto list = Run(up.fetchReleases({"stable"}));
    ASSERT_EQ(list.errors.count("stable"), 1u);
    EXPECT_EQ(list.errors.at("stable").message(), c.error);
    EXPECT_EQ(list.values.count("stable"), 0u);
  }
}

TEST_F(CatalogueTest, AddressesAndTransportFailures) {
  SelfUpdate up = Updater();
  for (const char* url :
       {"ftp://host/x.json", "https://user@host/x.json", "https://host/x.json#part", "no url"}) {
    auto got = Run(up.fetchInfoURL(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), "invalid update catalogue address") << url;
  }

  // A client without the test CA fails the handshake.
  config_.MetadataHTTPClient.reset();
  SelfUpdate untrusted = Updater();
  auto refused = Run(untrusted.fetchInfoURL(config_.ApiURL + "/linux-arm/latest.json"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("update catalogue request failed: "));

  // The request's time limit, here shortened by the client's own.
  config_.MetadataHTTPClient =
      HTTPClient{.CaFile = cloud_->CaFile(), .Timeout = std::chrono::milliseconds(300)};
  Serve("/latest.json",
        Reply{.status = 200, .body = Record("1.0.0").dump(), .delay = std::chrono::seconds(5)});
  SelfUpdate slow = Updater();
  auto late = Run(slow.fetchInfoURL(config_.ApiURL + "/linux-arm/latest.json"));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), StartsWith("update catalogue request failed: "));
  EXPECT_THAT(late.error().message(), HasSubstr("context deadline exceeded"));
}

TEST_F(CatalogueTest, VersionDocuments) {
  Serve("/beta/1.2.3.json", Json(Record("1.2.3")));  // only at the older location
  Serve("/versions/1.2.4.json", Json(Record("1.2.4")));
  SelfUpdate up = Updater();

  auto old_place = Run(up.fetchVersionInfo("beta", " 1.2.3 "));
  ASSERT_TRUE(old_place) << old_place.error().message();
  EXPECT_EQ(old_place->version, "1.2.3");
  EXPECT_THAT(Paths(), ElementsAre(std::string(kRoot) + "/linux-arm/beta/versions/1.2.3.json",
                                   std::string(kRoot) + "/linux-arm/beta/1.2.3.json"));

  auto new_place = Run(up.fetchVersionInfo("stable", "1.2.4"));
  ASSERT_TRUE(new_place) << new_place.error().message();
  EXPECT_EQ(new_place->version, "1.2.4");

  struct Case {
    const char* version;
    const char* error;
  };
  const Case cases[] = {
      {"  ", "version is required"},
      {"../1.0", R"(invalid version "../1.0")"},
      {"1/2", R"(invalid version "1/2")"},
      {"1\\2", R"(invalid version "1\\2")"},
  };
  cloud_->ClearRequests();
  for (const Case& c : cases) {
    auto got = Run(up.fetchVersionInfo("stable", c.version));
    ASSERT_FALSE(got) << c.version;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

TEST_F(CatalogueTest, CompatibilityPolicyFiltersAndPicksTheNewest) {
  const json fits = {{"schema", 1}, {"os", "linux"}, {"arch", "arm"}};
  const json other_arch = {{"schema", 1}, {"arch", "amd64"}};
  Serve("/releases.json", Json(json::array({Record("1.10.0", fits), Record("1.11.0", other_arch),
                                            Record("1.9.5", fits), Record("1.12.0")})));
  Serve("/beta/releases.json", Json(json::array({Record("2.0.0", other_arch), Record("2.1.0")})));
  Serve("/alpha/releases.json", Json(json::array({Record("3.0.0", fits)})));
  config_.Compatibility = CompatibilityPolicy{Host(), true};
  SelfUpdate up = Updater();

  auto latest = Run(up.GetLatestReleases());
  EXPECT_THAT(latest.errors, IsEmpty());
  ASSERT_EQ(latest.values.count("stable"), 1u);
  EXPECT_EQ(latest.values["stable"].version, "1.10.0");
  EXPECT_EQ(latest.values.count("beta"), 0u);  // nothing fits: in neither map
  EXPECT_EQ(latest.values["alpha"].version, "3.0.0");

  auto releases = Run(up.GetReleases());
  ASSERT_EQ(releases.values.count("beta"), 1u);
  EXPECT_THAT(releases.values["beta"], IsEmpty());
  ASSERT_EQ(releases.values["stable"].size(), 2u);
  EXPECT_EQ(releases.values["stable"][0].version, "1.10.0");
  EXPECT_EQ(releases.values["stable"][1].version, "1.9.5");

  config_.CurrentVersion = "1.10.0";
  config_.Channel = Type("beta");
  SelfUpdate current = Updater();
  auto available = Run(current.UpdateAvailable());
  EXPECT_THAT(available.values, IsEmpty());  // 1.10.0 is not newer than itself
}

TEST(Catalogue, GetLatestPicksTheHighestVersion) {
  Info a;
  a.version = "1.9.0";
  Info b;
  b.version = "1.10.0";
  Info c;
  c.version = "1.2.3-rc1";
  auto [channel, info] = GetLatest({{"alpha", a}, {"beta", b}, {"stable", c}});
  EXPECT_EQ(channel, "beta");
  EXPECT_EQ(info.version, "1.10.0");
  auto [none, empty] = GetLatest({});
  EXPECT_EQ(none, "");
  EXPECT_EQ(empty.version, "");
}

TEST(Catalogue, NewFillsDefaultsAndHandlesTheUpdatedFlag) {
  TempDir dir;
  const fs::path exe = dir.path() / "zk-lumora-runtime";
  std::vector<std::string> lines;
  int after_install = 0;
  bool keep_flag = true;
  Config config;
  config.Logger = [&lines](std::string_view line, const std::source_location&) { lines.emplace_back(line); };
  config.AfterInstallFunc = [&](SelfUpdate&) {
    ++after_install;
    return !keep_flag;
  };
  SelfUpdate plain = SelfUpdate::NewForExecutable(config, exe);
  EXPECT_EQ(after_install, 0);
  EXPECT_EQ(config.CurrentVersion, "0.0.0");
  EXPECT_EQ(config.Platform, UpdatePlatform());
  EXPECT_EQ(config.Channel.Text(), "stable");
  EXPECT_EQ(config.TmpNewPath, dir.path() / ".new");
  EXPECT_EQ(config.TmpOldPath, dir.path() / ".old");
  EXPECT_NE(config.Downloader, nullptr);
  EXPECT_EQ(plain.executableName, "zk-lumora-runtime");
  EXPECT_EQ(plain.executableDir, dir.path());
  EXPECT_THAT(lines, ElementsAre("SelfUpdate: selfupdate V1.9.0"));

  testing::test_support::WriteFile(dir.path() / "updated.flag", "");
  (void)SelfUpdate::NewForExecutable(config, exe);
  EXPECT_EQ(after_install, 1);
  EXPECT_TRUE(fs::exists(dir.path() / "updated.flag"));  // false keeps it for the next start
  keep_flag = false;
  (void)SelfUpdate::NewForExecutable(config, exe);
  EXPECT_EQ(after_install, 2);
  EXPECT_FALSE(fs::exists(dir.path() / "updated.flag"));

  EXPECT_THAT(ReleaseApiURL(), ::testing::EndsWith("/v48817/63"));
}

}  // namespace
}  // namespace lumora::update::selfupdate
