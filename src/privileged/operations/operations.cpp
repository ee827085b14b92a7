#include "privileged/operations/operations.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"
#include "foundation/utils/process.hpp"
#include "privileged/operations/detail/checks.hpp"
#include "privileged/rpc/registry.hpp"

namespace lumora::privileged::operations {
namespace {

using nlohmann::json;
namespace nr = network_records;

// The end of the helper, kept apart from the reply: the first acknowledged
// shutdown starts one wait, after which the process is ended. Destroying it
// cancels a wait still running and joins its thread.
class PendingShutdown {
 public:
  PendingShutdown(std::function<void()> end, std::chrono::milliseconds delay)
      : end_(std::move(end)), delay_(delay) {}
  PendingShutdown(const PendingShutdown&) = delete;
  PendingShutdown& operator=(const PendingShutdown&) = delete;

  void Schedule() {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || !end_) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      {
        std::unique_lock wait_lock(mu_);
        if (cv_.wait_for(wait_lock, stop, delay_, [] { return false; }) || stop.stop_requested()) return;
      }
      end_();
    });
  }

 private:
  const std::function<void()> end_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Declared last: joined before the members its thread uses go away.
  std::jthread thread_;  // guarded by mu_
};

Result<std::string> ActionOf(const json& params) {
  if (!params.is_object()) return Fail(std::string(kErrServiceCommandArgument));
  const auto it = params.find(kArgAction);
  if (it == params.end() || !it->is_string()) return Fail(std::string(kErrServiceCommandArgument));
  return it->get<std::string>();
}

Unexpected NotAvailable(std::string_view words) {
  return Fail(fmt::format(fmt::runtime(kErrNotAvailable), words));
}

// One operation of the table: its class, words and own refusal for the
// policy check, and what it does once that passed.
struct Entry {
  std::string_view name;
  OperationClass cls;
  std::string_view words;
  std::string_view refusal;
  std::function<Result<json>(const json& params)> run;
};

// The argument readers: a record by its field names, a list of texts, a
// text, a boolean, or an argument that is ignored.
template <typename T>
Result<T> Record(const json& params) {
  T value;
  LUMORA_TRY(FromRpc(params, value));
  return value;
}
Result<std::vector<std::string>> TextList(const json& params) { return TextListFromRpc(params); }
Result<std::string> Text(const json& params) { return TextFromRpc(params); }
Result<bool> Bool(const json& params) { return BoolFromRpc(params); }
Result<bool> Ignored(const json& /*params*/) { return true; }

template <typename T>
Status NoCheck(const T& /*value*/) {
  return Ok();
}

// The operations of one serving process.
class Operations {
 public:
  explicit Operations(OperationsConfig config)
      : c_(std::move(config)),
        shutdown_(std::make_shared<PendingShutdown>(c_.endProcess, c_.shutdownDelay)) {}

  std::vector<Entry> Table() const;

 private:
  // An acknowledged operation: read, check, then audit, run and
  // acknowledge.
  template <typename T>
  std::function<Result<json>(const json&)> Ack(Result<T> (*read)(const json&), Status (*check)(const T&),
                                               std::string_view label,
                                               std::function<Status(const T&)> work) const {
    const ServingProcess process = c_.process;
    return [process, read, check, label, work = std::move(work)](const json& params) -> Result<json> {
      auto value = read(params);
      if (!value) return std::move(value).error();
      LUMORA_TRY(check(*value));
      bool ack = false;
      LUMORA_TRY(runWithAck(process, label, ack, [&] { return work(*value); }));
      return json(ack);
    };
  }

  // The work of a back-end, or "<words> not available in this build".
  template <typename Backend, typename T>
  static std::function<Status(const T&)> On(std::shared_ptr<Backend> backend, std::string_view words,
                                            Status (*work)(Backend&, const T&)) {
    return [backend = std::move(backend), words, work](const T& value) -> Status {
      if (!backend) return NotAvailable(words);
      return work(*backend, value);
    };
  }

