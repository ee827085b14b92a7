// The privileged operations over the real RPC between two processes: a
// server program (operations_server.cpp) serving every operation through
// recording back-ends, as the supervisor or as a helper of a scope, and the
// calls of this test. What the back-ends were asked is read from the
// server's record file, its audit lines from its log.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/io_threads.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "privileged/operations/client.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/operations/policy.hpp"
#include "privileged/operations/records.hpp"
#include "privileged/operations/tests/token.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/registry.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/token.hpp"
#include "testing/privileged_backends/privileged_backends.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::privileged::operations {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace launcher = platform::process_launcher;
namespace backends = testing::privileged_backends;
using testing::test_support::Eventually;
using testing::test_support::LogCapture;
using testing::test_support::ReadFile;
using testing::test_support::Scaled;
using testing::test_support::ScopedEnv;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

constexpr std::string_view kAudit = "Privileged RPC operation";

// One serving process: the helper switch and scope it is started with, and
// the scope label it answers.
struct Serving {
  const char* name;
  const char* helper;  // null: unset (the supervisor)
  const char* scope;
  std::string_view label;
};
const Serving kSupervisor{"supervisor", nullptr, nullptr, kScopeServiceSupervisor};
const Serving kSystemHelper{"system helper", "1", "system", kScopeSystem};
const Serving kServiceHelper{"service helper", "1", " service ", kScopeService};
const Serving kVpnDriverHelper{"vpn-driver helper", "1", "vpn-driver", kScopeVpnDriver};

// The server program, started for one test and killed at its end.
class ServerProcess {
 public:
  explicit ServerProcess(const Serving& serving) {
    if (!dir_.ok()) {
      problem_ = "no temporary directory";
      return;
    }
    std::vector<std::string> env = launcher::EnvironmentWithoutSecrets();
    env.push_back(std::string(rpc::kEnvToken) + "=" + kToken);
    std::vector<std::string> keep = {std::string(rpc::kEnvToken)};
    if (serving.helper != nullptr) {
      env.push_back(std::string(kEnvHelper) + "=" + serving.helper);
      keep.emplace_back(kEnvHelper);
    }
    if (serving.scope != nullptr) {
      env.push_back(std::string(kEnvScope) + "=" + serving.scope);
      keep.emplace_back(kEnvScope);
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      problem_ = "no pipe";
      return;
    }
    launcher::LaunchOptions options;
    options.argv = {LUMORA_OPERATIONS_TEST_SERVER, dir_.str()};
    options.environment = env;
    options.keep_secrets = keep;
    options.stdout_target = launcher::StdioTarget::Descriptor(out[1]);
    options.stderr_target = launcher::StdioTarget::OpenPath(Log(), O_WRONLY | O_CREAT | O_APPEND);
    auto pid = launcher::SystemLauncher().Launch(options);
    ::close(out[1]);
    if (!pid) {
      ::close(out[0]);
      problem_ = pid.error().message();
      return;
    }
    pid_ = *pid;
    const std::string line = ReadLine(out[0], Scaled(10s));
    ::close(out[0]);
    if (line.rfind("port ", 0) != 0) {
      problem_ = "the server printed no port: " + ReadFile(Log());
      return;
    }
    port_ = line.substr(5);
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      (void)launcher::WaitForExit(pid_);
    }
  }

  const std::string& problem() const { return problem_; }
  const std::string& port() const { return port_; }

  // One call at the server's port.
  Status Call(boost::asio::io_context& io, std::string_view method, const json& params,
              json* reply = nullptr) {
    return rpc::callAtPort(io, port_, method, params, reply, Scaled(10s));
  }

  // The records of the back-end calls since the last time.
  std::vector<json> TakeCalls() {
    const std::string text = ReadFile(dir_.path() / "calls.jsonl");
    std::vector<json> calls;
    for (const std::string& line : testing::test_support::SplitLines(text.substr(callsRead_))) {
      calls.push_back(json::parse(line));
    }
    callsRead_ = text.size();
    return calls;
  }

  // The server's log since the last time.
  std::string TakeLog() {
    const std::string text = ReadFile(Log());
    std::string fresh = text.substr(logRead_);
    logRead_ = text.size();
    return fresh;
  }

  // The next call of `call` fails with `text` (until cleared).
  void FailCall(std::string_view call, std::string_view text) {
    WriteFile(dir_.path() / ("fail-" + std::string(call)), text);
  }
  void ClearFailure(std::string_view call) { fs::remove(dir_.path() / ("fail-" + std::string(call))); }

  // Stalls `call` until Release.
  void Stall(std::string_view call) { ASSERT_EQ(::mkfifo(Fifo(call).c_str(), 0600), 0); }
  // True once the back-end was asked for `call` (its record comes before
  // its stall).
  bool Called(std::string_view call) {
    for (const std::string& line : testing::test_support::SplitLines(ReadFile(dir_.path() / "calls.jsonl"))) {
      if (json::parse(line)["call"] == call) return true;
    }
    return false;
  }
  // Lets the stalled `call` go on; it must have been called.
  void Release(std::string_view call) {
    const int fd = ::open(Fifo(call).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    fs::remove(Fifo(call));
  }

  // The exit status once the server ended within `deadline`.
  std::optional<launcher::ExitStatus> WaitForEnd(std::chrono::milliseconds deadline) {
    int status = 0;
    const bool ended = Eventually(
        [&] {
          const pid_t done = ::waitpid(pid_, &status, WNOHANG);
          return done == pid_;
        },
        deadline);
    if (!ended) return std::nullopt;
    exited_ = true;
    return launcher::ExitStatus::FromWaitStatus(status);
  }

  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  std::string Log() const { return dir_.File("server.log"); }
  std::string Fifo(std::string_view call) const { return dir_.File("stall-" + std::string(call)); }

  static std::string ReadLine(int fd, std::chrono::milliseconds deadline) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  TempDir dir_{"lumora-privops-"};
  std::string problem_;
  std::string port_;
  int pid_ = -1;
  bool exited_ = false;
  std::size_t callsRead_ = 0;
  std::size_t logRead_ = 0;
};

