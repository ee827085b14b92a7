// The argument of every privileged operation as a client sends it over the
// privileged RPC, handed to the operations of the supervisor and of an
// on-demand helper served by recording back-ends. The first byte picks the
// operation (and, by its top bit, the helper); the rest is the JSON value.
//
// Properties: no crash, no exception out of an operation; an argument that
// is refused (a wrong type or a field that fails its check) reaches no
// back-end; an acknowledgement is true.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "foundation/json_input/json_input.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/rpc/registry.hpp"
#include "testing/privileged_backends/privileged_backends.hpp"

namespace {

namespace ops = lumora::privileged::operations;

constexpr std::string_view kMethods[] = {
    ops::kMethodPing,
    ops::kMethodHelperScope,
    ops::kMethodInitPortForwarding,
    ops::kMethodResetPortForwarding,
    ops::kMethodInitOneToOneNat,
    ops::kMethodResetOneToOneNat,
    ops::kMethodInitGatewayRoutes,
    ops::kMethodResetGatewayRoutes,
    ops::kMethodSetApn,
    ops::kMethodSetDhcpServer,
    ops::kMethodGetDhcpLeases,
    ops::kMethodSetNetworkInterface,
    ops::kMethodSetChrony,
    ops::kMethodSetNtp,
    ops::kMethodSetAutomaticNtpLegacy,
    ops::kMethodSetNtpServersLegacy,
    ops::kMethodServiceCommand,
    ops::kMethodStartUpdateHelper,
    ops::kMethodPrepareUpdateFilesystem,
    ops::kMethodNightWardenPrepareForUpdate,
    ops::kMethodShutdownPrivilegedHelper,
    ops::kMethodShutdownVpnDriverHelper,
    ops::kMethodReinstallVpnDriver,
    ops::kMethodVpnInitFirewall,
    ops::kMethodVpnResetFirewall,
    ops::kMethodVpnAddRoutes,
    ops::kMethodVpnResetRoutes,
    ops::kMethodVpnGetTapIp,
    ops::kMethodVpnStartEdge,
    ops::kMethodVpnStopEdge,
    ops::kMethodVpnEdgeRunning,
    ops::kMethodVpnObserveEdgePath,
    ops::kMethodVpnEnsureEdgeFirewallRule,
};

std::atomic<int> records{0};

// The operations of one serving process; a helper never ends (no end of
// the process is set).
std::unique_ptr<lumora::privileged::rpc::Registry> Serve(ops::ServingProcess process) {
  auto registry = std::make_unique<lumora::privileged::rpc::Registry>();
  ops::OperationsConfig config;
  config.process = std::move(process);
  lumora::testing::privileged_backends::Install(config, [](const nlohmann::json&) { ++records; });
  if (!ops::RegisterOperations(*registry, std::move(config))) std::abort();
  return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (lumora::fuzz::QuietLogger(), true);
  static const auto supervisor = Serve(ops::ServingProcess::Supervisor());
  static const auto helper = Serve(ops::ServingProcess::Helper("system"));
  (void)quiet;
  if (size == 0) return 0;
  const std::size_t index = (data[0] & 0x7f) % std::size(kMethods);
  const auto& registry = (data[0] & 0x80) != 0 ? *helper : *supervisor;
  auto params = lumora::foundation::json_input::Parse(lumora::fuzz::AsText(data + 1, size - 1));
  if (!params) return 0;

  const auto operation = registry.Find(kMethods[index]);
  LUMORA_FUZZ_CHECK(operation.has_value());
  records = 0;
  const auto reply = (*operation)(*params);
  if (!reply) {
    const std::string& error = reply.error().message();
    if (error.starts_with("invalid ") || error.starts_with("privileged RPC argument")) {
      LUMORA_FUZZ_CHECK(records == 0);
    }
    return 0;
  }
  LUMORA_FUZZ_CHECK(!reply->is_discarded());
  if (reply->is_boolean() && kMethods[index] != ops::kMethodVpnEdgeRunning) LUMORA_FUZZ_CHECK(reply->get<bool>());
  return 0;
}
