#include "nightwarden/service/program.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logger/logger.hpp"
#include "foundation/parser/parser.hpp"
#include "nightwarden/service/tests/deadline.hpp"
#include "nightwarden/service/tests/settable_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::nightwarden::service {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

// The lines of the standard error log, each with the time it came.
class ErrorLog {
 public:
  StandardErrorLog Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back({std::string(line), Steady::now()});
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.text == text ? 1 : 0;
    return n;
  }
  // The time of the n-th (from 1) line equal to `text`, once it has come.
  std::optional<Steady::time_point> Await(std::string_view text, int n = 1) {
    std::unique_lock lock(mu_);
    std::optional<Steady::time_point> at;
    cv_.wait_for(lock, Scaled(kDeadline), [&] {
      int seen = 0;
      for (const auto& l : lines_) {
        if (l.text == text && ++seen == n) {
          at = l.at;
          return true;
        }
      }
      return false;
    });
    return at;
  }

 private:
  struct Line {
    std::string text;
    Steady::time_point at;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

std::string Preferences(std::optional<std::string_view> enabled, std::optional<std::string_view> time) {
  std::string text = "UPDATER_CHANNEL=\"stable\"\n";
  if (enabled) text += "AUTO_REBOOT_ENABLED=\"" + std::string(*enabled) + "\"\n";
  if (time) text += "AUTO_REBOOT_TIME=\"" + std::string(*time) + "\"\n";
  return text;
}

// The runtime's way of saving: a temporary file renamed over the old one.
void Save(const std::string& file, std::string_view enabled, std::string_view time) {
  ASSERT_TRUE(foundation::parser::writeEnvFileAtomic(
      {{"AUTO_REBOOT_ENABLED", std::string(enabled)}, {"AUTO_REBOOT_TIME", std::string(time)}}, file));
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    ::tzset();
    foundation::logger::SetDebug(true);
  }
  ~ProgramTest() override {
    foundation::logger::SetDebug(false);
    zone_.Restore();
    ::tzset();
  }

  program::Options Options() {
    return {.preferencesFileName = file_,
            .reboot =
                [this] {
                  std::lock_guard lock(mu_);
                  ++reboots_;
                  return rebootResult_;
                },
            .standardErrorLog = log_.Sink(),
            .clock = SystemWallClock(),
            // The reload timer follows real changes of the file.
            .debounceClock = foundation::clock::SystemClock()};
  }
  std::unique_ptr<program> Started() {
    auto p = std::make_unique<program>(Options());
    EXPECT_TRUE(p->Start());
    EXPECT_TRUE(logs_.WaitFor(std::string(kWatchingPrefix) + file_, Scaled(kDeadline)));
    return p;
  }

  static constexpr std::string_view kWatchingPrefix = "Watching ";
  LogCapture logs_;
  ScopedEnv zone_{"TZ", "UTC0"};
  TempDir dir_;
  std::string file_ = dir_.File(std::string(kPreferencesFileName));
  ErrorLog log_;
  std::mutex mu_;
  int reboots_ = 0;
  Status rebootResult_;
};

