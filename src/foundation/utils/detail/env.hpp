#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Process-environment access shared by the utilities. getenv/setenv are not
// safe against each other, so every access made through here is serialised.
namespace lumora::foundation::utils::detail {

// The variable's value, or nothing when it is unset.
std::optional<std::string> GetEnv(std::string_view name);
// The variable's value, empty when unset.
std::string GetEnvOrEmpty(std::string_view name);
void SetEnv(std::string_view name, std::string_view value);
void UnsetEnv(std::string_view name);

// Holds the environment lock, for code that reads the whole environment
// (starting a child process).
std::unique_lock<std::mutex> LockEnv();

}  // namespace lumora::foundation::utils::detail
