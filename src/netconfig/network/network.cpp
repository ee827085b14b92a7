#include "netconfig/network/network.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::netconfig::network {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTunFlagsFile = "tun_flags";
constexpr std::string_view kDeviceLink = "device";
constexpr std::string_view kAddressFile = "address";
constexpr std::string_view kUnmanagedNotice =
    "NetworkManager does not manage interface(s) {}; exposing kernel network information without profile "
    "editing";

std::atomic<bool> nativeInterfacesLogOnce{false};

std::string HexBytes(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

// The IPv4 subnet of one address entry, when it is one.
std::optional<foundation::network_records::Subnet> IPv4Subnet(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    if (::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) == nullptr) return std::nullopt;
    int prefix = 0;
    if (entry.ifa_netmask != nullptr && entry.ifa_netmask->sa_family == AF_INET) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
      prefix = maskPrefixLength(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
    }
    return foundation::network_records::Subnet{.Ip = text, .Mask = std::to_string(prefix)};
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    // An IPv4-mapped form counts as IPv4; its mask keeps its own width.
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    if (!IN6_IS_ADDR_V4MAPPED(&addr->sin6_addr)) return std::nullopt;
    if (::inet_ntop(AF_INET, &addr->sin6_addr.s6_addr[12], text, sizeof(text)) == nullptr)
      return std::nullopt;
    int prefix = 0;
    if (entry.ifa_netmask != nullptr && entry.ifa_netmask->sa_family == AF_INET6) {
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
      prefix = maskPrefixLength(mask->sin6_addr.s6_addr, 16);
    }
    return foundation::network_records::Subnet{.Ip = text, .Mask = std::to_string(prefix)};
  }
  return std::nullopt;
}

bool IsDockerBridgeName(const std::string& name) {
  static const std::regex pattern{std::string(foundation::network_records::dockerBridgeNamePattern)};
  return std::regex_match(name, pattern);
}

}  // namespace

int maskPrefixLength(const unsigned char* mask, std::size_t size) {
  int ones = 0;
  std::size_t i = 0;
  for (; i < size && mask[i] == 0xff; ++i) ones += 8;
  if (i < size) {
    const unsigned char b = mask[i];
    int bits = 0;
    while (bits < 8 && (b & (0x80 >> bits)) != 0) ++bits;
    // The rest of this byte must be zero.
    if (static_cast<unsigned char>(b << bits) != 0) return 0;
    ones += bits;
    for (++i; i < size; ++i) {
      if (mask[i] != 0) return 0;
    }
  }
  return ones;
}

Result<std::vector<NativeInterface>> listNativeInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return Error("getifaddrs failed", std::error_code(errno, std::generic_category()));
  }
  std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

  struct Collected {
    unsigned index = 0;
    NativeInterface iface;
  };
  std::vector<Collected> found;
  const auto slot = [&found](const char* name) -> Collected& {
    for (auto& c : found) {
      if (c.iface.name == name) return c;
    }
    Collected c;
    c.iface.name = name;
    c.index = ::if_nametoindex(name);
    found.push_back(std::move(c));
    return found.back();
  };
  for (const ifaddrs* e = list.get(); e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    Collected& c = slot(e->ifa_name);
    c.iface.up = c.iface.up || (e->ifa_flags & IFF_UP) != 0;
    c.iface.loopback = c.iface.loopback || (e->ifa_flags & IFF_LOOPBACK) != 0;
    if (e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
      const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
      // An all-zero address (loopback, tunnels) counts as none.
      const bool zero = std::all_of(ll->sll_addr, ll->sll_addr + n, [](unsigned char b) { return b == 0; });
      c.iface.hardwareAddress = zero ? std::string() : HexBytes(ll->sll_addr, n);
      if (ll->sll_ifindex > 0) c.index = static_cast<unsigned>(ll->sll_ifindex);
      continue;
    }
    if (auto subnet = IPv4Subnet(*e)) c.iface.subnets.push_back(std::move(*subnet));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Collected& a, const Collected& b) { return a.index < b.index; });
  std::vector<NativeInterface> out;
  out.reserve(found.size());
  for (auto& c : found) out.push_back(std::move(c.iface));
  return out;
}

