// An update of the runtime installed as a system service, from end to end:
// the test build installed in a temporary directory with the daily reboot
// program (the update guard) beside it, or as an AppImage that is its own
// guard, run as its service by the systemctl stand-in (run again when it
// ends on its own, as the service runs its runtime again), logged in to the
// test cloud, which asks it to update on "beta". The test cloud's HTTPS
// server is the release server: it serves the catalogue and a release of a
// newer test build, signed with the build's update key. The guard starts
// through the systemd-run stand-in. Either the new version logs in and
// marks the update healthy, and the guard records "installed"; or it never
// does, and at the guard's limit (a setting of the test build) the services
// stop, the install is put back as it was, "rolled-back" is recorded and the
// old version runs again. Everything runs inside private network and mount
// namespaces of the test program (needs root; skipped otherwise).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "runtime_harness.hpp"
#include "testing/netns/netns.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/update_service/update_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace us = lumora::testing::update_service;
using ::lumora::integration::ReadAll;
using ::lumora::integration::ScratchDir;
using ::lumora::integration::WriteAll;
using ::lumora::testing::stand_ins::SystemctlStandIn;
using ::lumora::testing::test_cloud::RecordedRequest;
using ::lumora::testing::test_cloud::Reply;
using ::lumora::testing::test_cloud::TestCloud;
using ::lumora::testing::test_support::Eventually;
using ::lumora::testing::test_support::Scaled;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kOldRuntime = LUMORA_UPDATE_OLD_RUNTIME;
constexpr const char* kOldVersion = LUMORA_OLD_VERSION;
constexpr const char* kNewVersion = LUMORA_NEW_VERSION;
constexpr const char* kCheckRequests = "/connections/check-requests";
// The catalogue root of the test build, below the release server.
constexpr const char* kReleaseRoot = "/v48817/63";
constexpr std::int64_t kUpdateRequest = 51;
// The guard's limit of the test build, and what a loaded machine may add to
// it before the guard decides.
constexpr auto kGuardLimit = std::chrono::seconds(LUMORA_TEST_UPDATE_GUARD_SECONDS);
const auto kDecision = Scaled(kGuardLimit + 90s);

std::string Field(const RecordedRequest& r, const std::string& name) {
  const auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? "" : it->second.front();
}

// How the runtime is installed: a directory with the runtime and the guard
// program beside it, or one AppImage (the built runtime with "AI" 2 at
// bytes 8 to 10, APPIMAGE and APPDIR set) that is its own guard program.
enum class Kind { kDirectory, kAppImage };

class UpdateService : public ::testing::TestWithParam<Kind> {
 protected:
  bool AppImage() const { return GetParam() == Kind::kAppImage; }

  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    if (!lumora::testing::stand_ins::InPrivateMounts())
      GTEST_SKIP() << lumora::testing::stand_ins::PrivateMountsProblem();
    lumora::testing::test_cloud::TestCloudOptions options;
    options.bind_address = LUMORA_TEST_CLOUD_ADDRESS;
    options.http_port = LUMORA_TEST_CLOUD_PORT;
    options.https_port = LUMORA_TEST_CLOUD_HTTPS_PORT;
    auto cloud = TestCloud::Start(options);
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(cloud).value();

