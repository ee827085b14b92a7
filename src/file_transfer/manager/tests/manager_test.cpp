#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/manager/manager.hpp"
#include "file_transfer/protocol/frame.hpp"
#include "file_transfer/staging/staging.hpp"
#include "testing/channel_pair/channel_pair.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::ControlMessage;
namespace ts = testing::test_support;
namespace ws = tunnel::webrtc_stack;

protocol::FileDescriptor File(std::string clientId, std::string name, std::int64_t size,
                              std::string path = "") {
  protocol::FileDescriptor f;
  f.ClientID = std::move(clientId);
  f.Name = std::move(name);
  f.Size = size;
  f.Path = std::move(path);
  return f;
}

// A manager whose "control" sends are kept, over a temporary base
// directory.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base_.ok());
    manager_ = std::make_shared<Manager>(
        [this](const nlohmann::ordered_json& envelope) {
          std::lock_guard lock(mu_);
          EXPECT_EQ(envelope["type"], "file-transfer");
          sent_.push_back(json::parse(envelope["message"].dump()));
          return Ok();
        },
        testing::test_executors::TestExecutors::Get().blocking());
    manager_->SetBaseDir(base_.str());
  }

  // The messages sent since the last call.
  std::vector<json> Take() {
    manager_->Drain();
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

  void Request(std::vector<protocol::FileDescriptor> files, std::string action = "", bool verified = false) {
    ControlMessage m;
    m.Op = protocol::kOpUploadRequest;
    m.Files = std::move(files);
    m.Action = std::move(action);
    if (verified) m.ResumeVersion = 2;
    manager_->HandleControl(m);
  }
  void Op(std::string_view op, std::string clientId = "", std::string action = "", bool accept = false,
          std::uint64_t transferId = 0) {
    ControlMessage m;
    m.Op = op;
    m.ClientID = std::move(clientId);
    m.Action = std::move(action);
    m.Accept = accept;
    m.TransferID = transferId;
    manager_->HandleControl(m);
  }

  ts::TempDir base_;
  std::shared_ptr<Manager> manager_;
  std::mutex mu_;
  std::vector<json> sent_;
};

TEST_F(ManagerTest, CapabilitiesWithoutId) {
  ControlMessage m;
  m.Op = protocol::kOpCapabilitiesRequest;
  m.RequestID = "abc";
  manager_->HandleControl(m);
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0],
      json::parse(R"({"op":"capabilities","resumeVersion":2,"verifiedResume":true,"maxChunkBytes":65519})"));
}

TEST_F(ManagerTest, RequestWithoutFilesOrWithUnknownOpsGetsNothing) {
  Request({});
  Op("upload.start");
  Op(protocol::kOpUploadResolve, "nobody-waits");
  Op(protocol::kOpUploadResolve, "");
  Op(protocol::kOpUploadResumeResolve, "x", "", true);
  Op(protocol::kOpDownloadRequest);
  EXPECT_TRUE(Take().empty());
}

TEST_F(ManagerTest, DecisionsFileByFileThenOneAccept) {
  ts::WriteFile(base_.File("exists.txt"), "12345");
  ts::WriteFile(base_.File("report.pdf"), "r");
  ts::WriteFile(base_.File("report(1).pdf"), "r1");
  ASSERT_EQ(::mkdir(base_.File("docs").c_str(), 0755), 0);
  Request({File("bad", "a/b", 1), File("etc", "passwd", 1, "//etc"), File("up", "x", 1, "../x"),
           File("noname", "", 1), File("neg", "n", -1), File("new", "new.txt", 4, "/docs"),
           File("c", "exists.txt", 9)});
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(
      got[0],
      json::parse(R"({"op":"upload.reject","clientId":"bad","error":{"message":"invalid file name"}})"));
  EXPECT_EQ(got[1]["error"]["message"], "absolute path not allowed");
  EXPECT_EQ(got[2]["error"]["message"], "path escapes base directory");
  EXPECT_EQ(got[3]["error"]["message"], "missing file name");
  EXPECT_EQ(got[4]["error"]["message"], "invalid file size");
  EXPECT_EQ(got[5]["op"], "upload.conflict");
  EXPECT_EQ(got[5]["clientId"], "c");
  EXPECT_EQ(got[5]["path"], base_.str());
  EXPECT_EQ(got[5]["entry"], "exists.txt");
  EXPECT_EQ(got[5]["incomingSize"], 9);
  EXPECT_EQ(got[5]["existingSize"], 5);
  EXPECT_TRUE(got[5].contains("existingMtime"));
  EXPECT_EQ(got[6],
            json::parse(R"({"op":"upload.accept","transfers":[{"clientId":"new","transferId":1,"path":")" +
                        base_.File("docs") + R"(","name":"new.txt","size":4,"action":"none"}]})"));

  // Skip, duplicate, and override over a missing destination (stays "none").
  Request({File("s", "exists.txt", 1), File("gone", "nothing-here.txt", 1)}, "skip");
  got = Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json::parse(R"({"op":"upload.skipped","clientId":"s","entry":"exists.txt"})"));
  EXPECT_EQ(got[1]["transfers"][0]["action"], "none");
  Request({File("d", "report.pdf", 1)}, "duplicate");
  EXPECT_TRUE(Take().empty()) << "ids 1 and 2 hold both places";
  Op(protocol::kOpTransferCancel, "", "", false, 1);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["transfers"][0]["name"], "report(2).pdf");
  EXPECT_EQ(got[0]["transfers"][0]["action"], "duplicate");
  EXPECT_EQ(got[0]["transfers"][0]["transferId"], 3);
}