bool shouldExposeNativeInterface(const NativeInterface& iface, std::string_view sysClassNet) {
  if (!iface.up || iface.loopback || iface.subnets.empty()) return false;
  const std::string name = foundation::text::ToLower(foundation::text::TrimSpace(iface.name));
  if (name.empty() || name.starts_with("veth") || name.starts_with("docker") || IsDockerBridgeName(name)) {
    return false;
  }
  const std::string tunFlags =
      (fs::path(std::string(sysClassNet)) / iface.name / std::string(kTunFlagsFile)).string();
  struct stat st {};
  return ::stat(tunFlags.c_str(), &st) != 0;
}

foundation::network_records::NetworkInterface nativeEntry(const NativeInterface& iface) {
  foundation::network_records::NetworkInterface entry;
  entry.Name = iface.name;
  entry.InterfaceName = iface.name;
  entry.Subnets = iface.subnets;
  entry.Type = std::string(kNativeInterfaceType);
  entry.State = kNativeInterfaceState;
  entry.StateText = std::string(kNativeInterfaceStateText);
  entry.StateReason = 0;
  entry.MacAddress = iface.hardwareAddress;
  entry.Ip4Connectivity = true;
  entry.Managed = false;
  return entry;
}

std::vector<std::string> mergeNativeInterfaces(Inventory& inventory,
                                               const std::vector<NativeInterface>& interfaces,
                                               std::string_view sysClassNet) {
  std::vector<std::string> added;
  for (const NativeInterface& iface : interfaces) {
    if (inventory.contains(iface.name)) continue;
    if (!shouldExposeNativeInterface(iface, sysClassNet)) continue;
    inventory.emplace(iface.name, nativeEntry(iface));
    added.push_back(iface.name);
  }
  if (!added.empty() && !nativeInterfacesLogOnce.exchange(true)) {
    std::vector<std::string> sorted = added;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& n : sorted) {
      if (!joined.empty()) joined += ", ";
      joined += n;
    }
    foundation::logger::Infof(kUnmanagedNotice, joined);
  }
  return added;
}

void mergeNativeInterfaces(Inventory& inventory) {
  auto interfaces = listNativeInterfaces();
  if (!interfaces) {
    foundation::logger::Info("Error getting native network interfaces");
    foundation::logger::Error(interfaces.error());
    return;
  }
  (void)mergeNativeInterfaces(inventory, *interfaces);
}

Inventory GetNativeInterfaces() {
  Inventory inventory;
  mergeNativeInterfaces(inventory);
  return inventory;
}

Result<std::vector<std::string>> NativeInterfaceNames() {
  struct if_nameindex* raw = ::if_nameindex();
  if (raw == nullptr) return Error("if_nameindex failed", std::error_code(errno, std::generic_category()));
  std::vector<std::pair<unsigned, std::string>> entries;
  for (const struct if_nameindex* p = raw; p->if_index != 0 || p->if_name != nullptr; ++p) {
    if (p->if_name != nullptr) entries.emplace_back(p->if_index, p->if_name);
  }
  ::if_freenameindex(raw);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.second));
  return names;
}

std::vector<std::string> parseMacAddresses(std::string_view output) {
  std::string text = foundation::text::ToLower(output);
  std::replace(text.begin(), text.end(), '-', ':');
  static const std::regex pattern("^([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2})$");
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, pattern)) out.push_back(line);
  }
  return out;
}

Result<std::vector<std::string>> getNativeMacAddress(std::string_view sysClassNet) {
  const fs::path root{std::string(sysClassNet)};
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Error(fmt::format("unable to list {}", root.string()), ec);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(fmt::format("unable to list {}", root.string()), ec);
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string& name : names) {
    std::error_code dev_ec;
    // Interfaces backed by hardware have a "device" link.
    if (!fs::exists(root / name / std::string(kDeviceLink), dev_ec)) continue;
    std::ifstream in(root / name / std::string(kAddressFile));
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const std::string_view address = foundation::text::TrimSpace(text);
    if (address.empty()) continue;
    listing.append(address);
    listing += '\n';
  }
  return parseMacAddresses(listing);
}

}  // namespace lumora::netconfig::network
