#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "foundation/logger/rotating_file.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::foundation::logger {
namespace {
namespace fs = std::filesystem;

using testing::test_support::CaptureWriter;
using testing::test_support::ReadFile;
using testing::test_support::SplitLines;
using testing::test_support::TempDir;

// The date and time prefix of a file line, followed by the rest.
const std::regex kFileLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// Strips the date prefix of each file line, failing when one lacks it.
std::string WithoutDates(const std::string& text) {
  std::string out;
  for (const auto& line : SplitLines(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kFileLine)) << line;
    out += m[1].str() + "\n";
  }
  return out;
}

TEST(LoggerTest, EmptyConfigUsesDefaultFilesUnderDotLogs) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  {
    Logger log{Config{}};
    EXPECT_EQ(log.config().LogsPath, "./logs");
    EXPECT_EQ(log.config().CombineFileName, "combine.log");
    EXPECT_EQ(log.config().ErrorFileName, "error.log");
    // Nothing is created before the first line.
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    log.SetSilent(true);
    log.Error("boom");
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "combine.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "error.log"));
}

TEST(LoggerTest, GivenConfigValuesAreKept) {
  Logger log{Config{.LogsPath = "/x",
                    .Debug = true,
                    .Silent = false,
                    .CombineFileName = "combine-service.log",
                    .ErrorFileName = "error-service.log"}};
  EXPECT_EQ(log.config().LogsPath, "/x");
  EXPECT_EQ(log.config().CombineFileName, "combine-service.log");
  EXPECT_EQ(log.config().ErrorFileName, "error-service.log");
  EXPECT_TRUE(log.DebugEnabled());
}

TEST(LoggerTest, LinesAreByteExactOnEveryDestination) {
  TempDir dir;
  Logger log{Config{.LogsPath = dir.path().string()}};
  auto out = std::make_shared<CaptureWriter>();
  log.SetWriter(out);

  // clang-format off
  const int info_line = __LINE__; log.Info("a", 1, true);
  const int error_line = __LINE__; log.Errorf("x {}", 1);
  // clang-format on

  const std::string tag =
      "lumora::foundation::logger::{anonymous}::LoggerTest_LinesAreByteExactOnEveryDestination_Test::"
      "TestBody:";
  const std::string info = tag + std::to_string(info_line) + "  info:  a 1 true\n";
  const std::string error = tag + std::to_string(error_line) + "  error:  x 1\n";
  EXPECT_EQ(out->Text(), info + error);
  EXPECT_EQ(WithoutDates(ReadFile(dir.path() / "combine.log")), info + error);
  EXPECT_EQ(WithoutDates(ReadFile(dir.path() / "error.log")), error);
}

