// How long the runtime installed as a service is away during an update of
// a 40 MiB directory install: the update test's setting (see
// tests/integration/update_service_test.cpp) in a private network
// namespace: the test build installed with the guard program, the DRM
// library and incompressible data files making up the size, run as its
// service by the systemctl stand-in, logged in to the test cloud, which asks
// it to update on "beta" to a release of the newer test build whose every
// file differs. The stand-in runs the runtime again 1 s after it ends, as
// the service's supervisor relaunches its runtime. Measured per run: from
// the old runtime's end to the new version's web server answering (and,
// beside it, from the old web server's last answer). Every run starts from
// the old install and waits for the guard to record "installed". The
// reference, in the same run: the new version ended with SIGTERM and run
// again by the service, with no update, to the same answer.
//
//   bench_update_downtime [--mib=N] [--runs=N]   (defaults 40 and 5; root)
//
// Last line: "update_downtime: <n> MiB directory update as a service,
// downtime <d> s vs plain restart <r> s (median of <k>, ratio <x>); goal
// < 3 s: met|NOT met".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/netns/netns.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/update_service/update_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace us = lumora::testing::update_service;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using lumora::testing::test_support::ReadFile;
using lumora::testing::test_support::TempDir;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "update_downtime: %s\n", why.c_str());
  std::exit(1);
}

