#include "channels/task_manager/task_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/process.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::channels::task_manager {
namespace {

constexpr std::string_view kContextCanceled = "context canceled";
constexpr std::string_view kProcessNotFound = "process not found";

// Reads a small /proc file whole; false when it cannot be opened or read.
// `record` files are made in one piece by the kernel, so a read shorter
// than the buffer is their end (one system call less per file).
bool ReadSmall(int dir, const char* name, std::string& out, bool record = true) {
  out.clear();
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (record && static_cast<std::size_t>(n) < sizeof buf) break;
  }
  ::close(fd);
  return ok;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The machine's facts that every process's figures need.
struct Machine {
  double ticks = 100;
  double boot_seconds = 0;  // Unix time of the boot
  std::uint64_t mem_total = 0;
  std::uint64_t page_size = 4096;
};

Machine ReadMachine() {
  Machine m;
  if (long t = ::sysconf(_SC_CLK_TCK); t > 0) m.ticks = static_cast<double>(t);
  if (long p = ::sysconf(_SC_PAGESIZE); p > 0) m.page_size = static_cast<std::uint64_t>(p);
  std::string text;
  if (ReadSmall(AT_FDCWD, "/proc/stat", text)) {
    if (auto at = text.find("\nbtime "); at != std::string::npos) {
      std::string_view rest = std::string_view(text).substr(at + 7);
      rest = rest.substr(0, rest.find('\n'));
      std::uint64_t bt = 0;
      if (ParseNumber(rest, bt)) m.boot_seconds = static_cast<double>(bt);
    }
  }
  if (ReadSmall(AT_FDCWD, "/proc/meminfo", text)) {
    if (auto at = text.find("MemTotal:"); at != std::string::npos) {
      std::string_view rest = std::string_view(text).substr(at + 9);
      rest = rest.substr(0, rest.find('\n'));
      rest = foundation::text::TrimSpace(rest);
      if (auto sp = rest.find(' '); sp != std::string_view::npos) rest = rest.substr(0, sp);
      std::uint64_t kb = 0;
      if (ParseNumber(rest, kb)) m.mem_total = kb * 1024;
    }
  }
  return m;
}

// User names by real user id, looked up once per listing.
class UserNames {
 public:
  const std::string& Name(uid_t uid) {
    auto [it, fresh] = names_.try_emplace(uid);
    if (fresh) {
      passwd pw{};
      passwd* found = nullptr;
      char buf[4096];
      if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        it->second = found->pw_name;
    }
    return it->second;
  }

