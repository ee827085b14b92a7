#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/manager/manager.hpp"
#include "file_transfer/protocol/frame.hpp"
#include "file_transfer/retention/retention.hpp"
#include "file_transfer/staging/staging.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::manager {

// Hands frames to a manager as its "file" channel does, on the caller's
// thread.
class ManagerFrames {
 public:
  static void Handle(Manager& m, const std::string& bytes) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(m.mu_);
      generation = m.fileGeneration_;
    }
    m.handleFileMessage(bytes, generation);
  }
};

namespace {

namespace fs = std::filesystem;
namespace ts = testing::test_support;
using nlohmann::json;
using protocol::ControlMessage;
using protocol::FrameType;

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class UploadFrames : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(base_.ok());
    manager_ = std::make_shared<Manager>(
        [this](const nlohmann::ordered_json& envelope) {
          std::lock_guard lock(mu_);
          sent_.push_back(json::parse(envelope["message"].dump()));
          return Ok();
        },
        testing::test_executors::TestExecutors::Get().blocking());
    manager_->SetBaseDir(base_.str());
  }

  std::vector<json> Take() {
    manager_->Drain();
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

  // Offers one file and gives its transfer id from "upload.accept".
  std::uint64_t Accept(const std::string& name, std::int64_t size, bool verified = false,
                       const std::string& checksum = "", const std::string& action = "") {
    ControlMessage m;
    m.Op = protocol::kOpUploadRequest;
    protocol::FileDescriptor f;
    f.ClientID = "c-" + name;
    f.Name = name;
    f.Size = size;
    f.Checksum = checksum;
    m.Files = {f};
    m.Action = action;
    if (verified) m.ResumeVersion = 2;
    manager_->HandleControl(m);
    std::vector<json> got = Take();
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1 || got[0]["op"] != "upload.accept") {
      ADD_FAILURE() << (got.empty() ? std::string("nothing") : got[0].dump());
      return 0;
    }
    return got[0]["transfers"][0]["transferId"].get<std::uint64_t>();
  }

  void Frame(FrameType type, std::uint64_t id, std::int64_t offset, std::string_view payload) {
    ManagerFrames::Handle(*manager_, protocol::EncodeFrame(type, id, offset, payload));
  }
  void Start(std::uint64_t id) { Frame(FrameType::kStart, id, 0, R"({"name":"x","size":1})"); }

  // The one message sent since the last call.
  json One() {
    std::vector<json> got = Take();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json() : got[0];
  }

  std::string Staging() const { return base_.File(".zk-lumora-upload"); }

  ts::TempDir base_;
  std::shared_ptr<Manager> manager_;
  std::mutex mu_;
  std::vector<json> sent_;
};

TEST_F(UploadFrames, CompleteUploadsAndTheirHashes) {
  // An empty upload without checksum or verified resume: no "message".
  std::uint64_t id = Accept("empty", 0);
  Start(id);
  Frame(FrameType::kEnd, id, 0, "");
  EXPECT_EQ(One(), json::parse(R"({"op":"transfer.complete","transferId":)" + std::to_string(id) + "}"));
  EXPECT_EQ(ts::ReadFile(base_.File("empty")), "");

  // Verified resume: the end payload is the hash of empty input.
  id = Accept("empty2", 0, true);
  Start(id);
  Frame(FrameType::kEnd, id, 0, kEmptySha);
  EXPECT_EQ(One()["message"], kEmptySha);

  // Upper-case hex matches in the declared checksum and in the end payload.
  std::string upper = kAbcSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  id = Accept("abc", 3, true, upper);
  Start(id);
  Frame(FrameType::kChunk, id, 0, "ab");
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(fs::exists(base_.File("abc"))) << "no partial file under the final name";
  Frame(FrameType::kChunk, id, 2, "c");
  Frame(FrameType::kEnd, id, 3, upper);
  json done = One();
  EXPECT_EQ(done["op"], "transfer.complete");
  EXPECT_EQ(done["message"], kAbcSha);
  EXPECT_EQ(ts::ReadFile(base_.File("abc")), "abc");
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_TRUE(manager_->activeUploadIDs().empty());
}

TEST_F(UploadFrames, StartFrames) {
  // Never accepted.
  Start(99);
  EXPECT_EQ(One(),
            json::parse(
                R"({"op":"transfer.error","transferId":99,"error":{"message":"unexpected upload start"}})"));
  // Repeated: ignored, the upload goes on.
  const std::uint64_t id = Accept("f", 3);
  Start(id);
  Start(id);
  EXPECT_TRUE(Take().empty());
  // Not JSON: only logged, and the transfer stays accepted.
  const std::uint64_t other = Accept("g", 1);
  Frame(FrameType::kStart, other, 0, "not json");
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(manager_->activeUploadIDs().size(), 2u);
  Frame(FrameType::kChunk, id, 0, "abc");
  Frame(FrameType::kEnd, id, 3, "");
  EXPECT_EQ(One()["message"], kAbcSha);
  // A chunk of an unknown transfer is dropped without a reply.
  Frame(FrameType::kChunk, 1234, 0, "x");
  EXPECT_TRUE(Take().empty());
}

