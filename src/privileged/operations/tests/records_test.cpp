#include "privileged/operations/records.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumora::privileged::operations {
namespace {

using nlohmann::json;
namespace nr = foundation::network_records;

template <typename T>
Result<T> Read(const json& value) {
  T out;
  LUMORA_TRY(FromRpc(value, out));
  return out;
}

TEST(PrivilegedRecords, EveryRecordReadsBackWhatItWrites) {
  nr::DhcpServerRule rule;
  rule.Network = "eth1";
  rule.Range = {"192.168.10.100", "192.168.10.200"};
  rule.Gateway = "192.168.10.1";
  rule.Dns = {"8.8.8.8", ""};
  const SetDhcpServerArgs dhcp{true, {rule}, {{"02:00:00:00:00:01", "192.168.10.50", "printer", "24h"}}};
  EXPECT_EQ(ToRpc(dhcp), json::parse(R"({"Enabled":true,
      "Rules":[{"Network":"eth1","Range":{"Start":"192.168.10.100","End":"192.168.10.200"},
                "Gateway":"192.168.10.1","Dns":["8.8.8.8",""]}],
      "Reservations":[{"MacAddress":"02:00:00:00:00:01","Ip":"192.168.10.50","Hostname":"printer","LeaseTime":"24h"}]})"));
  auto dhcpBack = Read<SetDhcpServerArgs>(ToRpc(dhcp));
  ASSERT_TRUE(dhcpBack) << dhcpBack.error().message();
  EXPECT_EQ(*dhcpBack, dhcp);

  const UpdateHelperArgs update{"/opt/zk/zk-lumora-runtime", "beta", "1.2.3", -9007199254740993};
  EXPECT_EQ(ToRpc(update), json::parse(R"({"TargetExecutable":"/opt/zk/zk-lumora-runtime","Channel":"beta",
      "Version":"1.2.3","ConnectionID":-9007199254740993})"));
  auto updateBack = Read<UpdateHelperArgs>(ToRpc(update));
  ASSERT_TRUE(updateBack);
  EXPECT_EQ(*updateBack, update);

  const VpnObserveEdgePathReply path{"relay", "no-p2p", 1700000000, -1};
  auto pathBack = Read<VpnObserveEdgePathReply>(ToRpc(path));
  ASSERT_TRUE(pathBack);
  EXPECT_EQ(*pathBack, path);

  const SetNtpArgs ntp{"manual-servers", {"a.example", "192.0.2.1"}, true, true};
  auto ntpBack = Read<SetNtpArgs>(ToRpc(ntp));
  ASSERT_TRUE(ntpBack);
  EXPECT_EQ(*ntpBack, ntp);

  const VpnStartEdgeArgs edge{"bin/edge", {"-c", "x y"}, ""};
  auto edgeBack = Read<VpnStartEdgeArgs>(ToRpc(edge));
  ASSERT_TRUE(edgeBack);
  EXPECT_EQ(*edgeBack, edge);

  nr::DhcpLease lease;
  lease.Expiration = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                           std::chrono::nanoseconds(123456789));
  lease.MacAddress = "02:00:00:00:00:01";
  lease.Ip = "192.168.10.50";
  lease.Hostname = "printer";
  lease.ClientId = "*";
  EXPECT_EQ(ToRpc(lease)["Expiration"], 1700000000123456789LL);
  auto leases = LeasesFromRpc(LeasesToRpc({lease, nr::DhcpLease{}}));
  ASSERT_TRUE(leases) << leases.error().message();
  EXPECT_EQ(*leases, (std::vector<nr::DhcpLease>{lease, nr::DhcpLease{}}));
}

TEST(PrivilegedRecords, AbsentMembersAreZeroAndWrongTypesAreNamed) {
  auto sparse = Read<SetDhcpServerArgs>(json::parse(R"({"Rules":[{"Range":null}],"Extra":[1]})"));
  ASSERT_TRUE(sparse) << sparse.error().message();
  EXPECT_EQ(*sparse, (SetDhcpServerArgs{false, {nr::DhcpServerRule{}}, {}}));

  auto profile = Read<SetNetworkInterfaceArgs>(json::parse(R"({"Name":"eth0"})"));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Profile, json::object()) << "an absent profile is an empty one";

  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "privileged RPC argument must be an object"},
      {"null", "privileged RPC argument must be an object"},
      {R"({"Enabled":1})", "privileged RPC argument Enabled must be a boolean"},
      {R"({"Rules":[{"Dns":"8.8.8.8"}]})", "privileged RPC argument Rules[0].Dns must be a list"},
      {R"({"Rules":[{},{"Range":{"End":false}}]})",
       "privileged RPC argument Rules[1].Range.End must be a text"},
      {R"({"Reservations":[{"LeaseTime":24}]})",
       "privileged RPC argument Reservations[0].LeaseTime must be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto read = Read<SetDhcpServerArgs>(json::parse(c.value));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
  // A reply is named as a reply.
  auto reply = LeasesFromRpc(json::parse(R"([{"Expiration":"2024-01-01T00:00:00Z"}])"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "privileged RPC reply [0].Expiration must be a 64-bit integer");
  VpnStartEdgeReply pid;
  const Status notObject = FromRpc(json(4242), pid);
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().message(), "privileged RPC reply must be an object");
}

}  // namespace
}  // namespace lumora::privileged::operations
