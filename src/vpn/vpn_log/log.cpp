#include "vpn/vpn_log/log.hpp"

#include <nlohmann/json.hpp>

namespace lumora::vpn::vpn_log {
namespace {

constexpr std::string_view kKind = "kind";
constexpr std::string_view kMessage = "message";
constexpr std::string_view kError = "error";
constexpr std::string_view kAttempt = "attempt";
constexpr std::string_view kMaxAttempts = "maxAttempts";
constexpr std::string_view kRetryDelayMillisecond = "retryDelayMillisecond";
constexpr std::string_view kLatencyMillisecond = "latencyMillisecond";
constexpr std::string_view kQuality = "quality";
constexpr std::string_view kTransport = "transport";
constexpr std::string_view kTransportStatus = "transportStatus";
constexpr std::string_view kObservedPath = "observedPath";
constexpr std::string_view kFallbackReason = "fallbackReason";

template <typename Json>
void ToJson(Json& j, const Log& log) {
  j = Json::object();
  j[kKind] = log.Kind;
  j[kMessage] = log.Message;
  j[kError] = log.Error;
  if (log.Attempt != 0) j[kAttempt] = log.Attempt;
  if (log.MaxAttempts != 0) j[kMaxAttempts] = log.MaxAttempts;
  if (log.RetryDelayMillisecond != 0) j[kRetryDelayMillisecond] = log.RetryDelayMillisecond;
  if (log.LatencyMillisecond != 0) j[kLatencyMillisecond] = log.LatencyMillisecond;
  if (!log.Quality.empty()) j[kQuality] = log.Quality;
  if (!log.Transport.empty()) j[kTransport] = log.Transport;
  if (!log.TransportStatus.empty()) j[kTransportStatus] = log.TransportStatus;
  if (!log.ObservedPath.empty()) j[kObservedPath] = log.ObservedPath;
  if (!log.FallbackReason.empty()) j[kFallbackReason] = log.FallbackReason;
}

template <typename Json, typename T>
void Read(const Json& j, std::string_view key, T& field) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(field);
}

template <typename Json>
void FromJson(const Json& j, Log& log) {
  Read(j, kKind, log.Kind);
  Read(j, kMessage, log.Message);
  Read(j, kError, log.Error);
  Read(j, kAttempt, log.Attempt);
  Read(j, kMaxAttempts, log.MaxAttempts);
  Read(j, kRetryDelayMillisecond, log.RetryDelayMillisecond);
  Read(j, kLatencyMillisecond, log.LatencyMillisecond);
  Read(j, kQuality, log.Quality);
  Read(j, kTransport, log.Transport);
  Read(j, kTransportStatus, log.TransportStatus);
  Read(j, kObservedPath, log.ObservedPath);
  Read(j, kFallbackReason, log.FallbackReason);
}

}  // namespace

void to_json(nlohmann::json& j, const Log& log) { ToJson(j, log); }
void from_json(const nlohmann::json& j, Log& log) { FromJson(j, log); }
void to_json(nlohmann::ordered_json& j, const Log& log) { ToJson(j, log); }
void from_json(const nlohmann::ordered_json& j, Log& log) { FromJson(j, log); }

}  // namespace lumora::vpn::vpn_log
