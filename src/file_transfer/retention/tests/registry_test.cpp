#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/retention/document.hpp"
#include "file_transfer/retention/retention.hpp"
#include "file_transfer/retention/safe_open.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::file_transfer::retention {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
constexpr auto kDay = hours(24);

std::string Hex64(unsigned n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}
std::string FileName(unsigned n) { return "upload-" + Hex64(n); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string IdentityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return buf;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    clock_->SetWallNow(std::chrono::system_clock::now());
    data_ = dir_.File("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    registryDir_ = data_ + "/.file-transfer-retention";
    registryFile_ = registryDir_ + "/uploads.json";
  }
  void TearDown() override {
    for (auto& release : held_) release();
    EXPECT_TRUE(CloseUploadRetention());
  }

  UploadRetentionOutcome Init() { return InitializeUploadRetention(data_, clock_); }

  // A staging directory of `parent` (made inside the test directory),
  // recorded by the registry.
  std::string MakeStaging(const std::string& parent) {
    fs::create_directories(dir_.File(parent));
    const std::string staging = dir_.File(parent) + "/.zk-lumora-upload";
    EXPECT_EQ(::mkdir(staging.c_str(), 0700), 0);
    std::lock_guard lock(stagingDirectoryMu());
    EXPECT_TRUE(observeUploadDirectoryLocked(staging, true));
    return staging;
  }

  // Creates the staged file and holds it as a receiver does.
  Result<ReleaseStaging> Hold(const std::string& staging, const std::string& name) {
    const std::string path = staging + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    Result<ReleaseStaging> release = [&] {
      std::lock_guard lock(stagingDirectoryMu());
      return retainOpenUploadLocked(path, fd);
    }();
    ::close(fd);
    return release;
  }

  // A staged file held and let go now.
  std::string Abandon(const std::string& staging, const std::string& name) {
    auto release = Hold(staging, name);
    EXPECT_TRUE(release);
    if (release) (*release)();
    return staging + "/" + name;
  }

  void SetModified(const std::string& path, std::chrono::nanoseconds ago) {
    const auto when = clock_->WallNow() - ago;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = ns / 1000000000;
    times[0].tv_nsec = ns % 1000000000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  nlohmann::json Registry() { return nlohmann::json::parse(ReadFile(registryFile_)); }

  void WriteRegistry(const std::string& text) {
    fs::create_directories(registryDir_);
    fs::permissions(registryDir_, fs::perms::owner_all);
    WriteFile(registryFile_, text);
  }

  testing::test_support::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ =
      std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  std::string data_, registryDir_, registryFile_;
  std::vector<ReleaseStaging> held_;
};

// A valid document with one directory and one file; each case breaks it.
nlohmann::json ValidDocument() {
  return {{"schema", 1},
          {"directories",
           {{"/srv/in/.zk-lumora-upload",
             {{"id", "803:1f"},
              {"token", Hex64(7)},
              {"files", {{FileName(1), {{"id", "803:20"}, {"lastUsed", "2026-12-01T10:00:00.5Z"}}}}}}}}}};
}

TEST_F(RegistryTest, RefusesBrokenDocumentsAndLeavesThemAsTheyWere) {
  using nlohmann::literals::operator""_json_pointer;
  const auto first = "/directories/~1srv~1in~1.zk-lumora-upload"_json_pointer;
  const auto edited = [](std::function<void(nlohmann::json&)> edit) {
    nlohmann::json doc = ValidDocument();
    edit(doc);
    return doc.dump();
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"key not listed at the top", edited([](auto& d) { d["extra"] = 1; })},
      {"key not listed in a directory", edited([&](auto& d) { d[first]["owner"] = "x"; })},
      {"key not listed in a file", edited([&](auto& d) { d[first]["files"][FileName(1)]["size"] = 3; })},
      {"upper-case token", edited([&](auto& d) { d[first]["token"] = std::string(64, 'A'); })},
      {"upper-case file name", edited([&](auto& d) {
         d[first]["files"] = {
             {"upload-" + std::string(64, 'B'), {{"id", "1:2"}, {"lastUsed", "2026-12-01T10:00:00Z"}}}};
       })},
      {"relative directory key", edited([&](auto& d) {
         d["directories"] = {{"srv/in/.zk-lumora-upload", d[first]}};
       })},
      {"unclean directory key", edited([&](auto& d) {
         d["directories"] = {{"/srv/../in/.zk-lumora-upload", d[first]}};
       })},
      {"last element not the staging name", edited([&](auto& d) {
         d["directories"] = {{"/srv/in/uploads", d[first]}};
       })},
      {"files null", edited([&](auto& d) { d[first]["files"] = nullptr; })},
      {"directories missing", edited([](auto& d) { d.erase("directories"); })},
      {"schema 2", edited([](auto& d) { d["schema"] = 2; })},
      {"zero lastUsed",
       edited([&](auto& d) { d[first]["files"][FileName(1)]["lastUsed"] = "0001-01-01T00:00:00Z"; })},
      {"513th file", edited([&](auto& d) {
         for (unsigned i = 2; i <= 512; ++i)
           d[first]["files"][FileName(i)] = {{"id", "803:20"}, {"lastUsed", "2026-12-01T10:00:00Z"}};
         d["directories"]["/srv/b/.zk-lumora-upload"] = {
             {"id", "803:30"},
             {"token", Hex64(8)},
             {"files", {{FileName(1), {{"id", "803:31"}, {"lastUsed", "2026-12-01T10:00:00Z"}}}}}};
       })},
      {"524289 bytes", ValidDocument().dump() + std::string(524289 - ValidDocument().dump().size(), ' ')},
      {"trailing bytes", ValidDocument().dump() + " x"},
      {"two documents", ValidDocument().dump() + ValidDocument().dump()},
      {"not JSON", "{\"schema\":1,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRegistry(c.text);
    const UploadRetentionOutcome out = Init();
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), "upload retention initialization failed");
    EXPECT_EQ(ReadFile(registryFile_), c.text);
  }
  // Each refusal let the lock go: the valid document opens.
  WriteRegistry(ValidDocument().dump(2) + "\n\t ");
  EXPECT_TRUE(Init().status);
}

