#pragma once

#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "webserver/certificates/ip_address.hpp"

// The machine facts that go into the server certificate's names. The
// certificate store takes them as functions so that tests can pass fixed
// values; these are the real ones.
namespace lumora::webserver::certificates {

// The machine's host name.
Result<std::string> SystemHostname();

// The address part of every IPv4 and IPv6 address of every network
// interface, loopback and link-local included, in the order the system
// lists them (repeats are left in).
Result<std::vector<IpAddress>> SystemInterfaceAddresses();

}  // namespace lumora::webserver::certificates
