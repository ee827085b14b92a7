#pragma once

// The host scan of the device's networks: nmap once per chosen interface, a
// ping scan over the interface's IPv4 networks, whose XML report gives the
// list of hosts found.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app/ports.hpp"
#include "foundation/base/result.hpp"
#include "netconfig/network/network.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::app::host_scan {

// The scanner, found through the search path.
inline constexpr std::string_view kNmapProgram = "nmap";

// The system's interfaces with their addresses (netconfig::network's
// listNativeInterfaces by default).
using InterfaceLister = std::function<Result<std::vector<netconfig::network::NativeInterface>>()>;

// The networks of one interface, as nmap takes them ("192.168.1.10/24").
struct InterfaceNetworks {
  std::string name;
  std::vector<std::string> networks;
  friend bool operator==(const InterfaceNetworks&, const InterfaceNetworks&) = default;
};

// The networks of the requested interfaces, in the order requested: a name
// the system does not have, or asked for again, is skipped, and so is an
// interface without an IPv4 network. Each IPv4 address of an interface (also
// in its IPv4-mapped IPv6 form) gives "<address>/<prefix length>".
std::vector<InterfaceNetworks> getSubnets(const std::vector<netconfig::network::NativeInterface>& system,
                                          const std::vector<std::string>& interfaceNames);

// The nmap arguments of one interface's scan.
std::vector<std::string> ScanCommand(const InterfaceNetworks& interface);

// The host scan. A scan runs one nmap per interface, side by side, with a
// scan context that the application context, StopDiscoverDevices and the
// end of the scan end; ending it kills the nmap processes still running.
//
// The scan mark is set and cleared under the list's lock together with a
// scan number: a second request while a scan runs starts nothing, and a
// scan that was cancelled (or that a later one replaced) adds nothing to the
// list, nor clears the mark of a later scan. A missing nmap, a failed run or
// an unreadable report loses only that interface's hosts (logged).
//
// Thread contract: every method may be called from any thread;
// DiscoverDevices blocks its caller for the whole scan.
class HostScanner final : public app::HostScan {
 public:
  HostScanner(std::stop_token appContext, platform::process_launcher::ProcessLauncher& launcher,
              InterfaceLister listInterfaces = {});

  Status DiscoverDevices(const std::vector<std::string>& interfaceNames) override;
  void StopDiscoverDevices() override;
  std::optional<std::vector<DiscoveredDevice>> DiscoveredDevices() override;
  bool DiscoveringDevices() override;

 private:
  // Adds the hosts of one interface's report when scan `scan` is still the
  // latest and was not cancelled.
  void Add(std::uint64_t scan, const std::stop_token& cancelled, std::vector<DiscoveredDevice> hosts);
  // Clears the mark when it is still that of scan `scan`.
  void Finish(std::uint64_t scan);

  const std::stop_token appContext_;
  platform::process_launcher::ProcessLauncher& launcher_;
  const InterfaceLister listInterfaces_;

  std::mutex mu_;
  std::uint64_t scan_ = 0;  // guarded by mu_: the number of the latest scan
  std::shared_ptr<std::stop_source> discoveringDevicesCancel_;      // guarded by mu_: null when idle
  std::optional<std::vector<DiscoveredDevice>> discoveredDevices_;  // guarded by mu_
};

// The core's factory of the host scan, over `launcher` (which outlives it).
std::function<std::shared_ptr<app::HostScan>(const app::HostScanConfig&)> Factory(
    platform::process_launcher::ProcessLauncher& launcher);

}  // namespace lumora::app::host_scan
