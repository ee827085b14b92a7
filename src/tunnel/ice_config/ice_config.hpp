#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/types.hpp"

namespace lumora::foundation::request {
class Request;
}  // namespace lumora::foundation::request

// The ICE servers (STUN and TURN) of the WebRTC sessions the cloud service
// requests. They come from the setup file when the session manager is built
// and later from the cloud service, which hands the device a list for its
// sessions; either becomes the WebRTC stack's ICE server list, never an
// empty one (the default STUN server stands in).
//
// TURN credentials are secrets: nothing here logs them or puts them into an
// error text.
namespace lumora::tunnel::ice_config {

inline constexpr std::string_view kErrDeviceNotReady = "device is not ready for WebRTC ICE configuration";
inline constexpr std::string_view kErrInvalidReply = "invalid WebRTC ICE configuration reply";
inline constexpr std::string_view kLogEmptyConfiguration =
    "WebRTC ICE configuration is empty; keeping local setup";
// Context line of a failed load, logged by the caller at info level before
// the error text (error level); also the text of the endpoint's 503 reply.
inline constexpr std::string_view kLogLoadFailed = "Error getting WebRTC ICE configuration";

// The SDP semantics of every configuration made here.
inline constexpr webrtc_stack::SdpSemantics kSdpSemantics =
    webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback;

// One entry of the cloud service's ICE server list.
struct ICEServerConfig {
  std::vector<std::string> urls;
  std::string username;    // left out of JSON when empty
  std::string credential;  // a secret; left out of JSON when empty
};

// The cloud service's reply. Neither time value is acted on.
struct webrtcIceResponse {
  std::vector<ICEServerConfig> iceServers;
  std::int64_t expiresAt = 0;   // left out of JSON when 0
  std::int64_t ttlSeconds = 0;  // left out of JSON when 0; only logged
};

// JSON in member order: {"urls", "username", "credential"} and
// {"iceServers", "expiresAt", "ttlSeconds"}.
void to_json(nlohmann::ordered_json& j, const ICEServerConfig& c);
void to_json(nlohmann::ordered_json& j, const webrtcIceResponse& r);
// Reads a reply; absent or null members stay empty, unknown ones are
// ignored, a member of the wrong type is kErrInvalidReply.
Result<webrtcIceResponse> DecodeIceResponse(const nlohmann::json& j);

// The compiled-in default STUN server: one URL, no credentials.
webrtc_stack::IceServer DefaultStunServer();

// The URLs trimmed of surrounding white space, blank ones dropped, in order.
std::vector<std::string> cleanICEURLs(const std::vector<std::string>& urls);
// True when some URL, trimmed and lower-cased, begins with "turn:" or
// "turns:".
bool containsTURNURL(const std::vector<std::string>& urls);

// The setup's servers (at most two): the STUN URL alone when it is not
// blank, then the TURN URL with its user name and credential when all three
// are not blank; the default STUN server when neither was added. The texts
// are trimmed first.
std::vector<webrtc_stack::IceServer> BuildICEServers(std::string_view stunURL, std::string_view turnURL,
                                                     std::string_view turnUsername,
                                                     std::string_view turnCredential);

// The cloud's entries as servers, in order. An entry without a URL left
// after cleaning, or with a TURN URL and a blank user name or credential,
// is dropped; user name and credential (trimmed) are attached only when
// both are given. The default STUN server when no entry is kept.
std::vector<webrtc_stack::IceServer> BuildICEServersFromConfigs(const std::vector<ICEServerConfig>& configs);

// The session manager's configuration from the setup: BuildICEServers with
// kSdpSemantics, every other setting at its default.
webrtc_stack::Configuration ConfigurationFromSetup(std::string_view stunURL, std::string_view turnURL,
                                                   std::string_view turnUsername,
                                                   std::string_view turnCredential);

// The WebRTC configuration shared by all sessions of the session manager.
// It is replaced as a whole and copied as a whole, so a peer being created
// sees either the old or the new configuration, never a mix. Safe for
// concurrent use.
class SharedConfiguration {
 public:
  SharedConfiguration() = default;
  explicit SharedConfiguration(webrtc_stack::Configuration initial) : config_(std::move(initial)) {}
  SharedConfiguration(const SharedConfiguration&) = delete;
  SharedConfiguration& operator=(const SharedConfiguration&) = delete;

  // A copy of the current configuration (a peer takes one when it is made).
  webrtc_stack::Configuration Get() const;
  void Replace(webrtc_stack::Configuration next);

 private:
  mutable std::mutex mu_;
  webrtc_stack::Configuration config_;  // guarded by mu_
};

// GET "devices/<id>/webrtc/ice-servers" through the cloud REST client (login
// cookie and authentication renewal included). Needs the client, the shared
// configuration and a device id above 0 (else kErrDeviceNotReady); a failed
// request gives the client's error.
Result<webrtcIceResponse> loadWebrtcIceConfiguration(foundation::request::Request* rest,
                                                     const SharedConfiguration* target,
                                                     std::int32_t deviceId);

// An empty server list changes nothing (logged at info level). Otherwise
// the configuration is replaced by one with BuildICEServersFromConfigs of
// the list and kSdpSemantics, every other setting cleared, and the number
// of entries received and the ttl are logged. Running peers keep their own
// copies.
void applyWebrtcIceConfiguration(SharedConfiguration& target, const webrtcIceResponse& reply);

// Load, then apply. On failure the current configuration stays and the
// load error is returned; the caller logs kLogLoadFailed and the error.
Status refreshWebrtcIceConfiguration(foundation::request::Request* rest, SharedConfiguration* target,
                                     std::int32_t deviceId);

}  // namespace lumora::tunnel::ice_config