std::string AuditLine(std::string_view label, std::string_view scope) {
  return fmt::format("Privileged RPC operation: {} scope={}", label, scope);
}

std::string ErrorOf(const Status& st) { return st ? std::string() : st.error().message(); }

// One operation with an argument that passes its checks: what its back-end
// is then asked, and what it answers.
struct Op {
  std::string_view method;
  OperationClass cls;
  std::string_view words;
  std::string_view label;  // empty: not audited
  json params;
  json record;  // the back-end call; null: none
  json reply;   // the answer; null: the error below
  std::string error = {};
};

json Call(std::string_view name, json args) {
  return json{{"call", std::string(name)}, {"args", std::move(args)}};
}

const json kDhcpRule =
    json::parse(R"({"Network":"eth1","Range":{"Start":"192.168.10.100","End":"192.168.10.200"},
    "Gateway":"192.168.10.1","Dns":["8.8.8.8","","1.1.1.1"]})");
const json kDhcpReservation = json::parse(
    R"({"MacAddress":"02:00:00:00:00:01","Ip":"192.168.10.50","Hostname":"printer","LeaseTime":"24h"})");
const json kProfile = json::parse(R"({"Connection":{"ID":"Wired","AutoConnect":true,"InterfaceName":"eth0"},
    "IPv4":{"Method":"manual","Addresses":{"Rows":[{"Address":"192.168.1.10","Mask":"24","Gateway":"192.168.1.1"}]},
            "Dns":{"Automatic":false,"Rows":[{"Server":"1.1.1.1"}]},"Routes":{"Automatic":true,"Rows":[]}}})");
const json kVpnFirewall = json::parse(R"({"Tap":"zklumora0","NetworkInterfaces":["eth0",""],
    "ManualRoutes":["10.1.0.0/16","10.2.0.0/255.255.0.0"],"WhitelistRanges":["192.168.10.10-192.168.10.20"]})");
const json kEdge = json::parse(R"({"EdgePath":"/opt/zk-lumora/bin/n3n-edge",
    "Args":["-c","community","-k","pass word;$(x) \"q\"","-O","tuntap.name=zklumora0","start"],
    "PidFile":"/var/lib/zk-lumora/bin/edge.pid"})");
const json kUpdate = json::parse(
    R"({"TargetExecutable":" /opt/zk-lumora/zk-lumora-runtime ","Channel":"stable","Version":"1.2.3","ConnectionID":77})");

