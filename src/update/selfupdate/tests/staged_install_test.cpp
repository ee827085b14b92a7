// The updater's install path end to end: a release made by the test (a zip
// archive signed with a test key) served by the test cloud over HTTPS,
// installed into a temporary install directory.
#include <sys/stat.h>

#include <array>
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
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "platform/process_launcher/process_launcher.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/installpolicy/installpolicy.hpp"
#include "update/installpolicy/operation.hpp"
#include "update/selfupdate/install.hpp"
#include "update/selfupdate/platform.hpp"
#include "update/selfupdate/selfupdate.hpp"
#include "update/selfupdate/tests/test_keys.hpp"
#include "update/selfupdate/tests/test_release.hpp"
#include "update/stagedprobe/stagedprobe.hpp"

namespace lumora::update::selfupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::test_cloud::Reply;
using testing::test_cloud::TestCloud;
using testing::test_support::ReadFile;
using testing::test_support::Scaled;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

using test_keys::Pkey;
using test_keys::PublicPem;
using test_keys::Sha256;
using test_keys::Sign;
using test_release::kRoot;
using test_release::MakeZip;
using test_release::ModeOf;
using test_release::ZipEntry;

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const std::vector<ZipEntry>& ReleaseFiles() {
  static const std::vector<ZipEntry> files = {
      {"runtime", "new program", 0755},
      {"lib/data.txt", "new data", 0644},
      {"lib/added.txt", "added", 0600},
      {"update-manifest.json", R"({"schemaVersion":2})", 0644},
  };
  return files;
}

class StagedInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = Pkey(EVP_RSA_gen(2048));
    other_key_ = Pkey(EVP_RSA_gen(2048));
  }
  static void TearDownTestSuite() {
    key_.reset();
    other_key_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(key_ && other_key_);
    ASSERT_TRUE(dir_.ok());
    auto cloud = TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    install_ = dir_.path() / "install";
    exe_ = install_ / "runtime";
    WriteFileWithParents(exe_, "old program");
    fs::permissions(exe_, fs::perms(0755));
    WriteFileWithParents(install_ / "lib/data.txt", "old data");
    WriteFile(install_ / "kept.txt", "kept");
    fs::permissions(install_ / "kept.txt", fs::perms(0640));

    config_.CurrentVersion = "1.0.0";
    config_.ApiURL = cloud_->HttpsUrl() + std::string(kRoot);
    config_.Platform = "linux-arm";
    config_.Logger = downloader::LineLogger{};
    config_.PublicKey = PublicPem(key_.get());
    config_.MetadataHTTPClient = HTTPClient{.CaFile = cloud_->CaFile()};
    config_.Downloader = std::make_shared<downloader::Config>();
    config_.Clock = std::make_shared<testing::fake_clock::FakeClock>();
    config_.Downloader->CaFile = cloud_->CaFile();
    config_.Downloader->Logger = downloader::LineLogger{};
  }

  SelfUpdate Updater() { return SelfUpdate::NewForExecutable(config_, exe_); }

  // Publishes `artifact` as the release 2.0.0 of the stable channel: its
  // record (returned) as "latest.json" and the archive beside it.
  Info Publish(const std::string& artifact, EVP_PKEY* signer, std::string_view version = "2.0.0") {
    const std::string path = "zk-" + std::string(version) + ".zip";
    json record = {{"version", version},
                   {"path", path},
                   {"sha256", Base64(Sha256(artifact))},
                   {"size", artifact.size()}};
    if (signer != nullptr) record["signature"] = Base64(Sign(signer, artifact));
    const std::string base = std::string(kRoot) + "/linux-arm/";
    cloud_->On("GET", base + "latest.json", Reply{.status = 200, .body = record.dump()});
    cloud_->On("GET", base + "versions/" + std::string(version) + ".json",
               Reply{.status = 200, .body = record.dump()});
    cloud_->On("HEAD", base + path, Reply{.status = 200, .body = artifact});
    cloud_->On("GET", base + path, Reply{.status = 200, .body = artifact});
    return *InfoFromJson(record);
  }

  template <typename T>
  T Await(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&io] { io.run(); });
    const bool done = future.wait_for(Scaled(std::chrono::seconds(30))) == std::future_status::ready;
    if (!done) io.stop();
    runner.join();
    if (!done) {
      ADD_FAILURE() << "update did not finish in time";
      return T{};
    }
    return future.get();
  }

  std::size_t ArtifactRequests() const {
    std::size_t n = 0;
    for (const auto& r : cloud_->Requests()) n += r.path.ends_with(".zip") ? 1 : 0;
    return n;
  }

  void ExpectOldInstallUntouched() {
    EXPECT_EQ(ReadFile(exe_), "old program");
    EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "old data");
    EXPECT_FALSE(fs::exists(install_ / "lib/added.txt"));
    EXPECT_FALSE(fs::exists(install_ / "updated.flag"));
  }

  static inline Pkey key_;
  static inline Pkey other_key_;
  TempDir dir_;
  fs::path install_;
  fs::path exe_;
  std::unique_ptr<TestCloud> cloud_;
  Config config_;
};

