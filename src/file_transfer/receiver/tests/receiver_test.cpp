#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "file_transfer/receiver/receiver.hpp"
#include "file_transfer/retention/retention.hpp"
#include "file_transfer/staging/staging.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::receiver {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::test_support;

constexpr uid_t kNobody = 65534;
constexpr char kNobodyDirEnv[] = "LUMORA_RECEIVER_TEST_NOBODY_DIR";

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

UploadTarget Target(const std::string& destination, const std::string& content, bool verified, bool replace) {
  UploadTarget t;
  t.destination = destination;
  t.header.Name = fs::path(destination).filename().string();
  t.header.Size = static_cast<std::int64_t>(content.size());
  t.verifiedResume = verified;
  t.replaceExisting = replace;
  return t;
}

// Every step of a reception, as the frame handling runs them; the first
// failure is the result.
Status Receive(const UploadTarget& target, const std::string& content) {
  Result<std::shared_ptr<FileReceiver>> r = NewFileReceiver(target);
  if (!r) return r.error();
  if (Status s = (*r)->WriteChunk(0, content); !s) return s;
  if (Status s = (*r)->Close(); !s) return s;
  if (Status s = (*r)->VerifySize(); !s) return s;
  if (Result<std::string> h = (*r)->Hash(); !h) return h.error();
  if (Status s = (*r)->ApplyFinalMetadata(); !s) return s;
  if (Status s = (*r)->MoveIntoPlace(); !s) return s;
  (*r)->Abort();
  return Ok();
}

// The entries of a directory, "." and ".." left out.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

