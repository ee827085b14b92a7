#include "netconfig/clock/clock.hpp"

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_process_launcher/fake_process_launcher.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::netconfig::clock {
namespace {

using namespace std::chrono;
using testing::stand_ins::Call;
using testing::stand_ins::StandIns;
using testing::test_support::ScopedEnv;

// The process zone for one test, given back (and re-read) afterwards.
class ProcessZone {
 public:
  explicit ProcessZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ProcessZone() : env_() { env_.Set("TZ", std::getenv("TZ")); }
  ~ProcessZone() {
    env_.Restore();
    ::tzset();
  }

 private:
  ScopedEnv env_;
};

// The UTC offset of the process's local zone at `t`, in minutes.
long LocalOffsetMinutes(WallTime t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm.tm_gmtoff / 60;
}

WallTime At(int y, unsigned m, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(ParseRFC3339Test, ReadsTheWebInterfacesTimestamps) {
  struct Case {
    const char* text;
    WallTime want;
  };
  const Case cases[] = {
      {"2026-12-16T14:05:09Z", At(2026, 12, 16, 14, 5, 9)},
      {"2026-12-16t14:05:09z", At(2026, 12, 16, 14, 5, 9)},
      {"2026-12-16T15:05:09+01:00", At(2026, 12, 16, 14, 5, 9)},
      {"2026-12-16T10:35:09-03:30", At(2026, 12, 16, 14, 5, 9)},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0)},
      {"2026-12-16T14:05:09.25Z", At(2026, 12, 16, 14, 5, 9) + milliseconds{250}},
      // Beyond nanoseconds the digits are cut, not rounded.
      {"2026-12-16T14:05:09.1234567899Z", At(2026, 12, 16, 14, 5, 9) + nanoseconds{123456789}},
      {"1970-01-01T00:00:00Z", WallTime{}},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRFC3339Test, RefusesWhatIsNotOne) {
  const char* invalid[] = {
      "",
      "2026-12-16",
      "2026-12-16 14:05:09Z",   // a space for the "T"
      "2026-12-16T14:05:09",    // no zone
      "2026-12-16T14:05Z",      // no seconds
      "2026-13-01T00:00:00Z",   // month 13
      "2026-02-29T00:00:00Z",   // not a leap year
      "2026-12-16T24:00:00Z",   // hour 24
      "2026-12-16T14:60:00Z",   // minute 60
      "2026-12-16T14:05:60Z",   // leap second
      "2026-12-16T14:05:09.Z",  // a dot without digits
      "2026-12-16T14:05:09+1:00",
      "2026-12-16T14:05:09+24:00",
      "2026-12-16T14:05:09Z ",
      "+2026-12-16T14:05:09Z",
      "2026-12-16T14:05:09+01:00x",
  };
  for (const char* text : invalid) {
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), kErrInvalidTimestamp) << text;
  }
  // Valid text, but outside what the clock's time type holds.
  for (const char* text : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), kErrTimeOutOfRange) << text;
  }
}

TEST(ValidTimezoneNameTest, KeepsNamesInsideTheZoneDirectory) {
  for (const char* zone : {"UTC", "Europe/Rome", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "Etc/GMT-14",
                           "America/Port-au-Prince"}) {
    EXPECT_TRUE(ValidTimezoneName(zone)) << zone;
  }
  for (const char* zone :
       {"", "-h", "--help", "/etc/passwd", "../../etc/passwd", "Europe/../../x", "Europe//Rome", "Europe/",
        "./UTC", "Europe/Rome\n", "Europe Rome", "Europe/Rome;reboot", "$(reboot)"}) {
    EXPECT_FALSE(ValidTimezoneName(zone)) << zone;
  }
}

// The tools stand in for the real ones first on PATH; the real ones would
// change this machine's clock.
class ClockToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::test_support::InitLogger(); }

  StandIns tools_;
  ScopedEnv path_ = tools_.OnPath();
  // Runs the stand-ins for real and records every start.
  testing::fake_process_launcher::FakeProcessLauncher launcher_{platform::process_launcher::SystemLauncher()};
};

// Each tool starts through the launcher it is given, and only there.
TEST_F(ClockToolsTest, TheToolsRunThroughTheGivenLauncher) {
  tools_.Add("date");
  tools_.Add("timedatectl");
  ASSERT_TRUE(SetDateAndTime(launcher_, At(2026, 12, 16, 14, 5, 9)));
  ASSERT_TRUE(GetTimezones(launcher_));
  std::vector<std::string> programs;
  for (const auto& launch : launcher_.Launches()) programs.push_back(launch.argv.at(0));
  EXPECT_EQ(programs, (std::vector<std::string>{"date", "timedatectl"}));

  // A launcher that runs nothing: the tool never runs and its refusal is
  // the error.
  testing::fake_process_launcher::FakeProcessLauncher none;
  const Status refused = SetDateAndTime(none, At(2026, 12, 16, 14, 5, 9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), testing::fake_process_launcher::kNotExpected);
  EXPECT_EQ(none.Launched(), 1);
  EXPECT_EQ(tools_.Calls("date").size(), 1u);
}