TEST_F(StagedInstallTest, RunInstallsTheSignedReleaseAndKeepsABackup) {
  fs::create_symlink("lib/data.txt", install_ / "current");
  fs::create_symlink("/etc/hostname", install_ / "outside");
  Publish(MakeZip(ReleaseFiles()), key_.get());
  SelfUpdate up = Updater();

  auto done = Await(up.Run("stable"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->version, "2.0.0");

  EXPECT_EQ(ReadFile(exe_), "new program");
  EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "new data");
  EXPECT_EQ(ReadFile(install_ / "lib/added.txt"), "added");
  EXPECT_EQ(ModeOf(install_ / "lib/added.txt"), 0600u);
  EXPECT_EQ(ReadFile(install_ / "kept.txt"), "kept");
  EXPECT_TRUE(fs::exists(install_ / "updated.flag"));
  EXPECT_FALSE(fs::exists(install_ / ".new"));
  EXPECT_FALSE(fs::exists(install_ / ".runtime.new"));
  EXPECT_FALSE(fs::exists(install_ / ".runtime.old"));

  const fs::path backup = install_ / ".old";
  EXPECT_EQ(ReadFile(backup / "runtime"), "old program");
  EXPECT_EQ(ReadFile(backup / "lib/data.txt"), "old data");
  EXPECT_EQ(ModeOf(backup / "kept.txt"), 0640u);
  EXPECT_FALSE(fs::exists(backup / ".new"));
  EXPECT_FALSE(fs::exists(backup / ".old"));
  // A link inside the install directory is kept as a link; one leading out
  // of it stays out of the backup.
  ASSERT_TRUE(fs::is_symlink(backup / "current"));
  EXPECT_EQ(fs::read_symlink(backup / "current"), "lib/data.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup / "outside")));
}

TEST_F(StagedInstallTest, AnInstallDirectoryReachedThroughALinkIsBackedUpWhole) {
  const fs::path linked = dir_.path() / "linked";
  fs::create_directory_symlink(install_, linked);
  Info info = Publish(MakeZip(ReleaseFiles()), key_.get());
  SelfUpdate up = SelfUpdate::NewForExecutable(config_, linked / "runtime");
  auto done = Await(up.RunInfo("stable", info));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(exe_), "new program");
  EXPECT_EQ(ReadFile(install_ / ".old/runtime"), "old program");
  EXPECT_EQ(ReadFile(install_ / ".old/lib/data.txt"), "old data");
}

TEST_F(StagedInstallTest, AnUnknownExecutableIsNoUpdateTarget) {
  Info info = Publish(MakeZip(ReleaseFiles()), key_.get());
  SelfUpdate up = SelfUpdate::NewForExecutable(config_, {});
  auto done = Await(up.RunInfo("stable", info));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "update target unknown: no executable path");
  EXPECT_EQ(ArtifactRequests(), 0u);
}

