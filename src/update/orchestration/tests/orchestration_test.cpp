#include "update/orchestration/orchestration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/clock/clock.hpp"
#include "foundation/crypto/crypto.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/throwaway_user/throwaway_user.hpp"
#include "update/selfupdate/selfupdate.hpp"
#include "update/selfupdate/tests/test_keys.hpp"
#include "update/selfupdate/tests/test_release.hpp"
#include "update/updateresult/updateresult.hpp"

namespace lumora::update::orchestration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::fake_clock::FakeClock;
using testing::test_cloud::Reply;
using testing::test_cloud::TestCloud;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

constexpr std::string_view kRoot = "/v48817/63";

TEST(UpdateRequestTest, ChannelsAndVersionsResolveFromTheRequestThenTheHelpersEnvironment) {
  struct Case {
    std::string_view channel, environment;
    std::string_view want;  // "!" + error text for a refusal
  } cases[] = {
      {"beta", "stable", "beta"},
      {"", " beta\n", "beta"},
      {"", "Beta", ""},
      {"", "", ""},
      {" beta", "", "!invalid update channel \" beta\""},
      {"Stable", "", "!invalid update channel \"Stable\""},
  };
  for (const auto& c : cases) {
    auto got = resolveUpdateChannel(c.channel, c.environment);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << c.channel;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.channel;
      EXPECT_EQ(*got, c.want) << c.channel;
    }
  }
  EXPECT_EQ(resolveUpdateVersion(" 2.0.0 ", "1.0.0"), "2.0.0");
  EXPECT_EQ(resolveUpdateVersion(" ", " 1.5.0\n"), "1.5.0");
}

TEST(UpdateTargetTest, TheTargetMustBeANamedPackagedFile) {
  TempDir dir("lumora-update-target-");
  WriteFile(dir.path() / "runtime", "program");
  EXPECT_TRUE(validateUpdateTargetExecutable(" " + dir.File("runtime") + "\n"));
  EXPECT_EQ(validateUpdateTargetExecutable("  ").error().message(), "update target executable is required");
  EXPECT_EQ(validateUpdateTargetExecutable(dir.str()).error().message(),
            "update target executable is a directory: " + dir.str());
  EXPECT_THAT(validateUpdateTargetExecutable(dir.File("missing")).error().message(),
              HasSubstr("update target executable is not available: "));
  EXPECT_EQ(validateUpdateTargetExecutable(dir.File("__debug_bin1234")).error().message(),
            "cannot self-update transient executable __debug_bin1234; run the packaged runtime or set "
            "ZK_LUMORA_UPDATE_TARGET_EXE");

  EXPECT_TRUE(shouldUsePrivilegedUpdateHelper(true, "/opt/zk/runtime", 1000));
  EXPECT_FALSE(shouldUsePrivilegedUpdateHelper(true, "/opt/zk/runtime", 0));
  EXPECT_FALSE(shouldUsePrivilegedUpdateHelper(false, "/opt/zk/runtime", 1000));
  EXPECT_FALSE(shouldUsePrivilegedUpdateHelper(true, " ", 1000));
  EXPECT_EQ(updateTargetRequiresElevationError(" /opt/zk//runtime ").message(),
            "update target requires elevated permissions: install the runtime service or run the runtime as "
            "root before updating /opt/zk");
}

TEST(UpdateTargetTest, OnlyTheExecutablesOwnStagingDirectoryIsDiscarded) {
  TempDir dir("lumora-update-staging-");
  const fs::path exe = dir.path() / "runtime";
  WriteFileWithParents(dir.path() / ".new/lib/file", "left over");
  WriteFileWithParents(dir.path() / "other/.new/file", "not ours");
  WriteFileWithParents(dir.path() / "staging/file", "not ours");

  EXPECT_EQ(discardPendingUpdateInstallPath(exe.string(), dir.File("staging")).error().message(),
            "refusing to remove unexpected update staging directory \"" + dir.File("staging") + "\"");
  EXPECT_EQ(discardPendingUpdateInstallPath(exe.string(), dir.File("other/.new")).error().message(),
            "refusing to remove update staging directory outside executable directory");
  EXPECT_TRUE(discardPendingUpdateInstallPath(exe.string(), ""));
  EXPECT_TRUE(fs::exists(dir.path() / "other/.new/file"));
  EXPECT_TRUE(fs::exists(dir.path() / "staging/file"));

  EXPECT_TRUE(discardPendingUpdateInstallPath(exe.string(), dir.File(".new/")));
  EXPECT_FALSE(fs::exists(dir.path() / ".new"));
  EXPECT_TRUE(discardPendingUpdateInstallPath(exe.string(), dir.File(".new")));  // already gone
}

