#pragma once

// The VPN's status record: everything the VPN tells a user about its progress
// travels as a Log, whose message key carries the meaning (the user interface
// translates it) and whose error text, once sanitised, is "request failed" or
// empty.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumora::vpn::vpn_log {

// Values of Log::Kind.
inline constexpr std::string_view kKindError = "error";
inline constexpr std::string_view kKindWarning = "warning";
inline constexpr std::string_view kKindStatus = "status";
inline constexpr std::string_view kKindQuality = "quality";
inline constexpr std::string_view kKindTransport = "transport";

// Values of Log::Quality.
inline constexpr std::string_view kQualityExcellent = "excellent";
inline constexpr std::string_view kQualityGood = "good";
inline constexpr std::string_view kQualityWeak = "weak";
inline constexpr std::string_view kQualityPoor = "poor";

// Values of Log::ObservedPath.
inline constexpr std::string_view kObservedPathP2p = "p2p";
inline constexpr std::string_view kObservedPathRelay = "relay";
inline constexpr std::string_view kObservedPathUnknown = "unknown";

// The only error text a sanitised record carries besides the empty one.
inline constexpr std::string_view kRequestFailed = "request failed";

// JSON form, members in this order: "kind", "message" and "error" always;
// the others only when not zero / not empty.
struct Log {
  std::string Kind;                        // "kind"
  std::string Message;                     // "message": the message key
  std::string Error;                       // "error": detail text; sanitised: "request failed" or ""
  int Attempt = 0;                         // "attempt" (kind "status")
  int MaxAttempts = 0;                     // "maxAttempts" (kind "status")
  std::int64_t RetryDelayMillisecond = 0;  // "retryDelayMillisecond" (kind "status")
  std::int64_t LatencyMillisecond = 0;     // "latencyMillisecond" (kind "quality")
  std::string Quality;                     // "quality" (kind "quality")
  std::string Transport;                   // "transport" (kind "transport")
  std::string TransportStatus;             // "transportStatus" (kind "transport")
  std::string ObservedPath;                // "observedPath" (kind "transport")
  std::string FallbackReason;              // "fallbackReason" (kind "transport")

  friend bool operator==(const Log&, const Log&) = default;
};

// JSON form for nlohmann::json and nlohmann::ordered_json (which keeps the
// member order above). Reading is tolerant: a missing or null member leaves
// the field as it is; a member of the wrong type throws
// nlohmann::json::exception, so callers decode inside a try block.
void to_json(nlohmann::json& j, const Log& log);
void from_json(const nlohmann::json& j, Log& log);
void to_json(nlohmann::ordered_json& j, const Log& log);
void from_json(const nlohmann::ordered_json& j, Log& log);

}  // namespace lumora::vpn::vpn_log
