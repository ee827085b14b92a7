#include "netconfig/clock/clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::netconfig::clock {
namespace {

namespace pl = platform::process_launcher;

// The text a failed tool leaves as the error: what it printed, else how it
// ended, so that the error is never blank.
Error ToolFailure(std::string_view output, const pl::ExitStatus& status) {
  const std::string_view text = foundation::text::TrimSpace(output);
  return Error(text.empty() ? status.StatusText() : std::string(text));
}

// Runs the tool to its end with standard output and error in one text.
Status RunTool(pl::ProcessLauncher& launcher, const std::vector<std::string>& argv) {
  auto run = pl::RunProcess(launcher, argv);
  if (!run) return std::move(run).error();
  if (!run->Success()) return Fail(ToolFailure(run->output, *run));
  return Ok();
}

// Runs the tool to its end and keeps only its standard output (its
// standard error goes to /dev/null): a warning on standard error must not
// become a line of the result.
Result<pl::ProcessOutput> RunStdoutOnly(pl::ProcessLauncher& launcher, const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  foundation::utils::UniqueFd read_end(fds[0]);
  foundation::utils::UniqueFd write_end(fds[1]);
  pl::LaunchOptions launch;
  launch.argv = argv;
  launch.search_path = true;
  launch.stdout_target = pl::StdioTarget::Descriptor(write_end.get());
  Result<int> pid = launcher.Launch(launch);
  write_end.Close();
  if (!pid) return std::move(pid).error();

  pl::ProcessOutput result;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  read_end.Close();
  Result<pl::ExitStatus> status = pl::WaitForExit(*pid);
  if (!status) return std::move(status).error();
  static_cast<pl::ExitStatus&>(result) = *status;
  return result;
}

bool ZoneNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
         c == '-' || c == '+';
}

// The zone file this process would read for the zone: under TZDIR when set,
// else the system's zone directory.
std::filesystem::path ZoneFile(std::string_view zone) {
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path base = dir != nullptr && *dir != '\0' ? dir : std::string(kZoneInfoDir);
  return base / std::string(zone);
}

// Whether the zone file exists and is a compiled zone ("TZif" magic), which
// is what the C library needs to load it.
Status CheckZoneLoads(std::string_view zone) {
  const auto path = ZoneFile(zone);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("unknown time zone {}", zone));
  char magic[4] = {};
  in.read(magic, sizeof(magic));
  if (in.gcount() != 4 || std::string_view(magic, 4) != "TZif")
    return Fail(fmt::format("unknown time zone {}", zone));
  return Ok();
}

// Serialises the changes of the process's zone.
std::mutex& ProcessZoneMu() {
  static std::mutex mu;
  return mu;
}

// Makes `tz` the TZ of this process and has the C library read it again
// (localtime_r alone does not).
void SetProcessZone(const std::string& tz) {
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

}  // namespace

bool ValidTimezoneName(std::string_view zone) {
  if (zone.empty() || zone.size() > 255 || zone.front() == '-' || zone.front() == '/') return false;
  for (const char c : zone) {
    if (!ZoneNameChar(c)) return false;
  }
  // Every part between slashes is a real name: no empty part, no "." or "..",
  // so that the name stays inside the zone directory.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = zone.find('/', start);
    const std::string_view part = zone.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Status SetDateAndTime(pl::ProcessLauncher& launcher, WallTime instant) {
  using namespace std::chrono;
  // Nothing before the epoch: a zero time is a caller's mistake, not a
  // time to set (the clock's own type ends long before the year 9999).
  if (instant < WallTime{}) return Fail(std::string(kErrTimeOutOfRange));
  const std::time_t t = system_clock::to_time_t(floor<seconds>(instant));
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return Fail(std::string(kErrTimeOutOfRange));
  const std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return RunTool(launcher, {std::string(kDateProgram), "-s", text});
}

Result<std::vector<std::string>> GetTimezones(pl::ProcessLauncher& launcher) {
  auto run = RunStdoutOnly(launcher, {std::string(kTimedatectlProgram), "list-timezones"});
  if (!run) return std::move(run).error();
  if (!run->Success()) return Fail(ToolFailure(run->output, *run));
  std::vector<std::string> zones;
  const std::string_view text = foundation::text::TrimSpace(run->output);
  if (text.empty()) return zones;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    zones.emplace_back(line);
    if (end == std::string_view::npos) return zones;
    start = end + 1;
  }
}

Status SetTimezone(pl::ProcessLauncher& launcher, std::string_view zone) {
  if (!ValidTimezoneName(zone)) return Fail(std::string(kErrInvalidTimezone));
  // Held across the tool too, so that the process ends on the zone the
  // system was set to last.
  std::lock_guard lock(ProcessZoneMu());
  if (auto st = RunTool(launcher, {std::string(kTimedatectlProgram), "set-timezone", std::string(zone)}); !st)
    return st;
  if (auto loads = CheckZoneLoads(zone); !loads) {
    foundation::logger::Error(loads.error());
    SetProcessZone("UTC0");
    return Ok();
  }
  SetProcessZone(std::string(zone));
  return Ok();
}

Result<std::string> GetTimezone() { return GetTimezoneFrom(std::string(kTimezoneFile)); }

Result<std::string> GetTimezoneFrom(const std::filesystem::path& file) {
  foundation::utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + file.string(), errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + file.string(), errno));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  return std::string(foundation::text::TrimSpace(content));
}

}  // namespace lumora::netconfig::clock