    cloud_->On("POST", "/devices/7/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok7; Path=/"}}});
    cloud_->On("PUT", "/connections/" + std::to_string(kUpdateRequest), Reply{200, "{}", {}});
    // The update is asked for once, of the first version polling.
    auto asked = std::make_shared<std::once_flag>();
    cloud_->On("POST", kCheckRequests, [asked](const RecordedRequest&) {
      Reply reply{200, R"({"data":[]})", {}};
      std::call_once(*asked, [&] {
        reply.body = nlohmann::json{{"data",
                                     {{{"id", kUpdateRequest},
                                       {"userId", 3},
                                       {"status", "request"},
                                       {"type", "update"},
                                       {"data", R"({"channel":"beta"})"}}}}}
                         .dump();
      });
      return reply;
    });

    if (AppImage()) {
      exe_ = install_ / "zk-lumora-runtime.AppImage";
      lumora::testing::test_support::WriteFileWithParents(exe_, us::AsAppImage(ReadAll(kOldRuntime)));
      fs::permissions(exe_, fs::perms(0755));
      lumora::testing::test_support::WriteFileWithParents(install_ / "lib" / std::string(us::kDrmLibraryName),
                                                          ReadAll(LUMORA_DRM_LIBRARY));
    } else {
      exe_ = us::Install(install_, Files(kOldRuntime));
    }
    fs::create_directories(dir_.Data());
    ASSERT_TRUE(WriteAll(dir_.Data() / ".device.env", "ID=7\nPASSWORD=\"device-pw\"\n"));
    // The device follows the beta channel, which the cloud asks for.
    ASSERT_TRUE(WriteAll(dir_.Data() / ".preferences.env", "UPDATER_CHANNEL=\"beta\"\n"));

    systemctl_.AddSystemdRun();
    path_.emplace(systemctl_.OnPath());
    systemctl_.PlayService(us::kRuntimeUnit, {.argv = {exe_.string()},
                                              .environment = us::ServiceEnvironment(
                                                  dir_.Data(), dir_.Logs(), dir_.Home(), ServiceVariables()),
                                              .output = Output()});
  }

  void TearDown() override {
    if (cloud_) Systemctl("stop");
  }

  // The service's variables besides the runtime's own: the test cloud's
  // CA, and where the AppImage lies.
  std::vector<std::string> ServiceVariables() const {
    std::vector<std::string> v = {"SSL_CERT_FILE=" + cloud_->CaFile()};
    if (AppImage()) {
      v.push_back("APPIMAGE=" + exe_.string());
      v.push_back("APPDIR=" + install_.string());
    }
    return v;
  }

  // Publishes the release of the build `runtime` as the new version.
  void PublishNewVersion(const fs::path& runtime) {
    if (AppImage()) {
      const auto published =
          us::PublishAppImageRelease(*cloud_, kReleaseRoot, "beta", kNewVersion,
                                     us::AsAppImage(ReadAll(runtime)), LUMORA_UPDATE_PRIVATE_KEY_FILE);
      ASSERT_TRUE(published) << published.error().message();
      return;
    }
    const std::string artifact = us::PackRelease(Files(runtime));
    ASSERT_FALSE(artifact.empty());
    const auto published = us::PublishRelease(*cloud_, kReleaseRoot, "beta", kNewVersion, artifact,
                                              LUMORA_UPDATE_PRIVATE_KEY_FILE);
    ASSERT_TRUE(published) << published.error().message();
  }

  static std::vector<us::ReleaseFile> Files(const fs::path& runtime) {
    return us::RuntimeFiles(runtime, LUMORA_NIGHTWARDEN_EXE, LUMORA_DRM_LIBRARY);
  }

  fs::path Output() const { return dir_.path() / "service-output.txt"; }

  void Systemctl(const std::string& verb) {
    auto run = lumora::platform::process_launcher::RunProcess(
        {systemctl_.path().string(), verb, std::string(us::kRuntimeUnit)}, {.timeout = Scaled(120s)});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->Success()) << run->output;
  }

  // The versions that logged in, in order.
  std::vector<std::string> LoginVersions() const {
    std::vector<std::string> versions;
    for (const auto& r : cloud_->Requests("POST", "/devices/7/login"))
      versions.push_back(Field(r, "version"));
    return versions;
  }

  bool AwaitLogins(std::size_t n) const {
    return cloud_->WaitFor(
        [n](const std::vector<RecordedRequest>& all) {
          std::size_t seen = 0;
          for (const auto& r : all) seen += r.method == "POST" && r.path == "/devices/7/login" ? 1 : 0;
          return seen >= n;
        },
        kDecision);
  }

  // The installed program's version, as its probe mode tells it.
  std::string InstalledVersion() const {
    auto run = lumora::platform::process_launcher::RunProcess({exe_.string(), "-update-compatibility-probe"},
                                                              {.timeout = Scaled(30s)});
    if (!run) return run.error().message();
    auto doc = nlohmann::json::parse(run->output, nullptr, false);
    return doc.is_object() ? doc.value("version", "") : run->output;
  }

  std::optional<nlohmann::json> Result() const {
    auto doc = nlohmann::json::parse(ReadAll(dir_.Data() / us::kResultFile), nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return doc;
  }

  // Waits until the guard has decided: its transaction is gone and the
  // result names `status`.
  bool AwaitGuardDecision(std::string_view status) const {
    return Eventually(
        [&] {
          const auto result = Result();
          return !fs::exists(dir_.Data() / us::kGuardTransaction) && result &&
                 result->value("status", "") == status;
        },
        kDecision);
  }

  // The guard's run through systemd-run: its unit, and the copy of the
  // guard program on the transaction.
  void ExpectOneGuardStarted() const {
    const auto calls = systemctl_.SystemdRunCalls();
    ASSERT_EQ(calls.size(), 1u) << Diagnostics();
    const auto& call = calls[0];
    ASSERT_EQ(call.size(), 6u) << ::testing::PrintToString(call);
    EXPECT_EQ(call[0], "--quiet");
    EXPECT_EQ(call[1], "--unit");
    EXPECT_THAT(call[2], StartsWith("zk-lumora-update-guard-"));
    EXPECT_THAT(call[3], StartsWith((dir_.Data() / "update-guard/update-guard-").string()));
    if (AppImage()) {
      EXPECT_THAT(call[3], ::testing::EndsWith(".AppImage")) << "the AppImage is its own guard";
      EXPECT_EQ(call[4], "-update-guard");
    } else {
      EXPECT_EQ(call[4], "update-guard");
    }
    EXPECT_EQ(call[5], (dir_.Data() / us::kGuardTransaction).string());
  }

  bool GuardEnded() const {
    const auto started = systemctl_.SystemdRunStarted();
    return !started.empty() &&
           Eventually(
               [&] {
                 return ::kill(started.front(), 0) != 0 ||
                        ReadAll("/proc/" + std::to_string(started.front()) + "/status").find("State:\tZ") !=
                            std::string::npos;
               },
               Scaled(30s));
  }

  // The service's output without the downloads' progress, and the guard's.
  std::string Diagnostics() const {
    std::string out;
    for (const std::string& line : lumora::testing::test_support::SplitLines(ReadAll(Output()))) {
      if (line.find("% [") == std::string::npos) out += line + "\n";
    }
    std::string answers;
    for (const auto& r : cloud_->Requests()) answers += r.method + " " + r.target + "\n";
    for (const auto& r : cloud_->Requests("PUT", "/connections/" + std::to_string(kUpdateRequest)))
      answers += r.body + "\n";
    return "service output:\n" + out + "\nanswers to the update request:\n" + answers + "\nupdate result:\n" +
           ReadAll(dir_.Data() / us::kResultFile) + "\nguard output:\n" + systemctl_.SystemdRunOutput();
  }

  std::unique_ptr<TestCloud> cloud_;
  ScratchDir dir_{"update-service-"};
  fs::path install_ = dir_.path() / "opt/zk-lumora";
  fs::path exe_;
  SystemctlStandIn systemctl_;
  std::optional<lumora::testing::test_support::ScopedEnv> path_;
};