TEST_F(StagedInstallTest, VerificationFailuresLeaveTheInstallUntouched) {
  const std::string artifact = MakeZip(ReleaseFiles());
  struct Case {
    std::string what;
    EVP_PKEY* signer;
    bool change_byte;
    std::string error;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"one changed byte", key_.get(), true, "new file hash mismatch after patch", true},
      {"another key", other_key_.get(), false, "new file signature mismatch after patch", true},
      {"no signature", nullptr, false, "update: configured with public key but version info had no signature",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_->ClearRequests();
    Info info = Publish(artifact, c.signer);
    if (c.change_byte) {
      std::string served = artifact;
      served[served.size() / 2] ^= 0x20;
      const std::string path = std::string(kRoot) + "/linux-arm/zk-2.0.0.zip";
      cloud_->On("HEAD", path, Reply{.status = 200, .body = served});
      cloud_->On("GET", path, Reply{.status = 200, .body = served});
    }
    SelfUpdate up = Updater();
    auto done = Await(up.RunInfo("stable", info));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(ArtifactRequests() > 0, c.downloads);
    ExpectOldInstallUntouched();
    EXPECT_FALSE(fs::exists(install_ / ".new")) << "nothing is unpacked from an unverified artifact";
  }
}

TEST_F(StagedInstallTest, NoKeyRefusesEveryArtifact) {
  Info info = Publish(MakeZip(ReleaseFiles()), key_.get());
  config_.PublicKey.clear();
  SelfUpdate up = Updater();
  auto done = Await(up.RunInfo("stable", info));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "new file signature mismatch after patch");
  ExpectOldInstallUntouched();
}

TEST_F(StagedInstallTest, ALeftoverStagingDirectoryIsNeverInstalled) {
  WriteFileWithParents(install_ / ".new/runtime", "planted program");
  WriteFileWithParents(install_ / ".new/lib/data.txt", "planted data");
  cloud_->On("GET", std::string(kRoot) + "/linux-arm/latest.json", Reply{.status = 500});
  SelfUpdate up = Updater();

  auto done = Await(up.Run("stable"));
  EXPECT_FALSE(done);
  ExpectOldInstallUntouched();
  EXPECT_FALSE(fs::exists(install_ / ".new"));

  WriteFileWithParents(install_ / ".new/runtime", "planted program");
  auto staged = up.InstallStaged();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "no release staged by this updater");
  ExpectOldInstallUntouched();
}

TEST_F(StagedInstallTest, StageThenInstallStaged) {
  Info info = Publish(MakeZip(ReleaseFiles()), key_.get());
  SelfUpdate up = Updater();
  EXPECT_FALSE(up.InstallStaged()) << "nothing staged yet";

  auto staged = Await(up.StageInfo("stable", info));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(ReadFile(install_ / ".new/runtime"), "new program");
  ExpectOldInstallUntouched();
  EXPECT_FALSE(fs::exists(install_ / ".old"));

  auto installed = up.InstallStaged();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(ReadFile(exe_), "new program");
  EXPECT_TRUE(fs::exists(install_ / "updated.flag"));
  EXPECT_FALSE(up.InstallStaged()) << "a staged release is installed once";
}

TEST_F(StagedInstallTest, BeforeInstallRejectionStopsBeforeTheBackup) {
  Info info = Publish(MakeZip(ReleaseFiles()), key_.get());
  int calls = 0;
  config_.BeforeInstallFunc = [&calls](SelfUpdate& u) {
    ++calls;
    u.RejectInstall(Error("package refused"));
  };
  SelfUpdate up = Updater();
  auto done = Await(up.RunInfo("stable", info));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "package refused");
  EXPECT_EQ(calls, 1);
  ExpectOldInstallUntouched();
  EXPECT_FALSE(fs::exists(install_ / ".old"));
}

