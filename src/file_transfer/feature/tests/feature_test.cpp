#include "file_transfer/feature/feature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/protocol/frame.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/webrtc_connection/webrtc_connection.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::feature {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_cloud::TestSignalling;
namespace tc = tunnel::tunnel_connection;
namespace wc = tunnel::webrtc_connection;
namespace ts = testing::test_support;

constexpr std::string_view kRoomPassword = "r00m-pw";

// Envelopes that reached the browser on "control", with a wait.
class Inbox {
 public:
  void Add(json j) {
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(j));
    }
    cv_.notify_all();
  }
  // The file-transfer envelopes, once there are `n`.
  std::vector<json> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, ts::Scaled(20s), [&] { return FileTransfer().size() >= n; });
    return FileTransfer();
  }

 private:
  std::vector<json> FileTransfer() const {
    std::vector<json> out;
    std::copy_if(got_.begin(), got_.end(), std::back_inserter(out),
                 [](const json& j) { return j.value("type", "") == "file-transfer"; });
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> got_;
};

// The commands that reached the file manager.
struct Commands {
  std::mutex mu;
  std::vector<std::string> cmds;
  std::string base_dir;
};

class RecordingCommandHandler final : public gate::CommandHandler {
 public:
  explicit RecordingCommandHandler(std::shared_ptr<Commands> c) : c_(std::move(c)) {}
  Status Handle(const protocol::CommandMessage& message) override {
    std::lock_guard lock(c_->mu);
    c_->cmds.push_back(message.Cmd);
    return Ok();
  }

 private:
  std::shared_ptr<Commands> c_;
};

class FileTransferPartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    auto started = TestSignalling::Start();
    ASSERT_TRUE(started) << started.error().message();
    service_ = *std::move(started);
    threads_ = std::make_unique<foundation::io_threads::IoThreads>(2);
  }
  void TearDown() override {
    if (tunnel_) (void)tunnel_->Reset();
    tunnel_.reset();
    if (browser_) (void)browser_->Reset();
    browser_.reset();
  }

  // A cloud session with `rights`, its file-transfer part made by the
  // factory, and a browser connected to it.
  void Connect(std::map<std::string, bool> rights) {
    tc::Config c;
    c.WebrtcConnectionConfig = std::make_shared<wc::SharedConfig>(wc::Config{service_->Url(), {}});
    c.WebrtcTiming.start_timeout = 5s;
    c.CloudRequested = true;
    c.UserCapabilities = std::move(rights);
    std::shared_ptr<Commands> commands = commands_;
    auto factory = Factory(
        [commands](protocol::ControlSend, std::shared_ptr<gate::TransferEngine> engine) {
          engine->SetBaseDir(commands->base_dir.empty() ? "/start" : commands->base_dir);
          commands->base_dir = engine->getBaseDir();
          return std::make_shared<RecordingCommandHandler>(commands);
        },
        testing::test_executors::TestExecutors::Get().blocking());
    c.Handlers.FileTransfer = [this, factory](tc::TunnelConnection& t) {
      std::shared_ptr<tc::FileTransferHandler> made = factory(t);
      part_ = std::dynamic_pointer_cast<FileTransferPart>(made);
      return made;
    };
    c.Clock = foundation::clock::SystemClock();
    tunnel_ = tc::Create(threads_->io(), testing::test_executors::TestExecutors::Get().media(), std::move(c));
    Result<std::string> room = tunnel_->Start("1", "panel-7", kRoomPassword);
    ASSERT_TRUE(room) << room.error().message();
    browser_ = wc::Create(threads_->io(), testing::test_executors::TestExecutors::Get().media(),
                          wc::Config{service_->Url(), {}});
    ASSERT_TRUE(browser_->On(wc::kEventData, [this](const tunnel::emitter::Bytes& b) {
      inbox_.Add(json::parse(std::string(b.begin(), b.end())));
    }));
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    ASSERT_TRUE(browser_->On(wc::kEventConnect, [&] {
      std::lock_guard lock(mu);
      connected = true;
      cv.notify_all();
    }));
    browser_->Join(*room, kRoomPassword);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, ts::Scaled(20s), [&] { return connected; }));
    lock.unlock();
    ASSERT_TRUE(
        ts::Eventually([&] { return tunnel_->Peer() && tunnel_->Peer()->Connected(); }, ts::Scaled(20s)));
  }

  void SendFileTransfer(json message) {
    tc::Data d;
    d.type = "file-transfer";
    d.message = std::move(message);
    ASSERT_TRUE(browser_->Send(d));
  }

  ts::LogCapture log_;
  std::unique_ptr<TestSignalling> service_;
  std::unique_ptr<foundation::io_threads::IoThreads> threads_;
  std::shared_ptr<Commands> commands_ = std::make_shared<Commands>();
  std::shared_ptr<tc::TunnelConnection> tunnel_;
  std::shared_ptr<FileTransferPart> part_;
  std::shared_ptr<wc::WebrtcConnection> browser_;
  Inbox inbox_;
};