TEST_P(UpdateService, AHealthyReleaseIsInstalledAndTheGuardRecordsIt) {
  PublishNewVersion(LUMORA_UPDATE_NEW_RUNTIME);
  Systemctl("start");

  // The old version logs in and is asked to update; the new one, started
  // again by the service, logs in and marks the update healthy.
  ASSERT_TRUE(AwaitLogins(2)) << Diagnostics();
  ASSERT_TRUE(AwaitGuardDecision("installed")) << Diagnostics();
  EXPECT_THAT(LoginVersions(), ElementsAre(kOldVersion, kNewVersion));
  EXPECT_EQ(InstalledVersion(), kNewVersion);
  EXPECT_EQ(systemctl_.Starts(us::kRuntimeUnit), 2) << "the service ran the runtime again once";
  const auto answers = cloud_->Requests("PUT", "/connections/" + std::to_string(kUpdateRequest));
  ASSERT_FALSE(answers.empty()) << Diagnostics();
  EXPECT_EQ(Field(answers.front(), "status"), "update-done");

  const auto result = Result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("fromVersion", ""), kOldVersion);
  EXPECT_EQ(result->value("targetVersion", ""), kNewVersion);
  EXPECT_EQ(result->value("channel", ""), "beta");
  ExpectOneGuardStarted();
  EXPECT_TRUE(GuardEnded()) << "the guard ends once it has decided";
  EXPECT_FALSE(fs::exists(dir_.Data() / "update-guard/.update-guard-healthy"));
  const std::string out = ReadAll(Output());
  EXPECT_THAT(out, HasSubstr("Update installed, Preparing to restart"));
  EXPECT_THAT(out, Not(HasSubstr("does not mark the update healthy")));
}

