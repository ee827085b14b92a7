// Load + Save of a full preferences file: every key set, each list holding
// about 20 items. The reference is the floor any settings store pays for the
// same file: read it whole, write a temporary copy, sync it and rename it over
// the original. Prints the throughput and its ratio to the reference as the
// last line.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/logger/logger.hpp"
#include "foundation/preferences/items.hpp"
#include "foundation/preferences/preferences.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumora;
using namespace lumora::foundation::network_records;
using namespace lumora::foundation::preferences;

constexpr int kItems = 20;

// Discards log lines so that the figure measures file work only.
class NullWriter final : public foundation::logger::Writer {
 public:
  void Write(std::string_view) override {}
};

std::string Octet(int i) { return std::to_string(i % 250 + 1); }

Preferences FullRecord(const std::string& path) {
  std::vector<Subnet> routes;
  std::vector<Range> ranges;
  std::vector<WebBookmark> bookmarks;
  std::vector<PortForwarding> forwardings;
  std::vector<OneToOneNatRule> nat;
  std::vector<GatewayRoute> gateway_routes;
  std::vector<VncGateway> vnc;
  std::vector<RdpGateway> rdp;
  std::vector<DhcpServerRule> rules;
  std::vector<DhcpServerReservation> reservations;
  for (int i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    const std::string ip = "10.0." + Octet(i) + ".1";
    routes.push_back({"10." + Octet(i) + ".0.0", "255.255.0.0"});
    ranges.push_back({ip, "10.0." + Octet(i) + ".200"});
    bookmarks.push_back({"wiki;" + n, "https://intranet.example/page?id=" + n + "&x=a|b"});
    forwardings.push_back({"svc-" + n, 8000 + i, "tcp,udp", {ip, 80}});
    nat.push_back({"192.168.50." + Octet(i), ip});
    gateway_routes.push_back({"eth0." + n, "eth1." + n});
    vnc.push_back({"desk " + n, {"operator:" + n, "pass;" + n}, {ip, 5900 + i}});
    rdp.push_back({"rdp " + n, {"admin@corp", "pw|" + n}, {ip, 3389}, "ab:cd:ef:" + n});
    rules.push_back(
        {"br-lan" + n, {"10.1." + Octet(i) + ".10", "10.1." + Octet(i) + ".99"}, ip, {"8.8.8.8", "1.1.1.1"}});
    reservations.push_back({"aa:bb:cc:dd:ee:" + Octet(i), ip, "host-" + n, "12h"});
  }
  Preferences p;
  p.fileName = path;
  p.ConnectionsEnabled = false;
  p.ConnectionsPassword = "$2a$10$abcdefghijklmnopqrstuu5Zx1234567890ABCDEFGHIJKLMNOPQRS";
  p.VpnEnabled = true;
  p.VpnEnabledNetworkInterfaces = "eth0 eth1 wlan0";
  p.VpnManualRoutes = StringifyList(routes, StringifyManualRoute);
  p.VpnWhitelistRanges = StringifyList(ranges, StringifyWhitelistRange);
  p.VpnWebBookmarks = StringifyList(bookmarks, StringifyWebBookmark);
  p.FirewallPortForwardings = StringifyList(forwardings, StringifyPortForwarding);
  p.FirewallOneToOneNatRules = StringifyList(nat, StringifyOneToOneNatRule);
  p.FirewallGatewayRoutes = StringifyList(gateway_routes, StringifyGatewayRoute);
  p.FirewallVncGateways =
      StringifyList<foundation::network_records::VncGateway>(
          vnc, [](const foundation::network_records::VncGateway& g) { return StringifyVncGateway(g, {}); })
          .value_or(std::string());
  p.FirewallRdpGateways =
      StringifyList<foundation::network_records::RdpGateway>(
          rdp, [](const foundation::network_records::RdpGateway& g) { return StringifyRdpGateway(g, {}); })
          .value_or(std::string());
  p.WebrtcEnabled = true;
  p.RemoteDesktopInteraction = true;
  p.RemoteConsoleEnabled = true;
  p.WebServerEnabled = true;
  p.WebServerPort = 8443;
  p.LocalWebServerPort = 4001;
  p.RpcPort = 42600;
  p.UdpBroadcastPort = 8831;
  p.SettingsRequireAuth = true;
  p.SettingsPassword = "$2a$10$abcdefghijklmnopqrstuu5Zx1234567890ABCDEFGHIJKLMNOPQRS";
  p.PreferredSupernodeUrl = "supernode.example:7777";
  p.MobileDataApn = "internet";
  p.NtpServerEnabled = true;
  p.DhcpServerEnabled = true;
  p.DhcpServerRules = StringifyList(rules, StringifyDhcpServerRule);
  p.DhcpServerReservations = StringifyList(reservations, StringifyDhcpServerReservation);
  p.HiddenNetworkInterfaces = "docker0 virbr0";
  p.AutoRebootEnabled = true;
  p.AutoRebootTime = "03:30";
  p.UpdaterChannel = "beta";
  p.DeveloperModeEnabled = true;
  return p;
}

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "preferences-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

double g_ops_per_second = 0;
double g_reference_ops_per_second = 0;

void BM_LoadSave(benchmark::State& state) {
  const fs::path dir = MakeTempDir();
  if (dir.empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::string path = (dir / ".preferences.env").string();
  Preferences seed = FullRecord(path);
  if (!seed.Save()) {
    state.SkipWithError("cannot write the preferences file");
    return;
  }
  Preferences p;
  p.fileName = path;
  for (auto _ : state) {
    if (!p.Load() || !p.Save()) {
      state.SkipWithError("load or save failed");
      break;
    }
    benchmark::DoNotOptimize(p.FirewallVncGateways.data());
  }
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_LoadSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

bool PlainReadWrite(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string data = content.str();
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return written && closed && std::rename(temp.c_str(), path.c_str()) == 0;
}

void BM_PlainReadWrite(benchmark::State& state) {
  const fs::path dir = MakeTempDir();
  if (dir.empty()) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::string path = (dir / ".preferences.env").string();
  Preferences seed = FullRecord(path);
  if (!seed.Save()) {
    state.SkipWithError("cannot write the preferences file");
    return;
  }
  for (auto _ : state) {
    if (!PlainReadWrite(path)) {
      state.SkipWithError("plain read or write failed");
      break;
    }
  }
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PlainReadWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the rates of the runs for the summary line.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const auto it = run.counters.find("ops/s");
      if (it == run.counters.end()) continue;
      if (run.run_name.function_name == "BM_LoadSave") g_ops_per_second = it->second;
      if (run.run_name.function_name == "BM_PlainReadWrite") g_reference_ops_per_second = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path logs = MakeTempDir();
  foundation::logger::Config config;
  config.LogsPath = logs.string();
  config.Silent = true;
  foundation::logger::Init(config);
  foundation::logger::SetWriter(std::make_shared<NullWriter>());

  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(logs, ec);
  const double ratio = g_reference_ops_per_second > 0 ? g_ops_per_second / g_reference_ops_per_second : 0;
  std::printf("preferences load+save: %lld ops/s (%.2fx of a plain read + synced atomic write)\n",
              static_cast<long long>(g_ops_per_second), ratio);
  return 0;
}