TEST_F(UploadFrames, BrokenTransfersFailAndFreeTheirPlace) {
  struct Case {
    const char* name;
    bool verified;
    std::function<void(UploadFrames&, std::uint64_t)> frames;
  };
  const std::string ten = "0123456789";
  const Case cases[] = {
      {"offset mismatch", false,
       [](UploadFrames& t, std::uint64_t id) { t.Frame(FrameType::kChunk, id, 1, "1"); }},
      {"overrun", false,
       [](UploadFrames& t, std::uint64_t id) { t.Frame(FrameType::kChunk, id, 0, "0123456789X"); }},
      {"65537-byte chunk", false,
       [](UploadFrames& t, std::uint64_t id) { t.Frame(FrameType::kChunk, id, 0, std::string(65537, 'x')); }},
      {"63-byte end payload", true,
       [&ten](UploadFrames& t, std::uint64_t id) {
         t.Frame(FrameType::kChunk, id, 0, ten);
         t.Frame(FrameType::kEnd, id, 10, std::string(63, 'a'));
       }},
      {"empty end of a verified upload", true,
       [&ten](UploadFrames& t, std::uint64_t id) {
         t.Frame(FrameType::kChunk, id, 0, ten);
         t.Frame(FrameType::kEnd, id, 10, "");
       }},
      {"incomplete", false,
       [](UploadFrames& t, std::uint64_t id) {
         t.Frame(FrameType::kChunk, id, 0, "01234");
         t.Frame(FrameType::kEnd, id, 5, "");
       }},
      {"wrong declared checksum", false,
       [&ten](UploadFrames& t, std::uint64_t id) {
         t.Frame(FrameType::kChunk, id, 0, ten);
         t.Frame(FrameType::kEnd, id, 10, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("f-") + std::to_string(&c - cases);
    const bool badSum = std::string_view(c.name) == "wrong declared checksum";
    const std::uint64_t id = Accept(name, 10, c.verified, badSum ? kAbcSha : "");
    Start(id);
    c.frames(*this, id);
    json got = One();
    EXPECT_EQ(got["op"], "transfer.error");
    EXPECT_EQ(got["transferId"], id);
    EXPECT_EQ(got["error"]["message"], "file transfer failed");
    EXPECT_TRUE(manager_->activeUploadIDs().empty());
    EXPECT_FALSE(fs::exists(base_.File(name))) << "the destination is untouched";
    // A plain upload leaves nothing; a verified one keeps its staged data.
    const std::string staged = Staging() + "/" + staging::stagedUploadName(base_.File(name), 10);
    EXPECT_EQ(fs::exists(staged), c.verified);
    if (!c.verified) {
      EXPECT_FALSE(fs::exists(Staging()));
    }
    // The transfer is gone: more frames get nothing.
    Frame(FrameType::kChunk, id, 0, "0");
    EXPECT_TRUE(Take().empty());
    if (c.verified) fs::remove_all(Staging());
  }
}

TEST_F(UploadFrames, AResumeWhoseStagedFileChangedLengthFailsAtStart) {
  const std::string destination = base_.File("big");
  Result<std::string> staged = staging::stagedUploadPath(destination, 10);
  ASSERT_TRUE(staged);
  ts::WriteFile(*staged, "0123");
  ASSERT_EQ(::chmod(staged->c_str(), 0600), 0);
  ControlMessage m;
  m.Op = protocol::kOpUploadRequest;
  protocol::FileDescriptor f;
  f.ClientID = "c";
  f.Name = "big";
  f.Size = 10;
  m.Files = {f};
  m.ResumeVersion = 2;
  manager_->HandleControl(m);
  json offer = One();
  ASSERT_EQ(offer["op"], "upload.resume.offer");
  EXPECT_EQ(offer["offset"], 4);
  ControlMessage accept;
  accept.Op = protocol::kOpUploadResumeResolve;
  accept.ClientID = "c";
  accept.Accept = true;
  manager_->HandleControl(accept);
  json accepted = One();
  ASSERT_EQ(accepted["op"], "upload.accept");
  EXPECT_EQ(accepted["transfers"][0]["offset"], 4);
  const std::uint64_t id = accepted["transfers"][0]["transferId"];
  ts::WriteFile(*staged, "01234");
  Start(id);
  json got = One();
  EXPECT_EQ(got["op"], "transfer.error");
  EXPECT_EQ(got["error"]["message"], "file transfer failed");
  EXPECT_EQ(ts::ReadFile(*staged), "01234") << "the staged file is left as it is";
  EXPECT_TRUE(manager_->activeUploadIDs().empty());
}

TEST_F(UploadFrames, OnlyAnOwnRegularStagedFileIsOffered) {
  enum Kind { kFifo, kLink, kHardLink, kForeign };
  for (const Kind kind : {kFifo, kLink, kHardLink, kForeign}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string name = "p" + std::to_string(static_cast<int>(kind));
    Result<std::string> staged = staging::stagedUploadPath(base_.File(name), 10);
    ASSERT_TRUE(staged);
    const std::string elsewhere = base_.File("elsewhere-" + name);
    ts::WriteFile(elsewhere, "0123");
    if (kind == kFifo) {
      ASSERT_EQ(::mkfifo(staged->c_str(), 0600), 0);
    } else if (kind == kLink) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), staged->c_str()), 0);
    } else if (kind == kHardLink) {
      ASSERT_EQ(::link(elsewhere.c_str(), staged->c_str()), 0);
    } else {
      ts::WriteFile(*staged, "0123");
      ASSERT_EQ(::chown(staged->c_str(), 65534, 65534), 0);
    }
    ControlMessage m;
    m.Op = protocol::kOpUploadRequest;
    protocol::FileDescriptor f;
    f.ClientID = name;
    f.Name = name;
    f.Size = 10;
    m.Files = {f};
    m.ResumeVersion = 2;
    // Answered at once: a FIFO is never waited on.
    manager_->HandleControl(m);
    json got = One();
    EXPECT_EQ(got["op"], "upload.reject");
    EXPECT_EQ(got["error"]["message"], "file transfer failed");
  }
}

