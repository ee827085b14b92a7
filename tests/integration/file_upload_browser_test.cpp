// An upload from headless Chromium with verified resume, from end to end: a
// cloud-requested tunnel with the file-transfer right and the runtime's
// file-transfer part, the page uploading 24 MiB in 65519-byte chunks,
// closing "file" halfway, opening it again and resuming from the staged
// prefix the device offers. Runs in a private network namespace (needs
// root) with the system Chromium; skipped otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "file_transfer/commands/command_handler.hpp"
#include "file_transfer/feature/feature.hpp"
#include "file_transfer/retention/retention.hpp"
#include "file_transfer/staging/staging.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::test_support;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;
constexpr std::int64_t kSize = 24 * 1024 * 1024;
constexpr std::int64_t kChunk = 65519;
constexpr std::int64_t kHalf = 192 * kChunk;
constexpr uid_t kNobody = 65534;

// The page's bytes: byte i is (i % 251) ^ ((i >> 8) & 0xff).
std::string Sha256OfPrefix(std::int64_t n) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string block;
  for (std::int64_t at = 0; at < n;) {
    block.clear();
    for (; at < n && block.size() < (1u << 20); ++at)
      block.push_back(static_cast<char>((at % 251) ^ ((at >> 8) & 0xff)));
    EVP_DigestUpdate(ctx, block.data(), block.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool StagedActive(const std::string& path) {
  std::lock_guard lock(file_transfer::retention::stagingDirectoryMu());
  return file_transfer::retention::stagedFileActiveLocked(path);
}

std::int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

class FileUploadBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::InTestNetwork()) GTEST_SKIP() << testing::netns::TestNetworkProblem();
    if (std::string why = testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(home_.ok());
    env_.Set("HOME", home_.str().c_str());
    // The destination: a 0750 directory of nobody.
    upDir_ = home_.File("up");
    ASSERT_EQ(::mkdir(upDir_.c_str(), 0750), 0);
    ASSERT_EQ(::chown(upDir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(upDir_.c_str(), 0750), 0);

    testing::session_harness::SessionHarnessOptions options;
    options.features.FileTransfer =
        file_transfer::feature::Factory(&file_transfer::commands::NewCommandHandler,
                                        testing::test_executors::TestExecutors::Get().blocking());
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override { h_.reset(); }

  json Evaluate(const std::string& expression, std::chrono::milliseconds timeout = kDeadline) {
    auto r = h_->browser().Evaluate(expression, timeout);
    EXPECT_TRUE(r) << expression << ": " << r.error().message();
    return r ? *r : json();
  }

  // The next file-transfer operation `op` the device sent on `channel`
  // ("message" for "control", or "status").
  json Next(std::string_view op, std::string_view channel = "message") {
    auto e = h_->browser().WaitForEvent(
        [&](const json& ev) {
          if (ev.value("type", "") != channel || !ev.contains("envelope") || !ev["envelope"].is_object())
            return false;
          const json& env = ev["envelope"];
          return env.value("type", "") == "file-transfer" && env.contains("message") &&
                 env["message"].value("op", "") == op;
        },
        kDeadline);
    EXPECT_TRUE(e) << op << ": " << e.error().message();
    return e ? (*e)["envelope"]["message"] : json();
  }

  void Request() {
    const json file = {{"clientId", "c1"}, {"name", "big.bin"}, {"path", "up"}, {"size", kSize}};
    Evaluate("sendControl(" + json{{"op", "upload.request"}, {"resumeVersion", 2}, {"files", {file}}}.dump() +
             ")");
  }

  ts::TempDir home_;
  ts::ScopedEnv env_;
  std::string upDir_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(FileUploadBrowserTest, InterruptedUploadResumesFromItsVerifiedPrefix) {
  h_->List({testing::session_harness::ConnectionRecord(31, "request", "webrtc",
                                                       R"({"userCapabilities":{"file-transfer":true}})")});
  h_->Poll();
  auto puts = h_->cloud().Requests("PUT", "/connections/31");
  ASSERT_EQ(puts.size(), 1u);
  auto data = puts[0].form.find("data");
  ASSERT_NE(data, puts[0].form.end());
  const json room = json::parse(data->second.front(), nullptr, false);
  ASSERT_TRUE(room.is_object());
  ASSERT_TRUE(h_->OpenPage("file_upload.html", h_->JoinParams(room)));
  ASSERT_TRUE(h_->browser().WaitForEvent("open", kDeadline));
  ASSERT_EQ(Evaluate("openFile()"), json(true));

  const std::string destination = upDir_ + "/big.bin";
  const std::string staged =
      upDir_ + "/.zk-lumora-upload/" + file_transfer::staging::stagedUploadName(destination, kSize);

  // 1. The first half, then "file" closes: the upload is given up without
  // a word, its staged prefix stays and is no longer held.
  Request();
  json accept = Next("upload.accept");
  ASSERT_EQ(accept["transfers"].size(), 1u);
  const std::uint64_t first = accept["transfers"][0]["transferId"];
  EXPECT_FALSE(accept["transfers"][0].contains("offset"));
  EXPECT_EQ(accept["transfers"][0]["verifiedResume"], true);
  const json header = {{"name", "big.bin"}, {"path", "up"}, {"size", kSize}};
  Evaluate("sendStart(" + std::to_string(first) + "," + header.dump() + ")");
  EXPECT_EQ(Evaluate("sendChunks(" + std::to_string(first) + ",0," + std::to_string(kHalf) + "," +
                     std::to_string(kChunk) + ")"),
            json(kHalf));
  ASSERT_TRUE(Eventually([&] { return StagedActive(staged) && SizeOf(staged) > 0; }));
  EXPECT_EQ(Evaluate("closeFile()"), json(true));
  ASSERT_TRUE(Eventually([&] { return !StagedActive(staged); })) << "the record goes inactive";
  const std::int64_t prefix = SizeOf(staged);
  ASSERT_GT(prefix, 0);
  ASSERT_LE(prefix, kHalf);
  EXPECT_EQ(prefix % kChunk, 0) << "only whole chunks were written";
  EXPECT_FALSE(fs::exists(destination));

  // 2. A new "file", the same request: the device offers the staged prefix
  // with its hash; accepted, the rest follows and the end frame carries the
  // hash of the whole file.
  ASSERT_EQ(Evaluate("openFile()"), json(true));
  Request();
  json offer = Next("upload.resume.offer");
  EXPECT_EQ(offer["clientId"], "c1");
  EXPECT_EQ(offer["offset"], prefix);
  EXPECT_EQ(offer["prefixHash"], Sha256OfPrefix(prefix));
  Evaluate(R"(sendControl({"op":"upload.resume.resolve","clientId":"c1","accept":true}))");
  accept = Next("upload.accept");
  ASSERT_EQ(accept["transfers"].size(), 1u);
  const std::uint64_t second = accept["transfers"][0]["transferId"];
  EXPECT_GT(second, first);
  EXPECT_EQ(accept["transfers"][0]["offset"], prefix);
  json resumed = header;
  resumed["offset"] = prefix;
  Evaluate("sendStart(" + std::to_string(second) + "," + resumed.dump() + ")");
  EXPECT_EQ(Evaluate("sendChunks(" + std::to_string(second) + "," + std::to_string(prefix) + "," +
                     std::to_string(kSize) + "," + std::to_string(kChunk) + ")"),
            json(kSize));
  const std::string whole = Sha256OfPrefix(kSize);
  Evaluate("sendEnd(" + std::to_string(second) + "," + std::to_string(kSize) + ",'" + whole + "')");

  const json complete = Next("transfer.complete", "status");
  EXPECT_EQ(complete["transferId"], second);
  EXPECT_EQ(complete["message"], whole);

  // 3. The file is in place with its hash, nobody's, mode 0640; the staging
  // directory went.
  Result<std::string> stored = file_transfer::staging::sha256File(destination);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, whole);
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(upDir_ + "/.zk-lumora-upload"));
  EXPECT_FALSE(StagedActive(staged));
  // The interrupted transfer never got an error.
  auto error = h_->browser().WaitForEvent(
      [](const json& ev) {
        return ev.contains("envelope") && ev["envelope"].is_object() && ev["envelope"].contains("message") &&
               ev["envelope"]["message"].is_object() &&
               ev["envelope"]["message"].value("op", "") == "transfer.error";
      },
      500ms);
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
