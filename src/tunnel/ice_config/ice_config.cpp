#include "tunnel/ice_config/ice_config.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "foundation/request/request.hpp"
#include "foundation/text/text.hpp"

#ifndef LUMORA_ICE_DEFAULT_STUN_URL
#error "LUMORA_ICE_DEFAULT_STUN_URL must be defined by the build"
#endif

namespace lumora::tunnel::ice_config {
namespace {

constexpr std::string_view kDefaultStunUrl = LUMORA_ICE_DEFAULT_STUN_URL;

// JSON members.
constexpr std::string_view kUrls = "urls";
constexpr std::string_view kUsername = "username";
constexpr std::string_view kCredential = "credential";
constexpr std::string_view kIceServers = "iceServers";
constexpr std::string_view kExpiresAt = "expiresAt";
constexpr std::string_view kTtlSeconds = "ttlSeconds";

Error InvalidReply(std::string_view member) {
  return Error(std::string(kErrInvalidReply) + ": " + std::string(member));
}

// The member, or null when it is absent or JSON null.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ReadText(const nlohmann::json& object, std::string_view name, std::string* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return InvalidReply(name);
  *out = v->get<std::string>();
  return Ok();
}

Status ReadInteger(const nlohmann::json& object, std::string_view name, std::int64_t* out) {
  const nlohmann::json* v = Member(object, name);
  if (v == nullptr) return Ok();
  if (!v->is_number_integer()) return InvalidReply(name);
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return InvalidReply(name);
  *out = v->get<std::int64_t>();
  return Ok();
}

Result<ICEServerConfig> DecodeEntry(const nlohmann::json& j) {
  if (!j.is_object()) return InvalidReply(kIceServers);
  ICEServerConfig entry;
  if (const nlohmann::json* urls = Member(j, kUrls)) {
    if (!urls->is_array()) return InvalidReply(kUrls);
    for (const nlohmann::json& url : *urls) {
      if (!url.is_string()) return InvalidReply(kUrls);
      entry.urls.push_back(url.get<std::string>());
    }
  }
  LUMORA_TRY(ReadText(j, kUsername, &entry.username));
  LUMORA_TRY(ReadText(j, kCredential, &entry.credential));
  return entry;
}

std::string Trimmed(std::string_view text) { return std::string(foundation::text::TrimSpace(text)); }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ICEServerConfig& c) {
  j = nlohmann::ordered_json::object();
  j[kUrls] = c.urls;
  if (!c.username.empty()) j[kUsername] = c.username;
  if (!c.credential.empty()) j[kCredential] = c.credential;
}

void to_json(nlohmann::ordered_json& j, const webrtcIceResponse& r) {
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const ICEServerConfig& c : r.iceServers) servers.push_back(c);
  j[kIceServers] = std::move(servers);
  if (r.expiresAt != 0) j[kExpiresAt] = r.expiresAt;
  if (r.ttlSeconds != 0) j[kTtlSeconds] = r.ttlSeconds;
}

Result<webrtcIceResponse> DecodeIceResponse(const nlohmann::json& j) {
  if (!j.is_object()) return Error(std::string(kErrInvalidReply));
  webrtcIceResponse reply;
  if (const nlohmann::json* servers = Member(j, kIceServers)) {
    if (!servers->is_array()) return InvalidReply(kIceServers);
    for (const nlohmann::json& item : *servers) {
      Result<ICEServerConfig> entry = DecodeEntry(item);
      if (!entry) return std::move(entry).error();
      reply.iceServers.push_back(*std::move(entry));
    }
  }
  LUMORA_TRY(ReadInteger(j, kExpiresAt, &reply.expiresAt));
  LUMORA_TRY(ReadInteger(j, kTtlSeconds, &reply.ttlSeconds));
  return reply;
}

webrtc_stack::IceServer DefaultStunServer() {
  webrtc_stack::IceServer server;
  server.urls = {std::string(kDefaultStunUrl)};
  return server;
}

std::vector<std::string> cleanICEURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const std::string& url : urls) {
    std::string trimmed = Trimmed(url);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

bool containsTURNURL(const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    const std::string lower = foundation::text::ToLower(foundation::text::TrimSpace(url));
    if (StartsWith(lower, "turn:") || StartsWith(lower, "turns:")) return true;
  }
  return false;
}

