// How soon the service supervisor starts the next agent after one ends, and
// what it costs while the agent runs. The child is this program itself: it
// writes the monotonic time of its start and of its end to a file, so that
// the latency from one child's end to the next child's start is measured the
// same way for the supervisor and for the reference, a shell respawn loop
// with a one-second pause ("while :; do agent; sleep 1; done"), the simplest
// thing a user would put in its place. Both wait 1 s by design; the figure is
// what each adds to that second.
//
//   bench_supervisor [--exits=N] [--idle-seconds=S]   (defaults 20 and 5)
//
// Last line: "supervisor: relaunch p50 <a> ms p95 <b> ms, shell loop p50 <c>
// ms p95 <d> ms, p50 ratio <r>; idle CPU <e> % of a core, RSS <f> MB (goals:
// relaunch <= 1050 ms, idle CPU < 0.5 %, RSS < 10 MB)".

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "entry/service/program.hpp"
#include "foundation/logger/logger.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "privileged/rpc/port.hpp"

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pl = lumora::platform::process_launcher;
namespace svc = lumora::entry::service;
using lumora::bench::Option;
using lumora::bench::Percentile;

long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void Stamp(const char* file, const char* what) {
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(what) + " " + std::to_string(NowNs()) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int Child(int argc, char** argv) {
  if (argc < 3) return 2;
  Stamp(argv[2], "start");
  if (std::string(argv[1]) == "--child-sleep") {
    for (;;) ::pause();
  }
  Stamp(argv[2], "exit");
  return 0;
}

struct Stamps {
  std::vector<long long> starts;
  std::vector<long long> exits;
};

Stamps Read(const std::string& file) {
  Stamps s;
  std::ifstream in(file);
  std::string what;
  long long at = 0;
  while (in >> what >> at) (what == "start" ? s.starts : s.exits).push_back(at);
  return s;
}

// Milliseconds from each end to the next start.
std::vector<double> Latencies(const Stamps& s) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < s.starts.size() && i < s.exits.size(); ++i) {
    out.push_back(static_cast<double>(s.starts[i + 1] - s.exits[i]) / 1e6);
  }
  return out;
}

bool WaitForStarts(const std::string& file, std::size_t n, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Read(file).starts.size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

svc::ProgramOptions Options(const std::string& self, const std::string& dir, const std::string& mode,
                            const std::string& file, const std::string& port) {
  svc::ProgramOptions o;
  o.config.Name = "V48817.63";
  o.config.DisplayName = "ZK Lumora Runtime";
  o.config.Dir = dir;
  o.config.Exec = self;
  o.config.Env = {std::string(svc::kEnvFromServiceEntry)};
  o.port = port;
  o.launch = [mode, file](const std::string& exe, const std::string& wd, const std::vector<std::string>&,
                          const std::vector<std::string>&) -> lumora::Result<svc::LaunchedChild> {
    pl::LaunchOptions options;
    options.argv = {exe, mode, file};
    options.working_directory = wd;
    lumora::Result<int> pid = pl::SystemLauncher().Launch(options);
    if (!pid) return std::move(pid).error();
    return svc::LaunchedChild{*pid, false};
  };
  return o;
}

double CpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double RssMegabytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      double kb = 0;
      fields >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "supervisor: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]).rfind("--child", 0) == 0) return Child(argc, argv);
  const long exits = Option(argc, argv, "exits", 20);
  const long idleSeconds = Option(argc, argv, "idle-seconds", 5);
  const std::string self = fs::canonical("/proc/self/exe").string();
  char dirTemplate[] = "/tmp/lumora-bench-supervisor-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return Fail("no temporary directory");
  const std::string dir = dirTemplate;
  lumora::foundation::logger::Init({.LogsPath = dir, .Silent = true});
  const auto limit = std::chrono::seconds(exits * 3 + 10);

  // The supervisor.
  const std::string supervised = dir + "/supervisor.stamps";
  {
    auto port = lumora::privileged::rpc::AvailableLoopbackPort();
    if (!port) return Fail(port.error().message());
    svc::program p(Options(self, dir, "--child-exit", supervised, *port));
    if (auto st = p.Start(); !st) return Fail(st.error().message());
    const bool done = WaitForStarts(supervised, static_cast<std::size_t>(exits) + 1, limit);
    (void)p.Stop();
    if (!done) return Fail("the supervisor did not relaunch in time");
  }

  // The shell loop.
  const std::string looped = dir + "/loop.stamps";
  {
    pl::LaunchOptions options;
    options.argv = {"/bin/sh", "-c", "while :; do \"$0\" --child-exit \"$1\"; sleep 1; done", self, looped};
    options.grouping = pl::Grouping::kNewProcessGroup;
    auto pid = pl::SystemLauncher().Launch(options);
    if (!pid) return Fail(pid.error().message());
    const bool done = WaitForStarts(looped, static_cast<std::size_t>(exits) + 1, limit);
    ::kill(-*pid, SIGKILL);
    (void)pl::WaitForExit(*pid);
    if (!done) return Fail("the shell loop did not relaunch in time");
  }

  // Idle: one child that sleeps.
  double cpuPercent = 0;
  double rss = 0;
  {
    const std::string idle = dir + "/idle.stamps";
    auto port = lumora::privileged::rpc::AvailableLoopbackPort();
    if (!port) return Fail(port.error().message());
    svc::program p(Options(self, dir, "--child-sleep", idle, *port));
    if (auto st = p.Start(); !st) return Fail(st.error().message());
    if (!WaitForStarts(idle, 1, std::chrono::seconds(10))) return Fail("the idle child did not start");
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpuPercent = (CpuSeconds() - cpu0) / wall * 100.0;
    rss = RssMegabytes();
    (void)p.Stop();
  }
  const std::vector<double> a = Latencies(Read(supervised));
  const std::vector<double> b = Latencies(Read(looped));
  std::error_code ec;
  fs::remove_all(dir, ec);
  const double ap50 = Percentile(a, 0.5), ap95 = Percentile(a, 0.95);
  const double bp50 = Percentile(b, 0.5), bp95 = Percentile(b, 0.95);
  std::printf(
      "supervisor: relaunch p50 %.1f ms p95 %.1f ms, shell loop p50 %.1f ms p95 %.1f ms, p50 ratio %.3f; "
      "idle CPU %.3f %% of a core, RSS %.1f MB (goals: relaunch <= 1050 ms, idle CPU < 0.5 %%, RSS < 10 "
      "MB)\n",
      ap50, ap95, bp50, bp95, bp50 > 0 ? ap50 / bp50 : 0.0, cpuPercent, rss);
  return 0;
}
