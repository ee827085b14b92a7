#include "update/appimage/appimage_update.hpp"

#include <elf.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "foundation/crypto/crypto.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/selfupdate/platform.hpp"
#include "update/selfupdate/selfupdate.hpp"

namespace lumora::update::appimage {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_cloud::Reply;
using testing::test_cloud::TestCloud;
using testing::test_support::ReadFile;
using testing::test_support::Scaled;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

constexpr std::string_view kRoot = "/v48817/63";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio, &text);
  std::string pem(text, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string Sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The signature of an AppImage artifact: over its digest.
std::string SignDigest(EVP_PKEY* key, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  std::size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  std::string sig(len, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  EVP_PKEY_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// A program of this machine marked as a type-2 AppImage ("AI" 2 at bytes 8
// to 10, which the loader ignores).
std::string AsAppImage(std::string program, std::optional<std::uint16_t> machine = std::nullopt) {
  program[8] = 'A';
  program[9] = 'I';
  program[10] = 2;
  if (machine) {
    program[18] = static_cast<char>(*machine & 0xff);
    program[19] = static_cast<char>(*machine >> 8);
  }
  return program;
}

mode_t Bits(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".update-") != std::string::npos)
      names.push_back(e.path().string());
  return names;
}

TEST(AppImageReleaseTest, TheBaseAddressAndTheArtifactRules) {
  EXPECT_EQ(*appImageReleaseBaseURL(" https://r/v48817/63/ ", "linux-arm", "stable"),
            "https://r/v48817/63/linux-arm");
  EXPECT_EQ(*appImageReleaseBaseURL("https://r", "linux arm", "beta"), "https://r/linux%20arm/beta");
  for (std::string_view platform : {"", "linux/arm", "linux\\arm", "..", " "})
    EXPECT_EQ(appImageReleaseBaseURL("https://r", platform, "beta").error().message(),
              "invalid AppImage release endpoint")
        << platform;
  EXPECT_FALSE(appImageReleaseBaseURL(" ", "linux-arm", "beta"));

  const appImageArtifact good{
      .path = " Runtime-2.0.0.AppImage ", .sha256 = std::string(32, 'x'), .signature = "s", .size = 10};
  appImageArtifact trimmed = good;
  ASSERT_TRUE(validateAppImageArtifact(&trimmed));
  EXPECT_EQ(trimmed.path, "Runtime-2.0.0.AppImage");
  struct Case {
    std::function<void(appImageArtifact&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& a) { a.path = "dir/Runtime.AppImage"; }, "invalid AppImage artifact path"},
      {[](auto& a) { a.path = "..AppImage"; }, "invalid AppImage artifact path"},
      {[](auto& a) { a.path = "Runtime.zip"; }, "invalid AppImage artifact path"},
      {[](auto& a) { a.sha256 = "short"; }, "invalid AppImage artifact hash"},
      {[](auto& a) { a.signature.clear(); }, "AppImage artifact signature is missing"},
      {[](auto& a) { a.size = 0; }, "invalid AppImage artifact size"},
      {[](auto& a) { a.size = appImageDownloadLimit + 1; }, "invalid AppImage artifact size"},
  };
  for (const Case& c : cases) {
    appImageArtifact a = good;
    c.change(a);
    EXPECT_EQ(validateAppImageArtifact(&a).error().message(), c.error);
  }
  EXPECT_EQ(validateAppImageArtifact(nullptr).error().message(),
            "release does not contain an AppImage artifact");
}

TEST(AppImageFileTest, OnlyAType2AppImageOfThisProcessorPasses) {
  TempDir dir("lumora-appimage-");
  const std::string program = ReadFile(LUMORA_RELEASE_STANDIN);
  WriteFile(dir.path() / "good", AsAppImage(program));
  WriteFile(dir.path() / "plain", program);
  WriteFile(dir.path() / "foreign",
            AsAppImage(program, EM_AARCH64 == EM_X86_64
                                    ? EM_ARM
                                    : (selfupdate::BuildArch() == "arm64" ? EM_X86_64 : EM_AARCH64)));
  WriteFile(dir.path() / "short",
            "\x7f"
            "ELF");
  EXPECT_TRUE(validateAppImageFile(dir.path() / "good"));
  EXPECT_EQ(validateAppImageFile(dir.path() / "plain").error().message(),
            "downloaded artifact is not a type-2 AppImage");
  EXPECT_EQ(validateAppImageFile(dir.path() / "foreign").error().message(), "AppImage architecture mismatch");
  EXPECT_TRUE(
      validateAppImageFile(dir.path() / "short").error().message().starts_with("invalid AppImage header: "));
}