TEST_P(UpdateService, AReleaseThatNeverBecomesHealthyIsRolledBackAtTheGuardsLimit) {
  PublishNewVersion(LUMORA_UPDATE_UNHEALTHY_RUNTIME);
  // The install as it was: the old release's files.
  const std::string before = us::TreeDigest(install_);
  const std::vector<std::string> entries = us::TreeEntries(install_);
  Systemctl("start");

  // The old version, the new one that never marks the update healthy, and
  // the old one again after the rollback.
  ASSERT_TRUE(AwaitLogins(2)) << Diagnostics();
  ASSERT_TRUE(AwaitGuardDecision("rolled-back")) << Diagnostics();
  ASSERT_TRUE(AwaitLogins(3)) << Diagnostics();
  EXPECT_THAT(LoginVersions(), ElementsAre(kOldVersion, kNewVersion, kOldVersion));
  EXPECT_EQ(us::TreeDigest(install_, {".old"}), before)
      << "the install is put back byte for byte (the backup stays beside it)\nbefore:\n"
      << ::testing::PrintToString(entries) << "\nafter:\n"
      << ::testing::PrintToString(us::TreeEntries(install_));
  EXPECT_EQ(InstalledVersion(), kOldVersion);
  EXPECT_EQ(systemctl_.Starts(us::kRuntimeUnit), 3)
      << "started, run again after the install, after the rollback";

  const auto result = Result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value("code", ""), "update-rolled-back");
  EXPECT_EQ(result->value("fromVersion", ""), kOldVersion);
  EXPECT_EQ(result->value("targetVersion", ""), kNewVersion);
  ExpectOneGuardStarted();
  EXPECT_TRUE(GuardEnded());
  // The guard stopped the runtime's services before it put the files back.
  const auto calls = systemctl_.Calls();
  std::vector<std::string> guardCalls;
  for (const auto& call : calls) {
    if (call.size() == 2 && call[1] != "") guardCalls.push_back(call[0] + " " + call[1]);
  }
  EXPECT_THAT(guardCalls, ElementsAre("start V48817.63.service", "stop V48817.63.service",
                                      "stop zk-lumora.service", "start V48817.63.service"));
  EXPECT_THAT(ReadAll(Output()),
              HasSubstr(std::string("version ") + kNewVersion + " does not mark the update healthy"));
}

INSTANTIATE_TEST_SUITE_P(Installs, UpdateService, ::testing::Values(Kind::kDirectory, Kind::kAppImage),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           return param.param == Kind::kAppImage ? "AppImage" : "Directory";
                         });

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) {
    lumora::testing::netns::EnterTestNetwork();
    lumora::testing::stand_ins::EnterPrivateMounts();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