std::vector<Op> Operations() {
  const json forwardings = {"8080;tcp;192.168.10.20:80", "53;udp;192.168.10.2:53"};
  const json nat = {"10.0.0.5;192.168.10.5"};
  const json routes = {"eth0;eth1", ""};
  return {
      {kMethodPing, OperationClass::kAny, "", "", true, nullptr, true},
      {kMethodInitPortForwarding, OperationClass::kSystem, kWordsPortForwarding, kLabelPortForwardingInit,
       forwardings, Call("InitPortForwarding", {{"items", forwardings}}), true},
      {kMethodResetPortForwarding, OperationClass::kSystem, kWordsPortForwarding, kLabelPortForwardingReset,
       forwardings, Call("ResetPortForwarding", {{"items", forwardings}}), true},
      {kMethodInitOneToOneNat, OperationClass::kSystem, kWordsOneToOneNat, kLabelOneToOneNatInit, nat,
       Call("InitOneToOneNat", {{"items", nat}}), true},
      {kMethodResetOneToOneNat, OperationClass::kSystem, kWordsOneToOneNat, kLabelOneToOneNatReset, nat,
       Call("ResetOneToOneNat", {{"items", nat}}), true},
      {kMethodInitGatewayRoutes, OperationClass::kSystem, kWordsGatewayRoutes, kLabelGatewayRoutesInit,
       routes, Call("InitGatewayRoutes", {{"items", routes}}), true},
      {kMethodResetGatewayRoutes, OperationClass::kSystem, kWordsGatewayRoutes, kLabelGatewayRoutesReset,
       routes, Call("ResetGatewayRoutes", {{"items", routes}}), true},
      {kMethodSetApn, OperationClass::kSystem, kWordsMobileApn, kLabelMobileApnSet, "internet.Example-1",
       Call("SetApn", {{"apn", "internet.Example-1"}}), true},
      {kMethodSetDhcpServer,
       OperationClass::kSystem,
       kWordsDhcpServer,
       kLabelDhcpServerSet,
       {{"Enabled", true}, {"Rules", {kDhcpRule}}, {"Reservations", {kDhcpReservation}}, {"Unknown", 1}},
       Call("SetDhcpServer", {{"directory", "/etc/dnsmasq.d"},
                              {"enabled", true},
                              {"rules", {kDhcpRule}},
                              {"reservations", {kDhcpReservation}}}),
       true},
      {kMethodGetDhcpLeases, OperationClass::kSystem, kWordsDhcpLeases, kLabelDhcpLeasesRead, true,
       Call("GetDhcpLeases", {{"path", "/var/lib/misc/dnsmasq.zk-lumora.leases"}}),
       LeasesToRpc(backends::CannedLeases())},
      {kMethodSetNetworkInterface,
       OperationClass::kSystem,
       kWordsNetworkInterface,
       kLabelNetworkInterfaceSet,
       {{"Name", "eth0"}, {"Profile", kProfile}},
       Call("SetNetworkInterface", {{"name", "eth0"}, {"profile", kProfile}}),
       true},
      {kMethodSetChrony,
       OperationClass::kSystem,
       kWordsChrony,
       kLabelChronySet,
       {{"ClientMode", "manual-servers"},
        {"ClientServers", {"ntp.example.org", "192.0.2.123"}},
        {"ServerEnabled", true}},
       Call("setChronyService", {{"unit", "chrony.service"},
                                 {"clientMode", "manual-servers"},
                                 {"clientServers", {"ntp.example.org", "192.0.2.123"}},
                                 {"serverEnabled", true}}),
       true},
      {kMethodSetNtp,
       OperationClass::kSystem,
       kWordsNtp,
       kLabelNtpSet,
       {{"ClientMode", "manual-servers"},
        {"ClientServers", {"[::1]", " time.example.org. ", "2001:db8::1"}},
        {"ServerEnabled", true}},
       Call("setSystemNtp", {{"clientMode", "manual-servers"},
                             {"clientServers", {"[::1]", " time.example.org. ", "2001:db8::1"}},
                             {"serverEnabled", nullptr}}),
       true},
      {kMethodSetAutomaticNtpLegacy, OperationClass::kSystem, kWordsNtpLegacy, kLabelNtpLegacyAutomatic,
       false, Call("SetAutomaticNtpLegacy", {{"on", false}}), true},
      {kMethodSetNtpServersLegacy,
       OperationClass::kSystem,
       kWordsNtpLegacy,
       kLabelNtpLegacyServers,
       {{"Automatic", true}, {"Servers", {"192.0.2.1"}}},
       Call("SetNtpServersLegacy", {{"automatic", true}, {"servers", {"192.0.2.1"}}}),
       true},
      {kMethodServiceCommand,
       OperationClass::kService,
       kWordsServiceCommand,
       "service:stop",
       {{"Action", "stop"}},
       Call(backends::kCallServiceStop, json::object()),
       true},
      {kMethodStartUpdateHelper, OperationClass::kSupervisorOnly, kWordsUpdateHelperStart,
       kLabelUpdateHelperStart, kUpdate, Call("startUpdateHelper", {{"args", kUpdate}}), true},
      {kMethodPrepareUpdateFilesystem,
       OperationClass::kSupervisorOnly,
       kWordsUpdateFilesystem,
       kLabelUpdateFilesystemPrepare,
       {{"TargetExecutable", "/opt/zk-lumora/zk-lumora-runtime"}},
       Call("prepareUpdateFilesystem", {{"targetExecutable", "/opt/zk-lumora/zk-lumora-runtime"}}),
       true},
      {kMethodNightWardenPrepareForUpdate, OperationClass::kSupervisorOnly, kWordsNightWardenUpdate,
       kLabelNightWardenPrepareUpdate, true, Call("nightWardenPrepareForUpdate", json::object()), true},
      {kMethodMarkUpdateHealthy,
       OperationClass::kSupervisorOnly,
       kWordsUpdateHealth,
       kLabelUpdateGuardMarkHealthy,
       {{"Version", " 2.0.0 "}},
       Call("markUpdateHealthy", {{"version", "2.0.0"}}),
       true},
      // The driver maintenance of this platform always fails after its
      // audit line.
      {kMethodReinstallVpnDriver, OperationClass::kVpnDriver, kWordsVpnDriver, kLabelVpnDriverReinstall, true,
       nullptr, nullptr, std::string(kErrVpnDriverUnsupported)},
      {kMethodVpnInitFirewall, OperationClass::kSystem, kWordsVpnFirewall, kLabelVpnFirewallInit,
       kVpnFirewall, Call("InitFirewall", {{"args", kVpnFirewall}}), true},
      {kMethodVpnResetFirewall, OperationClass::kSystem, kWordsVpnFirewall, kLabelVpnFirewallReset,
       kVpnFirewall, Call("ResetFirewall", {{"args", kVpnFirewall}}), true},
      {kMethodVpnAddRoutes,
       OperationClass::kSystem,
       kWordsVpnRoutes,
       kLabelVpnRoutesAdd,
       {"10.254.254.1", "zklumora0", "10.1.0.0/16", "10.2.0.0/24"},
       Call("AddRoutes", {{"args", {"10.254.254.1", "zklumora0", "10.1.0.0/16", "10.2.0.0/24"}}}),
       true},
      {kMethodVpnResetRoutes,
       OperationClass::kSystem,
       kWordsVpnRoutes,
       kLabelVpnRoutesReset,
       {"zklumora0"},
       Call("ResetRoutes", {{"args", {"zklumora0"}}}),
       true},
      {kMethodVpnGetTapIp,
       OperationClass::kSystem,
       kWordsVpnTapIp,
       kLabelVpnTapIpGet,
       {"zklumora0"},
       Call("GetTapIp", {{"args", {"zklumora0"}}}),
       std::string(backends::kTapIpOutput)},
      {kMethodVpnStartEdge,
       OperationClass::kSystem,
       kWordsVpnEdge,
       kLabelVpnEdgeStart,
       kEdge,
       Call("startPrivilegedEdge",
            {{"edgePath", kEdge["EdgePath"]}, {"args", kEdge["Args"]}, {"pidFile", kEdge["PidFile"]}}),
       {{"Pid", backends::kEdgePid}}},
      {kMethodVpnStopEdge, OperationClass::kSystem, kWordsVpnEdge, kLabelVpnEdgeStop, true,
       Call("stopPrivilegedEdge", json::object()), true},
      {kMethodVpnEdgeRunning, OperationClass::kSystem, kWordsVpnEdge, "", true,
       Call("privilegedEdgeRunning", json::object()), true},
      {kMethodVpnObserveEdgePath,
       OperationClass::kSystem,
       kWordsVpnEdgePath,
       "",
       {{"PeerIP", "10.254.254.11"}},
       Call("observeN3NEdgePath", {{"peerIp", "10.254.254.11"}}),
       ToRpc(backends::CannedEdgePath())},
      {kMethodVpnEnsureEdgeFirewallRule,
       OperationClass::kSystem,
       kWordsVpnEdgeFirewall,
       kLabelVpnEdgeFirewallEnsure,
       {{"ExePath", "C:/zk/edge.exe"}, {"AppName", "ZK Lumora"}},
       nullptr,
       true},
  };
}