TEST(AppImageProbeTest, TheStagedImageMustAnswerForThisPlatform) {
  TempDir dir("lumora-appimage-");
  struct Case {
    std::string what;
    std::string script;
    std::string error;  // "" passes
  };
  const std::string platform = selfupdate::UpdatePlatform();
  const std::vector<Case> cases = {
      {"good", "echo '{\"schema\":1,\"version\":\"2.0.0\",\"platform\":\"" + platform + "\"}'", ""},
      {"warning first", "echo 'warning: old libc' >&2; echo '{\"schema\":1}'",
       "staged AppImage compatibility probe returned invalid data: "},
      {"other platform", "echo '{\"schema\":1,\"version\":\"2.0.0\",\"platform\":\"linux-arm64\"}'",
       "staged AppImage compatibility probe does not match host update platform"},
      {"schema 2", "echo '{\"schema\":2,\"version\":\"2.0.0\",\"platform\":\"" + platform + "\"}'",
       "staged AppImage compatibility probe does not match host update platform"},
      {"fails", "echo 'cannot mount' >&2; exit 1",
       "staged AppImage compatibility probe failed: exit status 1: cannot mount"},
      {"hangs", "exec sleep 30", "staged AppImage compatibility probe timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path staged = dir.path() / "staged";
    WriteFile(staged, "#!/bin/sh\n[ \"$1\" = -update-compatibility-probe ] || exit 9\n" + c.script + "\n");
    fs::permissions(staged, fs::perms(0755));
    Status st = validateStagedAppImageCompatibility(platform::process_launcher::SystemLauncher(), staged,
                                                    platform, c.what == "hangs" ? 300ms : 10s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
  }
}

TEST(AppImageSwapTest, TheOldImageIsKeptOrPutBack) {
  TempDir dir("lumora-appimage-");
  const fs::path target = dir.path() / "Runtime.AppImage";
  const fs::path staged = dir.path() / ".Runtime.AppImage.update-1";
  const fs::path backup = dir.path() / ".Runtime.AppImage.old";
  const auto reset = [&] {
    WriteFile(target, "old image");
    WriteFile(staged, "new image");
    fs::remove(backup);
  };
  reset();
  ASSERT_TRUE(replaceAppImageAtomicallyWithBackup(staged, target, true, {}));
  EXPECT_EQ(ReadFile(target), "new image");
  EXPECT_EQ(ReadFile(backup), "old image");
  EXPECT_FALSE(fs::exists(staged));

  reset();
  ASSERT_TRUE(replaceAppImageAtomicallyWithBackup(staged, target, false, {[] { return Ok(); }}));
  EXPECT_FALSE(fs::exists(backup));

  reset();
  Status checked = replaceAppImageAtomicallyWithBackup(staged, target, true,
                                                       {[] { return Fail(Error("does not start")); }});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "does not start");
  EXPECT_EQ(ReadFile(target), "old image");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(backup));

  reset();
  fs::create_directory(backup);
  EXPECT_EQ(replaceAppImageAtomicallyWithBackup(staged, target, true, {}).error().message(),
            "refusing unexpected AppImage backup path");
  EXPECT_EQ(ReadFile(target), "old image");
  fs::remove(backup);
  fs::create_directory(dir.path() / "other");
  EXPECT_EQ(replaceAppImageAtomicallyWithBackup(dir.path() / "other/x", target, true, {}).error().message(),
            "AppImage update must be staged beside its target");
}

// A release server with a signed AppImage release of the stand-in program.
class AppImageUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = Pkey(EVP_RSA_gen(2048));
    other_ = Pkey(EVP_RSA_gen(2048));
  }

  void SetUp() override {
    auto cloud = TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    target_ = dir_.path() / "Runtime.AppImage";
    WriteFile(target_, "old image");
    fs::permissions(target_, fs::perms(0755));
    config_.CurrentVersion = "1.0.0";
    config_.ApiURL = cloud_->HttpsUrl() + std::string(kRoot);
    config_.Platform = selfupdate::UpdatePlatform();
    config_.PublicKey = PublicPem(key_.get());
    config_.Logger = downloader::LineLogger{};
    image_ = AsAppImage(ReadFile(LUMORA_RELEASE_STANDIN));
  }

  // Serves `artifact` as version `version` of `channel`; the record as given
  // by `edit`.
  json Publish(const std::string& artifact, std::string_view channel = "beta",
               const std::function<void(json&)>& edit = {}) {
    const std::string digest = Sha256(artifact);
    json record = {{"version", "2.0.0"},
                   {"artifacts",
                    {{"appImage",
                      {{"path", "Runtime-2.0.0.AppImage"},
                       {"sha256", foundation::crypto::Encode(digest)},
                       {"signature", foundation::crypto::Encode(SignDigest(key_.get(), digest))},
                       {"size", artifact.size()}}}}}};
    if (edit) edit(record);
    const std::string base = std::string(kRoot) + "/" + selfupdate::UpdatePlatform() +
                             (channel == "stable" ? "" : "/" + std::string(channel));
    cloud_->On("GET", base + "/versions/2.0.0.json", Reply{.status = 200, .body = record.dump()});
    cloud_->On("GET", base + "/Runtime-2.0.0.AppImage", Reply{.status = 200, .body = artifact});
    return record;
  }

  Result<selfupdate::Info> Update(std::string channel = "beta", std::string version = "2.0.0",
                                  std::vector<std::function<Status()>> checks = {}) {
    selfupdate::SelfUpdate up = selfupdate::SelfUpdate::NewForExecutable(config_, target_);
    AppImageUpdateEnvironment env{
        .launcher = platform::process_launcher::SystemLauncher(),
        .runBlocking = [](std::function<Status()> job) -> asio::awaitable<Status> { co_return job(); },
        .caFile = cloud_->CaFile()};
    asio::io_context io;
    auto future = asio::co_spawn(io,
                                 runAppImageUpdateWithBackup(env, &up, std::move(channel), std::move(version),
                                                             false, std::move(checks)),
                                 asio::use_future);
    std::thread runner([&io] { io.run(); });
    const bool done = future.wait_for(Scaled(30s)) == std::future_status::ready;
    if (!done) io.stop();
    runner.join();
    if (!done) return Fail(Error("the update did not end in time"));
    return future.get();
  }

  static inline Pkey key_;
  static inline Pkey other_;
  TempDir dir_{"lumora-appimage-update-"};
  std::unique_ptr<TestCloud> cloud_;
  fs::path target_;
  selfupdate::Config config_;
  std::string image_;
};

