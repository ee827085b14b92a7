#include "nightwarden/service/detail/watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/parser/parser.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::nightwarden::service::detail {
namespace {

namespace fs = std::filesystem;
using Kind = Watch::Event::Kind;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

constexpr const char* kName = ".preferences.env";

TEST(WatchTest, SavesOfTheNameCountAndNothingElseDoes) {
  struct Case {
    const char* what;
    bool fileBefore;
    std::function<void(const fs::path& dir)> act;
    bool counts;
  };
  const Case cases[] = {
      {"a write to the file", true, [](const fs::path& d) { WriteFile(d / kName, "A=\"1\"\n"); }, true},
      {"a new file under the name", false, [](const fs::path& d) { WriteFile(d / kName, "A=\"1\"\n"); },
       true},
      {"a file renamed onto the name", true,
       [](const fs::path& d) {
         WriteFile(d / ".preferences.env.tmp-123456", "A=\"2\"\n");
         fs::rename(d / ".preferences.env.tmp-123456", d / kName);
       },
       true},
      {"the settings engine's save", true,
       [](const fs::path& d) {
         ASSERT_TRUE(foundation::parser::writeEnvFileAtomic({{"A", "3"}}, (d / kName).string()));
       },
       true},
      {"a removal", true, [](const fs::path& d) { fs::remove(d / kName); }, false},
      {"a rename away", true, [](const fs::path& d) { fs::rename(d / kName, d / "old.env"); }, false},
      {"changed attributes", true,
       [](const fs::path& d) {
         fs::permissions(d / kName, fs::perms::owner_read);
         ASSERT_EQ(::utimensat(AT_FDCWD, (d / kName).c_str(), nullptr, 0), 0);
       },
       false},
      {"a read", true, [](const fs::path& d) { EXPECT_FALSE(ReadFile(d / kName).empty()); }, false},
      {"another name written", true, [](const fs::path& d) { WriteFile(d / "other.env", "B=1\n"); }, false},
      {"a temporary file still being written", true,
       [](const fs::path& d) { WriteFile(d / ".preferences.env.tmp-999999", "A=\"4\"\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    if (c.fileBefore) WriteFile(dir.path() / kName, "A=\"0\"\n");
    Watch watch;
    ASSERT_TRUE(watch.Open());
    ASSERT_TRUE(watch.Monitor(dir.File(kName)));
    c.act(dir.path());
    // The events of the act are queued by now; the wake-up comes after
    // them, so a change that counts is taken first.
    watch.Wake();
    if (c.counts) {
      EXPECT_EQ(watch.Next().kind, Kind::kChange);
    }
    // One change per act, however many events it made.
    EXPECT_EQ(watch.Next().kind, Kind::kWoken);
  }
}

TEST(WatchTest, FollowsTheNameAcrossReplacements) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Watch watch;
  ASSERT_TRUE(watch.Open());
  ASSERT_TRUE(watch.Monitor(dir.File(kName)));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(foundation::parser::writeEnvFileAtomic({{"N", std::to_string(i)}}, dir.File(kName)));
    EXPECT_EQ(watch.Next().kind, Kind::kChange) << i;
  }
}

TEST(WatchTest, AMissingDirectoryCannotBeWatched) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Watch watch;
  ASSERT_TRUE(watch.Open());
  const std::string missing = dir.File("data");
  const Status status = watch.Monitor(missing + "/" + kName);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), missing + ": no such file or directory");
  // A file where the directory should be.
  WriteFile(dir.path() / "data", "");
  EXPECT_FALSE(watch.Monitor(missing + "/" + kName));
}

TEST(WatchTest, SubscribedSignalsEndTheWait) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Watch watch;
  ASSERT_TRUE(watch.Open());
  ASSERT_TRUE(watch.Monitor(dir.File(kName)));
  ASSERT_TRUE(watch.Subscribe({SIGQUIT, SIGHUP}));
  for (const int signal : {SIGHUP, SIGQUIT}) {
    // Blocked in every thread (the test's main), so it waits for the
    // descriptor.
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    const auto event = watch.Next();
    EXPECT_EQ(event.kind, Kind::kSignal);
    EXPECT_EQ(event.signal, signal);
  }
}

}  // namespace
}  // namespace lumora::nightwarden::service::detail