// The refusal of `op` by `serving`, or nothing when it may perform it.
std::optional<std::string> Refusal(const Op& op, const Serving& serving) {
  if (serving.helper == nullptr || op.cls == OperationClass::kAny) return std::nullopt;
  const auto ruleB = [&](std::string_view scope) -> std::optional<std::string> {
    if (serving.label == scope) return std::nullopt;
    return fmt::format("{} denied on on-demand privileged helper scope \"{}\"", op.words, serving.label);
  };
  switch (op.cls) {
    case OperationClass::kSystem:
      return ruleB(kScopeSystem);
    case OperationClass::kService:
      return ruleB(kScopeService);
    case OperationClass::kVpnDriver:
      return ruleB(kScopeVpnDriver);
    case OperationClass::kSupervisorOnly:
      return fmt::format("{} denied on on-demand privileged helper", op.words);
    default:
      return std::nullopt;
  }
}

class OperationsRpcTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> Serve(const Serving& serving) {
    auto server = std::make_unique<ServerProcess>(serving);
    EXPECT_EQ(server->problem(), "");
    if (server->problem().empty()) rpc::SetPort(server->port());
    return server;
  }

  ScopedEnv token_{rpc::kEnvToken, kToken.c_str()};
  foundation::io_threads::IoThreads io_{2};
};

TEST_F(OperationsRpcTest, EachServingProcessPerformsExactlyTheOperationsOfItsScope) {
  for (const Serving& serving : {kSupervisor, kSystemHelper, kServiceHelper, kVpnDriverHelper}) {
    SCOPED_TRACE(serving.name);
    auto server = Serve(serving);
    if (!server->problem().empty()) return;
    for (const Op& op : Operations()) {
      SCOPED_TRACE(op.method);
      json reply = "untouched";
      const Status done = server->Call(io_.io(), op.method, op.params, &reply);
      const std::string log = server->TakeLog();
      const std::vector<json> calls = server->TakeCalls();
      if (const auto refusal = Refusal(op, serving)) {
        EXPECT_EQ(ErrorOf(done), *refusal);
        EXPECT_EQ(reply, "untouched");
        EXPECT_TRUE(calls.empty()) << "a refused operation does nothing";
        EXPECT_EQ(log.find(kAudit), std::string::npos) << "a refusal is not audited: " << log;
        continue;
      }
      if (op.error.empty()) {
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(reply, op.method == kMethodHelperScope ? json(serving.label) : op.reply);
      } else {
        EXPECT_EQ(ErrorOf(done), op.error);
      }
      if (op.label.empty()) {
        EXPECT_EQ(log.find(kAudit), std::string::npos) << log;
      } else {
        EXPECT_NE(log.find(AuditLine(op.label, serving.label)), std::string::npos) << log;
      }
      if (op.record.is_null()) {
        EXPECT_TRUE(calls.empty());
      } else {
        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(calls[0], op.record);
      }
    }
    auto scope = PrivilegedHelperScope(io_.io(), Scaled(10s));
    ASSERT_TRUE(scope) << scope.error().message();
    EXPECT_EQ(*scope, serving.label);
  }
}

TEST_F(OperationsRpcTest, AFailedWorkComesBackAsItsTextAndLeavesTheReplyAsSent) {
  auto server = Serve(kSupervisor);
  if (!server->problem().empty()) return;
  struct Case {
    std::string_view method;
    json params;
    std::string_view call;
    bool audited = true;
  };
  const Case cases[] = {
      {kMethodInitPortForwarding, {"80;tcp;192.168.1.2:8080"}, "InitPortForwarding"},
      {kMethodSetDhcpServer, {{"Enabled", false}}, "SetDhcpServer"},
      {kMethodGetDhcpLeases, true, "GetDhcpLeases"},
      {kMethodSetNtp, {{"ClientMode", "Auto"}}, "setSystemNtp"},
      {kMethodVpnGetTapIp, {"zk0"}, "GetTapIp"},
      {kMethodVpnStartEdge, {{"EdgePath", "bin/edge"}}, "startPrivilegedEdge"},
      {kMethodVpnObserveEdgePath, {{"PeerIP", "10.254.254.2"}}, "observeN3NEdgePath", false},
      {kMethodStartUpdateHelper, {{"TargetExecutable", ""}}, "startUpdateHelper"},
      {kMethodServiceCommand, {{"Action", "install"}}, backends::kCallServiceInstall},
  };
  const std::string output = "line one of the script\nDevice \"zk0\" does not exist.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    server->FailCall(c.call, output);
    json reply = "as sent";
    const Status done = server->Call(io_.io(), c.method, c.params, &reply);
    EXPECT_EQ(ErrorOf(done), output);
    EXPECT_EQ(reply, "as sent");
    EXPECT_EQ(server->TakeCalls().size(), 1U);
    EXPECT_EQ(server->TakeLog().find(kAudit) != std::string::npos, c.audited) << "audited before the work";
    server->ClearFailure(c.call);
  }
}

