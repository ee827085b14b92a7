// Idle cost of the application core: a runtime that has logged in to the
// (test) cloud service and then waits, with its web servers listening, its
// clock broadcast ticking and its check-requests fallback polling every 20 s.
// The core runs in a child process so that the test cloud's own threads are
// not counted; the child reads its CPU time and resident memory from /proc
// before and after the idle period.
//
//   bench_app_idle [--seconds=N]     (default 20; the CPU figure is scaled
//                                     to one minute)
//
// Last line: "app_idle: cpu <p> % of one core (<s> s per minute), rss <m> MB
// (process before the App: <b> MB); goal < 1 % and < 30 MB".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"
#include "webserver/webserver/webserver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumora::testing::test_cloud::Reply;

// CPU time of this process's live threads, in seconds: the sum of the first
// field (nanoseconds on a CPU) of /proc/self/task/<tid>/schedstat.
double CpuSeconds() {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double runNs = 0;
    if (in >> runNs) ns += runNs;
  }
  return ns / 1e9;
}

// Live threads of this process: the entries of /proc/self/task.
int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// VmRSS in MB.
double RssMegabytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A port that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The child: builds and logs in the core, idles, reports one line on `out`.
int RunCore(const std::string& url, const std::string& ca, int seconds, int out) {
  const double rssBefore = RssMegabytes();
  char tmpl[] = "/tmp/lumora-app-idle-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  lumora::foundation::logger::Init({.LogsPath = (dir / "logs").string()});
  lumora::foundation::logger::SetSilent(true);

  auto setup =
      std::make_shared<lumora::foundation::setup::Setup>((dir / ".setup.env").string(), dir.string());
  setup->DataPath = dir.string();
  setup->RestfulApiUrl = url + "/";
  setup->SslEnabled = false;
  auto preferences = std::make_shared<lumora::foundation::preferences::Preferences>();
  preferences->fileName = (dir / ".preferences.env").string();
  preferences->WebServerPort = FreePort();
  preferences->LocalWebServerPort = FreePort();
  auto device = std::make_shared<lumora::foundation::device::Device>((dir / ".device.env").string());
  device->Id = 5;
  device->Password = "device-pw";
  device->SecretKey = "existing-key";
  auto features = std::make_shared<lumora::foundation::features::Features>((dir / ".features.env").string());

  // The process's executors, made before the core as the entry point does.
  lumora::app::executors::Executors executors;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context;
  lumora::foundation::utils::StopSignal& stop = context.stop;
  lumora::app::WaitGroup& wg = context.waitGroup;
  lumora::testing::app_fakes::FakeComponents fakes;
  fakes.withVpn = false;
  fakes.withWebrtc = false;
  fakes.withUpdater = false;
  lumora::app::Options options;
  options.caFile = ca;
  lumora::app::Components components = fakes.Make();
  context.UseExecutors(&executors);
  context.records = {
      .application = lumora::foundation::application::New({.Code = "B1", .Name = "ZK Lumora Runtime"}),
      .setup = setup,
      .preferences = preferences,
      .device = device,
      .features = features,
      .staticFiles = nullptr};
  context.role = {.serviceInstalled = false, .fromService = false, .serving = true};
  auto made = lumora::testing::app_fakes::NewApp(context, std::move(components), options);
  if (!made) return 1;
  auto app = std::move(made).value();
  app->WebServer()->Start();
  app->LocalWebServer()->Start();
  app->InitDevice();
  if (!app->Logged()) return 1;
  // Let the login burst end and the start-up settle.
  std::this_thread::sleep_for(1s);

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = CpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rss = RssMegabytes();
  const int threads = ThreadCount();

  const double perMinute = (cpu1 - cpu0) * 60.0 / wall;
  const double percent = (cpu1 - cpu0) / wall * 100.0;
  char line[512];
  const int head = std::snprintf(line, sizeof(line), "app_idle: threads of the idle core: %d\n", threads);
  std::snprintf(line + head, sizeof(line) - static_cast<std::size_t>(head),
                "app_idle: cpu %.3f %% of one core (%.3f s per minute), rss %.1f MB (process before the App: "
                "%.1f MB); goal < 1 %% and < 30 MB\n",
                percent, perMinute, rss, rssBefore);
  WriteAll(out, line);

  stop.Close();
  wg.Wait();
  app.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::max(1, std::atoi(arg.c_str() + 10));
  }

  // Fork before any thread exists; the parent then runs the cloud.
  int setupPipe[2];
  int resultPipe[2];
  if (::pipe(setupPipe) != 0 || ::pipe(resultPipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(setupPipe[1]);
    ::close(resultPipe[0]);
    std::istringstream in(ReadAll(setupPipe[0]));
    std::string url;
    std::string ca;
    in >> url >> ca;
    std::_Exit(RunCore(url, ca, seconds, resultPipe[1]));
  }
  ::close(setupPipe[0]);
  ::close(resultPipe[1]);

  auto started = lumora::testing::test_cloud::TestCloud::Start();
  if (!started) {
    std::fprintf(stderr, "test cloud: %s\n", started.error().message().c_str());
    return 1;
  }
  auto cloud = std::move(started).value();
  cloud->On("POST", "/devices/5/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=bench; Path=/"}}});
  cloud->On("POST", "/connections/check-requests", Reply{200, R"({"data":[]})"});
  WriteAll(setupPipe[1], cloud->HttpsUrl() + " " + cloud->CaFile() + "\n");
  ::close(setupPipe[1]);

  const std::string result = ReadAll(resultPipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto polls = cloud->Requests("POST", "/connections/check-requests").size();
  std::printf("cloud requests during the run: %zu (check-requests polls: %zu)\n", cloud->Requests().size(),
              polls);
  if (result.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "app_idle: the core did not report (status %d)\n", status);
    return 1;
  }
  std::fputs(result.c_str(), stdout);
  return 0;
}