TEST_F(ManagerTest, ConflictAnswers) {
  ts::WriteFile(base_.File("a.txt"), "aaa");
  ts::WriteFile(base_.File("b.txt"), "bbb");
  ts::WriteFile(base_.File("c.txt"), "ccc");
  protocol::FileDescriptor a = File("a", "a.txt", 10);
  a.Mtime = 1234;
  Request({a, File("b", "b.txt", 1), File("c", "c.txt", 1)});
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["incomingMtime"], 1234);

  // "none" while it still exists: the same conflict again.
  Op(protocol::kOpUploadResolve, "a", "");
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["op"], "upload.conflict");
  EXPECT_EQ(got[0]["incomingSize"], 10);
  EXPECT_EQ(got[0]["incomingMtime"], 1234);

  Op(protocol::kOpUploadResolve, "b", "skip");
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json::parse(R"({"op":"upload.skipped","clientId":"b","entry":"b.txt"})"));
  Op(protocol::kOpUploadResolve, "b", "override");
  EXPECT_TRUE(Take().empty()) << "the answered conflict is gone";

  Op(protocol::kOpUploadResolve, "a", "override");
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["transfers"][0]["action"], "override");
  EXPECT_EQ(got[0]["transfers"][0]["name"], "a.txt");

  // Cancelled while waiting: a later answer finds nothing.
  Op(protocol::kOpUploadCancel, "c");
  Op(protocol::kOpUploadResolve, "c", "override");
  EXPECT_TRUE(Take().empty());
}

TEST_F(ManagerTest, AtMostTwoActiveUploads) {
  Request({File("1", "one", 1), File("2", "two", 1), File("3", "three", 1)});
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["transfers"].size(), 2u);
  EXPECT_EQ(got[0]["transfers"][0]["transferId"], 1);
  EXPECT_EQ(got[0]["transfers"][1]["transferId"], 2);

  // Cancelling a file that already has a transfer changes nothing.
  Op(protocol::kOpUploadCancel, "1");
  EXPECT_TRUE(Take().empty());
  manager_->finishUpload(2);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["transfers"].size(), 1u);
  EXPECT_EQ(got[0]["transfers"][0]["clientId"], "3");
  EXPECT_EQ(got[0]["transfers"][0]["transferId"], 3);
  // An id that is not active frees nothing.
  manager_->finishUpload(2);
  manager_->finishUpload(99);
  EXPECT_TRUE(Take().empty());

  // A queued file cancelled before its turn is never accepted.
  Request({File("4", "four", 1), File("5", "five", 1)});
  Op(protocol::kOpUploadCancel, "4");
  Op(protocol::kOpTransferCancel, "", "", false, 1);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["transfers"][0]["clientId"], "5");
  EXPECT_EQ(got[0]["transfers"][0]["transferId"], 4);
}