TEST(ParseTime24hTest, ReadsHoursAndMinutes) {
  struct Case {
    std::string_view text;
    std::optional<Time24h> time;
    std::string_view error;
  };
  const Case cases[] = {
      {"07:30", Time24h{7, 30}, ""},
      {"7:5", Time24h{7, 5}, ""},
      {"00:00", Time24h{0, 0}, ""},
      {"23:59", Time24h{23, 59}, ""},
      {"007:0005", Time24h{7, 5}, ""},
      {"24:00", std::nullopt, "invalid hours: 24"},
      {"12:60", std::nullopt, "invalid minutes: 60"},
      {"-1:30", std::nullopt, "invalid hours: -1"},
      {"+7:30", std::nullopt, "invalid hours: +7"},
      {"x:30", std::nullopt, "invalid hours: x"},
      {":30", std::nullopt, "invalid hours: "},
      {"12:", std::nullopt, "invalid minutes: "},
      {"99999999999999999999:00", std::nullopt, "invalid hours: 99999999999999999999"},
      {"07 :30", std::nullopt, "invalid hours: 07 "},
      {"07: 30", std::nullopt, "invalid minutes:  30"},
      {"1200", std::nullopt, "format error, use HH:MM"},
      {"12:00:00", std::nullopt, "format error, use HH:MM"},
      {"", std::nullopt, "format error, use HH:MM"},
  };
  for (const auto& c : cases) {
    const auto got = parseTime24h(c.text);
    if (c.time) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.time) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST_F(ProgramTest, LoadAndScheduleFollowsTheSetting) {
  struct Case {
    const char* what;
    std::optional<std::string_view> enabled;
    std::optional<std::string_view> time;
    std::string_view error;  // empty: none
    std::optional<std::string_view> schedule;
    std::string_view line;  // of the standard error log; empty: none
  };
  const Case cases[] = {
      {"enabled", "true", "07:30", "", "30 7 * * *",
       "Automatic reboot enabled. Executing every day at 07:30"},
      {"short form", "true", "7:5", "", "5 7 * * *",
       "Automatic reboot enabled. Executing every day at 07:05"},
      {"blanks around", "  True ", "  23:05 ", "", "5 23 * * *",
       "Automatic reboot enabled. Executing every day at 23:05"},
      {"1", "1", "00:00", "", "0 0 * * *", "Automatic reboot enabled. Executing every day at 00:00"},
      {"T", "T", "12:00", "", "0 12 * * *", "Automatic reboot enabled. Executing every day at 12:00"},
      {"TRUE", "TRUE", "12:00", "", "0 12 * * *", "Automatic reboot enabled. Executing every day at 12:00"},
      {"hours out of range", "true", "24:00", "invalid time: invalid hours: 24", std::nullopt, ""},
      {"minutes out of range", "true", "12:60", "invalid time: invalid minutes: 60", std::nullopt, ""},
      {"no colon", "true", "1200", "invalid time: format error, use HH:MM", std::nullopt, ""},
      {"seconds", "true", "12:00:00", "invalid time: format error, use HH:MM", std::nullopt, ""},
      {"blank next to the colon", "true", "12 :00", "invalid time: invalid hours: 12 ", std::nullopt, ""},
      {"enabled without a time", "true", std::nullopt, "invalid time: format error, use HH:MM", std::nullopt,
       ""},
      {"yes", "yes", "07:30", "", std::nullopt, "Automatic reboot disabled"},
      {"false", "false", "07:30", "", std::nullopt, "Automatic reboot disabled"},
      {"empty", "", "07:30", "", std::nullopt, "Automatic reboot disabled"},
      {"missing", std::nullopt, "07:30", "", std::nullopt, "Automatic reboot disabled"},
      {"disabled with a bad time", "false", "99:99", "", std::nullopt, "Automatic reboot disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file_, Preferences(c.enabled, c.time));
    ErrorLog log;
    auto options = Options();
    options.standardErrorLog = log.Sink();
    program p(options);
    const Status status = p.loadAndSchedule();
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_EQ(p.Schedule(), c.schedule);
    EXPECT_EQ(log.Lines(),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.line)});
  }
}