TEST(FileReceiver, OwnersAndModes) {
  struct Case {
    const char* name;
    uid_t dirOwner;
    mode_t dirMode;
    bool existing;  // a file of `fileOwner` with `fileMode` is replaced
    uid_t fileOwner;
    mode_t fileMode;
    bool verified;
    uid_t wantOwner;
    mode_t wantMode;
  };
  const Case cases[] = {
      {"new file in a 0750 directory of nobody", kNobody, 0750, false, 0, 0, false, kNobody, 0640},
      {"the same, resumable", kNobody, 0750, false, 0, 0, true, kNobody, 0640},
      {"a world-writable directory gives no others-write bit", 0, 0777, false, 0, 0, false, 0, 0664},
      {"override of a 04755 file of nobody", 0, 0755, true, kNobody, 04755, false, kNobody, 0755},
      {"the same, resumable", 0, 0755, true, kNobody, 04755, true, kNobody, 0755},
      {"override of a 0600 file of root in a directory of nobody", kNobody, 0777, true, 0, 0600, false, 0,
       0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir tmp;
    const std::string dir = tmp.File("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.dirOwner, c.dirOwner), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    const std::string destination = dir + "/f.bin";
    if (c.existing) {
      ts::WriteFile(destination, "old content");
      ASSERT_EQ(::chown(destination.c_str(), c.fileOwner, c.fileOwner), 0);
      ASSERT_EQ(::chmod(destination.c_str(), c.fileMode), 0);
    }
    Status received = Receive(Target(destination, "new", c.verified, c.existing), "new");
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(ts::ReadFile(destination), "new");
    const Owner got = OwnerOf(destination);
    EXPECT_EQ(got.uid, c.wantOwner);
    EXPECT_EQ(got.gid, c.wantOwner);
    EXPECT_EQ(got.mode, c.wantMode);
    // The staging directory went with its last file.
    EXPECT_FALSE(fs::exists(dir + "/.zk-lumora-upload"));
  }
}

TEST(FileReceiver, StagedFileWhileWrittenAndHardLinksKeepTheOldContent) {
  ts::TempDir tmp;
  const std::string destination = tmp.File("f.txt");
  ts::WriteFile(destination, "old");
  ASSERT_EQ(::link(destination.c_str(), tmp.File("other-name").c_str()), 0);
  Result<std::shared_ptr<FileReceiver>> r = NewFileReceiver(Target(destination, "fresh", false, true));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->WriteChunk(0, "fre"));
  // Written beside the destination, 0600, under a random name; the
  // destination is untouched until the end.
  const std::string staged = (*r)->FullPath();
  EXPECT_EQ(fs::path(staged).parent_path().string(), tmp.File(".zk-lumora-upload"));
  EXPECT_EQ(fs::path(staged).filename().string().size(), 7u + 64u);
  EXPECT_NE(fs::path(staged).filename().string(), staging::stagedUploadName(destination, 5));
  EXPECT_EQ(OwnerOf(staged).mode, 0600u);
  EXPECT_EQ(ts::ReadFile(destination), "old");
  {
    std::lock_guard lock(retention::stagingDirectoryMu());
    EXPECT_TRUE(retention::stagedFileActiveLocked(staged));
  }
  ASSERT_TRUE((*r)->WriteChunk(3, "sh"));
  ASSERT_TRUE((*r)->Close());
  ASSERT_TRUE((*r)->VerifySize());
  ASSERT_TRUE((*r)->ApplyFinalMetadata());
  ASSERT_TRUE((*r)->MoveIntoPlace());
  EXPECT_EQ(ts::ReadFile(destination), "fresh");
  EXPECT_EQ(ts::ReadFile(tmp.File("other-name")), "old");
  std::lock_guard lock(retention::stagingDirectoryMu());
  EXPECT_FALSE(retention::stagedFileActiveLocked(staged));
}

TEST(FileReceiver, ChunkRangesAndClosedReceivers) {
  ts::TempDir tmp;
  Result<std::shared_ptr<FileReceiver>> r =
      NewFileReceiver(Target(tmp.File("f"), "0123456789", false, false));
  ASSERT_TRUE(r) << r.error().message();
  FileReceiver& f = **r;
  struct Case {
    std::int64_t offset;
    std::string data;
    bool ok;
  };
  const Case cases[] = {
      {1, "x", false},                   // not the bytes received
      {0, std::string(11, 'x'), false},  // past the declared size
      {0, "", true},                     // empty: nothing written
      {0, "01234", true},
      {4, "4", false},  // a chunk again
      {5, "56789", true},
      {10, "x", false},
      {10, "", true},
  };
  for (const Case& c : cases) {
    Status s = f.WriteChunk(c.offset, c.data);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.offset << " " << c.data.size();
    if (!c.ok) {
      EXPECT_EQ(s.error().message(), kErrInvalidChunkRange);
    }
  }
  EXPECT_EQ(f.Received(), 10);
  EXPECT_FALSE(f.WriteChunk(10, std::string(kMaxChunkPayload + 1, 'x')));
  ASSERT_TRUE(f.Close());
  ASSERT_TRUE(f.Close()) << "a second close does nothing";
  Status closed = f.WriteChunk(10, "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kErrReceiverClosed);

  // Sizes that cannot be received.
  UploadTarget bad = Target(tmp.File("g"), "abc", true, false);
  bad.header.Offset = 4;
  Result<std::shared_ptr<FileReceiver>> refused = NewFileReceiver(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kErrInvalidSizeOrOffset);
}

TEST(FileReceiver, AbortRemovesAPlainStagedFileAndKeepsAResumableOne) {
  ts::TempDir tmp;
  const std::string destination = tmp.File("f");
  for (const bool verified : {false, true}) {
    SCOPED_TRACE(verified);
    Result<std::shared_ptr<FileReceiver>> r = NewFileReceiver(Target(destination, "abcd", verified, false));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE((*r)->WriteChunk(0, "ab"));
    const std::string staged = (*r)->FullPath();
    (*r)->Abort();
    (*r)->Abort();
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(fs::exists(staged), verified);
    std::lock_guard lock(retention::stagingDirectoryMu());
    EXPECT_FALSE(retention::stagedFileActiveLocked(staged));
  }
  // The resumable prefix is taken up again at its length, and only then.
  UploadTarget resume = Target(destination, "abcd", true, false);
  resume.header.Offset = 3;
  Result<std::shared_ptr<FileReceiver>> changed = NewFileReceiver(resume);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), kErrResumeOffsetChanged);
  resume.header.Offset = 2;
  Result<std::shared_ptr<FileReceiver>> r = NewFileReceiver(resume);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->WriteChunk(2, "cd"));
  ASSERT_TRUE((*r)->Close());
  ASSERT_TRUE((*r)->VerifySize());
  Result<std::string> hash = (*r)->Hash();
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
  EXPECT_TRUE(EndPayloadMatches("88D4266FD4E6338D13B845FCF289579D209C897823B9217DA3E161936F031589", *hash));
  EXPECT_FALSE(EndPayloadMatches(std::string_view(*hash).substr(0, 63), *hash));
}

