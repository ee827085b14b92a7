// The server side of the "/device" benchmark: a serving App over HTTPS with
// the real local access control (its store in DIR) and the fakes of the
// subsystems not built here, holding a device as full as the web interface
// sees one: 10 network interfaces, 100 stored list items spread over the ten
// list preferences (the gateway passwords stored under the device's key),
// an update snapshot and a time service. run.sh measures GET "/device" of a
// user holding every capability the route admits against the same server's
// 404 reply (a path no route serves, answered as the web interface answers
// a file it does not have).
//
//   bench_device_status_server --serve --port P --data DIR [--io-threads N] [--handler-threads N]
//                              [--items N]
//
// Once serving it writes DIR/cookie (the Cookie header of that user's
// session; the directory is the benchmark's own throw-away one) and
// DIR/port. Without "--serve" the program runs the whole benchmark (run.sh)
// on itself.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access_control/store/store.hpp"
#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "app/local_access/local_access.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fakes.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_context/test_context.hpp"
#include "webserver/http/http.hpp"
#include "webserver/webserver/webserver.hpp"

namespace {

namespace fs = std::filesystem;
namespace nr = lumora::foundation::network_records;
namespace prefs = lumora::foundation::preferences;
namespace app = lumora::app;

// The form the runtime makes: 32 characters of URL-safe base64.
constexpr std::string_view kSecretKey = "YmVuY2gtZGV2aWNlLWtleS0wMTIzNDU2";

const std::vector<std::string> kEveryRight = {"runtime.status.view",
                                              "vpn.use",
                                              "remote-desktop.view",
                                              "remote-console.use",
                                              "task-manager.view",
                                              "vnc-gateway.use",
                                              "rdp-gateway.use",
                                              "web-bookmark.use",
                                              "runtime-update.manage",
                                              "device.manage",
                                              "connections.disconnect",
                                              "connections.manage",
                                              "network.manage",
                                              "routing.manage",
                                              "connection-resources.manage",
                                              "system-settings.manage",
                                              "runtime-service.manage",
                                              "developer.manage"};

int RunScript(const char* self) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  if (exe.empty()) exe = self;
  ::execl("/bin/bash", "bash", LUMORA_DEVICE_STATUS_BENCH_SCRIPT, exe.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "bench_device_status_server: cannot run %s: %s\n", LUMORA_DEVICE_STATUS_BENCH_SCRIPT,
               std::strerror(errno));
  return 1;
}

// Writes a file readable by its owner only, whole or not at all.
bool WritePrivate(const fs::path& path, std::string_view content) {
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (::close(fd) != 0 || !ok) return false;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// An inventory of ten whole interface entries.
class BenchInventory final : public app::NetworkInventory {
 public:
  BenchInventory() {
    for (int i = 0; i < 10; ++i) {
      const std::string name = "eth" + std::to_string(i);
      entries_[name] =
          nr::NetworkInterface{.Name = "Wired connection " + std::to_string(i + 1),
                               .InterfaceName = name,
                               .Subnets = {{.Ip = "10." + std::to_string(i) + ".0.2", .Mask = "24"}},
                               .Type = "ethernet",
                               .StateText = "active",
                               .State = 100,
                               .StateReason = 0,
                               .MacAddress = "02:00:00:00:00:1" + std::to_string(i)};
    }
  }
  lumora::Result<std::vector<std::string>> NativeMacAddresses() override {
    return std::vector<std::string>{"02:00:00:00:00:10"};
  }
  lumora::Result<std::map<std::string, std::vector<nr::Subnet>>> Interfaces() override {
    std::map<std::string, std::vector<nr::Subnet>> out;
    for (const auto& [name, entry] : entries_) out[name] = entry.Subnets;
    return out;
  }
  lumora::Result<std::map<std::string, nr::NetworkInterface>> GetInterfaces() override { return entries_; }
  lumora::Result<std::vector<std::string>> InterfaceNames() override {
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries_) names.push_back(name);
    return names;
  }

 private:
  std::map<std::string, nr::NetworkInterface> entries_;
};