  template <typename F>
  static std::function<Status(const bool&)> Port(F port, std::string_view words) {
    return [port = std::move(port), words](const bool&) -> Status {
      if (!port) return NotAvailable(words);
      return port();
    };
  }

  Result<json> Shutdown() const {
    auditPrivilegedOperation(c_.process, kLabelHelperShutdown);
    shutdown_->Schedule();
    return json(true);
  }

  const OperationsConfig c_;
  const std::shared_ptr<PendingShutdown> shutdown_;
};

using Items = std::vector<std::string>;

std::vector<Entry> Operations::Table() const {
  const ServingProcess process = c_.process;
  std::vector<Entry> t;

  t.push_back(
      {kOperationPing, OperationClass::kAny, {}, {}, [](const json&) -> Result<json> { return json(true); }});
  t.push_back({kOperationHelperScope, OperationClass::kAny, {}, {}, [process](const json&) -> Result<json> {
                 return json(process.ScopeLabel());
               }});

  // The firewall rule sets.
  struct Firewall {
    std::string_view name, words, label;
    Status (*check)(const Items&);
    Status (*work)(FirewallBackend&, const Items&);
  };
  const Firewall firewall[] = {
      {kOperationInitPortForwarding, kWordsPortForwarding, kLabelPortForwardingInit,
       detail::CheckPortForwardingItems,
       [](FirewallBackend& b, const Items& v) { return b.InitPortForwarding(v); }},
      {kOperationResetPortForwarding, kWordsPortForwarding, kLabelPortForwardingReset,
       detail::CheckPortForwardingItems,
       [](FirewallBackend& b, const Items& v) { return b.ResetPortForwarding(v); }},
      {kOperationInitOneToOneNat, kWordsOneToOneNat, kLabelOneToOneNatInit, detail::CheckOneToOneNatItems,
       [](FirewallBackend& b, const Items& v) { return b.InitOneToOneNat(v); }},
      {kOperationResetOneToOneNat, kWordsOneToOneNat, kLabelOneToOneNatReset, detail::CheckOneToOneNatItems,
       [](FirewallBackend& b, const Items& v) { return b.ResetOneToOneNat(v); }},
      {kOperationInitGatewayRoutes, kWordsGatewayRoutes, kLabelGatewayRoutesInit,
       detail::CheckGatewayRouteItems,
       [](FirewallBackend& b, const Items& v) { return b.InitGatewayRoutes(v); }},
      {kOperationResetGatewayRoutes, kWordsGatewayRoutes, kLabelGatewayRoutesReset,
       detail::CheckGatewayRouteItems,
       [](FirewallBackend& b, const Items& v) { return b.ResetGatewayRoutes(v); }},
  };
  for (const Firewall& f : firewall) {
    t.push_back({f.name,
                 OperationClass::kSystem,
                 f.words,
                 {},
                 Ack<Items>(TextList, f.check, f.label, On(c_.firewall, f.words, f.work))});
  }

  // The network configuration.
  t.push_back({kOperationSetApn,
               OperationClass::kSystem,
               kWordsMobileApn,
               {},
               Ack<std::string>(
                   Text, [](const std::string& v) { return detail::CheckApnArgument(v); }, kLabelMobileApnSet,
                   On<NetworkBackend, std::string>(
                       c_.network, kWordsMobileApn,
                       [](NetworkBackend& b, const std::string& v) { return b.SetApn(v); }))});
  t.push_back({kOperationSetDhcpServer,
               OperationClass::kSystem,
               kWordsDhcpServer,
               {},
               Ack<SetDhcpServerArgs>(
                   Record<SetDhcpServerArgs>, detail::CheckDhcpServer, kLabelDhcpServerSet,
                   On<NetworkBackend, SetDhcpServerArgs>(
                       c_.network, kWordsDhcpServer, [](NetworkBackend& b, const SetDhcpServerArgs& v) {
                         return b.SetDhcpServer(std::string(kDhcpConfigDirectory), v.Enabled, v.Rules,
                                                v.Reservations);
                       }))});
  t.push_back({kOperationGetDhcpLeases,
               OperationClass::kSystem,
               kWordsDhcpLeases,
               {},
               [process, network = c_.network](const json&) -> Result<json> {
                 auditPrivilegedOperation(process, kLabelDhcpLeasesRead);
                 if (!network) return NotAvailable(kWordsDhcpLeases);
                 auto leases = network->GetDhcpLeases(std::string(kDhcpLeaseFile));
                 if (!leases) return std::move(leases).error();
                 return LeasesToRpc(*leases);
               }});
  t.push_back(
      {kOperationSetNetworkInterface,
       OperationClass::kSystem,
       kWordsNetworkInterface,
       {},
       Ack<SetNetworkInterfaceArgs>(
           Record<SetNetworkInterfaceArgs>, detail::CheckNetworkInterface, kLabelNetworkInterfaceSet,
           On<NetworkBackend, SetNetworkInterfaceArgs>(
               c_.network, kWordsNetworkInterface, [](NetworkBackend& b, const SetNetworkInterfaceArgs& v) {
                 return b.SetNetworkInterface(v.Name, v.Profile);
               }))});

  // The time services.
  t.push_back(
      {kOperationSetChrony,
       OperationClass::kSystem,
       kWordsChrony,
       {},
       Ack<SetChronyArgs>(
           Record<SetChronyArgs>,
           [](const SetChronyArgs& v) {
             return detail::CheckNtp("ClientMode", v.ClientMode, "ClientServers", v.ClientServers);
           },
           kLabelChronySet,
           On<TimeBackend, SetChronyArgs>(c_.time, kWordsChrony, [](TimeBackend& b, const SetChronyArgs& v) {
             return b.setChronyService(std::string(kChronyUnit), v.ClientMode, v.ClientServers,
                                       v.ServerEnabled);
           }))});
  t.push_back({kOperationSetNtp,
               OperationClass::kSystem,
               kWordsNtp,
               {},
               Ack<SetNtpArgs>(
                   Record<SetNtpArgs>,
                   [](const SetNtpArgs& v) {
                     return detail::CheckNtp("ClientMode", v.ClientMode, "ClientServers", v.ClientServers);
                   },
                   kLabelNtpSet,
                   On<TimeBackend, SetNtpArgs>(c_.time, kWordsNtp, [](TimeBackend& b, const SetNtpArgs& v) {
                     return b.setSystemNtp(
                         v.ClientMode, v.ClientServers,
                         v.ServerEnabledSet ? std::optional<bool>(v.ServerEnabled) : std::nullopt);
                   }))});
  t.push_back({kOperationSetAutomaticNtpLegacy,
               OperationClass::kSystem,
               kWordsNtpLegacy,
               {},
               Ack<bool>(Bool, NoCheck<bool>, kLabelNtpLegacyAutomatic,
                         On<TimeBackend, bool>(c_.time, kWordsNtpLegacy, [](TimeBackend& b, const bool& on) {
                           return b.SetAutomaticNtpLegacy(on);
                         }))});
  t.push_back(
      {kOperationSetNtpServersLegacy,
       OperationClass::kSystem,
       kWordsNtpLegacy,
       {},
       Ack<SetNtpServersLegacyArgs>(
           Record<SetNtpServersLegacyArgs>,
           [](const SetNtpServersLegacyArgs& v) { return detail::CheckNtp("", "", "Servers", v.Servers); },
           kLabelNtpLegacyServers,
           On<TimeBackend, SetNtpServersLegacyArgs>(c_.time, kWordsNtpLegacy,
                                                    [](TimeBackend& b, const SetNtpServersLegacyArgs& v) {
                                                      return b.SetNtpServersLegacy(v.Automatic, v.Servers);
                                                    }))});

  // The runtime's system service.
  t.push_back({kOperationServiceCommand,
               OperationClass::kService,
               kWordsServiceCommand,
               {},
               [process, services = c_.services](const json& params) -> Result<json> {
                 auto action = ActionOf(params);
                 if (!action) return std::move(action).error();
                 auto done = ServiceCommand(process, services.get(), *action);
                 if (!done) return std::move(done).error();
                 return json(*done);
               }});

  // The update and the daily reboot service.
  t.push_back(
      {kOperationStartUpdateHelper,
       OperationClass::kSupervisorOnly,
       kWordsUpdateHelperStart,
       {},
       Ack<UpdateHelperArgs>(Record<UpdateHelperArgs>, detail::CheckUpdateHelper, kLabelUpdateHelperStart,
                             [port = c_.startUpdateHelper](const UpdateHelperArgs& v) -> Status {
                               if (!port) return NotAvailable(kWordsUpdateHelperStart);
                               return port(v);
                             })});
  t.push_back({kOperationPrepareUpdateFilesystem,
               OperationClass::kSupervisorOnly,
               kWordsUpdateFilesystem,
               {},
               Ack<UpdateFilesystemArgs>(
                   Record<UpdateFilesystemArgs>, detail::CheckUpdateFilesystem, kLabelUpdateFilesystemPrepare,
                   [port = c_.prepareUpdateFilesystem](const UpdateFilesystemArgs& v) -> Status {
                     if (!port) return NotAvailable(kWordsUpdateFilesystem);
                     return port(v.TargetExecutable);
                   })});
  t.push_back({kOperationNightWardenPrepareForUpdate,
               OperationClass::kSupervisorOnly,
               kWordsNightWardenUpdate,
               {},
               Ack<bool>(Ignored, NoCheck<bool>, kLabelNightWardenPrepareUpdate,
                         Port(c_.nightWardenPrepareForUpdate, kWordsNightWardenUpdate))});
  t.push_back(
      {kOperationMarkUpdateHealthy,
       OperationClass::kSupervisorOnly,
       kWordsUpdateHealth,
       {},
       Ack<MarkUpdateHealthyArgs>(Record<MarkUpdateHealthyArgs>, detail::CheckMarkUpdateHealthy,
                                  kLabelUpdateGuardMarkHealthy,
                                  [port = c_.markUpdateHealthy](const MarkUpdateHealthyArgs& v) -> Status {
                                    if (!port) return NotAvailable(kWordsUpdateHealth);
                                    return port(std::string(foundation::text::TrimSpace(v.Version)));
                                  })});

  // The end of an on-demand helper.
  t.push_back({kOperationShutdownPrivilegedHelper,
               OperationClass::kHelperOnly,
               {},
               kErrShutdownDenied,
               [this](const json&) { return Shutdown(); }});
  t.push_back({kOperationShutdownVpnDriverHelper,
               OperationClass::kVpnDriverHelperOnly,
               {},
               kErrVpnDriverElevation,
               [this](const json&) { return Shutdown(); }});

  // The VPN.
  t.push_back(
      {kOperationReinstallVpnDriver,
       OperationClass::kVpnDriver,
       kWordsVpnDriver,
       {},
       Ack<bool>(
           Bool,
           [](const bool& confirmed) -> Status {
             if (!confirmed) return Fail(std::string(kErrVpnDriverIdentity));
             return Ok();
           },
           kLabelVpnDriverReinstall,
           [](const bool&) { return ReinstallVpnDriver(foundation::utils::GetExecutable().has_value()); })});
  t.push_back(
      {kOperationVpnInitFirewall,
       OperationClass::kSystem,
       kWordsVpnFirewall,
       {},
       Ack<VpnFirewallArgs>(Record<VpnFirewallArgs>, detail::CheckVpnFirewall, kLabelVpnFirewallInit,
                            On<VpnBackend, VpnFirewallArgs>(
                                c_.vpn, kWordsVpnFirewall,
                                [](VpnBackend& b, const VpnFirewallArgs& v) { return b.InitFirewall(v); }))});
  t.push_back(
      {kOperationVpnResetFirewall,
       OperationClass::kSystem,
       kWordsVpnFirewall,
       {},
       Ack<VpnFirewallArgs>(Record<VpnFirewallArgs>, detail::CheckVpnFirewall, kLabelVpnFirewallReset,
                            On<VpnBackend, VpnFirewallArgs>(c_.vpn, kWordsVpnFirewall,
                                                            [](VpnBackend& b, const VpnFirewallArgs& v) {
                                                              return b.ResetFirewall(v);
                                                            }))});
  t.push_back({kOperationVpnAddRoutes,
               OperationClass::kSystem,
               kWordsVpnRoutes,
               {},
               Ack<Items>(TextList, detail::CheckVpnRoutes, kLabelVpnRoutesAdd,
                          On<VpnBackend, Items>(c_.vpn, kWordsVpnRoutes, [](VpnBackend& b, const Items& v) {
                            return b.AddRoutes(v);
                          }))});
  t.push_back({kOperationVpnResetRoutes,
               OperationClass::kSystem,
               kWordsVpnRoutes,
               {},
               Ack<Items>(TextList, detail::CheckVpnRoutes, kLabelVpnRoutesReset,
                          On<VpnBackend, Items>(c_.vpn, kWordsVpnRoutes, [](VpnBackend& b, const Items& v) {
                            return b.ResetRoutes(v);
                          }))});
  t.push_back({kOperationVpnGetTapIp,
               OperationClass::kSystem,
               kWordsVpnTapIp,
               {},
               [process, vpn = c_.vpn](const json& params) -> Result<json> {
                 auto args = TextList(params);
                 if (!args) return std::move(args).error();
                 LUMORA_TRY(detail::CheckTapIpArguments(*args));
                 auditPrivilegedOperation(process, kLabelVpnTapIpGet);
                 if (!vpn) return NotAvailable(kWordsVpnTapIp);
                 auto output = vpn->GetTapIp(*args);
                 if (!output) return std::move(output).error();
                 return json(*output);
               }});
  t.push_back({kOperationVpnStartEdge,
               OperationClass::kSystem,
               kWordsVpnEdge,
               {},
               [process, vpn = c_.vpn](const json& params) -> Result<json> {
                 auto args = Record<VpnStartEdgeArgs>(params);
                 if (!args) return std::move(args).error();
                 LUMORA_TRY(detail::CheckStartEdge(*args));
                 auditPrivilegedOperation(process, kLabelVpnEdgeStart);
                 if (!vpn) return NotAvailable(kWordsVpnEdge);
                 auto pid = vpn->startPrivilegedEdge(args->EdgePath, args->Args, args->PidFile);
                 if (!pid) return std::move(pid).error();
                 return ToRpc(VpnStartEdgeReply{*pid});
               }});
  t.push_back({kOperationVpnStopEdge,
               OperationClass::kSystem,
               kWordsVpnEdge,
               {},
               Ack<bool>(Ignored, NoCheck<bool>, kLabelVpnEdgeStop,
                         On<VpnBackend, bool>(c_.vpn, kWordsVpnEdge, [](VpnBackend& b, const bool&) {
                           return b.stopPrivilegedEdge();
                         }))});
  t.push_back({kOperationVpnEdgeRunning,
               OperationClass::kSystem,
               kWordsVpnEdge,
               {},
               [vpn = c_.vpn](const json&) -> Result<json> {
                 if (!vpn) return NotAvailable(kWordsVpnEdge);
                 return json(vpn->privilegedEdgeRunning());
               }});
  t.push_back({kOperationVpnObserveEdgePath,
               OperationClass::kSystem,
               kWordsVpnEdgePath,
               {},
               [vpn = c_.vpn](const json& params) -> Result<json> {
                 auto args = Record<VpnObserveEdgePathArgs>(params);
                 if (!args) return std::move(args).error();
                 LUMORA_TRY(detail::CheckObserveEdgePath(*args));
                 if (!vpn) return NotAvailable(kWordsVpnEdgePath);
                 auto path = vpn->observeN3NEdgePath(args->PeerIP);
                 if (!path) return std::move(path).error();
                 return ToRpc(*path);
               }});
  // This platform keeps no firewall rule per program: nothing to do.
  t.push_back({kOperationVpnEnsureEdgeFirewallRule,
               OperationClass::kSystem,
               kWordsVpnEdgeFirewall,
               {},
               Ack<VpnEnsureEdgeFirewallRuleArgs>(
                   Record<VpnEnsureEdgeFirewallRuleArgs>, NoCheck<VpnEnsureEdgeFirewallRuleArgs>,
                   kLabelVpnEdgeFirewallEnsure, [](const VpnEnsureEdgeFirewallRuleArgs&) { return Ok(); })});
  return t;
}

