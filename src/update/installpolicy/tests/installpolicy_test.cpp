#include "update/installpolicy/installpolicy.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "testing/test_support/test_support.hpp"

namespace lumora::update::installpolicy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::test_support::ReadFile;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using testing::test_support::WriteFileWithParents;

std::string HexSha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Status AcceptProbe(const fs::path&, const fs::path&) { return Ok(); }

TEST(InstallPolicy, ManifestPaths) {
  struct Case {
    std::string path;
    std::string clean;  // empty: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bin/tool", "bin/tool", ""},
      {" a/b/../c ", "a/c", ""},
      {"a//./b", "a/b", ""},
      {"", "", "update package manifest contains empty path"},
      {"../x", "", "update package manifest path escapes package: ../x"},
      {"/etc/passwd", "", "update package manifest path escapes package: /etc/passwd"},
      {"..", "", "update package manifest path escapes package: .."},
      {"a/../..", "", "update package manifest path escapes package: a/../.."},
      {".", "", "update package manifest path escapes package: ."},
      {"a\\b", "", "update package manifest path must use slash separators: a\\b"},
      {"c:x", "", "update package manifest path contains forbidden character: c:x"},
      {"conf/.Preferences.env", "", "update package manifest contains forbidden path conf/.Preferences.env"},
      {"deep/x/SERVER.PEM", "", "update package manifest contains forbidden path deep/x/SERVER.PEM"},
      {"a/updated.flag", "", "update package manifest contains forbidden path a/updated.flag"},
      {"tls.key", "", "update package manifest contains forbidden path tls.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = cleanUpdateManifestPath(c.path);
    if (c.clean.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.clean);
    }
  }
}

TEST(InstallPolicy, ActionModes) {
  EXPECT_EQ(*parseUpdateActionMode("0644"), 0644u);
  EXPECT_EQ(*parseUpdateActionMode(" 755 "), 0755u);
  EXPECT_EQ(parseUpdateActionMode("4755").error().message(), "mode \"4755\" is too broad");
  EXPECT_EQ(parseUpdateActionMode("1000").error().message(), "mode \"1000\" is too broad");
  EXPECT_EQ(parseUpdateActionMode("").error().message(), "mode is required");
  EXPECT_EQ(parseUpdateActionMode("8").error().message(), "invalid mode \"8\"");
  EXPECT_EQ(parseUpdateActionMode("77777777777777").error().message(), "invalid mode \"77777777777777\"");
}

// A staging directory ".new" beside the executable "runtime", with a
// manifest describing its files.
struct Staging {
  Staging() {
    install_ = dir_.path() / "install";
    exe_ = install_ / "runtime";
    staging_ = install_ / ".new";
    WriteFileWithParents(exe_, "old");
    AddFile("runtime", "new program");
    AddFile("lib/data.txt", "data");
    AddFile("empty", "");
    manifest_ = {{"schemaVersion", 2}, {"files", files_}};
  }

  void AddFile(const std::string& rel, const std::string& content) {
    WriteFileWithParents(staging_ / rel, content);
    files_.push_back({{"path", rel}, {"sha256", HexSha256(content)}, {"size", content.size()}});
  }

  void WriteManifest() { WriteFile(staging_ / kManifestName, manifest_.dump()); }

  Status Validate() {
    WriteManifest();
    return validateUpdateStagingForInstall(exe_, staging_, AcceptProbe);
  }

  TempDir dir_;
  fs::path install_, exe_, staging_;
  json files_ = json::array();
  json manifest_;
};

class StagingTest : public ::testing::Test, public Staging {};

