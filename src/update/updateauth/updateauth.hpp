#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::update::updateauth {

// The built-in update key: PEM text of one RSA public key, fixed when the
// program was built.
extern const std::string_view updatePublicKeyPEM;

// The update key as PEM text after checking it: the first PEM block must
// hold an RSA public key (X.509 public-key encoding) of at least 2048 bits.
// The runtime reads it once at start and ends when there is none.
Result<std::string> PublicKey();

}  // namespace lumora::update::updateauth
