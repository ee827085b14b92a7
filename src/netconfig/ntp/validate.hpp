#pragma once

// The check of a requested time-service client configuration, made before
// anything is changed: by the web API when it takes a request, and again by
// the applier.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

namespace lumora::netconfig::ntp {

// The client modes.
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeManual = "manual";
inline constexpr std::string_view kModeManualServers = "manual-servers";

inline constexpr std::size_t kMaxNtpServers = 16;
inline constexpr std::size_t kMaxNtpServerBytes = 253;

// The texts of the validation failures.
inline constexpr std::string_view kInvalidMode = "invalid NTP client mode";
inline constexpr std::string_view kTooManyServers = "too many NTP servers";
inline constexpr std::string_view kInvalidServer = "invalid NTP server";
inline constexpr std::string_view kInvalidBracketedAddress = "invalid bracketed NTP IP address";
inline constexpr std::string_view kInvalidAddress = "invalid NTP IP address";
inline constexpr std::string_view kServerRequired = "at least one NTP server is required";

// The text of the error a change gives for a configuration it refuses,
// ahead of the validation failure's own text.
inline constexpr std::string_view kInvalidNtpConfiguration = "invalid NTP configuration";

// The servers, cleaned, when the mode and the list are acceptable: mode
// "auto", "manual" or "manual-servers" (exactly); at most 16 entries
// (counted as given); each entry, trimmed, an IPv4 or IPv6 address, an
// address in brackets (kept without them) or a host name of letters,
// digits and "-" in labels of 1 to 63 bytes (a trailing "." allowed and
// kept); duplicates removed, first seen first; "manual-servers" needs one.
Result<std::vector<std::string>> ValidateNtpConfiguration(std::string_view mode,
                                                          const std::vector<std::string>& servers);

// The texts trimmed, without empty ones and repeats (exact comparison), in
// first-seen order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts);

}  // namespace lumora::netconfig::ntp