// A free TCP port of the namespace.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True when the web server on `port` answers a plain HTTP request with a
// status line within a second.
bool Answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request =
        fmt::format("GET / HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[64];
      ok = ::recv(fd, buf, sizeof buf, 0) > 0 && std::string_view(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

bool Running(pid_t pid) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// Incompressible data files making the install `bytes` larger.
std::vector<us::ReleaseFile> Padding(std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<us::ReleaseFile> files;
  const std::size_t count = 8;
  for (std::size_t i = 0; i < count; ++i) {
    std::string data(bytes / count, '\0');
    for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
      const std::uint64_t r = random();
      std::memcpy(data.data() + at, &r, 8);
    }
    files.push_back({fmt::format("share/part{}.bin", i), std::move(data), 0644});
  }
  return files;
}

class Bench {
 public:
  explicit Bench(long mib) : port_(FreePort()) {
    lumora::testing::test_cloud::TestCloudOptions options;
    options.bind_address = LUMORA_TEST_CLOUD_ADDRESS;
    options.http_port = LUMORA_TEST_CLOUD_PORT;
    options.https_port = LUMORA_TEST_CLOUD_HTTPS_PORT;
    auto cloud = TestCloud::Start(options);
    if (!cloud) Die(cloud.error().message());
    cloud_ = std::move(cloud).value();
    cloud_->On("POST", "/devices/7/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok7; Path=/"}}});
    // The update is asked for once per run, of the first poll after it is
    // armed.
    cloud_->On("POST", "/connections/check-requests", [this](const RecordedRequest&) {
      Reply reply{200, R"({"data":[]})", {}};
      if (const int id = ask_.exchange(0); id != 0) {
        reply.body = nlohmann::json{{"data",
                                     {{{"id", id},
                                       {"userId", 3},
                                       {"status", "request"},
                                       {"type", "update"},
                                       {"data", R"({"channel":"beta"})"}}}}}
                         .dump();
      }
      return reply;
    });

    const std::size_t target = static_cast<std::size_t>(mib) * 1024 * 1024;
    old_ = us::RuntimeFiles(LUMORA_UPDATE_OLD_RUNTIME, LUMORA_NIGHTWARDEN_EXE, LUMORA_DRM_LIBRARY);
    std::vector<us::ReleaseFile> next =
        us::RuntimeFiles(LUMORA_UPDATE_NEW_RUNTIME, LUMORA_NIGHTWARDEN_EXE, LUMORA_DRM_LIBRARY);
    std::size_t size = 0;
    for (const auto& f : old_) size += f.data.size();
    const std::size_t padding = target > size ? target - size : 0;
    for (auto& f : Padding(padding, 1)) old_.push_back(std::move(f));
    for (auto& f : Padding(padding, 2)) next.push_back(std::move(f));
    size = 0;
    for (const auto& f : next) size += f.data.size();
    bytes_ = size;
    const std::string artifact = us::PackRelease(next);
    if (artifact.empty()) Die("cannot pack the release");
    if (auto published = us::PublishRelease(*cloud_, "/v48817/63", "beta", LUMORA_NEW_VERSION, artifact,
                                            LUMORA_UPDATE_PRIVATE_KEY_FILE);
        !published)
      Die(published.error().message());

    systemctl_.AddSystemdRun();
    path_.emplace(systemctl_.OnPath());
    systemctl_.PlayService(
        us::kRuntimeUnit,
        {.argv = {(install_ / std::string(us::kRuntimeName)).string()},
         .environment = us::ServiceEnvironment(
             data_, dir_.path() / "logs", dir_.path() / "home",
             {"SSL_CERT_FILE=" + cloud_->CaFile(), "WEB_SERVER_PORT=" + std::to_string(port_)}),
         .output = dir_.path() / "service-output.txt",
         .restartPause = 1s});
  }

  ~Bench() { Systemctl("stop"); }

  double MiB() const { return static_cast<double>(bytes_) / (1024.0 * 1024.0); }

  struct Figures {
    double downtime;    // old runtime's end to the new web server's answer
    double unanswered;  // old web server's last answer to the new one's (-1: none seen)
    double restart;     // the same for a plain restart of the new version
  };

  Figures Run(int run) {
    Systemctl("stop");
    std::error_code ec;
    fs::remove_all(install_, ec);
    fs::remove_all(data_, ec);
    us::Install(install_, old_);
    fs::create_directories(data_);
    lumora::testing::test_support::WriteFile(data_ / ".device.env", "ID=7\nPASSWORD=\"device-pw\"\n");
    lumora::testing::test_support::WriteFile(data_ / ".preferences.env", "UPDATER_CHANNEL=\"beta\"\n");

    const std::size_t logins = cloud_->Requests("POST", "/devices/7/login").size();
    ask_ = 100 + run;
    Systemctl("start");
    if (!cloud_->WaitFor(
            [&](const std::vector<RecordedRequest>& all) {
              std::size_t seen = 0;
              for (const auto& r : all) seen += r.path == "/devices/7/login" ? 1 : 0;
              return seen > logins;
            },
            60s))
      Die("the old version never logged in");
    const std::optional<pid_t> old = systemctl_.MainPid(us::kRuntimeUnit);
    if (!old) Die("no old runtime");

    // The old web server answers until the old runtime ends; then nothing
    // answers until the new version's web server does.
    const Gap update = AwaitGap(*old, [&] {
      if (Failed()) Die("the update failed: " + ReadFile(data_ / us::kResultFile) + "\n" + Answer(100 + run));
    });
    // The guard's decision, before the next run starts again from the old
    // install.
    const bool decided = lumora::testing::test_support::Eventually(
        [&] {
          auto doc = nlohmann::json::parse(ReadFile(data_ / us::kResultFile), nullptr, false);
          return !fs::exists(data_ / us::kGuardTransaction) && doc.is_object() &&
                 doc.value("status", "") == "installed";
        },
        120s);
    if (!decided) Die("the guard never recorded the update installed");
    // The reference: the new version ended and run again by the service.
    const std::optional<pid_t> current = systemctl_.MainPid(us::kRuntimeUnit);
    if (!current) Die("no new runtime");
    ::kill(*current, SIGTERM);
    const Gap restart = AwaitGap(*current, [] {});
    const auto seconds = [](Steady::duration d) { return std::chrono::duration<double>(d).count(); };
    return {seconds(update.answered - update.ended),
            update.lastAnswer == Steady::time_point{} ? -1.0 : seconds(update.answered - update.lastAnswer),
            seconds(restart.answered - restart.ended)};
  }

 private:
  struct Gap {
    Steady::time_point lastAnswer, ended, answered;
  };

  // Polls the web server while `old` runs and after its end, until a
  // process after it answers; `check` runs on every round.
  Gap AwaitGap(pid_t old, const std::function<void()>& check) {
    const auto limit = Steady::now() + 300s;
    Gap gap;
    while (Steady::now() < limit) {
      check();
      const bool running = Running(old);
      if (!running && gap.ended == Steady::time_point{}) gap.ended = Steady::now();
      if (Answers(port_)) {
        if (running) {
          gap.lastAnswer = Steady::now();
        } else {
          gap.answered = Steady::now();
          return gap;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    Die("the new version never answered");
  }

  bool Failed() const {
    auto doc = nlohmann::json::parse(ReadFile(data_ / us::kResultFile), nullptr, false);
    return doc.is_object() && doc.value("status", "") == "failed";
  }

  // The runtime's answers to the update request `id`.
  std::string Answer(int id) const {
    std::string out;
    for (const auto& r : cloud_->Requests("PUT", "/connections/" + std::to_string(id))) out += r.body + "\n";
    return out;
  }

  void Systemctl(const char* verb) {
    auto run = lumora::platform::process_launcher::RunProcess(
        {systemctl_.path().string(), verb, std::string(us::kRuntimeUnit)}, {.timeout = 120s});
    if (!run || !run->Success()) Die(fmt::format("systemctl {} failed", verb));
  }

  TempDir dir_{"lumora-bench-downtime-"};
  fs::path install_ = dir_.path() / "opt/zk-lumora";
  fs::path data_ = dir_.path() / "data";
  int port_;
  std::size_t bytes_ = 0;
  std::unique_ptr<TestCloud> cloud_;
  std::atomic<int> ask_{0};
  std::vector<us::ReleaseFile> old_;
  lumora::testing::stand_ins::SystemctlStandIn systemctl_;
  std::optional<lumora::testing::test_support::ScopedEnv> path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::EnterTestNetwork()) Die(lumora::testing::netns::TestNetworkProblem());
  const long mib = lumora::bench::Option(argc, argv, "mib", 40);
  const int runs = static_cast<int>(lumora::bench::Option(argc, argv, "runs", 5));
  Bench bench(mib);
  std::vector<double> downtimes, restarts;
  for (int i = 0; i < runs; ++i) {
    const auto f = bench.Run(i + 1);
    downtimes.push_back(f.downtime);
    restarts.push_back(f.restart);
    const std::string fromLastAnswer =
        f.unanswered < 0 ? std::string("no answer of the old web server seen")
                         : fmt::format("{:.3f} s from the old web server's last answer", f.unanswered);
    std::printf(
        "run %d: downtime %.3f s (old runtime's end to the new web server's answer; %s), plain restart "
        "%.3f s\n",
        i + 1, f.downtime, fromLastAnswer.c_str(), f.restart);
    std::fflush(stdout);
  }
  const double median = lumora::bench::Percentile(downtimes, 0.5);
  const double restart = lumora::bench::Percentile(restarts, 0.5);
  std::printf(
      "update_downtime: %.0f MiB directory update as a service, downtime %.3f s vs plain restart %.3f s "
      "(median of %d, ratio %.2f); goal < 3 s: %s\n",
      bench.MiB(), median, restart, runs, restart > 0 ? median / restart : 0.0,
      median < 3.0 ? "met" : "NOT met");
  return 0;
}
