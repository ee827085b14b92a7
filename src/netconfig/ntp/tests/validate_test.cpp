#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netconfig/ntp/validate.hpp"

namespace lumora::netconfig::ntp {
namespace {

using Servers = std::vector<std::string>;

TEST(ValidateNtpConfiguration, AcceptsAndCleansTheListsItShould) {
  struct Case {
    std::string mode;
    Servers in;
    Servers want;
  };
  const std::vector<Case> cases = {
      {"auto", {}, {}},
      {"manual", {}, {}},
      {"manual-servers", {"192.0.2.1"}, {"192.0.2.1"}},
      {"manual-servers",
       {"  pool.example.org  ", "[::1]", "2001:db8::5"},
       {"pool.example.org", "::1", "2001:db8::5"}},
      // A host name keeps its trailing dot.
      {"auto", {"time.example.", "a-b.c1"}, {"time.example.", "a-b.c1"}},
      // Repeats go, also once trimmed and once unbracketed.
      {"manual-servers",
       {"ntp1", " ntp1", "[192.0.2.9]", "192.0.2.9", "ntp2"},
       {"ntp1", "192.0.2.9", "ntp2"}},
      // 16 entries are allowed.
      {"manual-servers", Servers(16, "ntp.example"), {"ntp.example"}},
      {"auto", {std::string(63, 'a') + ".example"}, {std::string(63, 'a') + ".example"}},
      {"auto", {"1.example"}, {"1.example"}},
  };
  for (const Case& c : cases) {
    auto got = ValidateNtpConfiguration(c.mode, c.in);
    ASSERT_TRUE(got) << c.mode << " " << (c.in.empty() ? "" : c.in.front()) << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.mode;
  }
}

TEST(ValidateNtpConfiguration, RefusesWithTheTextOfTheFirstFault) {
  struct Case {
    std::string mode;
    Servers in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"Auto", {}, kInvalidMode},
      {"", {}, kInvalidMode},
      {"manual-servers ", {"ntp"}, kInvalidMode},
      // Counted before repeats are removed.
      {"auto", Servers(17, "ntp.example"), kTooManyServers},
      {"manual-servers", {}, kServerRequired},
      {"manual-servers", {"ntp", ""}, kInvalidServer},
      {"auto", {"   "}, kInvalidServer},
      {"auto", {std::string(254, 'a')}, kInvalidServer},
      {"auto", {std::string(64, 'a') + ".example"}, kInvalidServer},
      {"auto", {"[ntp.example]"}, kInvalidBracketedAddress},
      {"auto", {"[]"}, kInvalidBracketedAddress},
      {"auto", {"256.1.1.1"}, kInvalidAddress},
      {"auto", {"1.2.3"}, kInvalidAddress},
      {"auto", {"01.2.3.4"}, kInvalidAddress},
      {"auto", {"-ntp.example"}, kInvalidServer},
      {"auto", {"ntp-.example"}, kInvalidServer},
      {"auto", {"ntp..example"}, kInvalidServer},
      {"auto", {"ntp.example.."}, kInvalidServer},
      {"auto", {"ntp_1.example"}, kInvalidServer},
      {"auto", {"ntp.example:123"}, kInvalidServer},
      {"auto", {"ntp example"}, kInvalidServer},
      {"auto", {"ntp\nserver evil"}, kInvalidServer},
      {"auto", {"ntp;reboot"}, kInvalidServer},
      {"auto", {"ntp#x"}, kInvalidServer},
      {"auto", {"a/b"}, kInvalidServer},
      {"auto", {"[::1"}, kInvalidServer},
      {"auto", {"bücher.example"}, kInvalidServer},
      {"auto", {"fe80::1%eth0"}, kInvalidServer},
  };
  for (const Case& c : cases) {
    auto got = ValidateNtpConfiguration(c.mode, c.in);
    ASSERT_FALSE(got) << c.mode << " '" << (c.in.empty() ? "" : c.in.back()) << "'";
    EXPECT_EQ(got.error().message(), c.want) << c.mode << " '" << (c.in.empty() ? "" : c.in.back()) << "'";
  }
}

TEST(UniqueStrings, TrimsDropsEmptyAndKeepsFirstSeenOrder) {
  EXPECT_EQ(uniqueStrings({" b", "a", "", "b ", "  ", "a", "c"}), (Servers{"b", "a", "c"}));
}

}  // namespace
}  // namespace lumora::netconfig::ntp