std::vector<webrtc_stack::IceServer> BuildICEServers(std::string_view stunURL, std::string_view turnURL,
                                                     std::string_view turnUsername,
                                                     std::string_view turnCredential) {
  const std::string stun = Trimmed(stunURL);
  const std::string turn = Trimmed(turnURL);
  const std::string username = Trimmed(turnUsername);
  const std::string credential = Trimmed(turnCredential);

  std::vector<webrtc_stack::IceServer> servers;
  if (!stun.empty()) {
    webrtc_stack::IceServer server;
    server.urls = {stun};
    servers.push_back(std::move(server));
  }
  if (!turn.empty() && !username.empty() && !credential.empty()) {
    webrtc_stack::IceServer server;
    server.urls = {turn};
    server.username = username;
    server.credential = credential;
    servers.push_back(std::move(server));
  }
  if (servers.empty()) servers.push_back(DefaultStunServer());
  return servers;
}

std::vector<webrtc_stack::IceServer> BuildICEServersFromConfigs(const std::vector<ICEServerConfig>& configs) {
  std::vector<webrtc_stack::IceServer> servers;
  for (const ICEServerConfig& config : configs) {
    std::vector<std::string> urls = cleanICEURLs(config.urls);
    if (urls.empty()) continue;
    const std::string username = Trimmed(config.username);
    const std::string credential = Trimmed(config.credential);
    const bool credentials = !username.empty() && !credential.empty();
    if (containsTURNURL(urls) && !credentials) continue;  // a TURN server needs both
    webrtc_stack::IceServer server;
    server.urls = std::move(urls);
    if (credentials) {
      server.username = username;
      server.credential = credential;
    }
    servers.push_back(std::move(server));
  }
  if (servers.empty()) servers.push_back(DefaultStunServer());
  return servers;
}

webrtc_stack::Configuration ConfigurationFromSetup(std::string_view stunURL, std::string_view turnURL,
                                                   std::string_view turnUsername,
                                                   std::string_view turnCredential) {
  webrtc_stack::Configuration config;
  config.ice_servers = BuildICEServers(stunURL, turnURL, turnUsername, turnCredential);
  config.sdp_semantics = kSdpSemantics;
  return config;
}

webrtc_stack::Configuration SharedConfiguration::Get() const {
  std::lock_guard lock(mu_);
  return config_;
}

void SharedConfiguration::Replace(webrtc_stack::Configuration next) {
  std::lock_guard lock(mu_);
  config_ = std::move(next);
}

Result<webrtcIceResponse> loadWebrtcIceConfiguration(foundation::request::Request* rest,
                                                     const SharedConfiguration* target,
                                                     std::int32_t deviceId) {
  if (rest == nullptr || target == nullptr || deviceId <= 0) return Error(std::string(kErrDeviceNotReady));
  nlohmann::json body;
  LUMORA_TRY(
      rest->New("GET", "devices/" + std::to_string(deviceId) + "/webrtc/ice-servers", {}, nullptr, &body));
  return DecodeIceResponse(body);
}

void applyWebrtcIceConfiguration(SharedConfiguration& target, const webrtcIceResponse& reply) {
  if (reply.iceServers.empty()) {
    foundation::logger::Info(kLogEmptyConfiguration);
    return;
  }
  webrtc_stack::Configuration next;
  next.ice_servers = BuildICEServersFromConfigs(reply.iceServers);
  next.sdp_semantics = kSdpSemantics;
  target.Replace(std::move(next));
  foundation::logger::Infof("WebRTC ICE configuration updated from server ({} server(s), ttl={}s)",
                            reply.iceServers.size(), reply.ttlSeconds);
}

Status refreshWebrtcIceConfiguration(foundation::request::Request* rest, SharedConfiguration* target,
                                     std::int32_t deviceId) {
  Result<webrtcIceResponse> reply = loadWebrtcIceConfiguration(rest, target, deviceId);
  if (!reply) return std::move(reply).error();
  applyWebrtcIceConfiguration(*target, *reply);
  return Ok();
}

}  // namespace lumora::tunnel::ice_config