// Registers the entries of the table whose names are in `names` (all when
// empty), each behind the policy check of its class. The entries hold the
// operations (and so the pending shutdown) until the registry lets them go.
Status RegisterTable(rpc::Registry& registry, OperationsConfig config,
                     const std::set<std::string_view>& names) {
  const ServingProcess process = config.process;
  auto operations = std::make_shared<Operations>(std::move(config));
  for (Entry& entry : operations->Table()) {
    if (!names.empty() && !names.contains(entry.name)) continue;
    auto operation = [process, operations, cls = entry.cls, words = entry.words, refusal = entry.refusal,
                      run = std::move(entry.run)](const json& params) -> Result<json> {
      LUMORA_TRY(CheckOperationClass(process, cls, words, refusal));
      return run(params);
    };
    LUMORA_TRY(registry.Register(entry.name, std::move(operation)));
  }
  return Ok();
}

}  // namespace

Result<bool> ServiceCommand(const ServingProcess& process, ServiceManager* services,
                            std::string_view action) {
  LUMORA_TRY(denyOnDemandPrivilegedHelperExcept(process, kWordsServiceCommand, kScopeService));
  const std::string lowered = foundation::text::ToLower(foundation::text::TrimSpace(action));
  Status (ServiceManager::*run)() = nullptr;
  if (lowered == kActionStart) {
    run = &ServiceManager::Start;
  } else if (lowered == kActionStop) {
    run = &ServiceManager::Stop;
  } else if (lowered == kActionInstall) {
    run = &ServiceManager::Install;
  } else if (lowered == kActionUninstall) {
    run = &ServiceManager::Uninstall;
  }
  auditPrivilegedOperation(process, run != nullptr ? std::string(kLabelServicePrefix) + lowered
                                                   : std::string(kLabelServiceUnsupported));
  if (run == nullptr) {
    return Fail(
        fmt::format(fmt::runtime(kErrUnsupportedServiceCommand), foundation::text::QuoteText(action)));
  }
  if (services == nullptr) return Fail(std::string(kErrNoServiceManager));
  LUMORA_TRY((services->*run)());
  return true;
}

Status ReinstallVpnDriver(bool executableFound) {
  return Fail(std::string(executableFound ? kErrVpnDriverUnsupported : kErrVpnDriverPayload));
}

Status RegisterOperations(rpc::Registry& registry, OperationsConfig config) {
  return RegisterTable(registry, std::move(config), {});
}

Status RegisterServiceOperations(rpc::Registry& registry, ServiceOperationsConfig config) {
  OperationsConfig all;
  all.process = std::move(config.process);
  all.services = std::move(config.services);
  all.endProcess = std::move(config.endProcess);
  all.shutdownDelay = config.shutdownDelay;
  return RegisterTable(
      registry, std::move(all),
      {kOperationPing, kOperationHelperScope, kOperationServiceCommand, kOperationShutdownPrivilegedHelper});
}

}  // namespace lumora::privileged::operations