TEST_F(RegistryTest, RefusesARegistryDirectoryOpenToItsGroup) {
  ASSERT_EQ(::mkdir(registryDir_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(registryDir_.c_str(), 0750), 0);
  const UploadRetentionOutcome out = Init();
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "upload retention initialization failed");
  EXPECT_FALSE(fs::exists(registryFile_));
}

TEST_F(RegistryTest, RefusesADataPathThroughALink) {
  const std::string link = dir_.File("link");
  fs::create_directory_symlink(data_, link);
  EXPECT_FALSE(InitializeUploadRetention(link, clock_).status);
  EXPECT_FALSE(InitializeUploadRetention(data_ + "/", clock_).status);
  EXPECT_FALSE(fs::exists(registryDir_));
}

TEST_F(RegistryTest, FirstStartCreatesAnEmptyPrivateRegistry) {
  const UploadRetentionOutcome out = Init();
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.Examined, 0);
  EXPECT_EQ(Registry(), nlohmann::json::parse(R"({"schema":1,"directories":{}})"));
  EXPECT_EQ(fs::status(registryDir_).permissions(), fs::perms::owner_all);
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(registryDir_ + "/registry.lock").permissions(), rw);
  EXPECT_EQ(fs::status(registryFile_).permissions(), rw);
  // Only the document, the lock and no temporary file are left.
  EXPECT_EQ(std::distance(fs::directory_iterator(registryDir_), fs::directory_iterator()), 2);

  const UploadRetentionOutcome again = Init();
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error().message(), "upload retention already in use");
}

TEST_F(RegistryTest, AFileActiveAtTheLastStopIsKeptAFullPeriodFromThisStart) {
  nlohmann::json doc = ValidDocument();
  auto& file = doc["directories"]["/srv/in/.zk-lumora-upload"]["files"][FileName(1)];
  file["active"] = true;
  file["lastUsed"] = "2020-01-01T00:00:00Z";
  WriteRegistry(doc.dump());
  const UploadRetentionOutcome out = Init();
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.Examined, 1);
  EXPECT_EQ(out.result.Skipped, 1);
  const nlohmann::json written = Registry()["directories"]["/srv/in/.zk-lumora-upload"]["files"][FileName(1)];
  EXPECT_FALSE(written.contains("active"));
  EXPECT_EQ(written["lastUsed"], formatUploadTime(uploadTimeFrom(clock_->WallNow())));
}

