#pragma once

// Port checks: whether this process could bind a port on every local
// address at the moment of the test. The test socket is closed before the
// answer is returned, so a free port is still free afterwards.
//
// Each returns free or not; an error means the test itself failed. A port
// that is in use (or that this process may not bind) is "not free", never
// an error.

#include <cstdint>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::netconfig::ports {

inline constexpr std::string_view kUnsupportedProtocol = "protocollo non supportato, usa 'tcp' o 'udp'";

// A TCP listener on every local address (both IP families where the host
// has IPv6) at the port.
Result<bool> IsTcpPortFree(std::int64_t port);
// A UDP socket bound the same way.
Result<bool> IsUdpPortFree(std::int64_t port);
// TCP first (its error is returned), then UDP also when TCP is in use;
// free only when both are.
Result<bool> IsPortFreeBoth(std::int64_t port);
// By protocol, without regard to letter case: "tcp", "udp" or "tcp,udp";
// any other text fails with kUnsupportedProtocol.
Result<bool> IsPortFreeAll(std::string_view protocol, std::int64_t port);

// Whether a bind failure means "in use": its text (any case) says the
// address is already in use, "only one usage", "bind: cannot assign
// requested address" or "permission denied".
bool isAddrInUse(const Error& error);

}  // namespace lumora::netconfig::ports