TEST_F(ProgramTest, AnUnreadableFileIsAnError) {
  program p(Options());
  Status status = p.loadAndSchedule();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message().rfind("error reading configuration file: ", 0), 0u)
      << status.error().message();
  EXPECT_TRUE(status.error().Is(std::errc::no_such_file_or_directory));
  // A line the settings engine refuses.
  WriteFile(file_, "AUTO_REBOOT_ENABLED=\"true\n");
  status = p.loadAndSchedule();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message().rfind("error reading configuration file: ", 0), 0u)
      << status.error().message();
  EXPECT_EQ(p.Schedule(), std::nullopt);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ProgramTest, ABurstOfSavesReloadsOnceHalfASecondAfterTheLast) {
  WriteFile(file_, Preferences("true", "07:30"));
  auto p = Started();
  ASSERT_EQ(p->Schedule(), "30 7 * * *");
  Steady::time_point last;
  for (const auto* time : {"04:00", "05:00", "06:15"}) {
    Save(file_, "true", time);
    last = Steady::now();
    // Three saves within 500 ms.
    if (std::string_view(time) != "06:15") std::this_thread::sleep_for(150ms);
  }
  const auto reloaded = log_.Await(kFileChanged);
  ASSERT_TRUE(reloaded);
  EXPECT_GE(*reloaded - last, kReloadDelay - 50ms);
  ASSERT_TRUE(log_.Await("Automatic reboot enabled. Executing every day at 06:15"));
  EXPECT_EQ(p->Schedule(), "15 6 * * *");
  // A later save reloads again; nothing else came from the burst.
  Save(file_, "true", "08:45");
  ASSERT_TRUE(log_.Await(kFileChanged, 2));
  ASSERT_TRUE(log_.Await("Automatic reboot enabled. Executing every day at 08:45"));
  EXPECT_EQ(log_.Count(kFileChanged), 2);
  EXPECT_EQ(p->Schedule(), "45 8 * * *");
  EXPECT_TRUE(p->Stop());
  EXPECT_EQ(p->Schedule(), std::nullopt);
}

TEST_F(ProgramTest, AFailedReloadRemovesTheScheduleAndIsHandedBackByStop) {
  WriteFile(file_, Preferences("true", "07:30"));
  auto p = Started();
  ASSERT_EQ(p->Schedule(), "30 7 * * *");
  Save(file_, "true", "24:00");
  ASSERT_TRUE(logs_.WaitFor("invalid time: invalid hours: 24", Scaled(kDeadline)));
  EXPECT_TRUE(logs_.HasLine("info", kErrorReloadingConfiguration));
  EXPECT_TRUE(logs_.HasLine("error", "invalid time: invalid hours: 24"));
  EXPECT_EQ(p->Schedule(), std::nullopt);
  // A second error replaces the first: Stop reports the latest state.
  Save(file_, "true", "12:60");
  ASSERT_TRUE(logs_.WaitFor("invalid time: invalid minutes: 60", Scaled(kDeadline)));
  const Status stopped = p->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "invalid time: invalid minutes: 60");
  EXPECT_TRUE(logs_.HasLine("info", kStoppingService));
  // Handed back once.
  EXPECT_TRUE(p->Stop());
}

TEST_F(ProgramTest, AFirstBootWithoutPreferencesWatchesForTheFile) {
  auto p = Started();
  EXPECT_TRUE(logs_.HasLine("info", kErrorLoadingConfiguration));
  EXPECT_EQ(p->Schedule(), std::nullopt);
  Save(file_, "true", "01:00");
  ASSERT_TRUE(log_.Await("Automatic reboot enabled. Executing every day at 01:00"));
  EXPECT_EQ(p->Schedule(), "0 1 * * *");
  // The first error is still kept for Stop.
  const Status stopped = p->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message().rfind("error reading configuration file: ", 0), 0u);
}

TEST_F(ProgramTest, AMissingDataDirectoryIsKeptAsAnError) {
  file_ = dir_.File("missing/.preferences.env");
  program p(Options());
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(logs_.WaitFor(dir_.File("missing") + ": no such file or directory", Scaled(kDeadline)));
  EXPECT_TRUE(logs_.HasLine("info", kErrorLoadingConfiguration));
  EXPECT_TRUE(logs_.HasLine("info", kErrorMonitoringFile));
  const Status stopped = p.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), dir_.File("missing") + ": no such file or directory");
}