TEST_F(AppImageUpdateTest, ASignedReleaseIsProbedAndSwappedIn) {
  Publish(image_);
  auto done = Update();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->version, "2.0.0");
  EXPECT_EQ(ReadFile(target_), image_);
  EXPECT_EQ(Bits(target_), 0755u);
  EXPECT_FALSE(fs::exists(dir_.path() / ".Runtime.AppImage.old")) << "no backup kept without the service";
  EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

TEST_F(AppImageUpdateTest, BadArtifactsLeaveTheImageAndNoStagingFile) {
  struct Case {
    std::string what;
    std::string artifact;
    std::function<void(json&)> edit;
    std::string error;
  };
  std::string longer = image_ + "x";
  const std::string digest = Sha256(image_);
  const std::vector<Case> cases = {
      {"one byte too long", longer,
       [&](json& r) {
         r["artifacts"]["appImage"]["size"] = image_.size();
         r["artifacts"]["appImage"]["sha256"] = foundation::crypto::Encode(digest);
         r["artifacts"]["appImage"]["signature"] = foundation::crypto::Encode(SignDigest(key_.get(), digest));
       },
       "AppImage artifact size mismatch"},
      {"changed byte", image_,
       [&](json& r) { r["artifacts"]["appImage"]["sha256"] = foundation::crypto::Encode(Sha256("other")); },
       "AppImage artifact hash mismatch"},
      {"another key", image_,
       [&](json& r) {
         r["artifacts"]["appImage"]["signature"] =
             foundation::crypto::Encode(SignDigest(other_.get(), digest));
       },
       "AppImage artifact signature mismatch"},
      {"not an AppImage",
       ReadFile(LUMORA_RELEASE_STANDIN),
       {},
       "downloaded artifact is not a type-2 AppImage"},
      {"a directory in the path", image_,
       [](json& r) { r["artifacts"]["appImage"]["path"] = "x/Runtime.AppImage"; },
       "invalid AppImage artifact path"},
      {"another version", image_, [](json& r) { r["version"] = "2.0.1"; },
       "AppImage release version mismatch: expected 2.0.0, got 2.0.1"},
      {"no artifact", image_, [](json& r) { r.erase("artifacts"); },
       "release does not contain an AppImage artifact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Publish(c.artifact, "beta", c.edit);
    auto done = Update();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(ReadFile(target_), "old image");
    EXPECT_TRUE(Leftovers(dir_.path()).empty());
  }
}

TEST_F(AppImageUpdateTest, RequestsAreCheckedBeforeAnythingIsFetched) {
  Publish(image_, "stable");
  struct Case {
    std::string channel, version, error;
  };
  const Case cases[] = {
      {" beta", "2.0.0", "invalid AppImage update channel \" beta\""},
      {"beta", "../2.0.0", "invalid AppImage update version \"../2.0.0\""},
      {"beta", " ", "invalid AppImage update version \"\""},
  };
  for (const Case& c : cases) {
    auto done = Update(c.channel, c.version);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
  }
  EXPECT_TRUE(cloud_->Requests().empty());
  config_.PublicKey = "not a key";
  EXPECT_EQ(Update("stable").error().message(), "AppImage update public key is required");

  config_.PublicKey = PublicPem(key_.get());
  cloud_->On("GET", std::string(kRoot) + "/" + selfupdate::UpdatePlatform() + "/versions/2.0.0.json",
             Reply{.status = 200, .body = std::string(appImageMetadataLimit + 1, ' ')});
  EXPECT_EQ(Update("stable").error().message(), "AppImage release metadata is too large");
}

TEST_F(AppImageUpdateTest, AFailingCheckPutsTheOldImageBack) {
  Publish(image_);
  auto done = Update("beta", "2.0.0", {[] { return Fail(Error("the new image does not start")); }});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "the new image does not start");
  EXPECT_EQ(ReadFile(target_), "old image");
  EXPECT_TRUE(Leftovers(dir_.path()).empty());
}

}  // namespace
}  // namespace lumora::update::appimage