TEST(FileReceiver, StagedFileSwappedBeforeTheEndIsRefused) {
  enum Swap { kFifo, kLink, kOtherFile, kHardLink };
  for (const Swap swap : {kFifo, kLink, kOtherFile, kHardLink}) {
    SCOPED_TRACE(static_cast<int>(swap));
    ts::TempDir tmp;
    const std::string destination = tmp.File("f");
    Result<std::shared_ptr<FileReceiver>> r = NewFileReceiver(Target(destination, "abc", true, false));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE((*r)->WriteChunk(0, "abc"));
    ASSERT_TRUE((*r)->Close());
    const std::string staged = (*r)->FullPath();
    if (swap == kHardLink) {
      ASSERT_EQ(::link(staged.c_str(), tmp.File("extra").c_str()), 0);
    } else if (swap == kOtherFile) {
      // Made while the staged file still exists, so it has another inode.
      ts::WriteFile(tmp.File("other"), "abc");
      ASSERT_EQ(::rename(tmp.File("other").c_str(), staged.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(staged.c_str()), 0);
      if (swap == kFifo) {
        ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
      }
      if (swap == kLink) {
        ts::WriteFile(tmp.File("target"), "abc");
        ASSERT_EQ(::symlink(tmp.File("target").c_str(), staged.c_str()), 0);
      }
    }
    EXPECT_FALSE((*r)->VerifySize());
    (*r)->Abort();
    EXPECT_FALSE(fs::exists(destination)) << "no file under the final name";
  }
}

TEST(FileReceiver, AStagedFileThatIsNotOneRegularFileIsNotReopened) {
  ts::TempDir tmp;
  const std::string destination = tmp.File("f");
  Result<std::string> staged = staging::stagedUploadPath(destination, 3);
  ASSERT_TRUE(staged);
  ASSERT_EQ(::mkfifo(staged->c_str(), 0600), 0);
  UploadTarget t = Target(destination, "abc", true, false);
  EXPECT_FALSE(NewFileReceiver(t)) << "a FIFO";
  ASSERT_EQ(::unlink(staged->c_str()), 0);
  ts::WriteFile(tmp.File("elsewhere"), "");
  ASSERT_EQ(::symlink(tmp.File("elsewhere").c_str(), staged->c_str()), 0);
  EXPECT_FALSE(NewFileReceiver(t)) << "a link";
  ASSERT_EQ(::unlink(staged->c_str()), 0);
  ts::WriteFile(*staged, "");
  ASSERT_EQ(::chown(staged->c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(NewFileReceiver(t)) << "another user's file";
  EXPECT_EQ(ts::ReadFile(tmp.File("elsewhere")), "");
}

TEST(FileReceiver, ADestinationThatAppearedMeanwhileStays) {
  ts::TempDir tmp;
  const std::string destination = tmp.File("f");
  for (const bool verified : {false, true}) {
    Result<std::shared_ptr<FileReceiver>> r = NewFileReceiver(Target(destination, "new", verified, false));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE((*r)->WriteChunk(0, "new"));
    ASSERT_TRUE((*r)->Close());
    ASSERT_TRUE((*r)->VerifySize());
    ASSERT_TRUE((*r)->ApplyFinalMetadata());
    // Made between the metadata and the move: the move still never
    // replaces it.
    ts::WriteFile(destination, "theirs");
    EXPECT_FALSE((*r)->MoveIntoPlace());
    EXPECT_FALSE((*r)->ApplyFinalMetadata());
    (*r)->Abort();
    EXPECT_EQ(ts::ReadFile(destination), "theirs");
    ASSERT_EQ(::unlink(destination.c_str()), 0);
  }
}

// Run as nobody (through setpriv) by the test below: an upload into a
// directory of root, whose chown to root is refused.
TEST(FileReceiver, RefusedChownAsNobody) {
  const char* dir = std::getenv(kNobodyDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "run by RefusedChownLeavesTheUploadersOwner";
  ASSERT_EQ(::geteuid(), kNobody);
  Status received = Receive(Target(std::string(dir) + "/up.txt", "data", false, false), "data");
  ASSERT_TRUE(received) << received.error().message();
}

TEST(FileReceiver, RefusedChownLeavesTheUploadersOwner) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ts::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
  const std::string dir = tmp.File("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = std::string("env ") + kNobodyDirEnv + "=" + dir +
                              " /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " + self +
                              " --gtest_filter=FileReceiver.RefusedChownAsNobody > /dev/null";
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
  const Owner got = OwnerOf(dir + "/up.txt");
  EXPECT_EQ(got.uid, kNobody);
  EXPECT_EQ(got.mode, 0664u);
  EXPECT_EQ(ts::ReadFile(dir + "/up.txt"), "data");
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"up.txt"});
}

}  // namespace
}  // namespace lumora::file_transfer::receiver
