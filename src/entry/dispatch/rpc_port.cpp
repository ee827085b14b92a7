#include "entry/dispatch/rpc_port.hpp"

#include <cstdlib>
#include <filesystem>

#include "entry/dispatch/dispatch.hpp"
#include "entry/dispatch/role.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/text/text.hpp"
#include "privileged/rpc/port.hpp"

namespace lumora::dispatch {
namespace {

// ZK_LUMORA_PRIVILEGED_RPC_PORT trimmed; empty when unset or blank.
std::string EnvPort() {
  const char* env = std::getenv(std::string(rpc::kEnvPort).c_str());
  return env != nullptr ? std::string(text::TrimSpace(env)) : std::string();
}

}  // namespace

std::string configuredRPCPort(const setup::Setup& setup) {
  if (std::string port = EnvPort(); !port.empty()) return port;
  if (!text::TrimSpace(setup.DataPath).empty()) {
    const std::string file =
        (std::filesystem::path(setup.DataPath) / std::string(preferences::kPreferencesFileName)).string();
    // A read error leaves the defaults, whose port (0) does not count.
    const preferences::Preferences prefs = preferences::Preferences::New(file);
    if (prefs.RpcPort > 0) return std::to_string(prefs.RpcPort);
  }
  const std::string_view from_setup = text::TrimSpace(setup.RpcPort);
  return std::string(from_setup.empty() ? rpc::kDefaultPort : from_setup);
}

std::string configuredRPCPort() {
  const ProcessValues& values = Process();
  if (values.Setup != nullptr) return configuredRPCPort(*values.Setup);
  if (std::string port = EnvPort(); !port.empty()) return port;
  return std::string(rpc::kDefaultPort);
}

}  // namespace lumora::dispatch
