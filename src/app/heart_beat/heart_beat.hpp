#pragma once

// The status heart-beat: tells the cloud service which networks the device
// sits on, but only when the host's addresses differ from those of the last
// report the service accepted (always once after start).
//
// One step (Step, the task of the App's status scheduler):
//   1. lists the host's addresses (getIPs); a failure is logged and the
//      step goes on with none;
//   2. ends when a report was accepted before and the list is the same;
//   3. reads the network inventory (a failure is logged and the report
//      carries no interfaces), leaves out the hidden interfaces, and POSTs
//      "devices/<id>/heart-beat" with the form field "networkInterfaces":
//      the JSON object of interface name to its IPv4 subnets {ip, mask};
//   4. keeps the list only when the report was accepted, so that a refused
//      report is sent again at the next step.
//
// Steps never overlap (the scheduler runs them one after another in one
// task), so the kept list needs no lock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app/ports.hpp"
#include "foundation/base/result.hpp"

namespace lumora::app::heart_beat {

// The log texts of a step.
inline constexpr std::string_view kLogHeartBeat = "Heart beat";
inline constexpr std::string_view kLogErrorGettingIPs = "Error getting IPs";
inline constexpr std::string_view kLogInterfacesChanged = "Network interfaces changed";
inline constexpr std::string_view kLogErrorGettingInterfaces = "Error getting interfaces";
inline constexpr std::string_view kLogErrorDuringHeartBeat = "Error during heart beat";

// The form field of the report.
inline constexpr std::string_view kNetworkInterfacesField = "networkInterfaces";

// The text form of the IP address of every address of every network
// interface of the host (IPv4 and IPv6, loopback and link-local included),
// sorted in ascending byte order.
Result<std::vector<std::string>> getIPs();

class HeartBeat final : public StatusReporter {
 public:
  using AddressLister = std::function<Result<std::vector<std::string>>()>;

  // `listAddresses` replaces getIPs (tests); empty means getIPs.
  explicit HeartBeat(AddressLister listAddresses = {});

  // One heart-beat step (see the top of the file).
  void Step(App& app) override;

 private:
  const AddressLister listAddresses_;
  // The sorted address list of the last accepted report; none before one.
  std::optional<std::vector<std::string>> oldIps;
};

}  // namespace lumora::app::heart_beat