 private:
  std::unordered_map<uid_t, std::string> names_;
};

// Fills the fields of /proc/<pid>/stat. The name between the first "(" and
// the last ")" may hold blanks and parentheses itself.
void ReadStat(int dir, const Machine& m, double now_seconds, ProcessInfo& p, std::string& buf) {
  if (!ReadSmall(dir, "stat", buf)) return;
  auto open = buf.find('(');
  auto close = buf.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return;
  p.Name = buf.substr(open + 1, close - open - 1);
  // Fields after the name, counted from 3 (state) as proc(5) does.
  std::string_view rest = std::string_view(buf).substr(close + 1);
  std::string_view fields[23];
  std::size_t count = 0;
  while (count < std::size(fields)) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    auto end = rest.find_first_of(" \n");
    fields[count++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  auto field = [&](std::size_t number) -> std::string_view {
    return number - 3 < count ? fields[number - 3] : std::string_view();
  };
  if (auto state = field(3); state.size() == 1) {
    if (auto word = StatusWord(state[0]); !word.empty()) p.Status.emplace_back(word);
  }
  std::int32_t ppid = 0;
  if (ParseNumber(field(4), ppid)) p.PPID = ppid;
  std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0;
  std::int64_t rss_pages = 0;
  bool times = ParseNumber(field(14), utime) && ParseNumber(field(15), stime);
  if (ParseNumber(field(22), start) && m.boot_seconds > 0) {
    double created = m.boot_seconds + static_cast<double>(start) / m.ticks;
    p.CreateTime = static_cast<std::int64_t>(created * 1000);
    double elapsed = now_seconds - created;
    if (times && elapsed > 0) p.CPUPercent = 100 * (static_cast<double>(utime + stime) / m.ticks) / elapsed;
  }
  if (ParseNumber(field(23), vsize)) p.MemoryVMS = vsize;
  if (ParseNumber(field(24), rss_pages) && rss_pages > 0) {
    p.MemoryRSS = static_cast<std::uint64_t>(rss_pages) * m.page_size;
    if (m.mem_total > 0)
      p.MemoryPercent = 100 * static_cast<double>(p.MemoryRSS) / static_cast<double>(m.mem_total);
  }
}

void ReadUser(int dir, UserNames& users, ProcessInfo& p, std::string& buf) {
  if (!ReadSmall(dir, "status", buf)) return;
  auto at = buf.find("\nUid:");
  if (at == std::string::npos) return;
  std::string_view rest = foundation::text::TrimSpace(std::string_view(buf).substr(at + 5, 32));
  auto end = rest.find_first_of("\t \n");
  uid_t uid = 0;
  if (ParseNumber(rest.substr(0, end), uid)) p.Username = users.Name(uid);
}

void ReadCmdline(int dir, ProcessInfo& p, std::string& buf) {
  if (!ReadSmall(dir, "cmdline", buf, /*record=*/false)) return;
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();
  std::replace(buf.begin(), buf.end(), '\0', ' ');
  p.Cmdline = buf;
}

void ReadExe(int dir, ProcessInfo& p) {
  char path[4096];
  ssize_t n = ::readlinkat(dir, "exe", path, sizeof path);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof path) p.Exe.assign(path, static_cast<std::size_t>(n));
}

bool IsRefusalText(std::string_view text) {
  return text == ErrInvalidPID || text == ErrProtectedPID || text == ErrCurrentProcess;
}

Error Refusal(std::string_view text) { return Error(std::string(text), std::string(text)); }

}  // namespace

std::string_view StatusWord(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleep";
    case 'D':
    case 'U':
      return "blocked";
    case 'T':
    case 't':
      return "stop";
    case 'Z':
      return "zombie";
    case 'I':
      return "idle";
    case 'W':
      return "wait";
    case 'L':
      return "lock";
    case 'Y':
      return "system";
    case 'A':
      return "daemon";
    case 'E':
      return "detached";
    case 'O':
      return "orphan";
    default:
      return {};
  }
}

void SortProcesses(std::vector<ProcessInfo>& processes) {
  struct Keyed {
    std::string lower;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(processes.size());
  for (std::size_t i = 0; i < processes.size(); ++i)
    keys.push_back({foundation::text::ToLower(processes[i].Name), i});
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    const ProcessInfo& x = processes[a.index];
    const ProcessInfo& y = processes[b.index];
    if (x.CPUPercent != y.CPUPercent) return x.CPUPercent > y.CPUPercent;
    if (x.MemoryRSS != y.MemoryRSS) return x.MemoryRSS > y.MemoryRSS;
    return a.lower < b.lower;
  });
  std::vector<ProcessInfo> sorted;
  sorted.reserve(processes.size());
  for (const Keyed& k : keys) sorted.push_back(std::move(processes[k.index]));
  processes = std::move(sorted);
}

