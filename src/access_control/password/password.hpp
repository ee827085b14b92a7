#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// Local passwords: the rule a new password must meet, the argon2id hash the
// access-control store writes, and the verification of every form a store
// may still hold (argon2id, bcrypt, plain text), which also tells the caller
// when the stored value has to be replaced by a fresh hash.
//
// Every function may be called from any thread. Hashing and verifying an
// argon2id value are slow (about 28 ms) and take 19 MiB each: call them on
// the blocking pool, never on an io thread and never inside a database
// transaction. At most kMaxConcurrentArgon2 derivations run at once in the
// process; further callers wait for a free slot.
namespace lumora::access_control::password {

// The parameters of every hash written.
inline constexpr std::uint32_t argonMemory = 19456;  // KiB
inline constexpr std::uint32_t argonIterations = 2;
inline constexpr std::uint8_t argonParallelism = 1;
inline constexpr std::size_t argonSaltLength = 16;
inline constexpr std::size_t argonKeyLength = 32;

// The length of an encoded hash with the parameters above.
inline constexpr std::size_t kEncodedHashLength = 97;

// Derivations allowed to run at the same time in the process.
inline constexpr int kMaxConcurrentArgon2 = 2;

// The costs a stored argon2id value may ask for. A value above them does
// not verify: a damaged or planted value must not be able to exhaust the
// device's memory or hold a login thread for minutes. Both lie far above
// anything this system or a common configuration writes.
inline constexpr std::uint32_t kMaxStoredMemory = 262144;  // KiB (256 MiB)
inline constexpr std::uint32_t kMaxStoredIterations = 16;

// The one failure text of ValidatePassword.
inline constexpr std::string_view kPasswordRuleMessage =
    "password must be 12 to 128 characters and include uppercase, lowercase, number, and symbol";

// The password rule: 12 to 128 code points (a byte that is not UTF-8 counts
// as one) with at least one ASCII lower-case letter, one ASCII upper-case
// letter, one ASCII digit and one symbol, where a symbol is any other code
// point (space, punctuation, non-ASCII letters and digits).
Status ValidatePassword(std::string_view password);

// The argon2id hash of the password with a fresh 16-byte random salt, in
// its text form "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<key>" (unpadded
// standard base64). Fails only when the random source fails.
Result<std::string> HashPassword(std::string_view password);

// The answer of VerifyPassword.
struct Verification {
  // The password matches the stored value.
  bool valid = false;
  // The password matches, and the stored value is not an argon2id hash with
  // the current parameters: the caller stores HashPassword(password).
  bool needsRehash = false;
  // The caller's admission test said no when the check was about to start:
  // nothing was compared, and valid is false.
  bool refused = false;
};

// Checks a password against a stored value. An "$argon2id$" value (version
// 19 only) is derived again with its own parameters; a "$2" value is a
// bcrypt hash; any other non-empty value is a plain password compared in
// constant time. An empty or malformed stored value never verifies. Never
// fails.
Verification VerifyPassword(std::string_view encoded, std::string_view password);
// The same check, with `admit` asked at the moment the comparison starts:
// for an argon2id value once its derivation holds a slot of the gate, so
// that a caller which queued for a slot learns of what changed while it
// waited (a login blocked meanwhile), and for the other forms just before
// they are compared. A stored value that is malformed is refused without
// asking. When admit returns false nothing is derived or compared and the
// answer is {valid = false, refused = true}. admit runs on the calling
// thread, holding the slot: it must be quick and must not hash itself.
Verification VerifyPassword(std::string_view encoded, std::string_view password,
                            const std::function<bool()>& admit);

}  // namespace lumora::access_control::password