TEST_F(StagedInstallTest, EntryPointRules) {
  Info published = Publish(MakeZip(ReleaseFiles()), key_.get(), "1.2.4");
  json record;
  InfoToJson(published, record);
  cloud_->On("GET", std::string(kRoot) + "/linux-arm/versions/1.2.3.json",
             Reply{.status = 200, .body = record.dump()});
  SelfUpdate up = Updater();

  auto mismatch = Await(up.RunVersion("stable", " 1.2.3 "));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "version metadata mismatch: requested 1.2.3, got 1.2.4");

  for (auto channel : {"nightly", ""}) {
    auto bad = Await(up.RunVersion(channel, "1.2.3"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "channel not found");
    auto bad_info = Await(up.RunInfo(channel, Info{}));
    ASSERT_FALSE(bad_info);
    EXPECT_EQ(bad_info.error().message(), "channel not found");
  }
  // Only the configured channel and the more stable ones are read.
  auto beta = Await(up.Run("beta"));
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().message(), "channel not found");
  ExpectOldInstallUntouched();
}

TEST_F(StagedInstallTest, ADevelopmentBuildDoesNothing) {
  Info info = Publish(MakeZip(ReleaseFiles()), key_.get());
  config_.CurrentVersion = "0.0.0";
  SelfUpdate up = Updater();
  for (auto result : {Await(up.Run("stable")), Await(up.RunVersion("stable", "2.0.0")),
                      Await(up.RunInfo("stable", info)), Await(up.StageInfo("stable", info))}) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->version.empty());
  }
  EXPECT_TRUE(cloud_->Requests().empty());
  ExpectOldInstallUntouched();
}

std::string HexSha256(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Sha256(data)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A release whose files are described by its manifest: `extra` files are
// packed without being listed, `manifest` is completed with the listed files.
std::string PackageWithManifest(json manifest, const std::vector<ZipEntry>& listed,
                                const std::vector<ZipEntry>& extra = {}) {
  std::vector<ZipEntry> entries = listed;
  if (!manifest.contains("files")) {
    manifest["files"] = json::array();
    for (const auto& e : listed)
      manifest["files"].push_back({{"path", e.name}, {"sha256", HexSha256(e.data)}, {"size", e.data.size()}});
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  entries.push_back({"update-manifest.json", manifest.dump(), 0644});
  return MakeZip(entries);
}

Status AcceptProbe(const fs::path&, const fs::path&) { return Ok(); }

// The runtime's policy as the before-install hook: a refused package ends
// the install before the backup, with the rule's text.
TEST_F(StagedInstallTest, ThePolicyRefusesBadPackagesAndLeavesTheProgram) {
  const std::vector<ZipEntry> files = {{"runtime", "new program", 0755}, {"lib/data.txt", "new data", 0644}};
  const json digests = {{{"path", "runtime"}, {"sha256", HexSha256("new program")}, {"size", 11}},
                        {{"path", "lib/data.txt"}, {"sha256", HexSha256("new data")}, {"size", 8}}};
  auto with_files = [&](json extra_entry) {
    json list = digests;
    list.push_back(std::move(extra_entry));
    return json{{"schemaVersion", 2}, {"files", list}};
  };
  struct Case {
    std::string what;
    std::string artifact;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"escaping manifest path",
       PackageWithManifest(with_files({{"path", "../x"}, {"sha256", HexSha256("")}, {"size", 0}}), files),
       "update package manifest path escapes package: ../x"},
      {"duplicate manifest path", PackageWithManifest(with_files(digests[1]), files),
       "update package manifest contains duplicate path lib/data.txt"},
      {"protected file",
       PackageWithManifest({{"schemaVersion", 2}}, files, {{"config/.device.env", "", 0600}}),
       "update package contains forbidden path config/.device.env"},
      {"unknown action",
       PackageWithManifest({{"schemaVersion", 2}, {"preInstall", {{{"type", "exec"}, {"path", "x"}}}}},
                           files),
       "preInstall action 0: unsupported action type \"exec\""},
      {"escaping zip entry", MakeZip({{"runtime", "new program", 0755}, {"../x", "out", 0644}}),
       (install_ / "x").string() + " is an illegal filepath"},
  };
  config_.BeforeInstallFunc = [](SelfUpdate& u) { installpolicy::mustPrepareUpdateInstall(&u, AcceptProbe); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Info info = Publish(c.artifact, key_.get());
    SelfUpdate up = Updater();
    auto done = Await(up.RunInfo("stable", info));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    ExpectOldInstallUntouched();
    EXPECT_FALSE(fs::exists(install_ / ".old"));
    EXPECT_FALSE(fs::exists(install_ / "x"));
  }

  // A package that keeps the rules installs, and its post-install actions
  // run once after the install.
  Info good = Publish(
      PackageWithManifest(
          {{"schemaVersion", 2}, {"postInstall", {{{"type", "mkdir"}, {"path", "var/cache"}}}}}, files),
      key_.get());
  SelfUpdate up = Updater();
  auto done = Await(up.RunInfo("stable", good));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(exe_), "new program");
  EXPECT_FALSE(fs::exists(install_ / "var/cache"));
  ASSERT_TRUE(installpolicy::runPreparedUpdatePostInstallActions(&up));
  EXPECT_TRUE(fs::is_directory(install_ / "var/cache"));
}

