#include "testing/privileged_backends/privileged_backends.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace lumora::testing::privileged_backends {
namespace {

using nlohmann::json;
namespace nr = foundation::network_records;
namespace ops = privileged::operations;

json Texts(const std::vector<std::string>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// The sink and the hook, shared by the back-ends of one Install.
class Recorder {
 public:
  Recorder(Sink sink, Before before) : sink_(std::move(sink)), before_(std::move(before)) {}

  Status Call(std::string_view call, json args) {
    if (sink_) sink_(json{{"call", std::string(call)}, {"args", std::move(args)}});
    if (before_) return before_(call);
    return Ok();
  }

 private:
  Sink sink_;
  Before before_;
};

class Firewall final : public ops::FirewallBackend {
 public:
  explicit Firewall(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status InitPortForwarding(const std::vector<std::string>& items) override {
    return Items("InitPortForwarding", items);
  }
  Status ResetPortForwarding(const std::vector<std::string>& items) override {
    return Items("ResetPortForwarding", items);
  }
  Status InitOneToOneNat(const std::vector<std::string>& items) override {
    return Items("InitOneToOneNat", items);
  }
  Status ResetOneToOneNat(const std::vector<std::string>& items) override {
    return Items("ResetOneToOneNat", items);
  }
  Status InitGatewayRoutes(const std::vector<std::string>& items) override {
    return Items("InitGatewayRoutes", items);
  }
  Status ResetGatewayRoutes(const std::vector<std::string>& items) override {
    return Items("ResetGatewayRoutes", items);
  }

 private:
  Status Items(std::string_view call, const std::vector<std::string>& items) {
    return r_->Call(call, json{{"items", Texts(items)}});
  }
  std::shared_ptr<Recorder> r_;
};

class Network final : public ops::NetworkBackend {
 public:
  explicit Network(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status SetApn(const std::string& apn) override { return r_->Call("SetApn", json{{"apn", apn}}); }
  Status SetDhcpServer(const std::string& directory, bool enabled,
                       const std::vector<nr::DhcpServerRule>& rules,
                       const std::vector<nr::DhcpServerReservation>& reservations) override {
    json r = json::array();
    for (const auto& rule : rules) r.push_back(ops::ToRpc(rule));
    json s = json::array();
    for (const auto& reservation : reservations) s.push_back(ops::ToRpc(reservation));
    return r_->Call("SetDhcpServer",
                    json{{"directory", directory}, {"enabled", enabled}, {"rules", r}, {"reservations", s}});
  }
  Result<std::vector<nr::DhcpLease>> GetDhcpLeases(const std::string& path) override {
    LUMORA_TRY(r_->Call("GetDhcpLeases", json{{"path", path}}));
    return CannedLeases();
  }
  Status SetNetworkInterface(const std::string& name, const json& profile) override {
    return r_->Call("SetNetworkInterface", json{{"name", name}, {"profile", profile}});
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class Time final : public ops::TimeBackend {
 public:
  explicit Time(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status setChronyService(const std::string& unit, const std::string& clientMode,
                          const std::vector<std::string>& clientServers, bool serverEnabled) override {
    return r_->Call("setChronyService", json{{"unit", unit},
                                             {"clientMode", clientMode},
                                             {"clientServers", Texts(clientServers)},
                                             {"serverEnabled", serverEnabled}});
  }
  Status setSystemNtp(const std::string& clientMode, const std::vector<std::string>& clientServers,
                      std::optional<bool> serverEnabled) override {
    return r_->Call("setSystemNtp",
                    json{{"clientMode", clientMode},
                         {"clientServers", Texts(clientServers)},
                         {"serverEnabled", serverEnabled ? json(*serverEnabled) : json(nullptr)}});
  }
  Status SetAutomaticNtpLegacy(bool on) override {
    return r_->Call("SetAutomaticNtpLegacy", json{{"on", on}});
  }
  Status SetNtpServersLegacy(bool automatic, const std::vector<std::string>& servers) override {
    return r_->Call("SetNtpServersLegacy", json{{"automatic", automatic}, {"servers", Texts(servers)}});
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class Vpn final : public ops::VpnBackend {
 public:
  explicit Vpn(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status InitFirewall(const ops::VpnFirewallArgs& args) override {
    return r_->Call("InitFirewall", json{{"args", ops::ToRpc(args)}});
  }
  Status ResetFirewall(const ops::VpnFirewallArgs& args) override {
    return r_->Call("ResetFirewall", json{{"args", ops::ToRpc(args)}});
  }
  Status AddRoutes(const std::vector<std::string>& args) override {
    return r_->Call("AddRoutes", json{{"args", Texts(args)}});
  }
  Status ResetRoutes(const std::vector<std::string>& args) override {
    return r_->Call("ResetRoutes", json{{"args", Texts(args)}});
  }
  Result<std::string> GetTapIp(const std::vector<std::string>& args) override {
    LUMORA_TRY(r_->Call("GetTapIp", json{{"args", Texts(args)}}));
    return std::string(kTapIpOutput);
  }
  Result<std::int64_t> startPrivilegedEdge(const std::string& edgePath, const std::vector<std::string>& args,
                                           const std::string& pidFile) override {
    LUMORA_TRY(r_->Call("startPrivilegedEdge",
                        json{{"edgePath", edgePath}, {"args", Texts(args)}, {"pidFile", pidFile}}));
    return kEdgePid;
  }
  Status stopPrivilegedEdge() override { return r_->Call("stopPrivilegedEdge", json::object()); }
  bool privilegedEdgeRunning() override {
    return r_->Call("privilegedEdgeRunning", json::object()).has_value();
  }
  Result<ops::VpnObserveEdgePathReply> observeN3NEdgePath(const std::string& peerIp) override {
    LUMORA_TRY(r_->Call("observeN3NEdgePath", json{{"peerIp", peerIp}}));
    return CannedEdgePath();
  }

 private:
  std::shared_ptr<Recorder> r_;
};

class Services final : public ops::ServiceManager {
 public:
  explicit Services(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status Install() override { return r_->Call(kCallServiceInstall, json::object()); }
  Status Uninstall() override { return r_->Call(kCallServiceUninstall, json::object()); }
  Status Start() override { return r_->Call(kCallServiceStart, json::object()); }
  Status Stop() override { return r_->Call(kCallServiceStop, json::object()); }

 private:
  std::shared_ptr<Recorder> r_;
};

}  // namespace

std::vector<nr::DhcpLease> CannedLeases() {
  using std::chrono::seconds;
  nr::DhcpLease first;
  first.Expiration = std::chrono::system_clock::time_point(seconds(1700000000));
  first.MacAddress = "02:00:00:00:00:01";
  first.Ip = "192.168.10.50";
  first.Hostname = "printer";
  first.ClientId = "01:02:00:00:00:00:01";
  nr::DhcpLease second;
  second.Expiration =
      std::chrono::system_clock::time_point(seconds(1700003600) + std::chrono::milliseconds(250));
  second.MacAddress = "02:00:00:00:00:02";
  second.Ip = "192.168.10.51";
  return {first, second};
}

ops::VpnObserveEdgePathReply CannedEdgePath() { return {"direct", "p2p", 1700000000, 1700000001}; }

void Install(ops::OperationsConfig& config, Sink sink, Before before) {
  auto recorder = std::make_shared<Recorder>(std::move(sink), std::move(before));
  config.services = std::make_shared<Services>(recorder);
  config.firewall = std::make_shared<Firewall>(recorder);
  config.network = std::make_shared<Network>(recorder);
  config.time = std::make_shared<Time>(recorder);
  config.vpn = std::make_shared<Vpn>(recorder);
  config.startUpdateHelper = [recorder](const ops::UpdateHelperArgs& args) {
    return recorder->Call("startUpdateHelper", json{{"args", ops::ToRpc(args)}});
  };
  config.prepareUpdateFilesystem = [recorder](const std::string& target) {
    return recorder->Call("prepareUpdateFilesystem", json{{"targetExecutable", target}});
  };
  config.nightWardenPrepareForUpdate = [recorder] {
    return recorder->Call("nightWardenPrepareForUpdate", json::object());
  };
  config.markUpdateHealthy = [recorder](const std::string& version) {
    return recorder->Call("markUpdateHealthy", json{{"version", version}});
  };
}

}  // namespace lumora::testing::privileged_backends