TEST_F(ManagerTest, EveryDuplicateTakenIsRejected) {
  ts::WriteFile(base_.File("f.txt"), "keep");
  for (int n = 1; n <= 9999; ++n) ts::WriteFile(base_.File("f(" + std::to_string(n) + ").txt"), "");
  Request({File("x", "f.txt", 1)}, "duplicate");
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0],
      json::parse(R"({"op":"upload.reject","clientId":"x","error":{"message":"file transfer failed"}})"));
  EXPECT_EQ(ts::ReadFile(base_.File("f.txt")), "keep");
  // The same through an answer to a conflict.
  Request({File("y", "f.txt", 1)});
  ASSERT_EQ(Take().size(), 1u);
  Op(protocol::kOpUploadResolve, "y", "duplicate");
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["op"], "upload.reject");
  EXPECT_EQ(got[0]["error"]["message"], "file transfer failed");
}

TEST_F(ManagerTest, VerifiedResumeOffersAStagedPrefix) {
  const std::string dest = base_.File("big.bin");
  Result<std::string> staged = staging::stagedUploadPath(dest, 100);
  ASSERT_TRUE(staged);
  ts::WriteFile(*staged, std::string(40, 'p'));
  Result<std::string> prefix_hash = staging::sha256File(*staged);
  ASSERT_TRUE(prefix_hash);

  Request({File("r", "big.bin", 100)}, "", true);
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json::parse(R"({"op":"upload.resume.offer","clientId":"r","offset":40,"prefixHash":")" +
                                *prefix_hash + R"("})"));
  Op(protocol::kOpUploadResumeResolve, "r", "", true);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["transfers"][0]["offset"], 40);
  EXPECT_EQ(got[0]["transfers"][0]["verifiedResume"], true);
  Op(protocol::kOpUploadResumeResolve, "r", "", true);
  EXPECT_TRUE(Take().empty()) << "the offer was taken";

  // Declined: the transfer starts at 0, and 0 is left out.
  Request({File("r2", "big.bin", 100)}, "", true);
  ASSERT_EQ(Take().size(), 1u);
  Op(protocol::kOpUploadResumeResolve, "r2", "", false);
  got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]["transfers"][0].contains("offset"));
}

TEST_F(ManagerTest, StagedFilesThatCannotBeResumed) {
  struct Case {
    const char* name;
    std::int64_t declared;
    std::string staged;  // content; "" with make_empty
    bool make;
    std::string expect_op;
  };
  const Case cases[] = {
      {"no staged file", 10, "", false, "upload.accept"},
      {"empty staged file", 10, "", true, "upload.accept"},
      {"larger than declared", 3, "toolong", true, "upload.reject"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(++n);
    if (c.make) {
      Result<std::string> staged = staging::stagedUploadPath(base_.File(name), c.declared);
      ASSERT_TRUE(staged);
      ts::WriteFile(*staged, c.staged);
    }
    Request({File(name, name, c.declared)}, "", true);
    std::vector<json> got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["op"], c.expect_op);
    if (c.expect_op == "upload.accept") {
      EXPECT_FALSE(got[0]["transfers"][0].contains("offset"));
      Op(protocol::kOpTransferCancel, "", "", false,
         got[0]["transfers"][0]["transferId"].get<std::uint64_t>());
    } else {
      EXPECT_EQ(got[0]["error"]["message"], "file transfer failed");
    }
  }

  // The staged prefix changed length after the offer.
  Result<std::string> staged = staging::stagedUploadPath(base_.File("g"), 50);
  ASSERT_TRUE(staged);
  ts::WriteFile(*staged, "abc");
  Request({File("g", "g", 50)}, "", true);
  ASSERT_EQ(Take().size(), 1u);
  ts::WriteFile(*staged, "abcd");
  Op(protocol::kOpUploadResumeResolve, "g", "", true);
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["op"], "upload.reject");
  EXPECT_EQ(ts::ReadFile(*staged), "abcd") << "the staged file is left as it is";
}

TEST_F(ManagerTest, ForeignStagingDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's directory";
  ts::LogCapture log;
  const std::string planted = base_.File(".zk-lumora-upload");
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  Request({File("p", "file.bin", 10)}, "", true);
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0],
      json::parse(R"({"op":"upload.reject","clientId":"p","error":{"message":"file transfer failed"}})"));
  EXPECT_EQ(log.Count("upload staging error invalid staging directory"), 1);
  struct stat st {};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_uid, 65534u);
}

// ---- the "file" channel ----