TEST_F(OperationsRpcTest, ServiceCommandsAreAuditedByTheirTrimmedAction) {
  auto server = Serve(kServiceHelper);
  if (!server->problem().empty()) return;
  const Status started = server->Call(io_.io(), kMethodServiceCommand, {{"Action", " Start "}});
  EXPECT_TRUE(started) << ErrorOf(started);
  EXPECT_NE(server->TakeLog().find(AuditLine("service:start", "service")), std::string::npos);
  EXPECT_EQ(server->TakeCalls(), std::vector<json>{Call(backends::kCallServiceStart, json::object())});

  const Status restart = server->Call(io_.io(), kMethodServiceCommand, {{"Action", "restart"}});
  EXPECT_EQ(ErrorOf(restart), "unsupported service command \"restart\"");
  EXPECT_NE(server->TakeLog().find(AuditLine("service:unsupported", "service")), std::string::npos);
  EXPECT_TRUE(server->TakeCalls().empty());

  // The three client calls of the service.
  EXPECT_TRUE(PrivilegedServiceInstall(io_.io()));
  EXPECT_TRUE(PrivilegedServiceUninstall(io_.io()));
  EXPECT_TRUE(PrivilegedServiceStop(io_.io()));
  EXPECT_EQ(server->TakeCalls(), (std::vector<json>{Call(backends::kCallServiceInstall, json::object()),
                                                    Call(backends::kCallServiceUninstall, json::object()),
                                                    Call(backends::kCallServiceStop, json::object())}));
}

TEST_F(OperationsRpcTest, OnlyHelpersShutDownAndTheyEndAfterTheirReply) {
  {
    auto supervisor = Serve(kSupervisor);
    if (!supervisor->problem().empty()) return;
    EXPECT_EQ(ErrorOf(supervisor->Call(io_.io(), kMethodShutdownPrivilegedHelper, true)), kErrShutdownDenied);
    EXPECT_EQ(ErrorOf(supervisor->Call(io_.io(), kMethodShutdownVpnDriverHelper, true)),
              kErrVpnDriverElevation);
    EXPECT_EQ(supervisor->TakeLog().find(kAudit), std::string::npos);
    EXPECT_TRUE(PrivilegedPing(io_.io(), Scaled(10s))) << "the supervisor keeps serving";
    EXPECT_TRUE(supervisor->Running());
  }
  {
    auto system = Serve(kSystemHelper);
    if (!system->problem().empty()) return;
    EXPECT_EQ(ErrorOf(system->Call(io_.io(), kMethodShutdownVpnDriverHelper, true)), kErrVpnDriverElevation);
    EXPECT_TRUE(system->Running());
  }
  struct Case {
    const Serving& serving;
    std::string_view method;
  };
  const Case cases[] = {{kSystemHelper, kMethodShutdownPrivilegedHelper},
                        {kVpnDriverHelper, kMethodShutdownVpnDriverHelper}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto helper = Serve(c.serving);
    if (!helper->problem().empty()) return;
    json reply;
    const Status done = helper->Call(io_.io(), c.method, true, &reply);
    const auto acknowledged = std::chrono::steady_clock::now();
    ASSERT_TRUE(done) << ErrorOf(done);
    EXPECT_EQ(reply, true);
    // The helper waits 150 ms after its reply; a machine slow enough to
    // take most of that for the reply's way proves nothing here.
    if (std::chrono::steady_clock::now() - acknowledged < 100ms) {
      EXPECT_TRUE(helper->Running()) << "the reply comes before the end";
    }
    const auto status = helper->WaitForEnd(Scaled(10s));
    ASSERT_TRUE(status.has_value()) << "the helper did not end";
    EXPECT_TRUE(status->Success()) << status->StatusText();
    EXPECT_GE(std::chrono::steady_clock::now() - acknowledged, 50ms) << "not at once after the reply";
    EXPECT_NE(helper->TakeLog().find(AuditLine(kLabelHelperShutdown, c.serving.label)), std::string::npos);
  }
}

TEST_F(OperationsRpcTest, AnUnconfirmedDriverReinstallIsRefusedBeforeItsAudit) {
  for (const Serving& serving : {kSupervisor, kVpnDriverHelper}) {
    SCOPED_TRACE(serving.name);
    auto server = Serve(serving);
    if (!server->problem().empty()) return;
    EXPECT_EQ(ErrorOf(server->Call(io_.io(), kMethodReinstallVpnDriver, false)), kErrVpnDriverIdentity);
    EXPECT_EQ(server->TakeLog().find(kAudit), std::string::npos);
  }
}