TEST_F(RegistryTest, RecordsStagingDirectoriesAndFilesAsReceiversUseThem) {
  ASSERT_TRUE(Init().status);
  const std::string staging = MakeStaging("docs");
  const std::string marker = staging + "/.zk-lumora-upload-owner";
  const std::string token = ReadFile(marker);
  EXPECT_TRUE(validUploadToken(token));
  EXPECT_EQ(fs::status(marker).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  nlohmann::json entry = Registry()["directories"][staging];
  EXPECT_EQ(entry["token"], token);
  EXPECT_EQ(entry["id"], IdentityOf(staging));

  auto release = Hold(staging, FileName(1));
  ASSERT_TRUE(release);
  nlohmann::json file = Registry()["directories"][staging]["files"][FileName(1)];
  EXPECT_EQ(file["active"], true);
  EXPECT_EQ(file["id"], IdentityOf(staging + "/" + FileName(1)));
  clock_->Advance(hours(1));
  (*release)();
  file = Registry()["directories"][staging]["files"][FileName(1)];
  EXPECT_FALSE(file.contains("active"));
  EXPECT_EQ(file["lastUsed"], formatUploadTime(uploadTimeFrom(clock_->WallNow())));

  // A known directory is checked against its record.
  {
    std::lock_guard lock(stagingDirectoryMu());
    EXPECT_TRUE(observeUploadDirectoryLocked(staging, false));
    WriteFile(marker, Hex64(99));
    const Status st = observeUploadDirectoryLocked(staging, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unrecognized upload directory marker");
    WriteFile(marker, token);
    ASSERT_EQ(::chmod(staging.c_str(), 0750), 0);
    const Status open = observeUploadDirectoryLocked(staging, false);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "upload directory identity or privacy changed");
    ASSERT_EQ(::chmod(staging.c_str(), 0700), 0);
    EXPECT_TRUE(forgetCompletedUploadLocked(staging + "/" + FileName(1)));
  }
  EXPECT_TRUE(Registry()["directories"][staging]["files"].empty());
}

// Last used and last modified 8 days ago: the file goes, and with it the
// marker, the then empty staging directory and its record. Used 8 days ago
// but modified 2 days ago: the file stays, skipped.
TEST_F(RegistryTest, RemovesFilesUnusedAndUnmodifiedForAWeek) {
  ASSERT_TRUE(Init().status);
  const std::string old = MakeStaging("old");
  const std::string oldFile = Abandon(old, FileName(1));
  const std::string recent = MakeStaging("recent");
  const std::string recentFile = Abandon(recent, FileName(2));
  clock_->Advance(8 * kDay);
  SetModified(oldFile, 8 * kDay);
  SetModified(recentFile, 2 * kDay);

  const UploadRetentionOutcome out = CleanupInactiveUploads(clock_->WallNow());
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.Examined, 2);
  EXPECT_EQ(out.result.Removed, 1);
  EXPECT_EQ(out.result.Skipped, 1);
  EXPECT_FALSE(out.result.More);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(dir_.File("old")));
  EXPECT_TRUE(fs::exists(recentFile));
  const nlohmann::json doc = Registry();
  EXPECT_FALSE(doc["directories"].contains(old));
  EXPECT_TRUE(doc["directories"][recent]["files"].contains(FileName(2)));
}

TEST_F(RegistryTest, HeldAndRecentlyUsedFilesAreNotExamined) {
  ASSERT_TRUE(Init().status);
  const std::string staging = MakeStaging("in");
  auto held = Hold(staging, FileName(1));
  ASSERT_TRUE(held);
  held_.push_back(*held);
  const std::string used = Abandon(staging, FileName(2));
  clock_->Advance(6 * kDay);
  SetModified(staging + "/" + FileName(1), 30 * kDay);
  SetModified(used, 30 * kDay);
  const UploadRetentionOutcome out = CleanupInactiveUploads(clock_->WallNow() + 8 * kDay);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.Skipped, 1);  // the held one
  EXPECT_EQ(out.result.Removed, 1);
  const UploadRetentionOutcome early = CleanupInactiveUploads(clock_->WallNow());
  EXPECT_EQ(early.result.Removed, 0);
  EXPECT_TRUE(fs::exists(staging + "/" + FileName(1)));
}

