#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/host_scan/report.hpp"

namespace lumora::app::host_scan {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE nmaprun>\n"
    "<nmaprun scanner=\"nmap\" args=\"nmap -sn -T4 -PR -oX - 10.0.0.1/24\" version=\"7.93\">\n";
constexpr std::string_view kTail =
    "<runstats><finished elapsed=\"1.27\" exit=\"success\"/></runstats>\n</nmaprun>\n";

std::string Report(std::string_view hosts) {
  return std::string(kHead) + std::string(hosts) + std::string(kTail);
}

TEST(ReportTest, ReadsEachHostByTheRules) {
  struct Case {
    std::string name;
    std::string hosts;
    std::vector<ReportHost> want;
  };
  const std::vector<Case> cases = {
      {"a full host",
       R"(<host><status state="up"/><address addr="10.0.0.5" addrtype="ipv4"/>)"
       R"(<address addr="00:11:22:33:44:55" addrtype="mac" vendor="Acme"/>)"
       R"(<hostnames><hostname name="printer" type="PTR"/></hostnames></host>)",
       {{"10.0.0.5", "00:11:22:33:44:55", "Acme", "printer"}}},
      {"the last ipv4 and mac address, the first host name",
       R"(<host><address addr="10.0.0.6" addrtype="ipv4"/><address addr="aa:aa:aa:aa:aa:aa" addrtype="mac" vendor="First"/>)"
       R"(<address addr="fe80::1" addrtype="ipv6"/><address addr="10.0.0.7" addrtype="ipv4"/>)"
       R"(<address addr="bb:bb:bb:bb:bb:bb" addrtype="mac"/>)"
       R"(<hostnames><hostname name="one"/><hostname name="two"/></hostnames><hostnames><hostname name="three"/></hostnames></host>)",
       {{"10.0.0.7", "bb:bb:bb:bb:bb:bb", "", "one"}}},
      {"a host without a mac address or name",
       R"(<host><address addr="10.0.0.1" addrtype="ipv4"/><hostnames></hostnames></host>)",
       {{"10.0.0.1", "", "", ""}}},
      {"hosts without an ipv4 address are left out, the others kept in order",
       R"(<host><address addr="cc:cc:cc:cc:cc:cc" addrtype="mac" vendor="Only Mac"/></host>)"
       R"(<host><address addr="10.0.0.9" addrtype="ipv4"/></host>)"
       R"(<host><address addr="fe80::2" addrtype="ipv6"/></host>)"
       R"(<host><address addrtype="ipv4"/></host>)"
       R"(<host><address addr="10.0.0.8" addrtype="ipv4"/></host>)",
       {{"10.0.0.9", "", "", ""}, {"10.0.0.8", "", "", ""}}},
      {"entities are decoded, other elements ignored",
       R"(<hosthint><address addr="10.0.0.99" addrtype="ipv4"/></hosthint>)"
       R"(<host><address addr="10.0.0.3" addrtype="ipv4"/><address addr="dd:dd:dd:dd:dd:dd" addrtype="mac" vendor="A&amp;B"/>)"
       R"(<hostnames><hostname name="x&#10;y"/></hostnames></host>)",
       {{"10.0.0.3", "dd:dd:dd:dd:dd:dd", "A&B", "x\ny"}}},
      {"no host", "", {}},
  };
  for (const Case& c : cases) {
    auto devices = ReadReport(Report(c.hosts));
    ASSERT_TRUE(devices) << c.name << ": " << devices.error().message();
    EXPECT_EQ(*devices, c.want) << c.name;
  }
}

TEST(ReportTest, RefusesWhatIsNoReport) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "cannot read the nmap report: No document element found at byte 0"},
      {"nmap: command failed\n", "cannot read the nmap report: No document element found at byte 21"},
      {"<nmaprun><host></nmaprun>", "cannot read the nmap report: Start-end tags mismatch at byte 17"},
      {Report("<host>").substr(0, 200), "cannot read the nmap report: Start-end tags mismatch at byte 199"},
      {"<report><host/></report>", "cannot read the nmap report: root element \"report\", want \"nmaprun\""},
      // A C1 control in the name is escaped.
      {"<r\xc2\x85/>", "cannot read the nmap report: root element \"r\\xc2\\x85\", want \"nmaprun\""},
  };
  for (const auto& [text, want] : cases) {
    auto devices = ReadReport(text);
    ASSERT_FALSE(devices) << text;
    EXPECT_EQ(devices.error().message(), want);
  }
}

TEST(ReportTest, HostileReportsStayBounded) {
  // A document entity is not expanded: no entity definitions are read.
  auto laughs = ReadReport(
      "<!DOCTYPE nmaprun [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<nmaprun><host><address addr=\"10.0.0.1\" addrtype=\"ipv4\"/>"
      "<hostnames><hostname name=\"&b;\"/></hostnames></host></nmaprun>");
  ASSERT_TRUE(laughs) << laughs.error().message();
  ASSERT_EQ(laughs->size(), 1u);
  EXPECT_EQ((*laughs)[0].hostname, "&b;");

  // Deep nesting inside a host is not walked, and does not exhaust the stack.
  std::string deep = "<host><address addr=\"10.0.0.2\" addrtype=\"ipv4\"/>";
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  deep += "</host>";
  auto nested = ReadReport(Report(deep));
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->size(), 1u);

  // Many hosts and long attribute values are read as they are.
  std::string many;
  const std::string longName(100000, 'n');
  for (int i = 0; i < 20000; ++i) {
    many += "<host><address addr=\"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
            "\" addrtype=\"ipv4\"/><hostnames><hostname name=\"" + (i == 0 ? longName : "h") +
            "\"/></hostnames></host>";
  }
  auto big = ReadReport(Report(many));
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_EQ(big->size(), 20000u);
  EXPECT_EQ(big->front().hostname, longName);
  EXPECT_EQ(big->back().ip, "10.0.78.31");
}

}  // namespace
}  // namespace lumora::app::host_scan