// `items` stored list items, as even as the ten lists allow.
void FillLists(prefs::Preferences& p, int items) {
  std::vector<std::vector<std::string>> lists(10);
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    const std::string octet = std::to_string(i % 250 + 1);
    std::string item;
    switch (i % 10) {
      case 0:
        item = prefs::StringifyManualRoute({.Ip = "172.16." + octet + ".0", .Mask = "24"});
        break;
      case 1:
        item = prefs::StringifyWhitelistRange(
            {.Start = "10.9." + octet + ".1", .End = "10.9." + octet + ".200"});
        break;
      case 2:
        item =
            prefs::StringifyWebBookmark({.Name = "Panel " + n, .Url = "http://10.8.0." + octet + "/status"});
        break;
      case 3:
        item = prefs::StringifyPortForwarding({.Name = "service " + n,
                                               .SourcePort = 10000 + i,
                                               .Protocol = "tcp",
                                               .Destination = {.Ip = "10.7.0." + octet, .Port = 80}});
        break;
      case 4:
        item = prefs::StringifyOneToOneNatRule(
            {.MappedIp = "192.0.2." + octet, .DestinationIp = "10.6.0." + octet});
        break;
      case 5:
        item = prefs::StringifyGatewayRoute(
            {.SourceNetwork = "10.5." + octet + ".0/24", .DestinationNetwork = "10.4." + octet + ".0/24"});
        break;
      case 6:
        item = *prefs::StringifyVncGateway({.Name = "Desk " + n,
                                            .Credentials = {.Username = "operator", .Password = "vnc-" + n},
                                            .Destination = {.Ip = "10.3.0." + octet, .Port = 5900}},
                                           kSecretKey);
        break;
      case 7:
        item =
            *prefs::StringifyRdpGateway({.Name = "Server " + n,
                                         .Credentials = {.Username = "administrator", .Password = "rdp-" + n},
                                         .Destination = {.Ip = "10.2.0." + octet, .Port = 3389}},
                                        kSecretKey);
        break;
      case 8:
        item = prefs::StringifyDhcpServerRule({.Network = "eth1",
                                               .Range = {.Start = "10.1.1.10", .End = "10.1.1.200"},
                                               .Gateway = "10.1.1.1",
                                               .Dns = {"10.1.1.1", "9.9.9.9"}});
        break;
      case 9:
        item = prefs::StringifyDhcpServerReservation({.MacAddress = "02:00:00:00:01:" + octet,
                                                      .Ip = "10.1.1." + octet,
                                                      .Hostname = "host-" + n,
                                                      .LeaseTime = "12h"});
        break;
    }
    lists[i % 10].push_back(std::move(item));
  }
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) {
      if (!out.empty()) out += prefs::kListSeparator;
      out += item;
    }
    return out;
  };
  p.VpnManualRoutes = join(lists[0]);
  p.VpnWhitelistRanges = join(lists[1]);
  p.VpnWebBookmarks = join(lists[2]);
  p.FirewallPortForwardings = join(lists[3]);
  p.FirewallOneToOneNatRules = join(lists[4]);
  p.FirewallGatewayRoutes = join(lists[5]);
  p.FirewallVncGateways = join(lists[6]);
  p.FirewallRdpGateways = join(lists[7]);
  p.DhcpServerRules = join(lists[8]);
  p.DhcpServerReservations = join(lists[9]);
  p.VpnEnabledNetworkInterfaces = "eth1|eth3|eth5";
}