TEST(UpdateTargetTest, TheUpdaterIsPointedAtTheTargetAndItsStagingDirectories) {
  selfupdate::Config config;
  config.Logger = downloader::LineLogger{};
  auto updater = selfupdate::SelfUpdate::NewForExecutable(config, "/tmp/build/__debug_bin77");
  configureUpdaterTargetPath(&updater, " /opt/zk//runtime ");
  EXPECT_EQ(updater.ExecutablePath, "/opt/zk/runtime");
  EXPECT_EQ(config.TmpNewPath, "/opt/zk/.new");
  EXPECT_EQ(config.TmpOldPath, "/opt/zk/.old");
  EXPECT_EQ(updater.executableDir, "/opt/zk");
  EXPECT_EQ(updater.executableName, "runtime");
  configureUpdaterTargetPath(&updater, "  ");
  EXPECT_EQ(updater.ExecutablePath, "/opt/zk/runtime");

  EXPECT_EQ(packagedUpdateTargetExecutable(" /tmp/build/__debug_bin77"), "/tmp/build/v48817.63");
  EXPECT_EQ(packagedUpdateTargetExecutable(""), "");
}

// The tree check as an ordinary user: root may write everything.
TEST(UpdateTargetTest, AnInstallTreeWithOneEntryTheUserCannotReplaceNeedsPrivilege) {
  testing::throwaway_user::ThrowawayUser user("lumora-update-tree");
  ASSERT_EQ(user.error(), "");
  TempDir dir("lumora-update-tree-");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path install = dir.path() / "install";
  WriteFileWithParents(install / "runtime", "program");
  WriteFileWithParents(install / "lib/data", "data");
  fs::create_symlink("/etc/shadow", install / "lib/link");
  for (const auto& p : {install, install / "lib"}) fs::permissions(p, fs::perms(0777));
  for (const auto& p : {install / "runtime", install / "lib/data"}) fs::permissions(p, fs::perms(0666));
  const std::string target = (install / "runtime").string();

  auto asUser = [&] {
    EXPECT_EQ(::setegid(user.gid()), 0);
    EXPECT_EQ(::seteuid(user.uid()), 0);
    const bool needs = updateTargetTreeRequiresPrivilege(target, ::geteuid());
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    return needs;
  };
  EXPECT_FALSE(asUser());
  EXPECT_FALSE(updateTargetTreeRequiresPrivilege(target, 0));

  fs::permissions(install / "lib/data", fs::perms(0644));
  EXPECT_TRUE(asUser());
  EXPECT_FALSE(updateTargetTreeRequiresPrivilege(target, 0));
  fs::permissions(install / "lib/data", fs::perms(0666));
  fs::permissions(install / "lib", fs::perms(0755));
  EXPECT_TRUE(asUser());
  fs::permissions(install / "lib", fs::perms(0777));
  EXPECT_FALSE(asUser());
  // Nothing of the probes is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2);
}

