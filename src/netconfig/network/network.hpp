#pragma once

// The interface inventory as the kernel reports it (the interfaces that no
// connection manager controls: names, IPv4 subnets and hardware addresses)
// and the hardware addresses of the physical network cards.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

namespace lumora::netconfig::network {

// Where the kernel lists its network interfaces.
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

inline constexpr std::string_view kNativeInterfaceType = "ethernet";
inline constexpr std::uint32_t kNativeInterfaceState = 100;
inline constexpr std::string_view kNativeInterfaceStateText = "active";

// The inventory: interface name -> entry, in ascending byte order of names.
using Inventory = std::map<std::string, foundation::network_records::NetworkInterface>;

// One interface as the operating system lists it.
struct NativeInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hardwareAddress;                               // lower case, ":"-separated; empty when none
  std::vector<foundation::network_records::Subnet> subnets;  // IPv4 only, mask as a decimal prefix length
};

// The system's interfaces in its own (index) order.
Result<std::vector<NativeInterface>> listNativeInterfaces();

// The prefix length of a netmask given as bytes; 0 when the one bits are not
// one contiguous run from the start.
int maskPrefixLength(const unsigned char* mask, std::size_t size);

// Whether a kernel interface is listed: up, not loopback, with an IPv4
// subnet, a name that (trimmed, lower-cased) is not empty and is not a veth,
// docker or docker-bridge name, and no "tun_flags" file under
// `sysClassNet`/<name> (TUN and TAP devices stay hidden).
bool shouldExposeNativeInterface(const NativeInterface& iface, std::string_view sysClassNet = kSysClassNet);

// The kernel-only entry of an interface.
foundation::network_records::NetworkInterface nativeEntry(const NativeInterface& iface);

// Adds every shown kernel interface that the inventory does not hold yet.
// Returns the names added. The first call in the process that adds any logs
// the notice of unmanaged interfaces once.
std::vector<std::string> mergeNativeInterfaces(Inventory& inventory,
                                               const std::vector<NativeInterface>& interfaces,
                                               std::string_view sysClassNet = kSysClassNet);
// The same with the system's interfaces; a listing failure is logged and
// adds nothing.
void mergeNativeInterfaces(Inventory& inventory);

// The inventory without a connection manager: the kernel-only entries.
Inventory GetNativeInterfaces();

// The names of the system's network interfaces, in index order.
Result<std::vector<std::string>> NativeInterfaceNames();

// The hardware addresses of the interfaces under `sysClassNet` that have a
// "device" link (physical cards), in name order, lower case, ":"-separated.
Result<std::vector<std::string>> getNativeMacAddress(std::string_view sysClassNet = kSysClassNet);

// The lines of a listing that are exactly six two-digit hexadecimal groups
// separated by ":" or "-", lower-cased with "-" replaced by ":".
std::vector<std::string> parseMacAddresses(std::string_view output);

}  // namespace lumora::netconfig::network