// A staged file whose inode changed since it was recorded (another file,
// a FIFO, a link to a file outside) stays in place with its record, and the
// batch fails.
TEST_F(RegistryTest, AReplacedFileStaysAndFailsTheBatch) {
  ASSERT_TRUE(Init().status);
  const std::string outside = dir_.File("outside");
  WriteFile(outside, "outside");
  const struct {
    const char* name;
    std::function<void(const std::string&)> replace;
  } cases[] = {
      {"another file",
       [](const std::string& path) {
         // Made before the old one goes, so that the inode differs.
         WriteFile(path + ".new", "replacement");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"a FIFO",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"a link",
       [&](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
       }},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    const std::string path = Abandon(MakeStaging(c.name), FileName(1));
    SetModified(path, 8 * kDay);
    c.replace(path);
    paths.push_back(path);
  }
  clock_->Advance(8 * kDay);
  SetModified(outside, 8 * kDay);

  const UploadRetentionOutcome out = CleanupInactiveUploads(clock_->WallNow());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "upload retention cleanup failed");
  EXPECT_EQ(out.result.Examined, 3);
  EXPECT_EQ(out.result.Skipped, 3);
  EXPECT_EQ(out.result.Removed, 0);
  EXPECT_EQ(ReadFile(paths[0]), "replacement");
  EXPECT_EQ(fs::symlink_status(paths[1]).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(paths[2]));
  EXPECT_EQ(ReadFile(outside), "outside");
  const nlohmann::json doc = Registry();
  for (const auto& path : paths) {
    const auto slash = path.rfind('/');
    EXPECT_TRUE(doc["directories"][path.substr(0, slash)]["files"].contains(path.substr(slash + 1))) << path;
  }
}

// A staging directory swapped for a link to another one, or holding a
// marker with another token, is never emptied.
TEST_F(RegistryTest, NeverEmptiesALinkedOrForeignStagingDirectory) {
  ASSERT_TRUE(Init().status);
  const std::string linked = MakeStaging("linked");
  const std::string linkedFile = Abandon(linked, FileName(1));
  const std::string foreign = MakeStaging("foreign");
  const std::string foreignFile = Abandon(foreign, FileName(2));
  clock_->Advance(8 * kDay);
  SetModified(linkedFile, 8 * kDay);
  SetModified(foreignFile, 8 * kDay);
  const std::string moved = dir_.File("moved");
  ASSERT_EQ(::rename(linked.c_str(), moved.c_str()), 0);
  fs::create_directory_symlink(moved, linked);
  WriteFile(foreign + "/.zk-lumora-upload-owner", Hex64(5));

  const UploadRetentionOutcome out = CleanupInactiveUploads(clock_->WallNow());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.result.Removed, 0);
  EXPECT_EQ(out.result.Skipped, 2);
  EXPECT_TRUE(fs::exists(moved + "/" + FileName(1)));
  EXPECT_TRUE(fs::exists(moved + "/.zk-lumora-upload-owner"));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(foreignFile));
  EXPECT_EQ(Registry()["directories"].size(), 2u);
}

TEST_F(RegistryTest, VanishedFilesAndDirectoriesLoseTheirRecords) {
  ASSERT_TRUE(Init().status);
  const std::string gone = MakeStaging("gone");
  Abandon(gone, FileName(1));
  const std::string kept = MakeStaging("kept");
  const std::string keptFile = Abandon(kept, FileName(2));
  Abandon(kept, FileName(3));
  clock_->Advance(8 * kDay);
  fs::remove_all(dir_.File("gone"));
  fs::remove(kept + "/" + FileName(3));
  SetModified(keptFile, kDay);
  const UploadRetentionOutcome out = CleanupInactiveUploads(clock_->WallNow());
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.Examined, 3);
  const nlohmann::json doc = Registry();
  EXPECT_FALSE(doc["directories"].contains(gone));
  EXPECT_EQ(doc["directories"][kept]["files"].size(), 1u);
}

// 300 records: a batch examines 128 and reports more; the next starts at
// the 129th path, which alone (with the 256th) is due here.
TEST_F(RegistryTest, BatchesRotateOverTheWholeRegistry) {
  fs::create_directories(dir_.File("in"));
  const std::string staging = dir_.File("in") + "/.zk-lumora-upload";
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  WriteFile(staging + "/.zk-lumora-upload-owner", Hex64(42));
  const std::string now = formatUploadTime(uploadTimeFrom(clock_->WallNow()));
  const std::string old = formatUploadTime(uploadTimeFrom(clock_->WallNow() - 8 * kDay));
  nlohmann::json files = nlohmann::json::object();
  for (unsigned i = 0; i < 300; ++i) {
    const std::string path = staging + "/" + FileName(i);
    WriteFile(path, "x");
    SetModified(path, 9 * kDay);
    const bool due = i == 128 || i == 255;
    files[FileName(i)] = {{"id", IdentityOf(path)}, {"lastUsed", due ? old : now}};
  }
  nlohmann::json doc = {
      {"schema", 1},
      {"directories", {{staging, {{"id", IdentityOf(staging)}, {"token", Hex64(42)}, {"files", files}}}}}};
  WriteRegistry(doc.dump());

  const UploadRetentionOutcome first = Init();
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.result.Examined, 128);
  EXPECT_EQ(first.result.Removed, 0);
  EXPECT_TRUE(first.result.More);

  const UploadRetentionOutcome second = CleanupInactiveUploads(clock_->WallNow());
  ASSERT_TRUE(second.status) << second.status.error().message();
  EXPECT_EQ(second.result.Examined, 128);
  EXPECT_EQ(second.result.Removed, 2);
  EXPECT_EQ(second.result.Skipped, 126);
  EXPECT_TRUE(second.result.More);
  EXPECT_FALSE(fs::exists(staging + "/" + FileName(128)));
  EXPECT_FALSE(fs::exists(staging + "/" + FileName(255)));
  EXPECT_TRUE(fs::exists(staging + "/" + FileName(127)));
  EXPECT_EQ(Registry()["directories"][staging]["files"].size(), 298u);
}