int Serve(const fs::path& data, int port, int io_threads, int handler_threads, int items) {
  lumora::foundation::logger::Config log_config;
  log_config.LogsPath = (data / "logs").string();
  log_config.Silent = true;
  lumora::foundation::logger::Init(log_config);

  auto setup =
      std::make_shared<lumora::foundation::setup::Setup>((data / ".setup.env").string(), data.string());
  setup->DataPath = data.string();
  setup->SslEnabled = true;
  auto preferences = std::make_shared<prefs::Preferences>();
  preferences->fileName = (data / ".preferences.env").string();
  preferences->WebServerPort = port;
  preferences->LocalWebServerPort = 0;
  FillLists(*preferences, items);
  auto device = std::make_shared<lumora::foundation::device::Device>((data / ".device.env").string());
  device->Id = 42;
  device->Password = "device-password";
  device->SecretKey = std::string(kSecretKey);
  auto features = std::make_shared<lumora::foundation::features::Features>((data / ".features.env").string());

  lumora::app::executors::Executors executors({.ioThreads = io_threads > 0 ? io_threads : 1,
                                               .blockingThreads = handler_threads,
                                               .blockingQueue = 1024});
  lumora::testing::app_fakes::FakeComponents fakes;
  fakes.withAccessControl = false;
  fakes.networkRules = std::make_shared<lumora::testing::app_fakes::FakeNetworkRules>(nullptr);
  fakes.updater = std::make_shared<lumora::testing::app_fakes::FakeUpdater>();
  app::UpdateCheckSnapshot snapshot;
  snapshot.available = {{"stable", {"2.3.0"}}, {"beta", {"2.4.0"}}};
  snapshot.status.automaticChecks = true;
  fakes.updater->SetSnapshot(snapshot);
  fakes.updater->SetCompatibility(
      {.os = "linux", .arch = "arm64", .libcFamily = "glibc", .libcVersion = "2.36"});
  // The context of the core, on the executors above.
  lumora::testing::test_context::TestContext context;
  context.UseExecutors(&executors);
  app::Components components = fakes.Make();
  components.network = std::make_shared<BenchInventory>();
  // "/" as the embedded web interface answers a file it does not have; the
  // web tree itself is not part of this program.
  components.routeHandlers.main["/"] = [](lumora::webserver::http::ResponseWriter& w,
                                          lumora::webserver::http::Request& r) {
    lumora::webserver::http::NotFound(w, r);
  };
  std::shared_ptr<app::AccessControl> access;
  auto factory = lumora::app::local_access::Factory();
  components.accessControl = [&access, factory](const app::AccessControlConfig& config) {
    access = factory(config);
    return access;
  };
  app::Options options;
  options.installLogCapture = false;
  context.records = {
      .application = lumora::foundation::application::New({.Code = "B1", .Name = "ZK Lumora Runtime"}),
      .setup = setup,
      .preferences = preferences,
      .device = device,
      .features = features,
      .staticFiles = nullptr};
  context.role = {.serviceInstalled = false, .fromService = false, .serving = true};
  auto made = lumora::testing::app_fakes::NewApp(context, std::move(components), options);
  if (!made) {
    std::fprintf(stderr, "bench_device_status_server: %s\n", made.error().message().c_str());
    return 1;
  }
  std::shared_ptr<app::App> runtime = std::move(made).value();
  auto* local = dynamic_cast<lumora::app::local_access::LocalAccessControl*>(access.get());
  if (local == nullptr || !local->HasStore()) {
    std::fprintf(stderr, "bench_device_status_server: the access control did not open its store\n");
    return 1;
  }
  const auto& store = local->access()->store();
  lumora::access_control::store::PermissionSet perms;
  for (const auto& code : kEveryRight) perms[code] = true;
  auto user = store->CreateUserWithGroup("bench", "", "Bench-Passw0rd!1", perms, "");
  if (!user) {
    std::fprintf(stderr, "bench_device_status_server: %s\n", user.error().message().c_str());
    return 1;
  }
  auto tokens = store->CreateSession(user->ID, false, store->Clock().WallNow());
  if (!tokens) {
    std::fprintf(stderr, "bench_device_status_server: %s\n", tokens.error().message().c_str());
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  runtime->WebServer()->Start();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runtime->WebServer()->RealPort() == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "bench_device_status_server: the server did not start (see %s)\n",
                   log_config.LogsPath.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WritePrivate(data / "cookie", "x-access-token=" + tokens->AccessToken) ||
      !WritePrivate(data / "port", std::to_string(runtime->WebServer()->RealPort()) + "\n")) {
    std::fprintf(stderr, "bench_device_status_server: cannot write into %s\n", data.c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  runtime->Destroy();
  runtime.reset();
  executors.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = false;
  int port = 0;
  int io_threads = 0;
  int handler_threads = 4;
  int items = 100;
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--serve") {
      serve = true;
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--data") {
      data = next();
    } else if (a == "--io-threads") {
      io_threads = std::atoi(next().c_str());
    } else if (a == "--handler-threads") {
      handler_threads = std::atoi(next().c_str());
    } else if (a == "--items") {
      items = std::atoi(next().c_str());
    }
  }
  if (!serve) return RunScript(argv[0]);
  if (data.empty() || port <= 0 || handler_threads <= 0 || items < 0) {
    std::fprintf(stderr,
                 "usage: %s --serve --port P --data DIR [--io-threads N] [--handler-threads N] [--items N]\n",
                 argv[0]);
    return 2;
  }
  return Serve(data, port, io_threads, handler_threads, items);
}
