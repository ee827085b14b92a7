#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "app/tunnel_handle/tunnel_handle.hpp"

namespace lumora::foundation::log_capture {
class LoggerWriter;
}  // namespace lumora::foundation::log_capture

namespace lumora::app::runtime_log_channel {

using tunnel_handle::TunnelHandle;

inline constexpr std::string_view kTypeRuntimeLogs = "runtime-logs";
inline constexpr std::string_view kTypeRuntimeLog = "runtime-log";
inline constexpr std::string_view kCapabilityRuntimeLogs = "runtime-logs";
inline constexpr std::string_view kRuntimeLogsDenied = "runtime logs permission denied";
inline constexpr std::string_view kLogRuntimeLogSubscriptionClosed = "Runtime log WebRTC subscription closed";
// Live lines a tunnel's forwarder holds before it misses lines.
inline constexpr std::size_t kRuntimeLogQueueSize = 128;

// The runtime's log over tunnels: the buffered lines on request, and one
// live subscription per tunnel whose forwarder sends each new line as
// "runtime-log". A subscription takes the buffer and its live queue at one
// instant, so no line is sent twice or missed between the two. It ends on
// "runtime-logs-unsubscribe", at the end of the tunnel (TunnelHandle::Done)
// or of `appContext`, or when the log capture closes its queue.
class RuntimeLogChannel final : public tunnel_handle::TunnelRuntimeLogs {
 public:
  RuntimeLogChannel() = default;
  // Binds the channel to the core's log capture, before the first tunnel
  // message: `start` runs a forwarder task until it returns (false: it
  // could not). Unbound, the channel answers nothing.
  void Bind(std::shared_ptr<foundation::log_capture::LoggerWriter> writer, std::stop_token appContext,
            std::function<bool(std::function<void()>)> start);
  ~RuntimeLogChannel() override;
  RuntimeLogChannel(const RuntimeLogChannel&) = delete;
  RuntimeLogChannel& operator=(const RuntimeLogChannel&) = delete;

  void SendBuffer(const std::shared_ptr<TunnelHandle>& tunnel) override;
  void Subscribe(const std::shared_ptr<TunnelHandle>& tunnel) override;
  void Unsubscribe(const std::shared_ptr<TunnelHandle>& tunnel) override;

  // The tunnel has a live subscription.
  bool Subscribed(const TunnelHandle* tunnel) const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::function<void()> cancel;
  };
  struct State {
    mutable std::mutex mu;
    std::map<const TunnelHandle*, Entry> subscriptions;  // guarded by mu
    std::uint64_t nextId = 0;                            // guarded by mu
  };

  // Sends the denial and returns false when the tunnel lacks the right.
  static bool verifyAccess(TunnelHandle& tunnel);
  // Ends the tunnel's subscription; with `id`, only if it is still that one.
  static void unsubscribe(State& state, const TunnelHandle* tunnel, std::optional<std::uint64_t> id);

  std::shared_ptr<foundation::log_capture::LoggerWriter> writer_;
  std::stop_token appContext_;
  std::function<bool(std::function<void()>)> start_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumora::app::runtime_log_channel
