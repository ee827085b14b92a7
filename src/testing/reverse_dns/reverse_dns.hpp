#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "testing/test_support/test_support.hpp"

// Test-only: a DNS server that answers every reverse look-up ("in-addr.arpa")
// of the test's network namespace itself, fast: dnsmasq on 127.0.0.1:53 with
// the given records, "no such name" for every other address, and nothing
// forwarded (or, silent, one that never answers). An /etc/resolv.conf naming it is bind-mounted over the
// machine's for the life of the object, so that the programs the test
// starts (nmap reads the file itself) use it.
//
// Needs the test's own network namespace (netns::EnterTestNetwork) and
// private mount namespace (stand_ins::EnterPrivateMounts), both entered at
// the start of main(), and the dnsmasq program.
namespace lumora::testing::reverse_dns {

// The name an IPv4 address resolves to.
struct PtrRecord {
  std::string address;  // dotted IPv4 address
  std::string name;
};

class ReverseDns {
 public:
  // Started and answering; null with the reason in `problem` otherwise.
  static std::unique_ptr<ReverseDns> Start(const std::vector<PtrRecord>& records, std::string* problem);
  // A server that takes every query and never answers (a socket of this
  // process that is never read), so that a look-up waits for its time-out.
  static std::unique_ptr<ReverseDns> StartSilent(std::string* problem);
  // Stops the server and gives the machine's resolv.conf back.
  ~ReverseDns();
  ReverseDns(const ReverseDns&) = delete;
  ReverseDns& operator=(const ReverseDns&) = delete;

 private:
  struct Impl;
  explicit ReverseDns(std::unique_ptr<Impl> impl);
  // What both kinds of server need before they start.
  static std::unique_ptr<Impl> Prepare(std::string* problem);
  std::unique_ptr<Impl> impl_;
};

// The reverse look-up name of a dotted IPv4 address
// ("198.51.100.2" -> "2.100.51.198.in-addr.arpa").
std::string ReverseName(const std::string& address);

}  // namespace lumora::testing::reverse_dns
