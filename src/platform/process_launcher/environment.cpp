#include "platform/process_launcher/environment.hpp"

#include <algorithm>
#include <iterator>

#include "foundation/crypto/crypto.hpp"
#include "foundation/utils/detail/env.hpp"
#include "foundation/utils/runtime_mode.hpp"

extern char** environ;

namespace lumora::platform::process_launcher {
namespace {

// The privileged RPC marker is also the prefix of its token, token file,
// port, scope and helper switch.
constexpr std::string_view kSecretPrefix = foundation::utils::kEnvPrivilegedRPC;
constexpr std::string_view kSecretNames[] = {
    foundation::crypto::kEnvSecretKey,
    "PASSWORD",
    "SETTINGS_PASSWORD",
    "CONNECTIONS_PASSWORD",
    "TURN_USERNAME",
    "TURN_PASSWORD",
};

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool IsSecretEnvironmentName(std::string_view name) {
  if (name.starts_with(kSecretPrefix)) return true;
  return std::find(std::begin(kSecretNames), std::end(kSecretNames), name) != std::end(kSecretNames);
}

std::string_view EnvironmentEntryName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> FilterEnvironment(std::vector<std::string> entries,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& keep_secrets) {
  std::erase_if(entries, [&](const std::string& entry) {
    const std::string_view name = EnvironmentEntryName(entry);
    if (Listed(remove, name)) return true;
    return IsSecretEnvironmentName(name) && !Listed(keep_secrets, name);
  });
  return entries;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  auto env_lock = foundation::utils::detail::LockEnv();
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> EnvironmentWithoutSecrets() { return FilterEnvironment(ProcessEnvironment()); }

}  // namespace lumora::platform::process_launcher
