#pragma once

#include <string>
#include <string_view>
#include <vector>

// The device's secrets in process environments.
namespace lumora::platform::process_launcher {

// True for the variables that carry the runtime's credentials, which no
// child gets unless it asks for them by name: every ZK_LUMORA_PRIVILEGED_RPC*
// variable (the RPC marker, token, token file, port, scope and helper
// switch), the device secret key SECRET_KEY and the passwords of the
// settings records (PASSWORD, SETTINGS_PASSWORD, CONNECTIONS_PASSWORD,
// TURN_USERNAME and TURN_PASSWORD). Names are compared exactly.
bool IsSecretEnvironmentName(std::string_view name);

// The name part of a "NAME=value" entry (the whole entry without "=").
std::string_view EnvironmentEntryName(std::string_view entry);

// The entries without the ones named in `remove` and without the secrets
// other than those named in `keep_secrets`, order kept.
std::vector<std::string> FilterEnvironment(std::vector<std::string> entries,
                                           const std::vector<std::string>& remove = {},
                                           const std::vector<std::string>& keep_secrets = {});

// This process's environment ("NAME=value", in its order) as it is, secrets
// included: for code that builds a child's environment from it and leaves
// the launcher to take the secrets out.
std::vector<std::string> ProcessEnvironment();

// This process's environment ("NAME=value", in its order) without secrets.
std::vector<std::string> EnvironmentWithoutSecrets();

}  // namespace lumora::platform::process_launcher
