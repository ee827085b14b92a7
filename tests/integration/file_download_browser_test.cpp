// Downloads from end to end: the core's poller gets a cloud request with
// the file-transfer right, the real session manager starts a tunnel with
// the file-transfer part, and headless Chromium opens "file" and "status",
// downloads a directory (walk order, two at a time), pauses and cancels,
// and stops reading for 2 s in the middle of a large file while the device
// holds its frames back. Runs in a private network namespace (needs root)
// with the system Chromium; skipped otherwise.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/commands/command_handler.hpp"
#include "file_transfer/feature/feature.hpp"
#include "file_transfer/staging/staging.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace ts = testing::test_support;
namespace tc = tunnel::tunnel_connection;

constexpr auto kDeadline = 60s;
// 1 MiB and one frame of a full chunk (17-byte header, 32768 bytes).
constexpr std::uint64_t kBufferBound = 1048576 + 17 + 32768;

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
  return s;
}

// The tunnel's file-transfer part, made by the runtime's factory; the test
// sees the channels the part is given, and keeps "file" to watch its
// buffer.
class WatchedPart final : public tc::FileTransferHandler {
 public:
  WatchedPart(std::shared_ptr<tc::FileTransferHandler> inner,
              std::function<void(std::shared_ptr<tunnel::webrtc_stack::DataChannel>)> on_attach)
      : inner_(std::move(inner)), on_attach_(std::move(on_attach)) {}
  void HandleControl(const tc::Data& envelope, std::string_view raw) override {
    inner_->HandleControl(envelope, raw);
  }
  void AttachChannel(const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel) override {
    inner_->AttachChannel(channel);
    on_attach_(channel);
  }
  void ChannelClosed(std::string_view label) override { inner_->ChannelClosed(label); }

 private:
  std::shared_ptr<tc::FileTransferHandler> inner_;
  std::function<void(std::shared_ptr<tunnel::webrtc_stack::DataChannel>)> on_attach_;
};

class FileDownloadBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::InTestNetwork()) GTEST_SKIP() << testing::netns::TestNetworkProblem();
    if (std::string why = testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(base_.ok());
    const std::string base = base_.str();
    auto factory = file_transfer::feature::Factory(
        [base](file_transfer::protocol::ControlSend send,
               std::shared_ptr<file_transfer::gate::TransferEngine> engine)
            -> std::shared_ptr<file_transfer::gate::CommandHandler> {
          auto handler = file_transfer::commands::NewCommandHandler(std::move(send), engine);
          // The tunnel's downloads are relative to the test's directory.
          engine->SetBaseDir(base);
          return handler;
        },
        testing::test_executors::TestExecutors::Get().blocking(), &threads_);
    testing::session_harness::SessionHarnessOptions options;
    options.features.FileTransfer =
        [this, factory](tc::TunnelConnection& t) -> std::shared_ptr<tc::FileTransferHandler> {
      return std::make_shared<WatchedPart>(factory(t),
                                           [this](std::shared_ptr<tunnel::webrtc_stack::DataChannel> c) {
                                             std::lock_guard lock(mu_);
                                             ++attached_;
                                             if (c->Label() == tc::kChannelFile) file_ = std::move(c);
                                           });
    };
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override {
    StopSampler();
    h_.reset();
    threads_.Stop();
  }

  bool Send(const json& message) {
    Result<json> sent = h_->browser().Evaluate(
        "sendControl(" + json{{"type", "file-transfer"}, {"message", message}}.dump() + ")");
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.has_value();
  }

  // The next file-transfer operation of the device with this op (and, when
  // given, matching `match`).
  json Next(std::string_view op, const std::function<bool(const json&)>& match = {},
            std::chrono::milliseconds deadline = kDeadline) {
    auto found = h_->browser().WaitForEvent(
        [&](const json& e) {
          if (e.value("type", "") != "message") return false;
          const json& record = e["envelope"]["message"];
          return record.value("op", "") == op && (!match || match(record));
        },
        deadline);
    EXPECT_TRUE(found) << "no " << op << ": " << found.error().message();
    return found ? (*found)["envelope"]["message"] : json();
  }
  json ForId(std::string_view op, std::uint64_t id) {
    return Next(op, [id](const json& m) { return m.value("transferId", std::uint64_t{0}) == id; });
  }

  json Transfers() {
    Result<json> t = h_->browser().Evaluate("transfers()");
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : json::object();
  }
  json Transfer(std::uint64_t id) {
    json all = Transfers();
    return all.contains(std::to_string(id)) ? all[std::to_string(id)] : json();
  }

  void Join() {
    h_->List({testing::session_harness::ConnectionRecord(41, "request", "webrtc",
                                                         R"({"userCapabilities":{"file-transfer":true}})")});
    h_->Poll();
    auto puts = h_->cloud().Requests("PUT", "/connections/41");
    ASSERT_EQ(puts.size(), 1u);
    auto it = puts[0].form.find("data");
    ASSERT_TRUE(it != puts[0].form.end() && !it->second.empty());
    const json room = json::parse(it->second.front(), nullptr, false);
    ASSERT_TRUE(room.is_object() && room.contains("room"));
    ASSERT_TRUE(
        h_->OpenPage("file_download.html", h_->JoinParams(room), {.deadline = std::chrono::minutes(4)}));
    ASSERT_TRUE(h_->browser().WaitForEvent("open", kDeadline)) << "the control channel did not open";
    for (const char* label : {"file", "status"}) {
      ASSERT_TRUE(h_->browser().Evaluate(std::string("openChannel('") + label + "')"));
      ASSERT_TRUE(h_->browser().WaitForEvent(
          [&](const json& e) {
            return e.value("type", "") == "channel-open" && e.value("label", "") == label;
          },
          kDeadline));
    }
    // The tunnel handed both to its file-transfer part.
    ASSERT_TRUE(ts::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          return file_ != nullptr && attached_ == 2;
        },
        kDeadline));
  }

  // Samples the "file" channel's buffered amount every millisecond.
  void StartSampler() {
    std::shared_ptr<tunnel::webrtc_stack::DataChannel> file;
    {
      std::lock_guard lock(mu_);
      file = file_;
    }
    ASSERT_TRUE(file);
    sampler_ = std::jthread([this, file](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const std::uint64_t b = file->BufferedAmount();
        std::uint64_t seen = max_buffered_.load();
        while (b > seen && !max_buffered_.compare_exchange_weak(seen, b)) {
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void StopSampler() {
    if (sampler_.joinable()) {
      sampler_.request_stop();
      sampler_.join();
    }
  }

  ts::TempDir base_;
  foundation::io_threads::ThreadJoiner threads_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
  std::mutex mu_;
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> file_;
  int attached_ = 0;
  std::jthread sampler_;
  std::atomic<std::uint64_t> max_buffered_{0};
};

TEST_F(FileDownloadBrowserTest, DirectoryPauseCancelAndAPageThatStopsReading) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha"},
      {"docs/b.bin", Pattern(100000, 1)},
      {"docs/c.txt", "charlie"},
      {"docs/sub/d.txt", "delta"},
      {"e.txt", ""},
  };
  for (const auto& [name, content] : files) ts::WriteFileWithParents(base_.File(name), content);
  ASSERT_NO_FATAL_FAILURE(Join());

  // 1. The whole directory: depth first in lexical order, "path" "." and
  // "docs", two at a time.
  ASSERT_TRUE(Send({{"op", "download.request"}, {"path", ""}, {"entry", "."}}));
  const json manifest = Next("download.manifest");
  EXPECT_EQ(manifest, json::parse(R"({"op":"download.manifest","transfers":[
      {"transferId":1,"path":".","name":"a.txt","size":5},
      {"transferId":2,"path":"docs","name":"b.bin","size":100000},
      {"transferId":3,"path":"docs","name":"c.txt","size":7},
      {"transferId":4,"path":"docs/sub","name":"d.txt","size":5},
      {"transferId":5,"path":".","name":"e.txt"}]})"));
  for (const json& d : manifest["transfers"]) {
    const std::uint64_t id = d["transferId"];
    const std::string rel =
        (d["path"] == "." ? "" : d["path"].get<std::string>() + "/") + d["name"].get<std::string>();
    SCOPED_TRACE(rel);
    const json complete = ForId("transfer.complete", id);
    Result<std::string> hash = file_transfer::staging::sha256File(base_.File(rel));
    ASSERT_TRUE(hash);
    EXPECT_EQ(complete.value("message", ""), *hash);
    ASSERT_TRUE(h_->browser().WaitForEvent(
        [&](const json& e) {
          return e.value("type", "") == "file-end" && e.value("id", std::uint64_t{0}) == id;
        },
        kDeadline))
        << json(h_->browser().ConsoleLines()).dump();
    const json t = Transfer(id);
    EXPECT_EQ(t["sha256"], *hash) << "the page's SHA-256 of the bytes it got";
    EXPECT_EQ(t["header"], json({{"name", d["name"]}, {"path", d["path"]}, {"size", files.at(rel).size()}}));
    EXPECT_EQ(t["end"], files.at(rel).size());
    if (rel == "docs/b.bin") {
      EXPECT_EQ(t["chunks"], json::parse("[[0,32768],[32768,32768],[65536,32768],[98304,1696]]"));
    }
  }
  Result<json> arrivals = h_->browser().Evaluate("arrivals()");
  ASSERT_TRUE(arrivals);
  std::printf("arrivals: %s\n", arrivals->dump().c_str());
  {
    // Never more than two open at once on "file". (Whether the next one
    // started before the previous was reported cannot be seen here: "file"
    // and "status" are separate streams, whose messages the page gets in no
    // fixed order; the device's order is tested beside the manager.)
    int open = 0;
    int most = 0;
    int starts = 0;
    for (const json& a : *arrivals) {
      const std::string text = a;
      if (text.starts_with("start:")) {
        ++starts;
        most = std::max(most, ++open);
      }
      if (text.starts_with("end:")) --open;
    }
    EXPECT_LE(most, 2);
    EXPECT_EQ(starts, 5);
  }

  // 2. "queue.pause": a new download sends its start frame and waits;
  // "queue.resume" does not wake it, "transfer.resume" does; a cancel ends
  // the other with "transfer cancelled".
  ts::WriteFileWithParents(base_.File("q/one.bin"), Pattern(2 << 20, 2));
  ts::WriteFileWithParents(base_.File("q/two.bin"), Pattern(1 << 20, 3));
  ASSERT_TRUE(Send({{"op", "queue.pause"}}));
  ASSERT_TRUE(Send({{"op", "download.request"}, {"path", "q"}, {"entry", ""}}));
  const json paused = Next("download.manifest");
  ASSERT_EQ(paused["transfers"].size(), 2u);
  EXPECT_TRUE(ts::Eventually([&] { return Transfers().size() == 7; }, kDeadline)) << "two start frames";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Transfer(6)["received"], 0);
  EXPECT_EQ(Transfer(7)["received"], 0);
  ASSERT_TRUE(Send({{"op", "queue.resume"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Transfer(6)["received"], 0) << "queue.resume woke a paused download";
  ASSERT_TRUE(Send({{"op", "transfer.resume"}, {"transferId", 6}}));
  EXPECT_EQ(ForId("transfer.complete", 6).value("message", ""),
            *file_transfer::staging::sha256File(base_.File("q/one.bin")));
  ASSERT_TRUE(Send({{"op", "transfer.cancel"}, {"transferId", 7}}));
  EXPECT_EQ(
      ForId("transfer.error", 7),
      json::parse(R"({"op":"transfer.error","transferId":7,"error":{"message":"transfer cancelled"}})"));
  EXPECT_EQ(Transfer(7)["received"], 0);

  // 3. The page stops reading for 2 s in the middle of a large file: the
  // device holds its frames back, the buffer stays within 1 MiB and one
  // frame, and the file arrives whole.
  const std::string big = Pattern(24 << 20, 4);
  ts::WriteFileWithParents(base_.File("big/blob.bin"), big);
  ASSERT_NO_FATAL_FAILURE(StartSampler());
  ASSERT_TRUE(h_->browser().Evaluate("blockOnce(4 << 20, 2000)"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send({{"op", "download.request"}, {"path", "big"}, {"entry", "blob.bin"}}));
  EXPECT_EQ(Next("download.manifest")["transfers"][0]["size"], big.size());
  ASSERT_TRUE(h_->browser().WaitForEvent("unblocked", kDeadline)) << "the page never stopped reading";
  const json done = ForId("transfer.complete", 8);
  const auto took = std::chrono::steady_clock::now() - started;
  StopSampler();
  ASSERT_TRUE(h_->browser().WaitForEvent(
      [&](const json& e) { return e.value("type", "") == "file-end" && e.value("id", 0) == 8; }, kDeadline));
  const json t = Transfer(8);
  Result<std::string> hash = file_transfer::staging::sha256File(base_.File("big/blob.bin"));
  ASSERT_TRUE(hash);
  EXPECT_EQ(done.value("message", ""), *hash);
  EXPECT_EQ(t["sha256"], *hash);
  EXPECT_EQ(t["received"], big.size());
  EXPECT_EQ(t["end"], big.size());
  EXPECT_TRUE(t["contiguous"].get<bool>());
  EXPECT_EQ(t["maxChunk"], 32768);
  std::printf("24 MiB in %lld ms, peak buffered %llu bytes\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<unsigned long long>(max_buffered_.load()));
  EXPECT_LE(max_buffered_.load(), kBufferBound);
  EXPECT_GT(max_buffered_.load(), 524288u) << "the buffer never filled: nothing was held back";
  EXPECT_GE(took, 2s);
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