// The install operation around the updater: the checks after the install,
// and the rollback when the install or a check fails after the backup.
class InstallOperationTest : public StagedInstallTest {
 protected:
  installpolicy::SelfUpdateOutcome Version(SelfUpdate& up,
                                           std::vector<installpolicy::PostInstallCheck> checks) {
    return Await(installpolicy::runSelfUpdateVersion(&up, "stable", "2.0.0", std::move(checks)));
  }
};

TEST_F(InstallOperationTest, ChecksRunInOrderAndTheFirstFailureRollsBack) {
  Publish(MakeZip(ReleaseFiles()), key_.get());
  SelfUpdate up = Updater();
  std::vector<std::string> ran;
  auto done = Version(up, {[&] {
                             ran.push_back("first");
                             EXPECT_EQ(ReadFile(exe_), "new program")
                                 << "checks run on the installed release";
                             return Ok();
                           },
                           nullptr,
                           [&] {
                             ran.push_back("second");
                             return Fail(Error("the new release does not start"));
                           },
                           [&] {
                             ran.push_back("third");
                             return Ok();
                           }});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().message(), "the new release does not start");
  EXPECT_EQ(done.release.version, "2.0.0");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_EQ(ModeOf(exe_), 0755u);
  EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "old data");
  EXPECT_EQ(ReadFile(install_ / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(install_ / ".new"));
}

TEST_F(InstallOperationTest, PassingChecksKeepTheNewRelease) {
  Publish(MakeZip(ReleaseFiles()), key_.get());
  SelfUpdate up = Updater();
  auto done = Await(installpolicy::runSelfUpdate(&up, "stable", {[] { return Ok(); }}));
  ASSERT_TRUE(done.status) << done.status.error().message();
  EXPECT_EQ(done.release.version, "2.0.0");
  EXPECT_EQ(ReadFile(exe_), "new program");
}

TEST_F(InstallOperationTest, ARejectedInstallRunsNoCheckAndRestoresNothing) {
  Publish(MakeZip(ReleaseFiles()), key_.get());
  config_.BeforeInstallFunc = [](SelfUpdate& u) { u.RejectInstall(Error("package refused")); };
  SelfUpdate up = Updater();
  bool checked = false;
  auto done = Version(up, {[&] {
                        checked = true;
                        return Ok();
                      }});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().message(), "package refused");
  EXPECT_FALSE(checked);
  ExpectOldInstallUntouched();
  EXPECT_FALSE(fs::exists(install_ / ".old"));
}

TEST_F(InstallOperationTest, AFailedRollbackIsReportedWithTheInstallError) {
  Publish(MakeZip(ReleaseFiles()), key_.get());
  SelfUpdate up = Updater();
  const fs::path pipe = install_ / ".old/lib/pipe";
  auto done = Version(up, {[&] {
                        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
                        return Fail(Error("health check failed"));
                      }});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(
      done.status.error().message(),
      "health check failed; rollback failed: refusing non-regular rollback backup file: " + pipe.string());
  // Everything else was put back all the same.
  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "old data");
}

TEST_F(InstallOperationTest, AnUpdaterWithoutAUsableKeyInstallsNothing) {
  Publish(MakeZip(ReleaseFiles()), key_.get());
  auto none = Await(installpolicy::runSelfUpdate(nullptr, "stable", {}));
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(), "self-update updater is required");

  config_.PublicKey = "  ";
  SelfUpdate up = Updater();
  auto done = Version(up, {});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().message(), "self-update public key is required");
  EXPECT_TRUE(cloud_->Requests().empty());
  ExpectOldInstallUntouched();
}

