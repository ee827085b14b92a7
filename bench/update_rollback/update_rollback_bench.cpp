// How fast the update guard brings the old version back when the new one
// never becomes healthy: a 40 MiB directory install whose backup holds the
// old version, a transaction with a 1 s limit, and a systemctl on the search
// path that plays the runtime's service (start runs the installed program
// with a pid file, stop ends it). The old program answers HTTP on a loopback
// port; the new one never answers. Measured: from the guard's deadline to
// the old version's answer. The reference, in the same run and alternating
// with it: `cp -a` of the backup over the install plus the same service
// start, to the same answer.
//
//   bench_update_rollback [--mib=N] [--runs=N]   (defaults 40 and 5)
//
// Last line: "update_rollback: <n> MiB install, guard <g> s vs cp -a + start
// <r> s (median of <k>, ratio <x>); goal ratio <= 1.5: met|NOT met".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "foundation/clock/clock.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/test_support/test_support.hpp"
#include "update/updateguard/updateguard.hpp"

namespace {

namespace fs = std::filesystem;
namespace guard = lumora::update::updateguard;
using Steady = std::chrono::steady_clock;
using lumora::testing::test_support::ReadFile;
using lumora::testing::test_support::TempDir;
using lumora::testing::test_support::WriteFile;
using lumora::testing::test_support::WriteFileWithParents;

// A free loopback port.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once the program on `port` answers a request with the old version.
bool OldVersionAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string_view request = "GET / HTTP/1.0\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      std::string reply(256, '\0');
      std::size_t got = 0;
      for (ssize_t n; (n = ::read(fd, reply.data() + got, reply.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
      reply.resize(got);
      ok = reply.find("old version") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

Steady::time_point WaitForOldVersion(int port) {
  const auto limit = Steady::now() + std::chrono::seconds(30);
  while (Steady::now() < limit) {
    if (OldVersionAnswers(port)) return Steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "the old version never answered\n");
  std::exit(1);
}

void Copy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

class Bench {
 public:
  Bench(long mib, int port) : port_(port) {
    // The program files: incompressible data in a few files, as a release
    // ships its libraries.
    std::mt19937_64 random(7);
    auto fill = [&](const fs::path& root, std::string_view tag) {
      const long files = 8;
      for (long i = 0; i < files; ++i) {
        std::string data(static_cast<std::size_t>(mib * 1024 * 1024 / files), '\0');
        for (auto& c : data) c = static_cast<char>(random());
        WriteFileWithParents(root / fmt::format("lib/part{}.so", i), data);
      }
      WriteFile(root / "VERSION", std::string(tag));
    };
    // The old program answers on the port, the new one only waits.
    fill(oldTree_, "old");
    WriteFile(
        oldTree_ / "runtime",
        fmt::format("#!/usr/bin/env python3\n"
                    "import http.server\n"
                    "class H(http.server.BaseHTTPRequestHandler):\n"
                    "    def do_GET(self):\n"
                    "        self.send_response(200); self.end_headers(); self.wfile.write(b'old version')\n"
                    "    def log_message(self, *a): pass\n"
                    "http.server.HTTPServer(('127.0.0.1', {}), H).serve_forever()\n",
                    port));
    fs::permissions(oldTree_ / "runtime", fs::perms(0755));
    fill(newTree_, "new");
    WriteFile(newTree_ / "runtime", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(newTree_ / "runtime", fs::perms(0755));

    const fs::path pid = dir_.path() / "service.pid";
    WriteFileWithParents(
        bin_ / "systemctl",
        fmt::format("#!/bin/sh\n"
                    "case \"$1\" in\n"
                    "start) cd '{0}' && setsid ./runtime >/dev/null 2>&1 </dev/null &\n"
                    "       echo $! > '{1}'; exit 0 ;;\n"
                    "stop) [ -f '{1}' ] && kill $(cat '{1}') 2>/dev/null; rm -f '{1}'; exit 0 ;;\n"
                    "esac\nexit 0\n",
                    install_.string(), pid.string()));
    fs::permissions(bin_ / "systemctl", fs::perms(0755));
    ::setenv("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str(), 1);
    fs::create_directories(state_);
  }

  ~Bench() { Systemctl("stop"); }

  // The new version installed and not healthy, the old one in the backup.
  void Reset() {
    Systemctl("stop");
    Copy(newTree_, install_);
    Copy(oldTree_, install_ / ".old");
    Systemctl("start");
  }

  double Guard() {
    Reset();
    guard::Transaction t;
    t.schema = 1;
    t.token = std::string(32, 'b');
    t.mode = std::string(guard::kModeDirectory);
    t.installPath = (install_ / "runtime").string();
    t.backupPath = (install_ / ".old").string();
    t.stagingPath = (install_ / ".new").string();
    t.healthPath = (state_ / guard::kHealthName).string();
    t.cancelPath = (state_ / guard::kCancelName).string();
    t.resultPath = (data_ / guard::kResultName).string();
    t.fromVersion = "1.0.0";
    t.targetVersion = "2.0.0";
    t.startedAt = std::chrono::system_clock::now();
    t.timeoutSeconds = 1;
    const fs::path tx = state_ / guard::kTransactionName;
    if (auto st = guard::WriteTransaction(tx, t); !st) {
      std::fprintf(stderr, "transaction: %s\n", st.error().message().c_str());
      std::exit(1);
    }
    auto clock = lumora::foundation::clock::SystemClock();
    const guard::Environment env{.clock = *clock,
                                 .launcher = lumora::platform::process_launcher::SystemLauncher()};
    const auto started = Steady::now();
    std::thread runner([&] {
      if (auto st = guard::Run(env, tx); !st)
        std::fprintf(stderr, "guard: %s\n", st.error().message().c_str());
    });
    // The backup is there from the start, so the deadline is the limit
    // after the start.
    std::this_thread::sleep_until(started + std::chrono::seconds(1));
    const auto answered = WaitForOldVersion(port_);
    runner.join();
    if (ReadFile(install_ / "VERSION") != "old") std::exit(1);
    return std::chrono::duration<double>(answered - (started + std::chrono::seconds(1))).count();
  }

  double Reference() {
    Reset();
    const auto started = Steady::now();
    Systemctl("stop");
    Run({"cp", "-a", (install_ / ".old").string() + "/.", install_.string()});
    Systemctl("start");
    const auto answered = WaitForOldVersion(port_);
    if (ReadFile(install_ / "VERSION") != "old") std::exit(1);
    return std::chrono::duration<double>(answered - started).count();
  }

 private:
  void Systemctl(std::string_view action) {
    Run({(bin_ / "systemctl").string(), std::string(action), "zk-lumora.service"});
  }
  static void Run(const std::vector<std::string>& argv) {
    auto done = lumora::platform::process_launcher::RunProcess(argv);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().message().c_str());
      std::exit(1);
    }
  }

  TempDir dir_{"lumora-bench-rollback-"};
  fs::path oldTree_ = dir_.path() / "old";
  fs::path newTree_ = dir_.path() / "new";
  fs::path install_ = dir_.path() / "opt/zk";
  fs::path data_ = dir_.path() / "data";
  fs::path state_ = data_ / "update-guard";
  fs::path bin_ = dir_.path() / "bin";
  int port_;
};

}  // namespace

int main(int argc, char** argv) {
  const long mib = lumora::bench::Option(argc, argv, "mib", 40);
  const int runs = static_cast<int>(lumora::bench::Option(argc, argv, "runs", 5));
  Bench bench(mib, FreePort());
  std::vector<double> guardTimes, referenceTimes;
  for (int i = 0; i < runs; ++i) {
    guardTimes.push_back(bench.Guard());
    referenceTimes.push_back(bench.Reference());
    std::printf("run %d: guard %.3f s, cp -a + start %.3f s\n", i + 1, guardTimes.back(),
                referenceTimes.back());
  }
  const double g = lumora::bench::Percentile(guardTimes, 0.5);
  const double r = lumora::bench::Percentile(referenceTimes, 0.5);
  const double ratio = r > 0 ? g / r : 0;
  std::printf(
      "update_rollback: %ld MiB install, guard %.3f s vs cp -a + start %.3f s (median of %d, ratio %.2f); "
      "goal ratio <= 1.5: %s\n",
      mib, g, r, runs, ratio, ratio <= 1.5 ? "met" : "NOT met");
  return 0;
}
