#include "entry/dispatch/rpc_port.hpp"

#include <cstdlib>
#include <filesystem>

#include "app/entry_ports/entry_ports.hpp"
#include "entry/dispatch/dispatch.hpp"
#include "entry/dispatch/role.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/text/text.hpp"

namespace lumora::entry::dispatch {
namespace {

// ZK_LUMORA_PRIVILEGED_RPC_PORT trimmed; empty when unset or blank.
std::string EnvPort() {
  const char* env = std::getenv(std::string(app::entry_ports::rpc::kEnvPort).c_str());
  return env != nullptr ? std::string(foundation::text::TrimSpace(env)) : std::string();
}

}  // namespace

std::string configuredRPCPort(const foundation::setup::Setup& setup) {
  if (std::string port = EnvPort(); !port.empty()) return port;
  if (!foundation::text::TrimSpace(setup.DataPath).empty()) {
    const std::string file =
        (std::filesystem::path(setup.DataPath) / std::string(foundation::preferences::kPreferencesFileName))
            .string();
    // A read error leaves the defaults, whose port (0) does not count.
    const foundation::preferences::Preferences prefs = foundation::preferences::Preferences::New(file);
    if (prefs.RpcPort > 0) return std::to_string(prefs.RpcPort);
  }
  const std::string_view from_setup = foundation::text::TrimSpace(setup.RpcPort);
  return std::string(from_setup.empty() ? app::entry_ports::rpc::kDefaultPort : from_setup);
}

std::string configuredRPCPort() {
  const ProcessValues& values = Process();
  if (values.Setup != nullptr) return configuredRPCPort(*values.Setup);
  if (std::string port = EnvPort(); !port.empty()) return port;
  return std::string(app::entry_ports::rpc::kDefaultPort);
}

}  // namespace lumora::entry::dispatch
