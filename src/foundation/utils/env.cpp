#include <cstdlib>
#include <mutex>

#include "foundation/utils/detail/env.hpp"

namespace lumora::foundation::utils::detail {
namespace {

std::mutex& EnvMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(EnvMutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GetEnvOrEmpty(std::string_view name) { return GetEnv(name).value_or(std::string()); }

void SetEnv(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string text(value);
  std::lock_guard lock(EnvMutex());
  ::setenv(key.c_str(), text.c_str(), 1);
}

void UnsetEnv(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(EnvMutex());
  ::unsetenv(key.c_str());
}

std::unique_lock<std::mutex> LockEnv() { return std::unique_lock(EnvMutex()); }

}  // namespace lumora::foundation::utils::detail