TEST_F(StagingTest, AMatchingPackagePasses) {
  manifest_["files"][1]["sha256"] = Upper(manifest_["files"][1]["sha256"].get<std::string>());
  auto st = Validate();
  EXPECT_TRUE(st) << st.error().message();
  manifest_["schemaVersion"] = 1;
  st = Validate();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(InstallPolicyStaging, PackageRulesEachFailWithTheirText) {
  struct Case {
    std::string what;
    std::function<void(Staging&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unlisted file", [](Staging& t) { WriteFile(t.staging_ / "extra.txt", "x"); },
       "update package manifest does not list extra.txt"},
      {"missing file",
       [](Staging& t) {
         t.manifest_["files"].push_back({{"path", "gone.txt"}, {"sha256", HexSha256("")}, {"size", 0}});
       },
       "update package manifest lists missing file gone.txt"},
      {"size null", [](Staging& t) { t.manifest_["files"][1]["size"] = nullptr; },
       "update package manifest entry lib/data.txt has no size"},
      {"size absent", [](Staging& t) { t.manifest_["files"][1].erase("size"); },
       "update package manifest entry lib/data.txt has no size"},
      {"negative size", [](Staging& t) { t.manifest_["files"][1]["size"] = -1; },
       "update package manifest entry lib/data.txt has invalid size"},
      {"wrong size", [](Staging& t) { t.manifest_["files"][1]["size"] = 5; },
       "update package manifest size mismatch for lib/data.txt"},
      {"wrong digest", [](Staging& t) { t.manifest_["files"][1]["sha256"] = HexSha256("other"); },
       "update package manifest sha256 mismatch for lib/data.txt"},
      {"short digest", [](Staging& t) { t.manifest_["files"][1]["sha256"] = "abcd"; },
       "update package manifest entry lib/data.txt has invalid sha256"},
      {"no digest", [](Staging& t) { t.manifest_["files"][1]["sha256"] = ""; },
       "update package manifest entry lib/data.txt has no sha256"},
      {"duplicate", [](Staging& t) { t.manifest_["files"].push_back(t.manifest_["files"][1]); },
       "update package manifest contains duplicate path lib/data.txt"},
      {"escaping entry", [](Staging& t) { t.manifest_["files"][1]["path"] = "../lib/data.txt"; },
       "update package manifest path escapes package: ../lib/data.txt"},
      {"schema 3", [](Staging& t) { t.manifest_["schemaVersion"] = 3; },
       "unsupported update package manifest schema version 3"},
      {"no files", [](Staging& t) { t.manifest_["files"] = json::array(); },
       "update package manifest has no files"},
      {"unknown action",
       [](Staging& t) {
         t.manifest_["preInstall"] = {{{"type", "exec"}, {"path", "x"}}};
       },
       "preInstall action 0: unsupported action type \"exec\""},
      {"broad chmod",
       [](Staging& t) {
         t.manifest_["postInstall"] = {{{"type", "mkdir"}, {"path", "d"}},
                                       {{"type", " CHMOD "}, {"path", "runtime"}, {"mode", "4755"}}};
       },
       "postInstall action 1: mode \"4755\" is too broad"},
      {"protected name deep",
       [](Staging& t) { WriteFileWithParents(t.staging_ / "a/b/.preferences.env", ""); },
       "update package contains forbidden path a/b/.preferences.env"},
      {"protected suffix in capitals",
       [](Staging& t) { WriteFileWithParents(t.staging_ / "certs/DEVICE.PEM", ""); },
       "update package contains forbidden path certs/DEVICE.PEM"},
      {"symlink", [](Staging& t) { fs::create_symlink("lib/data.txt", t.staging_ / "link"); },
       "update package contains symlink link"},
      {"no executable", [](Staging& t) { fs::remove(t.staging_ / "runtime"); },
       "update package missing executable runtime: stat "},
      {"bad JSON", [](Staging& t) { t.manifest_ = "not an object"; }, "invalid update package manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Staging t;
    c.change(t);
    auto st = t.Validate();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
  }
}

TEST_F(StagingTest, StagingPlaceAndProbe) {
  WriteManifest();
  EXPECT_EQ(validateUpdateStagingForInstall(exe_, install_ / "staged", AcceptProbe).error().message(),
            "refusing update staging directory \"" + (install_ / "staged").string() + "\"");
  EXPECT_EQ(validateUpdateStagingForInstall(exe_, dir_.path() / ".new", AcceptProbe).error().message(),
            "refusing update staging directory outside executable directory");
  // The probe is required in this build: a missing one fails closed, a
  // failing one fails the package.
  EXPECT_FALSE(validateUpdateStagingForInstall(exe_, staging_, nullptr));
  auto refused = validateUpdateStagingForInstall(
      exe_, staging_, [](const fs::path&, const fs::path&) -> Status { return Fail(Error("probe failed")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "probe failed");
}

TEST_F(StagingTest, LegacyPackagesOnlyWithTheVariable) {
  ScopedEnv env;
  env.Unset(std::string(kLegacyPackageVariable));
  auto missing = validateUpdateStagingForInstall(exe_, staging_, AcceptProbe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "update package missing update-manifest.json");
  env.Set(std::string(kLegacyPackageVariable), " Yes ");
  auto legacy = validateUpdateStagingForInstall(exe_, staging_, AcceptProbe);
  EXPECT_TRUE(legacy) << legacy.error().message();
}

TEST(InstallPolicyActions, RunInTheInstallDirectory) {
  TempDir dir;
  const fs::path exe = dir.path() / "runtime";
  WriteFile(exe, "program");
  WriteFile(dir.path() / "tool", "t");
  WriteFileWithParents(dir.path() / "old/a/b/cert.crt", "secret");
  WriteFileWithParents(dir.path() / "stale/x.txt", "x");

  auto act = [](std::string type, std::string path, std::string mode = "") {
    return updatePackageAction{std::move(type), std::move(path), std::move(mode)};
  };
  ASSERT_TRUE(runUpdatePackageActions(exe, {act("chmod", "tool", "0640"), act("mkdir", "new/dir"),
                                            act("remove", "stale"), act("remove", "never-there")}));
  EXPECT_EQ(ModeOf(dir.path() / "tool"), 0640u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "new/dir"));
  EXPECT_FALSE(fs::exists(dir.path() / "stale"));

  auto guarded = runUpdatePackageActions(exe, {act("mkdir", "made"), act("remove", "old")});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message(),
            "update action 1 failed: refusing to remove protected update material "
            "through update action: " +
                (dir.path() / "old/a/b/cert.crt").string());
  EXPECT_TRUE(fs::exists(dir.path() / "old/a/b/cert.crt"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "made")) << "actions before the failing one stay";

  auto own = runUpdatePackageActions(exe, {act("remove", "runtime")});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(),
            "update action 0 failed: refusing to modify runtime executable through update action");
  EXPECT_EQ(ReadFile(exe), "program");

  fs::create_symlink("/etc", dir.path() / "etc-link");
  auto link = runUpdatePackageActions(exe, {act("remove", "etc-link")});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "update action 0 failed: refusing to remove symlink through update action: " +
                (dir.path() / "etc-link").string());
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string PublicPem(unsigned bits) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(bits));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* text = nullptr;
  long len = BIO_get_mem_data(bio, &text);
  std::string pem(text, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

TEST_F(StagingTest, PreparedPostInstallActionsRunOnce) {
  manifest_["preInstall"] = {{{"type", "mkdir"}, {"path", "pre"}}};
  manifest_["postInstall"] = {{{"type", "mkdir"}, {"path", "post"}}};
  WriteManifest();
  selfupdate::Config config;
  config.Logger = downloader::LineLogger{};
  config.PublicKey = PublicPem(2048);
  auto up = selfupdate::SelfUpdate::NewForExecutable(config, exe_);
  EXPECT_TRUE(validateSelfUpdaterForInstall(&up));

  auto prepared = prepareUpdateInstall(&up, AcceptProbe);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_TRUE(fs::is_directory(install_ / "pre"));
  EXPECT_FALSE(fs::exists(install_ / "post"));

  ASSERT_TRUE(runPreparedUpdatePostInstallActions(&up));
  EXPECT_TRUE(fs::is_directory(install_ / "post"));
  fs::remove(install_ / "post");
  ASSERT_TRUE(runPreparedUpdatePostInstallActions(&up));
  EXPECT_FALSE(fs::exists(install_ / "post")) << "post-install actions run at most once";
}

TEST(InstallPolicy, UpdaterKeyRules) {
  EXPECT_EQ(validateSelfUpdaterForInstall(nullptr).error().message(), "self-update updater is required");
  selfupdate::Config config;
  config.Logger = downloader::LineLogger{};
  auto up = selfupdate::SelfUpdate::NewForExecutable(config, {});
  EXPECT_EQ(validateSelfUpdaterForInstall(&up).error().message(), "self-update public key is required");
  config.PublicKey = PublicPem(1024);
  EXPECT_EQ(validateSelfUpdaterForInstall(&up).error().message(),
            "self-update public key must be at least 2048 bits");
  config.PublicKey = PublicPem(2048);
  EXPECT_TRUE(validateSelfUpdaterForInstall(&up));
}

}  // namespace
}  // namespace lumora::update::installpolicy
