#include "app/app/detail/secret_env.hpp"

#include <cstdlib>

#include "foundation/utils/crypto.hpp"

namespace lumora::app::detail {

std::mutex& SecretKeyEnvMu() {
  static std::mutex mu;
  return mu;
}

void SetSecretKeyEnv(std::string_view key) {
  const std::string name(utils::kEnvSecretKey);
  if (key.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), std::string(key).c_str(), 1);
  }
}

std::string SecretKeyEnv() {
  const char* value = std::getenv(std::string(utils::kEnvSecretKey).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace lumora::app::detail