Result<Snapshot> List(foundation::clock::Clock& clock, std::stop_token stop) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Fail(Error::FromErrno("reading /proc", errno));
  const Machine machine = ReadMachine();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const double now_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  UserNames users;
  Snapshot snapshot;
  std::string buf;
  buf.reserve(4096);
  while (dirent* entry = ::readdir(proc)) {
    if (stop.stop_requested()) {
      ::closedir(proc);
      return Fail(std::string(kContextCanceled));
    }
    std::int32_t pid = 0;
    if (!ParseNumber(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    int dir = ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;  // gone since the directory was read
    ProcessInfo p;
    p.PID = pid;
    ReadStat(dir, machine, now_seconds, p, buf);
    ReadUser(dir, users, p, buf);
    ReadCmdline(dir, p, buf);
    ReadExe(dir, p);
    ::close(dir);
    if (p.Name.empty()) p.Name = std::string(foundation::text::TrimSpace(p.Cmdline));
    if (p.Name.empty()) p.Name = std::string(kUnknownName);
    snapshot.Processes.push_back(std::move(p));
  }
  ::closedir(proc);
  SortProcesses(snapshot.Processes);
  snapshot.Generated = clock.WallNow();
  snapshot.Total = static_cast<std::int64_t>(snapshot.Processes.size());
  return snapshot;
}

Status Kill(std::stop_token stop, std::int32_t pid, bool force) {
  if (pid < 1) return Fail(Refusal(ErrInvalidPID));
  if (pid == 1) return Fail(Refusal(ErrProtectedPID));
  if (pid == ::getpid()) return Fail(Refusal(ErrCurrentProcess));
  if (stop.stop_requested()) return Fail(std::string(kContextCanceled));
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) {
    return Fail(Error(std::string(kProcessNotFound), std::error_code(errno, std::generic_category())));
  }
  if (::kill(pid, force ? SIGKILL : SIGTERM) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Status rebootDevice(foundation::utils::StopSignal* stopChan, const std::function<Status()>& reboot) {
  foundation::logger::Info("Rebooting system...");
  Status st = reboot ? reboot() : platform::process_launcher::RebootSystem();
  if (!st) {
    foundation::logger::Info("Error rebooting system");
    foundation::logger::Error(st.error());
    return st;
  }
  foundation::utils::CloseStopSignal(stopChan);
  return Ok();
}

bool IsKillRefusal(const Error& error) {
  return IsRefusalText(error.code()) || IsRefusalText(error.message());
}

std::string_view ClientError(const Error* error) {
  if (error == nullptr) return kErrRequestFailed;
  if (IsRefusalText(error->message())) return error->message();
  if (IsRefusalText(error->code())) return error->code();
  return kErrRequestFailed;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

nlohmann::ordered_json ToJSON(const ProcessInfo& p) {
  // Names and command lines are any bytes a process chose; JSON text must
  // be UTF-8, so invalid bytes become U+FFFD.
  auto text = [](const std::string& s) {
    return foundation::text::IsValidUtf8(s) ? s : foundation::text::ToValidUtf8(s);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pid"] = p.PID;
  if (p.PPID != 0) out["ppid"] = p.PPID;
  out["name"] = text(p.Name);
  if (!p.Username.empty()) out["username"] = text(p.Username);
  if (!p.Status.empty()) out["status"] = p.Status;
  if (!p.Cmdline.empty()) out["cmdline"] = text(p.Cmdline);
  if (!p.Exe.empty()) out["exe"] = text(p.Exe);
  out["cpuPercent"] = p.CPUPercent;
  out["memoryRss"] = p.MemoryRSS;
  if (p.MemoryVMS != 0) out["memoryVms"] = p.MemoryVMS;
  out["memoryPercent"] = p.MemoryPercent;
  if (p.CreateTime != 0) out["createTime"] = p.CreateTime;
  return out;
}

nlohmann::ordered_json ToJSON(const Response& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!r.RequestID.empty()) out["requestId"] = r.RequestID;
  out["success"] = r.Success;
  if (!r.ErrorText.empty()) out["error"] = r.ErrorText;
  if (r.PID != 0) out["pid"] = r.PID;
  out["generated"] = FormatTime(r.Generated);
  if (r.Total != 0) out["total"] = r.Total;
  if (!r.Processes.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ProcessInfo& p : r.Processes) list.push_back(ToJSON(p));
    out["processes"] = std::move(list);
  }
  return out;
}

ControlMessage ParseControlMessage(const nlohmann::json& message) {
  ControlMessage out;
  if (!message.is_object()) return out;
  if (auto it = message.find("requestId"); it != message.end() && it->is_string())
    out.RequestID = it->get<std::string>();
  if (auto it = message.find("pid"); it != message.end() && it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) out.PID = static_cast<std::int32_t>(v);
  }
  if (auto it = message.find("force"); it != message.end() && it->is_boolean()) out.Force = it->get<bool>();
  return out;
}

}  // namespace lumora::channels::task_manager