// A package manifest listing one file.
std::string ManifestOf(std::string_view path, std::string_view content) {
  std::string hex;
  for (unsigned char c : selfupdate::test_keys::Sha256(content)) hex += fmt::format("{:02x}", c);
  return nlohmann::json{{"schemaVersion", 2},
                        {"files", {{{"path", path}, {"sha256", hex}, {"size", content.size()}}}}}
      .dump();
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    clock_.SetWallNow(std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 10h);
    exe_ = dir_.path() / "install/runtime";
    WriteFileWithParents(exe_, "old program");
    fs::create_directories(data_);

    config_.Clock = foundation::clock::SystemClock();
    config_.CurrentVersion = "1.0.0";
    config_.ApiURL = cloud_->HttpsUrl() + std::string(kRoot);
    config_.Platform = "linux-arm";
    config_.Logger = downloader::LineLogger{};
    config_.MetadataHTTPClient = selfupdate::HTTPClient{.CaFile = cloud_->CaFile()};
    updater_.emplace(selfupdate::SelfUpdate::NewForExecutable(config_, exe_));
    configureUpdaterTargetPath(&*updater_, exe_.string());
  }

  Environment Env() {
    return Environment{
        .updater = &*updater_,
        .updaterConfigMu = &configMu_,
        .results = &results_,
        .clock = &clock_,
        .launcher = &platform::process_launcher::SystemLauncher(),
        .dataPath = data_.string(),
        .random = [](std::size_t n) -> Result<std::string> { return std::string(n, '\x2a'); },
        .startPrivilegedUpdateHelper =
            [this](std::string_view channel, std::string_view version, std::int64_t connectionId) {
              helperStarts_.push_back(fmt::format("{} {} {}", channel, version, connectionId));
              return Ok();
            },
        .stopAndUninstallNightWarden = [] { return Ok(); },
    };
  }

  void ServeStableLatest(std::string_view version) {
    const nlohmann::json record = {
        {"version", version}, {"path", "zk.zip"}, {"sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
    cloud_->On("GET", std::string(kRoot) + "/linux-arm/latest.json",
               Reply{.status = 200, .body = record.dump()});
  }

  std::optional<nlohmann::json> Stored() const {
    const fs::path file = data_ / updateresult::kResultFileName;
    if (!fs::exists(file)) return std::nullopt;
    return nlohmann::json::parse(ReadFile(file));
  }

  TempDir dir_{"lumora-orchestration-"};
  fs::path exe_;
  fs::path data_ = dir_.path() / "data";
  std::unique_ptr<TestCloud> cloud_;
  FakeClock clock_{FakeClock::Mode::kAutoAdvance};
  selfupdate::Config config_;
  std::optional<selfupdate::SelfUpdate> updater_;
  std::shared_mutex configMu_;
  updateresult::UpdateResults results_{
      {.dataPath = data_.string(),
       .currentVersion = "1.0.0",
       .clock = &clock_,
       .random = [](std::size_t n) -> Result<std::string> { return std::string(n, '\x11'); }}};
  std::vector<std::string> helperStarts_;
};

TEST_F(OrchestratorTest, RefusedRequestsFailBeforeAnyDownload) {
  Orchestrator updates(Env());
  auto bad = updates.updateVersion(" beta", "", 7, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid update channel \" beta\"");
  EXPECT_FALSE(Stored()) << "no result for a refused channel";

  auto noChannel = updates.updateVersion("", "2.0.0", 7, {});
  ASSERT_FALSE(noChannel);
  EXPECT_EQ(noChannel.error().message(), "channel is required when installing version \"2.0.0\"");
  ASSERT_TRUE(Stored());
  EXPECT_EQ((*Stored())["status"], "failed");
  EXPECT_EQ((*Stored())["targetVersion"], "2.0.0");

  fs::remove(exe_);
  auto missing = updates.updateVersion("stable", "", 7, {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("update target executable is not available"));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(OrchestratorTest, AServiceInstallNotRunAsRootHandsTheUpdateToThePrivilegedHelper) {
  Environment env = Env();
  env.serviceExists = true;
  env.effectiveUid = 1000;
  Orchestrator updates(std::move(env));
  bool completed = false;
  auto handed =
      updates.updateVersion("beta", " 2.0.0", 9, [&](selfupdate::SelfUpdate&) { completed = true; });
  ASSERT_TRUE(handed) << handed.error().message();
  EXPECT_TRUE(*handed);
  EXPECT_FALSE(completed);
  EXPECT_EQ(helperStarts_, std::vector<std::string>{"beta 2.0.0 9"});
  ASSERT_TRUE(Stored());
  EXPECT_EQ((*Stored())["status"], "pending");
  EXPECT_EQ((*Stored())["connectionId"], 9);
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(OrchestratorTest, NothingNewerPutsBackTheResultFromBefore) {
  ServeStableLatest("1.0.0");
  Orchestrator updates(Env());
  auto none = updates.updateVersion("stable", "", 7, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(Stored()) << "no result before, none after";

  const auto pending = results_.beginUpdateResult("stable", "0.9.0", 3);
  results_.finishUpdateResult(pending, updateresult::kStatusInstalled);
  const auto before = Stored();
  auto again = updates.updateVersion("stable", "", 7, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Stored(), before);
}

// Asked for a channel or not: a catalogue that cannot be read is the
// update's error, never "nothing newer".
TEST_F(OrchestratorTest, ACatalogueFailureOfTheChannelFailsTheUpdate) {
  cloud_->On("GET", std::string(kRoot) + "/linux-arm/latest.json", Reply{.status = 500, .body = "down"});
  Orchestrator updates(Env());
  for (const std::string channel : {"stable", ""}) {
    SCOPED_TRACE("channel \"" + channel + "\"");
    auto failed = updates.updateVersion(channel, "", 7, {});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr("500"));
    ASSERT_TRUE(Stored());
    EXPECT_EQ((*Stored())["status"], "failed");
  }
}

TEST_F(OrchestratorTest, AnInstallThatFailsUnderAGuardTellsTheGuardToStandDown) {
  // The service's install: the daily reboot program beside the runtime is
  // the guard, started through a systemd-run that only succeeds.
  WriteFile(exe_.parent_path() / "nightwarden", "guard program");
  const fs::path bin = dir_.path() / "bin";
  WriteFileWithParents(bin / "systemd-run", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "systemd-run", fs::perms(0755));
  testing::test_support::ScopedEnv path;
  path.Set("PATH", bin.string() + ":/usr/bin:/bin");
  ServeStableLatest("2.0.0");  // its archive is not served

  Environment env = Env();
  env.serviceExists = true;
  env.fromService = true;
  env.effectiveUid = 0;
  Orchestrator updates(std::move(env));
  bool completed = false;
  auto failed = updates.updateVersion("stable", "", 7, [&](selfupdate::SelfUpdate&) { completed = true; });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(completed);
  const fs::path cancel = data_ / "update-guard/.update-guard-cancelled";
  ASSERT_TRUE(fs::exists(cancel));
  std::string token;
  for (int i = 0; i < 16; ++i) token += "2a";  // the hexadecimal of the random bytes
  EXPECT_EQ(ReadFile(cancel), token + "\n");
  EXPECT_EQ(fs::status(cancel).permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(Stored());
  EXPECT_EQ((*Stored())["status"], "failed");
  EXPECT_EQ((*Stored())["targetVersion"], "2.0.0");
  EXPECT_EQ(ReadFile(exe_), "old program");
}

TEST_F(OrchestratorTest, ASignedReleaseIsInstalledAndTheCompletionRunsUnderTheLock) {
  using selfupdate::test_keys::Pkey;
  const Pkey key(EVP_RSA_gen(2048));
  ASSERT_TRUE(key);
  config_.PublicKey = selfupdate::test_keys::PublicPem(key.get());
  config_.Downloader = std::make_shared<downloader::Config>();
  config_.Downloader->CaFile = cloud_->CaFile();
  config_.Downloader->Logger = downloader::LineLogger{};
  const std::string artifact = selfupdate::test_release::MakeZip({
      {"runtime", "new program", 0755},
      {"update-manifest.json", ManifestOf("runtime", "new program"), 0644},
  });
  const nlohmann::json record = {
      {"version", "2.0.0"},
      {"path", "zk-2.0.0.zip"},
      {"sha256", foundation::crypto::Encode(selfupdate::test_keys::Sha256(artifact))},
      {"signature", foundation::crypto::Encode(selfupdate::test_keys::Sign(key.get(), artifact))}};
  const std::string base = std::string(kRoot) + "/linux-arm/";
  cloud_->On("GET", base + "latest.json", Reply{.status = 200, .body = record.dump()});
  cloud_->On("GET", base + "zk-2.0.0.zip", Reply{.status = 200, .body = artifact});
  cloud_->On("HEAD", base + "zk-2.0.0.zip", Reply{.status = 200, .body = artifact});

  Environment env = Env();
  std::vector<std::string> probed;
  env.probe = [&](const fs::path& exe, const fs::path& staging) {
    probed.push_back(exe.filename().string() + " " + staging.filename().string());
    return Ok();
  };
  Orchestrator updates(std::move(env));
  updates.installHooks();
  bool lockedDuringCompletion = false;
  auto installed = updates.updateVersion("", "", 7, [&](selfupdate::SelfUpdate& updater) {
    lockedDuringCompletion = !updates.updateMu().try_lock();
    if (!lockedDuringCompletion) updates.updateMu().unlock();
    EXPECT_EQ(updater.ExecutablePath, exe_);
  });
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(*installed);
  EXPECT_TRUE(lockedDuringCompletion);
  EXPECT_EQ(probed, std::vector<std::string>{"runtime .new"});
  EXPECT_EQ(ReadFile(exe_), "new program");
  ASSERT_TRUE(Stored());
  EXPECT_EQ((*Stored())["status"], "installed");
  EXPECT_EQ((*Stored())["channel"], "stable") << "the newest channel is taken without one";
  EXPECT_EQ((*Stored())["targetVersion"], "2.0.0");
}

TEST_F(OrchestratorTest, TheRestartFollowsHowTheProcessWasStarted) {
  struct Case {
    bool service, fromService, helper;
    std::vector<std::string> want;
  } cases[] = {
      {false, true, true, {"reexec " + exe_.string()}},
      {true, false, true, {"restart", "stop"}},
      {true, false, false, {"start", "stop"}},
      {true, true, false, {"stop"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> done;
    Environment env = Env();
    env.serviceExists = c.service;
    env.fromService = c.fromService;
    env.updateHelper = c.helper;
    env.startService = [&] {
      done.emplace_back("start");
      return Ok();
    };
    env.restartService = [&] {
      done.emplace_back("restart");
      return Ok();
    };
    env.closeStop = [&] { done.emplace_back("stop"); };
    env.reexecute = [&](const fs::path& exe) { done.push_back("reexec " + exe.string()); };
    Orchestrator updates(std::move(env));
    updates.restartHook(*updater_);
    EXPECT_EQ(done, c.want) << c.service << c.fromService << c.helper;
  }
}

TEST_F(OrchestratorTest, TheServiceStartIsRetriedAndAnAlreadyRunningServiceCounts) {
  std::vector<std::string> answers;
  int calls = 0;
  Environment env = Env();
  env.startService = [&]() -> Status {
    const std::string answer = answers[static_cast<std::size_t>(calls++)];
    if (answer.empty()) return Ok();
    return Fail(answer);
  };
  Orchestrator updates(std::move(env));

  answers = {"unit busy", "Service ALREADY RUNNING"};
  EXPECT_TRUE(updates.startServiceWithRetry(6, 0ns));
  EXPECT_EQ(calls, 2);

  calls = 0;
  answers = {"a", "b", "c"};
  auto failed = updates.startServiceWithRetry(3, 10ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "c");
  EXPECT_EQ(calls, 3);

  calls = 0;
  answers = {"only"};
  EXPECT_FALSE(updates.startServiceWithRetry(0, 10ms));
  EXPECT_EQ(calls, 1);
}

TEST_F(OrchestratorTest, TheDailyRebootServiceIsPreparedThroughTheHelperOrHere) {
  std::vector<std::string> done;
  Status rpc = Ok();
  Environment env = Env();
  env.prepareNightWardenThroughRPC = [&] {
    done.emplace_back("rpc");
    return rpc;
  };
  env.stopAndUninstallNightWarden = [&]() -> Status {
    done.emplace_back("here");
    return Fail("busy");
  };
  Orchestrator updates(std::move(env));
  updates.prepareNightWardenForUpdate(true);
  EXPECT_EQ(done, (std::vector<std::string>{"rpc"}));
  done.clear();
  rpc = Fail("no helper");
  updates.prepareNightWardenForUpdate(true);
  EXPECT_EQ(done, (std::vector<std::string>{"rpc", "here"}));
  done.clear();
  updates.prepareNightWardenForUpdate(false);
  EXPECT_EQ(done, (std::vector<std::string>{"here"}));
}

}  // namespace
}  // namespace lumora::update::orchestration