TEST_F(UploadFrames, CancelAbortAndClosingAreSilent) {
  // "transfer.cancel" of a plain upload: nothing sent, nothing left.
  std::uint64_t id = Accept("a", 4);
  Start(id);
  Frame(FrameType::kChunk, id, 0, "ab");
  ControlMessage cancel;
  cancel.Op = protocol::kOpTransferCancel;
  cancel.TransferID = id;
  manager_->HandleControl(cancel);
  EXPECT_TRUE(Take().empty());
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_TRUE(manager_->activeUploadIDs().empty());

  // An abort frame likewise.
  id = Accept("b", 4);
  Start(id);
  Frame(FrameType::kAbort, id, 0, "");
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(manager_->activeUploadIDs().empty());
  EXPECT_FALSE(fs::exists(base_.File("b")));

  // "file" closing: the staged data of a verified upload stays, its record
  // goes inactive.
  id = Accept("c", 4, true);
  Start(id);
  Frame(FrameType::kChunk, id, 0, "ab");
  const std::string staged = Staging() + "/" + staging::stagedUploadName(base_.File("c"), 4);
  {
    std::lock_guard lock(retention::stagingDirectoryMu());
    EXPECT_TRUE(retention::stagedFileActiveLocked(staged));
  }
  manager_->abortUploadsOnClose();
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(ts::ReadFile(staged), "ab");
  std::lock_guard lock(retention::stagingDirectoryMu());
  EXPECT_FALSE(retention::stagedFileActiveLocked(staged));
}

TEST_F(UploadFrames, OverrideReplacesAndAFreeNameIsNeverReplaced) {
  ts::WriteFile(base_.File("keep"), "old");
  std::uint64_t id = Accept("keep", 3, false, "", "override");
  Start(id);
  Frame(FrameType::kChunk, id, 0, "abc");
  EXPECT_EQ(ts::ReadFile(base_.File("keep")), "old");
  Frame(FrameType::kEnd, id, 3, "");
  EXPECT_EQ(One()["op"], "transfer.complete");
  EXPECT_EQ(ts::ReadFile(base_.File("keep")), "abc");

  // Free at negotiation, taken before the end: it stays.
  id = Accept("free", 3);
  Start(id);
  Frame(FrameType::kChunk, id, 0, "abc");
  ts::WriteFile(base_.File("free"), "theirs");
  Frame(FrameType::kEnd, id, 3, "");
  json got = One();
  EXPECT_EQ(got["op"], "transfer.error");
  EXPECT_EQ(got["error"]["message"], "file transfer failed");
  EXPECT_EQ(ts::ReadFile(base_.File("free")), "theirs");
  EXPECT_FALSE(fs::exists(Staging()));
}

}  // namespace
}  // namespace lumora::file_transfer::manager