TEST(LoggerTest, SwitchesDecideStandardOutputOnly) {
  struct Case {
    bool debug;
    bool silent;
    bool debug_on_stdout;
    bool info_on_stdout;
  };
  const Case cases[] = {
      {false, false, false, true},
      {true, false, true, true},
      {false, true, false, false},
      {true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug=" << c.debug << " silent=" << c.silent);
    TempDir dir;
    Logger log{Config{.LogsPath = dir.path().string()}};
    log.SetDebug(c.debug);
    log.SetSilent(c.silent);
    EXPECT_EQ(log.DebugEnabled(), c.debug);
    EXPECT_EQ(log.SilentEnabled(), c.silent);
    auto out = std::make_shared<CaptureWriter>();
    log.SetWriter(out);

    log.Debug("dbg");
    log.Debugf("dbg{}", 2);
    log.Info("inf");
    log.Error("err");

    const std::string text = out->Text();
    EXPECT_EQ(text.find("  debug:  dbg\n") != std::string::npos, c.debug_on_stdout);
    EXPECT_EQ(text.find("  debug:  dbg2\n") != std::string::npos, c.debug_on_stdout);
    EXPECT_EQ(text.find("  info:  inf\n") != std::string::npos, c.info_on_stdout);
    EXPECT_EQ(text.find("  error:  err\n") != std::string::npos, c.info_on_stdout);

    // Files ignore both switches and never hold debug lines.
    const std::string combine = ReadFile(dir.path() / "combine.log");
    const std::string errors = ReadFile(dir.path() / "error.log");
    EXPECT_EQ(SplitLines(combine).size(), 2u);
    EXPECT_NE(combine.find("  info:  inf\n"), std::string::npos);
    EXPECT_NE(combine.find("  error:  err\n"), std::string::npos);
    EXPECT_EQ(SplitLines(errors).size(), 1u);
    EXPECT_NE(errors.find("  error:  err\n"), std::string::npos);
  }
}

TEST(LoggerTest, CallerTagIsQualifiedFunctionAndLine) {
  struct Case {
    const char* reported;
    const char* tag;
  };
  const Case cases[] = {
      {"void lumora::Foo::Bar(int) const", "lumora::Foo::Bar:7"},
      {"lumora::Status lumora::foundation::parser::ParseEnv(const Fields&, const string&)",
       "lumora::foundation::parser::ParseEnv:7"},
      {"lumora::Foo::Bar()::<lambda(int)>", "lumora::Foo::Bar:7"},
      {"std::vector<std::pair<int, int> > ns::Make(int)", "ns::Make:7"},
      {"main", "main:7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(QualifiedName(c.reported)) + ":7", c.tag) << c.reported;
  }
  const auto here = std::source_location::current();
  EXPECT_EQ(CallerTag(here),
            "lumora::foundation::logger::{anonymous}::LoggerTest_CallerTagIsQualifiedFunctionAndLine_Test::"
            "TestBody:" +
                std::to_string(here.line()));
}

TEST(LoggerTest, ConcurrentLinesNeverInterleaveInFiles) {
  TempDir dir;
  Logger log{Config{.LogsPath = dir.path().string(), .Silent = true}};
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Infof("thread {} line {} {}", t, i, std::string(64, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = SplitLines(ReadFile(dir.path() / "combine.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+:\d+  info:  thread \d line \d+ x{64}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(RotatingFileTest, KeepsThreeBackupsNamedByUtcTime) {
  TempDir dir;
  auto clock =
      std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  clock->SetWallNow(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000));
  auto t = clock->WallNow();
  RotatingFile file(dir.path() / "combine.log", 100, 3, clock);

  EXPECT_EQ(RotatingFile::BackupName(dir.path() / "combine.log", t).filename(),
            "combine-2023-11-14T22-13-20.000.log");

  const std::string line(60, 'a');
  ASSERT_TRUE(file.Write(line + "\n"));  // 61 bytes, fits
  std::vector<fs::path> backups;
  for (int rotation = 1; rotation <= 4; ++rotation) {
    clock->Advance(std::chrono::milliseconds(1500));
    t = clock->WallNow();
    backups.push_back(RotatingFile::BackupName(dir.path() / "combine.log", t));
    ASSERT_TRUE(file.Write(line + "\n"));  // would pass 100 bytes: rotates first
    std::set<fs::path> present;
    for (const auto& e : fs::directory_iterator(dir.path())) present.insert(e.path());
    const std::size_t kept = std::min(rotation, 3);
    EXPECT_EQ(present.size(), kept + 1) << "rotation " << rotation;
    EXPECT_TRUE(present.count(dir.path() / "combine.log"));
    for (std::size_t i = backups.size() - kept; i < backups.size(); ++i) {
      EXPECT_TRUE(present.count(backups[i])) << backups[i];
    }
  }
  // The fourth rotation removed the oldest backup.
  EXPECT_FALSE(fs::exists(backups.front()));
  EXPECT_EQ(ReadFile(dir.path() / "combine.log"), line + "\n");
}

TEST(RotatingFileTest, AppendsToExistingFileAndRefusesOversizedWrites) {
  TempDir dir;
  const fs::path p = dir.path() / "sub" / "error.log";
  {
    RotatingFile file(p, 100, 3, clock::SystemClock());
    ASSERT_TRUE(file.Write("first\n"));
  }
  RotatingFile file(p, 100, 3, clock::SystemClock());
  ASSERT_TRUE(file.Write("second\n"));
  EXPECT_EQ(ReadFile(p), "first\nsecond\n");
  EXPECT_FALSE(file.Write(std::string(101, 'z')));
  EXPECT_EQ(ReadFile(p), "first\nsecond\n");
}

// A link planted at the log file's name (in a logs directory others may write
// to) must not make a root process append to, create or truncate the file it
// names.
TEST(RotatingFileTest, PlantedSymlinkIsNeverFollowed) {
  struct Case {
    const char* name;
    bool victimExists;
    bool plantAfterFirstWrite;  // replaces the open file; the next write rotates
  };
  const Case cases[] = {
      {"link to an existing file", true, false},
      {"dangling link", false, false},
      {"link in place of the open file at rotation", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "combine.log";
    const fs::path victim = dir.path() / "victim";
    if (c.victimExists) {
      testing::test_support::WriteFileWithParents(victim, "secret\n");
      fs::permissions(victim, fs::perms(0600));
    }
    RotatingFile file(log, 20, 3, clock::SystemClock());
    if (c.plantAfterFirstWrite) {
      ASSERT_TRUE(file.Write("first line\n"));
      fs::remove(log);
    }
    fs::create_symlink(victim, log);

    Status st = file.Write("0123456789abcdef\n");
    if (c.plantAfterFirstWrite) {
      // The link is moved aside as it is and a new file made in its place.
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_FALSE(fs::is_symlink(log));
      EXPECT_EQ(ReadFile(log), "0123456789abcdef\n");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "refusing symlink log file: " + log.string());
      EXPECT_TRUE(fs::is_symlink(log));
    }
    if (c.victimExists) {
      EXPECT_EQ(ReadFile(victim), "secret\n");
      struct stat vs {};
      ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
      EXPECT_EQ(vs.st_mode & 07777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(victim)) << "created through the link";
    }
  }
}

// Opening a FIFO for writing would wait for a reader forever and stall every
// logging thread; it is moved aside like a file that cannot be opened.
TEST(RotatingFileTest, FifoAtTheNameIsMovedAside) {
  TempDir dir;
  const fs::path log = dir.path() / "error.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  RotatingFile file(log, 100, 3, clock::SystemClock());
  ASSERT_TRUE(file.Write("line\n"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
  EXPECT_EQ(ReadFile(log), "line\n");
}

}  // namespace
}  // namespace lumora::foundation::logger