TEST_F(ProgramTest, QuitAndHangUpEndOnlyTheWatch) {
  for (const int signal : {SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(signal);
    logs_.Clear();
    WriteFile(file_, Preferences("true", "07:30"));
    ErrorLog log;
    auto options = Options();
    options.standardErrorLog = log.Sink();
    program p(options);
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(logs_.WaitFor(std::string(kWatchingPrefix) + file_, Scaled(kDeadline)));
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ASSERT_TRUE(logs_.WaitFor(kExternalRequestToQuit, Scaled(kDeadline)));
    // Saves are no longer seen; the daily job stays.
    Save(file_, "true", "08:00");
    std::this_thread::sleep_for(kReloadDelay + 200ms);
    EXPECT_EQ(log.Count(kFileChanged), 0);
    EXPECT_EQ(p.Schedule(), "30 7 * * *");
    EXPECT_TRUE(p.Stop());
    EXPECT_EQ(p.Schedule(), std::nullopt);
  }
}

TEST_F(ProgramTest, StopEndsTheWatchAndNothingIsScheduledAfterIt) {
  WriteFile(file_, Preferences("true", "07:30"));
  {
    // Stopped at once: whether the first load came before or not, no
    // schedule is left.
    program p(Options());
    ASSERT_TRUE(p.Start());
    EXPECT_TRUE(p.Stop());
    EXPECT_EQ(p.Schedule(), std::nullopt);
    EXPECT_TRUE(p.loadAndSchedule());
    EXPECT_EQ(p.Schedule(), std::nullopt);
  }
  auto p = Started();
  // A save whose reload is still due when Stop comes.
  Save(file_, "true", "09:00");
  EXPECT_TRUE(p->Stop());
  EXPECT_TRUE(logs_.HasLine("info", kExternalRequestToQuit));
  EXPECT_EQ(p->Schedule(), std::nullopt);
  EXPECT_TRUE(p->reload());
  EXPECT_EQ(p->Schedule(), std::nullopt);
}

TEST_F(ProgramTest, TheRebootRunsAtTheTimeAndAFailureIsOnlyLogged) {
  WriteFile(file_, Preferences("true", "07:30"));
  const auto clock =
      std::make_shared<SettableClock>(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 7h);
  rebootResult_ = Fail("exit status 1");
  auto options = Options();
  options.clock = clock;
  program p(options);
  ASSERT_TRUE(p.loadAndSchedule());
  ASSERT_TRUE(clock->AwaitSleep(1));
  clock->Set(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 7h + 30min);
  ASSERT_TRUE(log_.Await("error during reboot: exit status 1\n"));
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Automatic reboot enabled. Executing every day at 07:30",
                                      "Event fired. Rebooting", "error during reboot: exit status 1\n"}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(reboots_, 1);
  }
  // Still scheduled for the next day.
  EXPECT_EQ(p.Schedule(), "30 7 * * *");
  EXPECT_TRUE(p.Stop());
}

TEST(StandardErrorLogTest, LinesCarryTheLocalDateAndTime) {
  const ScopedEnv zone("TZ", "UTC0");
  ::tzset();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  const std::time_t before = std::time(nullptr);
  WriteStandardErrorLine("Automatic reboot disabled");
  WriteStandardErrorLine("error during reboot: exit status 1\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const auto lines = testing::test_support::SplitLines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  std::tm t{};
  ::gmtime_r(&before, &t);
  char day[16];
  std::strftime(day, sizeof day, "%Y/%m/%d ", &t);
  // "2024/05/01 07:30:00 " then the text.
  EXPECT_EQ(lines[0].substr(0, 11), day);
  EXPECT_EQ(lines[0].size(), 20u + std::string_view("Automatic reboot disabled").size());
  EXPECT_EQ(lines[0].substr(13, 1), ":");
  EXPECT_EQ(lines[0].substr(20), "Automatic reboot disabled");
  EXPECT_EQ(lines[1].substr(20), "error during reboot: exit status 1");
}

}  // namespace
}  // namespace lumora::nightwarden::service