// A snapshot of a tree: every entry's relative path, kind, bits and bytes.
std::map<std::string, std::string> TreeOf(const fs::path& root, const std::string& leftOut) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (rel == leftOut || rel.starts_with(leftOut + "/")) continue;
    std::string value = std::to_string(ModeOf(e.path()));
    if (e.is_regular_file()) value += ":" + ReadFile(e.path());
    tree[rel] = value;
  }
  return tree;
}

// The whole install path of a release on "beta": the catalogue's record,
// the verified artifact, the staged program's probe, the manifest, the
// install; and what each refusal leaves of the install (nothing changed).
TEST_F(StagedInstallTest, RunVersionInstallsAProbedRelease) {
  const std::string program = ReadFile(LUMORA_RELEASE_STANDIN);
  const std::vector<ZipEntry> files = {{"runtime", program, 0755}, {"lib/data.txt", "new data", 0644}};
  // The record of `artifact`; `served` is what the server sends for it.
  const auto publishBeta = [&](const std::string& artifact,
                               std::optional<std::string> served = std::nullopt) {
    const std::string path = "zk-2.0.0.zip";
    json record = {{"version", "2.0.0"},
                   {"path", path},
                   {"sha256", Base64(Sha256(artifact))},
                   {"size", artifact.size()},
                   {"signature", Base64(Sign(key_.get(), artifact))}};
    const std::string base = std::string(kRoot) + "/linux-arm/beta/";
    cloud_->On("GET", base + "versions/2.0.0.json", Reply{.status = 200, .body = record.dump()});
    cloud_->On("GET", base + path, Reply{.status = 200, .body = served.value_or(artifact)});
    cloud_->On("HEAD", base + path, Reply{.status = 200, .body = served.value_or(artifact)});
  };
  config_.Channel = Type(std::string(kChannelBeta));
  config_.BeforeInstallFunc = [](SelfUpdate& u) {
    installpolicy::mustPrepareUpdateInstall(&u, [](const fs::path& exe, const fs::path& staging) {
      return stagedprobe::validateStagedRuntimeCompatibility(platform::process_launcher::SystemLauncher(),
                                                             exe, staging);
    });
  };
  const auto before = TreeOf(install_, ".new");

  struct Case {
    std::string what;
    std::string artifact;
    std::string error;
    std::optional<std::string> served;
  };
  std::string tampered = PackageWithManifest({{"schemaVersion", 2}}, files);
  const std::string good = tampered;
  tampered[tampered.size() / 3] ^= 0x01;
  const std::string otherPlatform =
      "#!/bin/sh\necho '{\"schema\":1,\"version\":\"2.0.0\",\"platform\":\"linux-arm64\"}'\n";
  const std::vector<Case> refused = {
      {"tampered", good, "new file hash mismatch after patch", tampered},
      {"unlisted file",
       PackageWithManifest({{"schemaVersion", 2}}, files, {{"lib/extra.txt", "extra", 0644}}),
       "update package manifest does not list lib/extra.txt"},
      {"other platform", PackageWithManifest({{"schemaVersion", 2}}, {{"runtime", otherPlatform, 0755}}),
       "staged runtime platform \"linux-arm64\" does not match host update platform \"" + UpdatePlatform() +
           "\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    publishBeta(c.artifact, c.served);
    SelfUpdate up = Updater();
    auto done = Await(up.RunVersion("beta", "2.0.0"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(TreeOf(install_, ".new"), before) << "the install is as it was";
  }

  publishBeta(good);
  SelfUpdate up = Updater();
  auto done = Await(up.RunVersion("beta", "2.0.0"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->version, "2.0.0");
  auto version = platform::process_launcher::RunProcess({exe_.string(), "-v"});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->output, "2.0.0\n");
  EXPECT_EQ(ReadFile(install_ / "lib/data.txt"), "new data");
}

}  // namespace
}  // namespace lumora::update::selfupdate
