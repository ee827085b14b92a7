#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// Sealing and opening of one secret of the vault: AES-256-GCM under the
// store's 32-byte master key, bound to the secret's name. A payload is the
// 12-byte nonce (fresh for every sealing) followed by the ciphertext and its
// 16-byte tag, so it is 28 bytes longer than the plaintext. The additional
// data is kSecretContext followed by the name and is not stored: a payload
// moved under another name does not open. Byte strings are held in
// std::string. Safe from any thread; no database access here.
namespace lumora::access_control::store {

inline constexpr std::size_t masterKeySize = 32;
inline constexpr std::size_t kSecretNonceSize = 12;
inline constexpr std::size_t kSecretTagSize = 16;

// The prefix of every secret's additional authenticated data.
inline constexpr std::string_view kSecretContext = "v48817.63/access-control/";

// The names of the secrets in use.
inline constexpr std::string_view kSecretInitialAdminPassword = "initial-admin-password";
inline constexpr std::string_view kSecretConnectionPassword = "lumora-connection-password";
inline constexpr std::string_view kSecretVncGateways = "vnc-gateways";
inline constexpr std::string_view kSecretRdpGateways = "rdp-gateways";

// Failure texts.
inline constexpr std::string_view kInvalidEncryptedSecret = "invalid encrypted secret";
inline constexpr std::string_view kSecretAuthenticationFailed = "aes-256-gcm: message authentication failed";

// The payload of `plaintext` sealed under `name`. Fails when the key is not
// masterKeySize bytes, or when the random source or the cipher fails.
Result<std::string> sealSecret(std::string_view master_key, std::string_view name,
                               std::string_view plaintext);

// The plaintext of a payload sealed under `name`. A payload shorter than the
// nonce fails with kInvalidEncryptedSecret; a wrong key, another name, an
// altered payload or one too short for its tag fail with
// kSecretAuthenticationFailed.
Result<std::string> OpenSecret(std::string_view master_key, std::string_view name, std::string_view payload);

}  // namespace lumora::access_control::store
