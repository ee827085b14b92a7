#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "platform/process_launcher/process_launcher.hpp"

// The system clock and time zone as the web interface changes them: the
// date and time, the list of zones, the current zone. Each operation runs
// the system's own tool ("date", "timedatectl", looked up in PATH, with an
// argument vector and no shell) in this process; when the tool fails, the
// error's text is what the tool printed.
//
// The calls block until the tool ends (none of them has a time limit) and
// belong on a thread that may block.
namespace lumora::netconfig::clock {

inline constexpr std::string_view kDateProgram = "date";
inline constexpr std::string_view kTimedatectlProgram = "timedatectl";
// The file the zone tool keeps the zone's name in.
inline constexpr std::string_view kTimezoneFile = "/etc/timezone";
// Where the zone files are read from when TZDIR does not say.
inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// Errors of the checks made before any tool runs.
inline constexpr std::string_view kErrInvalidTimezone = "invalid time zone name";
inline constexpr std::string_view kErrTimeOutOfRange = foundation::clock::kErrTimeOutOfRange;
inline constexpr std::string_view kErrInvalidTimestamp = foundation::clock::kErrInvalidRFC3339;

using WallTime = std::chrono::system_clock::time_point;

// The tools run through `launcher`.
//
// Sets the system clock: runs "date" with "-s" and the instant written in
// this process's local time zone as "YYYY-MM-DD HH:MM:SS". Instants before
// 1970 or after the year 9999 are refused with kErrTimeOutOfRange before
// anything runs (a zero time must never reach the clock).
Status SetDateAndTime(platform::process_launcher::ProcessLauncher& launcher, WallTime instant);

// The zone names "timedatectl list-timezones" prints, one per line of its
// standard output (trimmed as a whole). Its standard error is not read; a
// failure's text is its standard output.
Result<std::vector<std::string>> GetTimezones(platform::process_launcher::ProcessLauncher& launcher);

// Sets the system zone with "timedatectl set-timezone <zone>", then makes
// the zone this process's local zone, so that the runtime's own local times
// follow it; when this process cannot load the zone it logs why and uses
// UTC, and the call still succeeds (the system's zone has changed). A name
// that is not a zone name (empty, starting with "-" or "/", with an empty,
// "." or ".." part, or with characters no zone name has) is refused with
// kErrInvalidTimezone before anything runs.
//
// The process zone lives in the environment (TZ): this call serialises
// itself, but the environment is shared with every thread of the process.
Status SetTimezone(platform::process_launcher::ProcessLauncher& launcher, std::string_view zone);

// The trimmed content of kTimezoneFile.
Result<std::string> GetTimezone();
// The same for another file.
Result<std::string> GetTimezoneFrom(const std::filesystem::path& file);

// True for a name SetTimezone passes on.
bool ValidTimezoneName(std::string_view zone);

// The calendar times the web interface sends (foundation's reader).
using foundation::clock::ParseRFC3339;

}  // namespace lumora::netconfig::clock
