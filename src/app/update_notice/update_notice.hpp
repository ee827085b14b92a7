#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

// The notice of an update that failed its integrity checks (a hash,
// signature or package-manifest breach): a security event in the log and a
// message to every connected browser. The error's own text never leaves
// the device: the log line and the browsers get only
// "update integrity verification failed"; the redacted, shortened text is
// logged at debug level.
namespace lumora::app::update_notice {

inline constexpr std::string_view kSecurityEventCommand = "security-event";
inline constexpr std::string_view kIntegrityViolationType = "update-integrity-violation";

// Writes one response to every connected browser client: its command, its
// message and its error text (no process or connection id).
using BroadcastFn =
    std::function<void(std::string_view command, const nlohmann::json& message, std::string_view error)>;

// Nothing unless `error` is an integrity violation of an update of
// `channel` to `version`.
void notifyUpdateIntegrityViolation(std::string_view channel, std::string_view version, const Status& error,
                                    const BroadcastFn& broadcast);

}  // namespace lumora::app::update_notice
