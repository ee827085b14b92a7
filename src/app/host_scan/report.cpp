#include "app/host_scan/report.hpp"

#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "foundation/text/text.hpp"

namespace lumora::app::host_scan {
namespace {

// Element and attribute names as the library takes them.
constexpr char kHost[] = "host";
constexpr char kAddress[] = "address";
constexpr char kAddr[] = "addr";
constexpr char kAddrType[] = "addrtype";
constexpr char kVendor[] = "vendor";
constexpr char kHostnames[] = "hostnames";
constexpr char kHostname[] = "hostname";
constexpr char kName[] = "name";
constexpr std::string_view kTypeIpv4 = "ipv4";
constexpr std::string_view kTypeMac = "mac";

}  // namespace

Result<std::vector<ReportHost>> ReadReport(std::string_view xml) {
  pugi::xml_document doc;
  // No entity of the document is expanded beyond the predefined ones, and
  // nothing outside it is read.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return Fail(
        fmt::format("cannot read the nmap report: {} at byte {}", parsed.description(), parsed.offset));
  }
  const pugi::xml_node root = doc.document_element();
  if (root.name() != kReportRoot) {
    return Fail(fmt::format("cannot read the nmap report: root element {}, want \"{}\"",
                            foundation::text::QuoteText(root.name()), kReportRoot));
  }
  std::vector<ReportHost> hosts;
  for (const pugi::xml_node& host : root.children(kHost)) {
    ReportHost entry;
    for (const pugi::xml_node& address : host.children(kAddress)) {
      const std::string_view type = address.attribute(kAddrType).value();
      if (type == kTypeIpv4) {
        entry.ip = address.attribute(kAddr).value();
      } else if (type == kTypeMac) {
        entry.macAddress = address.attribute(kAddr).value();
        entry.vendor = address.attribute(kVendor).value();
      }
    }
    if (entry.ip.empty()) continue;
    entry.hostname = host.child(kHostnames).child(kHostname).attribute(kName).value();
    hosts.push_back(std::move(entry));
  }
  return hosts;
}

}  // namespace lumora::app::host_scan