TEST_F(ClockToolsTest, SetDateAndTimeWritesTheLocalTimeForDate) {
  tools_.Add("date");
  struct Case {
    const char* tz;
    WallTime instant;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", At(2026, 12, 16, 14, 5, 9) + milliseconds{900}, "2026-12-16 14:05:09"},
      {"XYZ-02:30", At(2026, 12, 16, 22, 45, 0), "2026-12-17 01:15:00"},
      {"XYZ+05", At(2026, 1, 1, 3, 0, 0), "2025-12-31 22:00:00"},
      {"UTC0", WallTime{}, "1970-01-01 00:00:00"},
  };
  std::vector<Call> want;
  for (const Case& c : cases) {
    ProcessZone zone(c.tz);
    ASSERT_TRUE(SetDateAndTime(launcher_, c.instant)) << c.want;
    want.push_back({"-s", c.want});
  }
  EXPECT_EQ(tools_.Calls("date"), want);
}

TEST_F(ClockToolsTest, SetDateAndTimeNeverRunsDateForATimeBeforeTheEpoch) {
  tools_.Add("date");
  for (const WallTime instant :
       {WallTime{} - seconds{1}, WallTime::min(), WallTime{} - hours{24 * 365 * 200}}) {
    auto st = SetDateAndTime(launcher_, instant);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kErrTimeOutOfRange);
  }
  EXPECT_TRUE(tools_.Calls("date").empty());
}

TEST_F(ClockToolsTest, AFailingToolGivesWhatItPrinted) {
  tools_.Add("date", "echo 'date: cannot set date: Operation not permitted' >&2\nexit 1\n");
  tools_.Add("timedatectl", "echo 'Failed to set time zone: Invalid or not installed time zone'\nexit 1\n");
  ProcessZone keep;
  const long before = LocalOffsetMinutes(At(2026, 7, 1, 12, 0, 0));

  auto date = SetDateAndTime(launcher_, At(2026, 12, 16, 14, 5, 9));
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().message(), "date: cannot set date: Operation not permitted");

  auto zone = SetTimezone(launcher_, "Europe/Berlin");
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "Failed to set time zone: Invalid or not installed time zone");
  // The process keeps its zone when the system's did not change.
  EXPECT_EQ(LocalOffsetMinutes(At(2026, 7, 1, 12, 0, 0)), before);

  // A tool that fails silently still gives a text.
  tools_.Add("date", "exit 4\n");
  auto silent = SetDateAndTime(launcher_, At(2026, 12, 16, 14, 5, 9));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "exit status 4");
}

TEST_F(ClockToolsTest, AMissingToolIsAnError) {
  // Only the stand-in directory, and no tool in it.
  ScopedEnv only("PATH", tools_.dir().c_str());
  EXPECT_FALSE(SetDateAndTime(launcher_, At(2026, 12, 16, 14, 5, 9)));
  EXPECT_FALSE(GetTimezones(launcher_));
  EXPECT_FALSE(SetTimezone(launcher_, "Europe/Berlin"));
}

TEST_F(ClockToolsTest, GetTimezonesReadsStandardOutputOnly) {
  tools_.Add("timedatectl",
             "echo 'Warning: something on standard error' >&2\n"
             "printf 'Africa/Abidjan\\nEurope/Rome\\r\\nUTC\\n\\n'\n");
  auto zones = GetTimezones(launcher_);
  ASSERT_TRUE(zones) << zones.error().message();
  EXPECT_EQ(*zones, (std::vector<std::string>{"Africa/Abidjan", "Europe/Rome", "UTC"}));
  EXPECT_EQ(tools_.Calls("timedatectl"), (std::vector<Call>{{"list-timezones"}}));

  tools_.Add("timedatectl", "echo 'list failed'\necho 'not this' >&2\nexit 1\n");
  auto failed = GetTimezones(launcher_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "list failed");

  tools_.Add("timedatectl", "exit 0\n");
  auto none = GetTimezones(launcher_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ClockToolsTest, SetTimezoneSwitchesTheProcessZoneToo) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
    GTEST_SKIP() << "the system's zone files are not installed";
  tools_.Add("timedatectl");
  ProcessZone zone("UTC0");
  const WallTime summer = At(2026, 7, 1, 12, 0, 0);

  ASSERT_TRUE(SetTimezone(launcher_, "Europe/Berlin"));
  EXPECT_EQ(LocalOffsetMinutes(summer), 120);

  // The system accepts a zone this process cannot load: the system's zone
  // has changed, and the process runs on UTC.
  ASSERT_TRUE(SetTimezone(launcher_, "Nowhere/Land"));
  EXPECT_EQ(LocalOffsetMinutes(summer), 0);

  EXPECT_EQ(tools_.Calls("timedatectl"),
            (std::vector<Call>{{"set-timezone", "Europe/Berlin"}, {"set-timezone", "Nowhere/Land"}}));
}

TEST_F(ClockToolsTest, SetTimezoneRefusesNamesThatAreNotZones) {
  tools_.Add("timedatectl");
  ProcessZone keep;
  for (const char* zone : {"", "--help", "../../../etc/passwd", "/etc/localtime"}) {
    auto st = SetTimezone(launcher_, zone);
    ASSERT_FALSE(st) << zone;
    EXPECT_EQ(st.error().message(), kErrInvalidTimezone) << zone;
  }
  EXPECT_TRUE(tools_.Calls("timedatectl").empty());
}

TEST(GetTimezoneTest, ReadsTheTrimmedZoneFile) {
  testing::test_support::TempDir dir;
  const auto file = dir.path() / "timezone";
  testing::test_support::WriteFile(file, "  Europe/Rome\n\n");
  auto zone = GetTimezoneFrom(file);
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ(*zone, "Europe/Rome");

  EXPECT_FALSE(GetTimezoneFrom(dir.path() / "missing"));
  EXPECT_FALSE(GetTimezoneFrom(dir.path()));  // a directory
}

}  // namespace
}  // namespace lumora::netconfig::clock