TEST_F(FileTransferPartTest, ReadOnlyUserOverARealTunnel) {
  ASSERT_NO_FATAL_FAILURE(Connect({{"file-transfer", true}, {"file-transfer-write", false}}));
  SendFileTransfer({{"op", "capabilities.request"}, {"id", "c1"}});
  SendFileTransfer({{"op", "command"}, {"id", "1"}, {"cmd", "open"}});
  SendFileTransfer({{"op", "command"}, {"id", "2"}, {"cmd", "delete"}, {"entry", "a"}});
  SendFileTransfer(
      {{"op", "upload.request"}, {"files", {{{"clientId", "x"}, {"name", "a.txt"}, {"size", 1}}}}});
  SendFileTransfer({{"op", "capabilities.request"}});
  std::vector<json> got = inbox_.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  const json capabilities = json::parse(
      R"({"type":"file-transfer","message":{"op":"capabilities","resumeVersion":2,"verifiedResume":true,"maxChunkBytes":65519}})");
  const json refusal = json::parse(
      R"({"type":"file-transfer","message":{"op":"log","message":"file transfer permission denied"}})");
  EXPECT_EQ(got[0], capabilities);
  EXPECT_EQ(got[1], refusal) << "delete";
  EXPECT_EQ(got[2], refusal) << "upload.request";
  EXPECT_EQ(got[3], capabilities);
  std::lock_guard lock(commands_->mu);
  EXPECT_EQ(commands_->cmds, std::vector<std::string>{"open"});
  EXPECT_EQ(commands_->base_dir, "/start");
}

TEST_F(FileTransferPartTest, FileAndStatusChannelsReachTheManager) {
  ts::TempDir base;
  commands_->base_dir = base.str();
  ASSERT_NO_FATAL_FAILURE(Connect({{"file-transfer", true}}));
  std::shared_ptr<tunnel::peer::Peer> peer = browser_->Peer();
  ASSERT_TRUE(peer);
  Result<std::shared_ptr<tunnel::webrtc_stack::DataChannel>> file = peer->CreateDataChannel("file");
  ASSERT_TRUE(file);
  ASSERT_TRUE(peer->CreateDataChannel("status"));
  ASSERT_TRUE(log_.WaitFor("file-transfer file channel attached file", ts::Scaled(20s)));
  ASSERT_TRUE(log_.WaitFor("file-transfer status channel attached status", ts::Scaled(20s)));
  ASSERT_TRUE(
      ts::Eventually([&] { return (*file)->ReadyState() == tunnel::webrtc_stack::DataChannelState::kOpen; },
                     ts::Scaled(20s)));
  ASSERT_TRUE((*file)->Send(std::string(10, '\0')));
  EXPECT_TRUE(log_.WaitFor("frame too small", ts::Scaled(20s)));

  // Uploads are negotiated on "control" whatever channel status takes.
  SendFileTransfer({{"op", "upload.request"},
                    {"files",
                     {{{"clientId", "x"}, {"name", "a/b"}, {"size", 1}},
                      {{"clientId", "y"}, {"name", "y.txt"}, {"size", 1}}}}});
  std::vector<json> got = inbox_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["message"],
            json::parse(R"({"op":"upload.reject","clientId":"x","error":{"message":"invalid file name"}})"));
  EXPECT_EQ(got[1]["message"]["transfers"][0]["path"], base.str());
  ASSERT_TRUE(part_);
  EXPECT_EQ(part_->TransferManager()->activeUploadIDs(), std::vector<std::uint64_t>{1});

  // The browser closes "file": the tunnel tells the manager, which gives
  // the accepted upload up.
  (*file)->Close();
  EXPECT_TRUE(
      ts::Eventually([&] { return part_->TransferManager()->activeUploadIDs().empty(); }, ts::Scaled(20s)));
}

}  // namespace
}  // namespace lumora::file_transfer::feature

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
