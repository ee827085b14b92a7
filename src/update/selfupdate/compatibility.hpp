#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

namespace lumora::update::selfupdate {

inline constexpr std::string_view kErrCompatibilityMetadataRequired =
    "update compatibility metadata is required";
// Every refusal of Compatibility::Check begins with this text, a colon and
// a blank.
inline constexpr std::string_view kErrIncompatibleRelease = "update release is incompatible with this host";

// JSON members of the compatibility block and the host description.
inline constexpr std::string_view kKeySchema = "schema";
inline constexpr std::string_view kKeyOs = "os";
inline constexpr std::string_view kKeyArch = "arch";
inline constexpr std::string_view kKeyVariant = "variant";
inline constexpr std::string_view kKeyLibc = "libc";
inline constexpr std::string_view kKeyFamily = "family";
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyMinimumOsVersion = "minimumOsVersion";
inline constexpr std::string_view kKeyUpdateGuardProtocol = "updateGuardProtocol";
inline constexpr std::string_view kKeyFeatures = "features";
inline constexpr std::string_view kKeyLibcFamily = "libcFamily";
inline constexpr std::string_view kKeyLibcVersion = "libcVersion";
inline constexpr std::string_view kKeyOsVersion = "osVersion";

// What this host is, in the terms of a release's compatibility block. The
// runtime reports it as "updateCompatibility".
struct HostCapabilities {
  std::string OS;
  std::string Arch;
  std::string Variant;
  std::string LibcFamily;
  std::string LibcVersion;
  std::string OSVersion;
  std::int64_t UpdateGuardProtocol = 0;
};

// {"os", "arch", then "variant", "libcFamily", "libcVersion", "osVersion"
// and "updateGuardProtocol", each left out when empty or 0}, in this order.
std::string HostCapabilitiesJson(const HostCapabilities& host);

struct LibcRequirement {
  std::string family;
  std::string version;
};

// The "compatibility" block of a release record: what the release needs of
// the host.
struct Compatibility {
  std::int64_t schema = 0;
  std::string os;
  std::string arch;
  std::string variant;
  std::optional<LibcRequirement> libc;
  std::string minimumOsVersion;
  std::int64_t updateGuardProtocol = 0;
  std::vector<std::string> features;  // carried, never tested

  // Ok when `host` meets the block; otherwise the first refusal, its text
  // beginning with kErrIncompatibleRelease.
  Status Check(const HostCapabilities& host) const;
};

// Decodes a block; a member of the wrong type fails. Unknown members are
// ignored; member names match in any letter case.
Result<Compatibility> CompatibilityFromJson(const nlohmann::json& value);
// The block with its empty members left out ("schema" always present).
void CompatibilityToJson(const Compatibility& c, nlohmann::json& out);

// The host to test against; RequireMetadata refuses releases without a
// block.
struct CompatibilityPolicy {
  HostCapabilities Host;
  bool RequireMetadata = false;
};

// True when `required`, lower case and trimmed, is empty or equals
// `actual` taken the same way.
bool sameOptionalValue(std::string_view required, std::string_view actual);

// Compares the runs of decimal digits of both texts in order, a missing
// run counting as 0: -1, 0 or 1. "2.36-9+deb12u4" reads as 2, 36, 9, 12, 4.
int compareNumericVersion(std::string_view left, std::string_view right);

// Whether `e` is a refusal of Check.
bool IsIncompatibleRelease(const Error& e);

}  // namespace lumora::update::selfupdate