TEST_F(OperationsRpcTest, TheClientCallsCarryTheirValuesByFieldName) {
  auto server = Serve(kSupervisor);
  if (!server->problem().empty()) return;
  namespace nr = foundation::network_records;
  nr::DhcpServerRule rule;
  rule.Network = "eth1";
  rule.Range = {"192.168.10.100", "192.168.10.200"};
  rule.Dns = {"8.8.8.8"};
  nr::DhcpServerReservation reservation{"02:00:00:00:00:01", "192.168.10.50", "", "24h"};
  ASSERT_TRUE(PrivilegedSetDhcpServer(io_.io(), true, {rule}, {reservation}));

  auto leases = PrivilegedGetDhcpLeases(io_.io());
  ASSERT_TRUE(leases) << leases.error().message();
  EXPECT_EQ(*leases, backends::CannedLeases()) << "times keep their fraction";

  ASSERT_TRUE(PrivilegedSetNetworkInterface(io_.io(), "eth0", nullptr));
  ASSERT_TRUE(PrivilegedSetNetworkInterface(io_.io(), "eth1", &kProfile));
  ASSERT_TRUE(PrivilegedSetNtp(io_.io(), "auto", {}, std::nullopt));
  ASSERT_TRUE(PrivilegedSetNtp(io_.io(), "manual-servers", {"192.0.2.9"}, false));
  ASSERT_TRUE(PrivilegedStartUpdateHelper(io_.io(), "/opt/zk/zk-lumora-runtime", "", "2.0.0", 0));
  ASSERT_TRUE(PrivilegedMarkUpdateHealthy(io_.io(), "2.0.0"));
  ASSERT_TRUE(PrivilegedNightWardenPrepareForUpdate(io_.io()));

  auto tap = PrivilegedVpnGetTapIp(io_.io(), {"zk0"});
  ASSERT_TRUE(tap) << tap.error().message();
  EXPECT_EQ(*tap, backends::kTapIpOutput);
  auto pid = PrivilegedVpnStartEdge(io_.io(), "bin/edge", {"-c", "x", "-f"}, "");
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(*pid, backends::kEdgePid);
  EXPECT_TRUE(PrivilegedVpnStopEdge(io_.io()));
  const EdgeRunning running = PrivilegedVpnEdgeRunning(io_.io());
  EXPECT_TRUE(running.error) << ErrorOf(running.error);
  EXPECT_TRUE(running.running);

  const std::vector<json> want = {
      Call("SetDhcpServer", {{"directory", "/etc/dnsmasq.d"},
                             {"enabled", true},
                             {"rules", {ToRpc(rule)}},
                             {"reservations", {ToRpc(reservation)}}}),
      Call("GetDhcpLeases", {{"path", "/var/lib/misc/dnsmasq.zk-lumora.leases"}}),
      Call("SetNetworkInterface", {{"name", "eth0"}, {"profile", json::object()}}),
      Call("SetNetworkInterface", {{"name", "eth1"}, {"profile", kProfile}}),
      Call("setSystemNtp",
           {{"clientMode", "auto"}, {"clientServers", json::array()}, {"serverEnabled", nullptr}}),
      Call("setSystemNtp",
           {{"clientMode", "manual-servers"}, {"clientServers", {"192.0.2.9"}}, {"serverEnabled", false}}),
      Call("startUpdateHelper", {{"args",
                                  {{"TargetExecutable", "/opt/zk/zk-lumora-runtime"},
                                   {"Channel", ""},
                                   {"Version", "2.0.0"},
                                   {"ConnectionID", 0}}}}),
      Call("markUpdateHealthy", {{"version", "2.0.0"}}),
      Call("nightWardenPrepareForUpdate", json::object()),
      Call("GetTapIp", {{"args", {"zk0"}}}),
      Call("startPrivilegedEdge", {{"edgePath", "bin/edge"}, {"args", {"-c", "x", "-f"}}, {"pidFile", ""}}),
      Call("stopPrivilegedEdge", json::object()),
      Call("privilegedEdgeRunning", json::object()),
  };
  EXPECT_EQ(server->TakeCalls(), want);

  // A refused call: not running, with the refusal.
  auto helper = Serve(kVpnDriverHelper);
  if (!helper->problem().empty()) return;
  const EdgeRunning refused = PrivilegedVpnEdgeRunning(io_.io());
  EXPECT_FALSE(refused.running);
  EXPECT_EQ(ErrorOf(refused.error), "vpn edge denied on on-demand privileged helper scope \"vpn-driver\"");
  EXPECT_EQ(ErrorOf(PrivilegedStartUpdateHelper(io_.io(), "/opt/x", "", "", 0)),
            "update helper start denied on on-demand privileged helper");
}

