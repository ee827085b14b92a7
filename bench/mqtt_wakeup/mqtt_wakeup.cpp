// The MQTT wake-up link from end to end, inside a private network namespace
// (needs root): the device's core with the real link, the test cloud at
// 192.0.2.1 and its mosquitto broker at 192.0.2.1:443.
//
//   bench_mqtt_wakeup [--messages=N] [--seconds=N]   both, as below
//   bench_mqtt_wakeup latency [--messages=N]   (default 100)
//     From a publish on "device/7/request" to the check-requests POST
//     reaching the test cloud, one message at a time, beside mosquitto_sub
//     receiving the same messages in the same run (the reference: what a
//     plain subscriber pays for the broker's hop). Last line: "mqtt_wakeup:
//     link p50 <a> ms p95 <b> ms, mosquitto_sub p50 <c> ms p95 <d> ms, p50
//     difference <e> ms (goal <= 10 ms)".
//
//   bench_mqtt_wakeup idle [--seconds=N]       (default 600)
//     A logged-in core whose broker and cloud are down for N seconds: the
//     link retries with its back-off, the fallback polls every 20 s. Last
//     line: "mqtt_wakeup idle <N> s: cpu <p> % of one core, rss start <s>
//     KiB end <e> KiB (delta <d> KiB); goals < 1 % and within 1024 KiB".

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app/app.hpp"
#include "app/mqtt_link/mqtt_link.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/request/request.hpp"
#include "foundation/scheduler/scheduler.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_context/test_context.hpp"

#include "bench_support.hpp"

namespace {

using lumora::bench::Option;
using lumora::bench::Percentile;
namespace fs = std::filesystem;
namespace pl = lumora::platform::process_launcher;
using namespace std::chrono_literals;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestBroker;
using lumora::testing::test_cloud::TestCloud;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kAddress = "192.0.2.1";
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "admin-pw";

int Fail(const std::string& why) {
  std::fprintf(stderr, "mqtt_wakeup: %s\n", why.c_str());
  return 1;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0;
  long resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The device's core with the production link on port 443 of the cloud's
// address, trusting the cloud's CA.
struct Device {
  explicit Device(const TestCloud& cloud) : dir(fs::temp_directory_path() / "lumora-mqtt-bench") {
    fs::create_directories(dir);
    setup = std::make_shared<lumora::foundation::setup::Setup>((dir / ".setup.env").string(), dir.string());
    setup->DataPath = dir.string();
    setup->RestfulApiUrl = cloud.HttpUrl() + "/";
    setup->SslEnabled = false;
    setup->MqttBrokerName = kAddress;
    preferences = std::make_shared<lumora::foundation::preferences::Preferences>();
    preferences->fileName = (dir / ".preferences.env").string();
    device = std::make_shared<lumora::foundation::device::Device>((dir / ".device.env").string());
    device->Id = 7;
    device->Password = "device-pw";
    device->SecretKey = "k";
    features = std::make_shared<lumora::foundation::features::Features>((dir / ".features.env").string());
    lumora::app::mqtt_link::Options linkOptions;
    linkOptions.caFile = cloud.CaFile();
    link = std::make_shared<lumora::app::mqtt_link::Link>(linkOptions);
    lumora::testing::app_fakes::FakeComponents fakes;
    lumora::app::Components c = fakes.Make();
    c.mqtt = link;
    lumora::app::Options options;
    options.installLogCapture = false;
    context.records = {
        .application = lumora::foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
        .setup = setup,
        .preferences = preferences,
        .device = device,
        .features = features,
        .staticFiles = nullptr};
    context.role = {.serviceInstalled = false, .fromService = false, .serving = false};
    auto made = lumora::testing::app_fakes::NewApp(context, std::move(c), options);
    if (made) app = std::move(made).value();
  }
  ~Device() {
    if (app) app->Destroy();
    if (runner.joinable()) runner.join();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Run() {
    runner = std::thread([this] { link->Run(*app, app->Context()); });
  }

  fs::path dir;
  std::shared_ptr<lumora::foundation::setup::Setup> setup;
  std::shared_ptr<lumora::foundation::preferences::Preferences> preferences;
  std::shared_ptr<lumora::foundation::device::Device> device;
  std::shared_ptr<lumora::foundation::features::Features> features;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context;
  lumora::foundation::utils::StopSignal& stop = context.stop;
  lumora::app::WaitGroup& wg = context.waitGroup;
  std::shared_ptr<lumora::app::mqtt_link::Link> link;
  std::shared_ptr<lumora::app::App> app;
  std::thread runner;  // joined by the destructor
};

std::unique_ptr<TestCloud> StartCloud() {
  lumora::testing::test_cloud::TestCloudOptions options;
  options.bind_address = kAddress;
  options.http_port = 18480;
  auto cloud = TestCloud::Start(options);
  return cloud ? std::move(cloud).value() : nullptr;
}

// A subscriber process (mosquitto_sub) whose every line is time-stamped on
// arrival.
class Subscriber {
 public:
  explicit Subscriber(const TestBroker& broker) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    pl::LaunchOptions launch;
    launch.argv = {"mosquitto_sub",
                   "-V",
                   "5",
                   "-h",
                   kAddress,
                   "-p",
                   std::to_string(broker.Port()),
                   "--cafile",
                   broker.CaFile().string(),
                   "-u",
                   kAdmin,
                   "-P",
                   kAdminPassword,
                   "-q",
                   "1",
                   "-t",
                   "device/7/request"};
    launch.search_path = true;
    launch.stdout_target = pl::StdioTarget::Descriptor(fds[1]);
    auto pid = pl::SystemLauncher().Launch(launch);
    close(fds[1]);
    if (pid) pid_ = *pid;
    thread_ = std::jthread([this](std::stop_token stop) { Read(stop); });
  }
  ~Subscriber() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      (void)pl::WaitForExit(pid_);
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (read_ >= 0) close(read_);
  }
  std::vector<SteadyClock::time_point> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Read(const std::stop_token& stop) {
    char buf[4096];
    while (!stop.stop_requested()) {
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(read_, buf, sizeof(buf));
      if (n <= 0) return;
      const auto now = SteadyClock::now();
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') lines_.push_back(now);
      }
    }
  }
  int read_ = -1;
  int pid_ = -1;
  std::mutex mu_;
  std::vector<SteadyClock::time_point> lines_;
  std::jthread thread_;
};

