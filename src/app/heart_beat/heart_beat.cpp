#include "app/heart_beat/heart_beat.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app/app.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/records.hpp"
#include "foundation/request/request.hpp"

namespace lumora::app::heart_beat {
namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// The report's interfaces: every interface of the inventory that the
// hidden-interface preference does not hide, with its subnets.
std::map<std::string, std::vector<foundation::network_records::Subnet>> ReportedInterfaces(App& app) {
  NetworkInventory* inventory = app.Network();
  auto interfaces = inventory != nullptr
                        ? inventory->Interfaces()
                        : Result<std::map<std::string, std::vector<foundation::network_records::Subnet>>>(
                              Error("network inventory is not available in this build"));
  if (!interfaces) {
    foundation::logger::Info(kLogErrorGettingInterfaces);
    foundation::logger::Error(interfaces.error());
    return {};
  }
  std::map<std::string, std::vector<foundation::network_records::Subnet>> shown;
  for (auto& [name, subnets] : *interfaces) {
    if (app.isNotHiddenNetworkInterfaces(name)) shown.emplace(name, std::move(subnets));
  }
  return shown;
}

}  // namespace

Result<std::vector<std::string>> getIPs() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Error::FromErrno("getifaddrs", errno);
  const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
  std::vector<std::string> ips;
  for (const ifaddrs* e = list.get(); e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (e->ifa_addr->sa_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr;
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(e->ifa_addr->sa_family, address, text, sizeof(text)) == nullptr) continue;
    ips.emplace_back(text);
  }
  std::sort(ips.begin(), ips.end());
  return ips;
}

HeartBeat::HeartBeat(AddressLister listAddresses)
    : listAddresses_(listAddresses ? std::move(listAddresses) : AddressLister(&getIPs)) {}

void HeartBeat::Step(App& app) {
  foundation::logger::Debug(kLogHeartBeat);

  std::vector<std::string> ips;
  if (auto listed = listAddresses_(); listed) {
    ips = std::move(listed).value();
  } else {
    foundation::logger::Info(kLogErrorGettingIPs);
    foundation::logger::Error(listed.error());
  }

  if (oldIps) {
    if (*oldIps == ips) return;
    foundation::logger::Debug(kLogInterfacesChanged);
  }

  nlohmann::json interfaces = nlohmann::json::object();
  for (const auto& [name, subnets] : ReportedInterfaces(app)) interfaces[name] = subnets;
  foundation::request::Form form;
  // Interface names are the system's bytes: any that are not UTF-8 are
  // replaced rather than refused.
  form[std::string(kNetworkInterfacesField)] = {
      interfaces.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};

  nlohmann::json reply;
  if (Status st =
          app.Rest().Post("devices/" + std::to_string(app.DeviceId()) + "/heart-beat", form, nullptr, &reply);
      !st) {
    foundation::logger::Info(kLogErrorDuringHeartBeat);
    foundation::logger::Error(st.error());
    return;
  }
  oldIps = std::move(ips);
}

}  // namespace lumora::app::heart_beat