TEST_F(ManagerTest, FramesAreDecodedAndTheChannelsEndGivesUpTheUploads) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ts::LogCapture log;
  testing::channel_pair::ChannelPair pair;
  Result<std::vector<testing::channel_pair::Ends>> ends = pair.Connect({"file"});
  ASSERT_TRUE(ends) << ends.error().message();
  manager_->AttachFileChannel((*ends)[0].device);
  EXPECT_TRUE(log.WaitFor("file-transfer file channel attached file", 1s));

  // A malformed frame is logged with its decoding error.
  ASSERT_TRUE((*ends)[0].browser->Send(protocol::EncodeFrame(protocol::FrameType::kChunk, 0, 0, "x")));
  EXPECT_TRUE(log.WaitFor("invalid frame header", ts::Scaled(10s)));

  ts::WriteFile(base_.File("conflict.txt"), "x");
  Request({File("1", "one", 1), File("2", "two", 1), File("3", "three", 1), File("4", "conflict.txt", 1)});
  ASSERT_EQ(Take().size(), 2u);
  EXPECT_EQ(manager_->activeUploadIDs().size(), 2u);

  // The tunnel tells of the channel's end.
  manager_->abortUploadsOnClose();
  EXPECT_TRUE(manager_->activeUploadIDs().empty());
  // The queue went with them; the pending conflict stays.
  manager_->finishUpload(1);
  EXPECT_TRUE(Take().empty());
  Op(protocol::kOpUploadResolve, "4", "override");
  std::vector<json> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["transfers"][0]["clientId"], "4");
  EXPECT_EQ(got[0]["transfers"][0]["transferId"], 3) << "ids are never reused";
}

// The test pool, or a full one while `refuse` is set.
class RefusingPool final : public foundation::io_threads::BlockingPool {
 public:
  bool Post(std::function<void()> job) override {
    return !refuse.load() && testing::test_executors::TestExecutors::Get().blocking().Post(std::move(job));
  }
  std::atomic<bool> refuse{false};
};

// A frame that the blocking pool refuses (here the end frame, the last the
// browser sends) fails its upload at once on both sides: the browser gets
// "transfer.error" and the device gives the upload up, instead of the
// upload hanging with nobody told.
TEST_F(ManagerTest, AFrameThePoolRefusesFailsItsUpload) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ts::LogCapture log;
  RefusingPool pool;
  const auto manager = std::make_shared<Manager>(
      [this](const nlohmann::ordered_json& envelope) {
        std::lock_guard lock(mu_);
        sent_.push_back(json::parse(envelope["message"].dump()));
        return Ok();
      },
      pool);
  manager->SetBaseDir(base_.str());
  testing::channel_pair::ChannelPair pair;
  Result<std::vector<testing::channel_pair::Ends>> ends = pair.Connect({"file"});
  ASSERT_TRUE(ends) << ends.error().message();
  manager->AttachFileChannel((*ends)[0].device);
  const auto sent = [this] {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  };

  ControlMessage request;
  request.Op = protocol::kOpUploadRequest;
  request.Files = {File("1", "one.txt", 3)};
  manager->HandleControl(request);
  manager->Drain();
  std::vector<json> got = sent();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["op"], "upload.accept") << got[0].dump();
  const std::uint64_t id = got[0]["transfers"][0]["transferId"].get<std::uint64_t>();
  const auto send = [&](protocol::FrameType type, std::int64_t offset, std::string_view payload) {
    ASSERT_TRUE((*ends)[0].browser->Send(protocol::EncodeFrame(type, id, offset, payload)));
  };
  send(protocol::FrameType::kStart, 0, R"({"name":"one.txt","size":3})");
  send(protocol::FrameType::kChunk, 0, "abc");
  ASSERT_TRUE(log.WaitFor("file-transfer upload first chunk", ts::Scaled(10s))) << log.Text();
  manager->Drain();

  pool.refuse = true;
  send(protocol::FrameType::kEnd, 3, "");
  ASSERT_TRUE(ts::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return !sent_.empty();
      },
      ts::Scaled(10s)));
  got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["op"], "transfer.error");
  EXPECT_EQ(got[0]["transferId"], id);
  EXPECT_EQ(got[0]["error"]["message"], "file transfer failed");
  EXPECT_TRUE(manager->activeUploadIDs().empty()) << "its place is free";
  EXPECT_FALSE(std::filesystem::exists(base_.File("one.txt")));
  EXPECT_FALSE(std::filesystem::exists(base_.File(".zk-lumora-upload"))) << "nothing staged is left";

  pool.refuse = false;
  manager->Drain();
}

}  // namespace
}  // namespace lumora::file_transfer::manager

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