// A publisher that keeps its connection (so that a publish costs only the
// broker's hop).
class Publisher {
 public:
  explicit Publisher(const TestBroker& broker) {
    mosquitto_lib_init();
    m_ = mosquitto_new("bench-publisher", true, nullptr);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_username_pw_set(m_, kAdmin, kAdminPassword);
    mosquitto_tls_set(m_, broker.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr);
    ok_ = mosquitto_connect(m_, kAddress, broker.Port(), 20) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  ~Publisher() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool ok() const { return ok_; }
  bool Publish(int i) {
    const std::string payload = std::to_string(i);
    return mosquitto_publish(m_, nullptr, "device/7/request", static_cast<int>(payload.size()),
                             payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
  }

 private:
  mosquitto* m_ = nullptr;
  bool ok_ = false;
};

int Latency(long messages) {
  auto cloud = StartCloud();
  if (!cloud) return Fail("the test cloud did not start");
  std::mutex mu;
  std::vector<SteadyClock::time_point> posts;
  cloud->On("POST", "/devices/7/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok7; Path=/"}}});
  cloud->On("POST", "/connections/check-requests", [&](const RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      posts.push_back(SteadyClock::now());
    }
    return Reply{200, R"({"data":[]})", {}};
  });
  auto broker = cloud->StartBroker(
      {.bind_address = kAddress, .port = 443, .users = {{"7", "tok7"}, {kAdmin, kAdminPassword}}});
  if (!broker) return Fail(broker.error().message());
  Device device(*cloud);
  if (!device.app) return Fail("the core was not built");
  if (!device.app->Rest().PostUnauthenticated("devices/7/login", {})) return Fail("login failed");
  device.Run();
  Subscriber sub(**broker);
  Publisher pub(**broker);
  if (!pub.ok()) return Fail("the publisher did not connect");
  auto postCount = [&] {
    std::lock_guard lock(mu);
    return posts.size();
  };
  // Connected, the connection's burst over, the subscriber subscribed.
  const auto ready = SteadyClock::now() + 30s;
  while ((!device.app->MqttConnected() || postCount() == 0 || (*broker)->CountInLog("bench-publisher") == 0 ||
          (*broker)->CountInLog(" 1 device/7/request") < 2) &&
         SteadyClock::now() < ready) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  if (!device.app->MqttConnected()) return Fail("the link did not connect");

  std::vector<double> link;
  std::vector<double> reference;
  for (long i = 0; i < messages; ++i) {
    const std::size_t before = postCount();
    const std::size_t linesBefore = sub.Lines().size();
    const auto sent = SteadyClock::now();
    if (!pub.Publish(static_cast<int>(i))) return Fail("publish failed");
    const auto end = sent + 10s;
    while ((postCount() <= before || sub.Lines().size() <= linesBefore) && SteadyClock::now() < end) {
      std::this_thread::sleep_for(50us);
    }
    SteadyClock::time_point post;
    {
      std::lock_guard lock(mu);
      if (posts.size() <= before) return Fail("no poll for message " + std::to_string(i));
      post = posts[before];
    }
    const auto lines = sub.Lines();
    if (lines.size() <= linesBefore) return Fail("mosquitto_sub missed message " + std::to_string(i));
    link.push_back(std::chrono::duration<double, std::milli>(post - sent).count());
    reference.push_back(std::chrono::duration<double, std::milli>(lines[linesBefore] - sent).count());
    // Let the burst end before the next message.
    while (device.app->CheckRequestsScheduler().IsRunning() && SteadyClock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
  }
  const double lp50 = Percentile(link, 0.5);
  const double rp50 = Percentile(reference, 0.5);
  std::printf(
      "mqtt_wakeup: %ld messages; link p50 %.2f ms p95 %.2f ms, mosquitto_sub p50 %.2f ms p95 %.2f ms, "
      "p50 difference %.2f ms (goal <= 10 ms)\n",
      messages, lp50, Percentile(link, 0.95), rp50, Percentile(reference, 0.95), lp50 - rp50);
  return 0;
}