TEST_F(OperationsRpcTest, OnlyTheLeaseReadGivesUpOnAStalledCall) {
  auto server = Serve(kSupervisor);
  if (!server->problem().empty()) return;
  server->Stall("GetDhcpLeases");
  server->Stall("stopPrivilegedEdge");
  // The edge stop waits for its answer however long it takes.
  auto stop = std::async(std::launch::async, [&] { return PrivilegedVpnStopEdge(io_.io()); });

  const auto start = std::chrono::steady_clock::now();
  auto leases = PrivilegedGetDhcpLeases(io_.io());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(leases);
  EXPECT_GE(waited, kDhcpLeasesCallLimit - 100ms);
  EXPECT_LT(waited, kDhcpLeasesCallLimit + Scaled(5s));
  // The audit line was written before the work began.
  EXPECT_NE(server->TakeLog().find(AuditLine(kLabelDhcpLeasesRead, kScopeServiceSupervisor)),
            std::string::npos);
  server->Release("GetDhcpLeases");

  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "still waiting after the lease read gave up";
  ASSERT_TRUE(Eventually([&] { return server->Called("stopPrivilegedEdge"); }, Scaled(10s)));
  server->Release("stopPrivilegedEdge");
  ASSERT_EQ(stop.wait_for(Scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(stop.get());
}

TEST_F(OperationsRpcTest, HostileArgumentsAreRefusedByFieldBeforeAnythingHappens) {
  auto server = Serve(kSupervisor);
  if (!server->problem().empty()) return;
  struct Case {
    std::string_view method;
    json params;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const auto dhcp = [](json r, json s = json::array()) {
    return json{{"Enabled", true}, {"Rules", {std::move(r)}}, {"Reservations", std::move(s)}};
  };
  const auto withRule = [&](std::string_view member, json value) {
    json r = kDhcpRule;
    r[std::string(member)] = std::move(value);
    return dhcp(r);
  };
  const auto withReservation = [&](std::string_view member, json value) {
    json s = kDhcpReservation;
    s[std::string(member)] = std::move(value);
    return dhcp(kDhcpRule, {s});
  };
  const auto profileAddress = [](json address) {
    json row = json::object();
    row["Address"] = std::move(address);
    json profile = json::object();
    profile["IPv4"]["Addresses"]["Rows"] = json::array({row});
    return json{{"Name", "eth0"}, {"Profile", profile}};
  };
  const Case cases[] = {
      // Wrong types and shapes.
      {kMethodInitPortForwarding, "8080;tcp;192.168.1.2:80", "privileged RPC argument must be a list"},
      {kMethodInitPortForwarding, {5}, "privileged RPC argument [0] must be a text"},
      {kMethodSetApn, 5, "privileged RPC argument must be a text"},
      {kMethodSetApn, nullptr, "privileged RPC argument must be a text"},
      {kMethodSetDhcpServer, "on", "privileged RPC argument must be an object"},
      {kMethodSetDhcpServer, {{"Enabled", "yes"}}, "privileged RPC argument Enabled must be a boolean"},
      {kMethodSetDhcpServer,
       {{"Enabled", true}, {"Rules", json::object()}},
       "privileged RPC argument Rules must be a list"},
      {kMethodSetDhcpServer, dhcp(json::array()), "privileged RPC argument Rules[0] must be an object"},
      {kMethodSetDhcpServer, withRule("Range", {{"Start", 5}}),
       "privileged RPC argument Rules[0].Range.Start must be a text"},
      {kMethodSetDhcpServer, withRule("Dns", {"8.8.8.8", true}),
       "privileged RPC argument Rules[0].Dns[1] must be a text"},
      {kMethodSetNetworkInterface,
       {{"Name", "eth0"}, {"Profile", json::array()}},
       "privileged RPC argument Profile must be an object"},
      {kMethodSetChrony,
       {{"ClientServers", "pool.ntp.org"}},
       "privileged RPC argument ClientServers must be a list"},
      {kMethodSetAutomaticNtpLegacy, "true", "privileged RPC argument must be a boolean"},
      {kMethodStartUpdateHelper,
       {{"TargetExecutable", "/opt/x"}, {"ConnectionID", 1.5}},
       "privileged RPC argument ConnectionID must be a 64-bit integer"},
      {kMethodStartUpdateHelper,
       {{"TargetExecutable", "/opt/x"}, {"ConnectionID", 18446744073709551615ULL}},
       "privileged RPC argument ConnectionID must be a 64-bit integer"},
      {kMethodReinstallVpnDriver, "yes", "privileged RPC argument must be a boolean"},
      {kMethodVpnEnsureEdgeFirewallRule, {{"ExePath", 5}}, "privileged RPC argument ExePath must be a text"},
      {kMethodVpnStartEdge,
       {{"EdgePath", "bin/edge"}, {"Args", {"-c", nullptr}}},
       "privileged RPC argument Args[1] must be a text"},
      {kMethodServiceCommand, {{"Action", 5}}, std::string(kErrServiceCommandArgument)},
      // Firewall script items.
      {kMethodInitPortForwarding, {"0;tcp;192.168.1.2:80"}, "invalid argument[0].SourcePort: "},
      {kMethodResetPortForwarding, {"80;tcp;192.168.1.2:65536"}, "invalid argument[0].Destination.Port: "},
      {kMethodInitPortForwarding, {"80;tcp;192.168.1.256:80"}, "invalid argument[0].Destination.Ip: "},
      {kMethodInitPortForwarding,
       {"80;tcp;192.168.1.2:80", "80;tcp;1.2.3.4:80 81;udp;1.2.3.5:81"},
       "invalid argument[1]"},
      {kMethodInitPortForwarding, {"80;tcp;192.168.1.2:80;-j ACCEPT"}, "invalid argument[0]"},
      {kMethodInitOneToOneNat, {"10.0.0.5;192.168.10.5;x"}, "invalid argument[0]"},
      {kMethodInitOneToOneNat, {"10.0.0.05;192.168.10.5"}, "invalid argument[0]"},
      {kMethodInitGatewayRoutes, {"eth0;eth1;rm -rf"}, "invalid argument[0]"},
      {kMethodInitGatewayRoutes, {"-x;eth1"}, "invalid argument[0].SourceNetwork: "},
      {kMethodResetGatewayRoutes, {"eth0;eth0;rm"}, "invalid argument[0]"},
      // Mobile APN.
      {kMethodSetApn, "internet;reboot", "invalid argument: "},
      {kMethodSetApn, "internet\nreboot", "invalid argument: "},
      {kMethodSetApn, std::string(200000, 'a'), "invalid argument: "},
      // DHCP server.
      {kMethodSetDhcpServer, withRule("Network", "eth0;rm"), "invalid Rules[0].Network: "},
      {kMethodSetDhcpServer, withRule("Network", "-x"), "invalid Rules[0].Network: "},
      {kMethodSetDhcpServer, dhcp(json::object()), "invalid Rules[0].Network: "},
      {kMethodSetDhcpServer, withRule("Range", {{"Start", "192.168.10.1"}}), "invalid Rules[0].Range.End: "},
      {kMethodSetDhcpServer, withRule("Gateway", "192.168.10.1\ndhcp-script=/tmp/x"),
       "invalid Rules[0].Gateway: "},
      {kMethodSetDhcpServer, withRule("Dns", {"8.8.8.8,9.9.9.9"}), "invalid Rules[0].Dns[0]: "},
      {kMethodSetDhcpServer, withReservation("MacAddress", "02:00:00:00:00"),
       "invalid Reservations[0].MacAddress: "},
      {kMethodSetDhcpServer, withReservation("Hostname", "a\nb"), "invalid Reservations[0].Hostname: "},
      {kMethodSetDhcpServer, withReservation("LeaseTime", "12h,x"), "invalid Reservations[0].LeaseTime: "},
      // Interface profiles.
      {kMethodSetNetworkInterface, {{"Name", "eth0;rm"}}, "invalid Name: "},
      {kMethodSetNetworkInterface, json::object(), "invalid Name: "},
      {kMethodSetNetworkInterface,
       {{"Name", "eth0"}, {"Profile", {{"Connection", {{"InterfaceName", "-x"}}}}}},
       "invalid Profile.Connection.InterfaceName: "},
      {kMethodSetNetworkInterface, profileAddress("1.2.3"),
       "invalid Profile.IPv4.Addresses.Rows[0].Address: "},
      {kMethodSetNetworkInterface, profileAddress(7), "invalid Profile.IPv4.Addresses.Rows[0].Address: "},
      // Time.
      {kMethodSetNtp,
       {{"ClientMode", "auto"}, {"ClientServers", {"ntp.example.org; rm"}}},
       "invalid ClientServers[0]: "},
      {kMethodSetNtp, {{"ClientMode", "auto\nserver x"}}, "invalid ClientMode: "},
      {kMethodSetChrony, {{"ClientServers", {"pool.ntp.org", "[bad]"}}}, "invalid ClientServers[1]: "},
      {kMethodSetNtpServersLegacy, {{"Servers", {"a\nb"}}}, "invalid Servers[0]: "},
      // Update.
      {kMethodStartUpdateHelper,
       {{"TargetExecutable", "relative/zk-lumora-runtime"}},
       "invalid TargetExecutable: "},
      {kMethodStartUpdateHelper,
       {{"TargetExecutable", "/opt/x"}, {"Channel", "stable;x"}},
       "invalid Channel: "},
      {kMethodStartUpdateHelper,
       {{"TargetExecutable", "/opt/x"}, {"Version", "1.0\nZK=1"}},
       "invalid Version: "},
      {kMethodPrepareUpdateFilesystem, {{"TargetExecutable", "/opt/../etc/x"}}, "invalid TargetExecutable: "},
      {kMethodMarkUpdateHealthy, {{"Version", " "}}, "invalid Version: "},
      {kMethodMarkUpdateHealthy, {{"Version", "2.0\nx"}}, "invalid Version: "},
      // VPN.
      {kMethodVpnInitFirewall, {{"Tap", ""}}, "invalid Tap: "},
      {kMethodVpnInitFirewall,
       {{"Tap", "zk0"}, {"NetworkInterfaces", {"eth0 eth1"}}},
       "invalid NetworkInterfaces[0]: "},
      {kMethodVpnResetFirewall,
       {{"Tap", "zk0"}, {"ManualRoutes", {"10.0.0.0/16 -j ACCEPT"}}},
       "invalid ManualRoutes[0]"},
      {kMethodVpnInitFirewall,
       {{"Tap", "zk0"}, {"WhitelistRanges", {"1.2.3.4-1.2.3"}}},
       "invalid WhitelistRanges[0]"},
      {kMethodVpnAddRoutes, {"10.254.254.1", "zk0", "10.0.0.0/33"}, "invalid argument[2]: "},
      {kMethodVpnAddRoutes, {"10.254.254.1", "zk0"}, "invalid argument: "},
      {kMethodVpnResetRoutes, {"zk0;x"}, "invalid argument[0]: "},
      {kMethodVpnGetTapIp, {"-v"}, "invalid argument[0]: "},
      {kMethodVpnStartEdge, {{"EdgePath", "/opt/bin/edge"}, {"Args", {"-c", "a\nb"}}}, "invalid Args[1]: "},
      {kMethodVpnStartEdge, {{"EdgePath", "-edge"}}, "invalid EdgePath: "},
      {kMethodVpnStartEdge, {{"EdgePath", "../bin/edge"}}, "invalid EdgePath: "},
      {kMethodVpnStartEdge, {{"EdgePath", "bin/edge"}, {"PidFile", "/var/run/../x"}}, "invalid PidFile: "},
      {kMethodVpnObserveEdgePath, {{"PeerIP", "10.0.0.1; x"}}, "invalid PeerIP: "},
      {kMethodVpnObserveEdgePath, json::object(), "invalid PeerIP: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump().substr(0, 200));
    json reply = "untouched";
    const Status done = server->Call(io_.io(), c.method, c.params, &reply);
    ASSERT_FALSE(done);
    const std::string error = done.error().message();
    if (c.error.starts_with("invalid ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << "a refusal is one line";
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(reply, "untouched");
  }
  EXPECT_TRUE(server->TakeCalls().empty()) << "no back-end saw a refused value";
  const std::string log = server->TakeLog();
  EXPECT_EQ(log.find(kAudit), std::string::npos) << "a refused argument is not audited: " << log;
  EXPECT_TRUE(server->Running());
}

// Without back-ends (production, until the subsystems that do the work are
// built) every operation still checks and audits, then answers that its
// work is not part of the build.
TEST(OperationsWithoutBackEnds, AnswerThatTheirWorkIsNotAvailable) {
  rpc::Registry registry;
  OperationsConfig config;
  config.process = ServingProcess::Supervisor();
  ASSERT_TRUE(RegisterOperations(registry, std::move(config)));
  LogCapture log;
  for (const Op& op : Operations()) {
    SCOPED_TRACE(op.method);
    const auto operation = registry.Find(op.method);
    ASSERT_TRUE(operation.has_value());
    log.Clear();
    const Result<json> reply = (*operation)(op.params);
    if (op.record.is_null() || op.method == kMethodPing) {
      // Nothing to do for a back-end: the same answer as with one.
      if (op.error.empty()) {
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(*reply, op.reply);
      } else {
        EXPECT_EQ(reply ? std::string() : reply.error().message(), op.error);
      }
      continue;
    }
    ASSERT_FALSE(reply);
    const std::string want = op.method == kMethodServiceCommand
                                 ? std::string(kErrNoServiceManager)
                                 : std::string(op.words) + " not available in this build";
    EXPECT_EQ(reply.error().message(), want);
    if (!op.label.empty()) {
      EXPECT_TRUE(log.HasLine("info", AuditLine(op.label, kScopeServiceSupervisor))) << log.Text();
    }
  }
  // A helper's refusal still comes first.
  rpc::Registry helper;
  OperationsConfig helperConfig;
  helperConfig.process = ServingProcess::Helper("vpn-driver");
  ASSERT_TRUE(RegisterOperations(helper, std::move(helperConfig)));
  const auto apn = helper.Find(kMethodSetApn);
  ASSERT_TRUE(apn.has_value());
  const Result<json> refused = (*apn)(json("internet"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "mobile apn denied on on-demand privileged helper scope \"vpn-driver\"");
}

TEST(PrivilegedVpnDriver, TheMaintenanceOfThisPlatformAlwaysFails) {
  EXPECT_EQ(ErrorOf(ReinstallVpnDriver(true)), kErrVpnDriverUnsupported);
  EXPECT_EQ(ErrorOf(ReinstallVpnDriver(false)), kErrVpnDriverPayload);
}

}  // namespace
}  // namespace lumora::privileged::operations
