#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace lumora::app::detail {

// The lock of this component's changes of the process environment variable
// SECRET_KEY (the key with which the preference item readers and writers
// decrypt and encrypt gateway passwords).
std::mutex& SecretKeyEnvMu();

// Sets SECRET_KEY to the key, or removes it for an empty key. The variable
// lives in this process's environment only: children started through the
// process runner of the built-in scripts do not get it.
void SetSecretKeyEnv(std::string_view key);

// The current value ("" when unset).
std::string SecretKeyEnv();

}  // namespace lumora::app::detail
