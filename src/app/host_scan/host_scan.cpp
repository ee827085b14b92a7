#include "app/host_scan/host_scan.hpp"

#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/host_scan/report.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::app::host_scan {
namespace {

namespace logger = foundation::logger;
namespace pl = platform::process_launcher;

// The most of a failed run's output that goes into its log line.
constexpr std::size_t kLoggedOutputLimit = 1024;

// The prefix length of an IPv4 network as nmap takes it: an IPv4-mapped
// IPv6 address keeps the width of its IPv6 mask, of which the last 32 bits
// are the IPv4 part. None for a mask that fits neither.
std::optional<int> Ipv4Prefix(std::string_view mask) {
  int prefix = -1;
  const auto [end, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), prefix);
  if (ec != std::errc() || end != mask.data() + mask.size() || prefix < 0) return std::nullopt;
  if (prefix <= 32) return prefix;
  if (prefix >= 96 && prefix <= 128) return prefix - 96;
  return std::nullopt;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// A failed run's error with what nmap said, cut short.
std::string FailedRunText(const pl::ProcessOutput& run) {
  std::string_view said = foundation::text::TrimSpace(run.output);
  if (said.empty()) return run.StatusText();
  const bool cut = said.size() > kLoggedOutputLimit;
  if (cut) said = said.substr(0, kLoggedOutputLimit);
  return fmt::format("{}: {}{}", run.StatusText(), said, cut ? "..." : "");
}

void LogInterfaceError(std::string_view interface, std::string_view error) {
  logger::Error(foundation::text::EscapeText(fmt::format("nmap on {}: {}", interface, error)));
}

}  // namespace

std::vector<InterfaceNetworks> getSubnets(const std::vector<netconfig::network::NativeInterface>& system,
                                          const std::vector<std::string>& interfaceNames) {
  std::vector<InterfaceNetworks> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : interfaceNames) {
    if (!seen.insert(name).second) continue;
    const netconfig::network::NativeInterface* found = nullptr;
    for (const auto& iface : system) {
      if (iface.name == name) {
        found = &iface;
        break;
      }
    }
    if (found == nullptr) continue;
    InterfaceNetworks entry{.name = name, .networks = {}};
    for (const auto& subnet : found->subnets) {
      const std::optional<int> prefix = Ipv4Prefix(subnet.Mask);
      if (!prefix || subnet.Ip.empty()) continue;
      entry.networks.push_back(fmt::format("{}/{}", subnet.Ip, *prefix));
    }
    if (!entry.networks.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> ScanCommand(const InterfaceNetworks& interface) {
  std::vector<std::string> argv = {std::string(kNmapProgram), "-sn", "-T4", "-PR", "-oX", "-"};
  argv.insert(argv.end(), interface.networks.begin(), interface.networks.end());
  return argv;
}

HostScanner::HostScanner(std::stop_token appContext, pl::ProcessLauncher& launcher,
                         InterfaceLister listInterfaces)
    : appContext_(std::move(appContext)),
      launcher_(launcher),
      listInterfaces_(listInterfaces ? std::move(listInterfaces)
                                     : InterfaceLister(netconfig::network::listNativeInterfaces)) {}

Status HostScanner::DiscoverDevices(const std::vector<std::string>& interfaceNames) {
  // One scan at a time: the mark and the scan's number together.
  auto cancel = std::make_shared<std::stop_source>();
  std::uint64_t scan = 0;
  {
    std::lock_guard lock(mu_);
    if (discoveringDevicesCancel_) return Ok();
    discoveringDevicesCancel_ = cancel;
    scan = ++scan_;
  }
  // The scan context: a child of the application context.
  const std::stop_callback fromApp(appContext_, [cancel] { cancel->request_stop(); });
  const std::stop_token context = cancel->get_token();

  // The subnets of the chosen interfaces.
  auto system = listInterfaces_();
  if (!system) {
    Finish(scan);
    return std::move(system).error();
  }
  const std::vector<InterfaceNetworks> subnets = getSubnets(*system, interfaceNames);

  // The list starts empty for this scan.
  {
    std::lock_guard lock(mu_);
    if (scan == scan_) discoveredDevices_.emplace();
  }

  // One nmap per interface, side by side; each report is read as soon as
  // its run has ended.
  std::vector<std::vector<std::string>> commands;
  commands.reserve(subnets.size());
  for (const InterfaceNetworks& interface : subnets) {
    commands.push_back(ScanCommand(interface));
    logger::Debug(Joined(commands.back()));
  }
  pl::ProcessOptions options;
  options.stop = context;
  pl::RunProcesses(launcher_, commands, options, [&](std::size_t i, Result<pl::ProcessOutput> run) {
    const std::string& interface = subnets[i].name;
    if (!run) {
      LogInterfaceError(interface, run.error().message());
      return;
    }
    if (!run->Success()) {
      LogInterfaceError(interface, FailedRunText(*run));
      return;
    }
    auto report = ReadReport(run->output);
    if (!report) {
      LogInterfaceError(interface, report.error().message());
      return;
    }
    std::vector<DiscoveredDevice> hosts;
    hosts.reserve(report->size());
    for (ReportHost& h : *report) {
      hosts.push_back({.ip = std::move(h.ip),
                       .macAddress = std::move(h.macAddress),
                       .vendor = std::move(h.vendor),
                       .hostname = std::move(h.hostname),
                       .networkInterface = interface});
    }
    Add(scan, context, std::move(hosts));
  });

  // The scan is over: the mark goes.
  Finish(scan);
  return Ok();
}

void HostScanner::Add(std::uint64_t scan, const std::stop_token& cancelled,
                      std::vector<DiscoveredDevice> hosts) {
  std::lock_guard lock(mu_);
  if (scan != scan_ || cancelled.stop_requested() || !discoveredDevices_) return;
  for (DiscoveredDevice& host : hosts) discoveredDevices_->push_back(std::move(host));
}

void HostScanner::Finish(std::uint64_t scan) {
  std::lock_guard lock(mu_);
  // A later scan keeps its own mark.
  if (scan == scan_) discoveringDevicesCancel_.reset();
}

void HostScanner::StopDiscoverDevices() {
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(discoveringDevicesCancel_);
  }
  if (cancel) cancel->request_stop();
}

std::optional<std::vector<DiscoveredDevice>> HostScanner::DiscoveredDevices() {
  std::lock_guard lock(mu_);
  return discoveredDevices_;
}

bool HostScanner::DiscoveringDevices() {
  std::lock_guard lock(mu_);
  return discoveringDevicesCancel_ != nullptr;
}

std::function<std::shared_ptr<app::HostScan>(const app::HostScanConfig&)> Factory(
    pl::ProcessLauncher& launcher) {
  return [&launcher](const app::HostScanConfig& config) -> std::shared_ptr<app::HostScan> {
    return std::make_shared<HostScanner>(config.Context, launcher);
  };
}

}  // namespace lumora::app::host_scan
