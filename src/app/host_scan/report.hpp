#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

namespace lumora::app::host_scan {

// The root element of nmap's XML report.
inline constexpr std::string_view kReportRoot = "nmaprun";

// One host of a report.
struct ReportHost {
  std::string ip;
  std::string macAddress;
  std::string vendor;
  std::string hostname;
  friend bool operator==(const ReportHost&, const ReportHost&) = default;
};

// Reads nmap's XML report ("-oX"): one entry per "host" element of the
// root, in report order. A host's
// IPv4 address is the "addr" of its last "address" whose "addrtype" is
// "ipv4", its MAC address and vendor the "addr" and "vendor" of its last
// "address" of type "mac", its host name the "name" of the first "hostname"
// in its "hostnames"; a host without an IPv4 address is left out. Text that
// is not XML, or whose root element is not kReportRoot, is the error (its
// text names what the report holds only escaped).
Result<std::vector<ReportHost>> ReadReport(std::string_view xml);

}  // namespace lumora::app::host_scan