TEST_F(RegistryTest, RefusesThe513thStagedFile) {
  nlohmann::json files = nlohmann::json::object();
  const std::string now = formatUploadTime(uploadTimeFrom(clock_->WallNow()));
  for (unsigned i = 0; i < 512; ++i)
    files[FileName(i)] = {{"id", "1:" + std::to_string(i + 1)}, {"lastUsed", now}};
  WriteRegistry(nlohmann::json{
      {"schema", 1},
      {"directories",
       {{"/nowhere/.zk-lumora-upload", {{"id", "1:1"}, {"token", Hex64(1)}, {"files", files}}}}}}
                    .dump());
  ASSERT_TRUE(Init().status);
  const std::string staging = MakeStaging("in");
  auto release = Hold(staging, FileName(600));
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message(), "upload retention registry capacity exceeded");
  std::lock_guard lock(stagingDirectoryMu());
  EXPECT_FALSE(stagedFileActiveLocked(staging + "/" + FileName(600)));
  EXPECT_TRUE(Registry()["directories"][staging]["files"].empty());
}

TEST_F(RegistryTest, ClosingWaitsForEveryReceiver) {
  ASSERT_TRUE(Init().status);
  const std::string staging = MakeStaging("in");
  auto release = Hold(staging, FileName(1));
  ASSERT_TRUE(release);
  const Status busy = CloseUploadRetention();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "upload receivers still active");
  // Still open: the release updates the record.
  (*release)();
  EXPECT_FALSE(Registry()["directories"][staging]["files"][FileName(1)].contains("active"));
  EXPECT_TRUE(CloseUploadRetention());
  // Closed: a new period opens it again.
  EXPECT_TRUE(Init().status);
}

// Another process holding the registry's lock keeps this one out until it
// ends.
TEST_F(RegistryTest, ASecondProcessFailsAtTheLock) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    const char ok = InitializeUploadRetention(data_, clock_).status ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(hold[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1,
                   static_cast<int>(testing::test_support::Scaled(std::chrono::milliseconds(10000)).count())),
            1);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  const UploadRetentionOutcome out = Init();
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "upload retention initialization failed");
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_TRUE(Init().status);
}

TEST(UploadTimeTest, ReadsAndWritesRfc3339) {
  const struct {
    const char* text;
    const char* written;  // null: refused
  } cases[] = {
      {"2026-12-17T10:00:00Z", "2026-12-17T10:00:00Z"},
      {"2026-12-17T10:00:00.120000000Z", "2026-12-17T10:00:00.12Z"},
      {"2026-12-17T12:00:00.000000001+02:00", "2026-12-17T10:00:00.000000001Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2026-12-17T10:00:00.1234567891Z", nullptr},
      {"2026-12-17T10:00:00", nullptr},
      {"2026-12-17 10:00:00Z", nullptr},
      {"2026-12-17T10:00:00.Z", nullptr},
      {"2026-12-17T24:00:00Z", nullptr},
      {"2026-12-17T10:00:00Zjunk", nullptr},
      {"0000-01-01T00:30:00+01:00", nullptr},
      {"9999-12-31T23:30:00-01:00", nullptr},
      {"9999-12-31T23:30:00+01:00", "9999-12-31T22:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseUploadTime(c.text);
    ASSERT_EQ(static_cast<bool>(t), c.written != nullptr);
    if (t) {
      EXPECT_EQ(formatUploadTime(*t), c.written);
    }
  }
  EXPECT_EQ(*parseUploadTime("0001-01-01T00:00:00Z"), kZeroUploadTime);
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(formatUploadTime(uploadTimeFrom(now)), foundation::clock::FormatRFC3339(now));
}

}  // namespace
}  // namespace lumora::file_transfer::retention