int Idle(long seconds) {
  auto cloud = StartCloud();
  if (!cloud) return Fail("the test cloud did not start");
  cloud->On("POST", "/devices/7/login", Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok7; Path=/"}}});
  auto device = std::make_unique<Device>(*cloud);
  if (!device->app) return Fail("the core was not built");
  if (!device->app->Rest().PostUnauthenticated("devices/7/login", {})) return Fail("login failed");
  // Broker never started, cloud gone: every attempt is refused.
  cloud.reset();
  device->Run();
  device->app->TimerCheckRequestsFallback();
  // Past the first attempts, so that the figures are of the steady state.
  std::this_thread::sleep_for(5s);
  const long rssStart = ResidentKiB();
  const double cpuStart = CpuSeconds();
  const auto start = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  const long rssEnd = ResidentKiB();
  std::printf(
      "mqtt_wakeup idle %ld s: cpu %.3f %% of one core, rss start %ld KiB end %ld KiB (delta %ld KiB); "
      "goals < 1 %% and within 1024 KiB\n",
      seconds, 100.0 * cpu / wall, rssStart, rssEnd, rssEnd - rssStart);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 && !std::string_view(argv[1]).starts_with("-") ? argv[1] : "";
  if (!mode.empty() && mode != "latency" && mode != "idle") {
    std::fprintf(stderr, "usage: bench_mqtt_wakeup [latency [--messages=N] | idle [--seconds=N]]\n");
    return 2;
  }
  if (!lumora::testing::netns::EnterTestNetwork()) {
    std::printf("mqtt_wakeup: skipped: %s\n", lumora::testing::netns::TestNetworkProblem().c_str());
    return 0;
  }
  lumora::foundation::logger::Init(
      {.LogsPath = (fs::temp_directory_path() / "lumora-mqtt-bench-logs").string(), .Silent = true});
  const long messages = Option(argc, argv, "messages", 100);
  const long seconds = Option(argc, argv, "seconds", 600);
  if (mode == "latency") return Latency(messages);
  if (mode == "idle") return Idle(seconds);
  // Both, the idle period last.
  if (const int rc = Latency(messages); rc != 0) return rc;
  return Idle(seconds);
}
