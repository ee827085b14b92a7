#pragma once

// The canonical form of an expected SHA-256 fingerprint of an RDP server's
// certificate, which operators paste in many notations ("sha256:" prefixes,
// colons or spaces between the bytes, either letter case).

#include <string>
#include <string_view>

#include "tunnel/rdpbridge/error.hpp"

namespace lumora::tunnel::rdpbridge {

// Surrounding white space trimmed, lower-cased, one leading "sha256:" and
// then every ":" and space removed. An empty result is valid (no fingerprint
// given); anything else must be 64 hexadecimal digits (32 bytes). Fails with
// the RDP_CONFIG error otherwise.
Result<std::string> NormalizeFingerprint(std::string_view text);

}  // namespace lumora::tunnel::rdpbridge
