#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "remote_desktop/quality/encoder.hpp"
#include "remote_desktop/quality/monitor_timer.hpp"
#include "remote_desktop/quality/profile.hpp"
#include "remote_desktop/quality/stats.hpp"

namespace lumora::remote_desktop::quality {

// The message type of the quality report on "control".
inline constexpr std::string_view kRemoteDesktopQualityActive = "remote-desktop-quality-active";

// How often the monitor reads the statistics.
inline constexpr std::chrono::seconds kQualityMonitorInterval{3};

// The quality report: the mode, the profile, the level, the picture size
// sent for the current screen and the profile's frame rate.
struct QualityActiveReport {
  std::string mode;
  std::string profile;
  int level = 0;
  int width = 0;
  int height = 0;
  float fps = 0;

  friend bool operator==(const QualityActiveReport&, const QualityActiveReport&) = default;
};
// {"mode", "profile", "level", "width", "height", "fps"}, in that order.
nlohmann::ordered_json ToJSON(const QualityActiveReport& report);

// What the quality code needs of its tunnel: the remote desktop's state,
// the stream swap, the peer and the control channel. Called from the
// message handling and from the monitor's ticks, without any
// lock of the controller held; the stream swap runs while the controller
// serialises its quality operations, so the swap must not call
// handleRemoteDesktopQualityMessage, setRemoteDesktopQualityMode,
// setRemoteDesktopQualityLevel or evaluateRemoteDesktopQuality (the
// encoder and statistics operations are fine).
class QualityHost {
 public:
  virtual ~QualityHost() = default;
  // remoteDesktopActive.
  virtual bool RemoteDesktopActive() = 0;
  // The current screen index; negative before the desktop starts.
  virtual int CurrentScreenIndex() = 0;
  // Width and height of the current screen's bounds (0 x 0 without one).
  virtual Size CurrentScreenSize() = 0;
  // The stream swap for the current level (updateRemoteDesktopStreamQuality).
  virtual Status UpdateRemoteDesktopStreamQuality() = 0;
  // True when the tunnel has a peer.
  virtual bool HasPeer() = 0;
  // True when the tunnel has a peer and it is connected.
  virtual bool PeerConnected() = 0;
  // The peer connection's statistics; none without a peer connection.
  virtual std::optional<StatsReport> GetStats() = 0;
  // True when the peer has a codec selector installed.
  virtual bool PeerHasCodecSelector() = 0;
  // Installs the codec selector on the peer; tracks made afterwards use it.
  virtual void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector> selector) = 0;
  // Sends "remote-desktop-quality-active" with the report on "control".
  virtual void SendQualityActive(const QualityActiveReport& report) = 0;
};

// The tunnel's quality fields, as one value.
struct QualityState {
  std::string remoteDesktopQualityMode;
  int remoteDesktopQualityLevel = 0;
  QualityCounters counters;
  foundation::clock::SteadyTime remoteDesktopQualityChanged{};
  int remoteDesktopEncoderBitrate = 0;
  StatsMemory stats;
};

// The quality state of one tunnel and its operations: the mode and level a
// browser picks, the encoder configuration installed on the peer, and the
// monitor that adapts the level in "auto" mode every 3 s.
//
// The quality operations (message, mode, level, evaluation, start and stop)
// are serialised by one lock held for their whole run, the stream swap
// included; the fields themselves are guarded by a second lock held only
// to read or write them. The monitor starts no thread: it waits on `timer`
// (the io_context's, NewIoMonitorTimer), at times of `clock`, and each tick
// runs on `pool` (it reads the peer's statistics and may swap the stream,
// both blocking); a tick the pool refuses is skipped. The controller is
// never destroyed from within a tick, and the pool outlives it.
class QualityController {
 public:
  QualityController(QualityHost& host, H264BuilderFactory h264, std::unique_ptr<MonitorTimer> timer,
                    foundation::io_threads::BlockingPool& pool,
                    std::shared_ptr<foundation::clock::Clock> clock);
  ~QualityController();
  QualityController(const QualityController&) = delete;
  QualityController& operator=(const QualityController&) = delete;

  // The start of the remote desktop: an empty mode becomes "auto", the level
  // that of the mode ("auto" starts at 0), counters cleared, the change time
  // now, no encoder bit rate and no statistics memory.
  void StartSession();
  // The stop of the remote desktop: mode "" and level 0.
  void StopSession();

  // The profile of the current level.
  const struct remoteDesktopQualityProfile& remoteDesktopQualityProfile() const;
  // The encoder's target bit rate for the current screen at this profile and
  // level.
  int remoteDesktopEncoderTargetBitrate(const struct remoteDesktopQualityProfile* profile, int level);
  // Installs a codec selector whose only video encoder is the remote
  // desktop's H.264 builder at the current target bit rate, unless there is
  // no peer, no positive bit rate, or the same bit rate is installed already.
  void configureRemoteDesktopCodecSelector();

  // "remote-desktop-quality": the mode is the message when it is a text,
  // its member "mode" when that is a text, else "".
  void handleRemoteDesktopQualityMessage(const nlohmann::json& message);
  void setRemoteDesktopQualityMode(std::string_view mode);
  // `force` given as true applies the level even when it is the current one.
  void setRemoteDesktopQualityLevel(int level, std::string_view reason, std::optional<bool> force = {});

  // Starts the monitor task unless it runs: every 3 s until `ctx` ends, the
  // controller is destroyed, the remote desktop is not active or the peer
  // is not connected, it evaluates the link.
  void startRemoteDesktopQualityMonitor(std::stop_token ctx = {});
  bool remoteDesktopQualityRunning() const { return running_.load(); }
  // One assessment of the link in "auto" mode, changing the level when it
  // was poor or good for long enough.
  void evaluateRemoteDesktopQuality();
  // The link metrics of the peer's current statistics; none without them.
  std::optional<remoteDesktopMetrics> remoteDesktopLinkMetrics();
  // Sends the quality report while the peer is connected.
  void notifyRemoteDesktopQuality();

  // For the stream swap: the installed encoder bit rate and the statistics
  // memory.
  int remoteDesktopEncoderBitrate() const;
  void setRemoteDesktopEncoderBitrate(int bitrate);
  void resetRemoteDesktopStats();

  QualityState State() const;

 private:
  void setLevelLocked(int level, std::string_view reason, std::optional<bool> force);
  void notifyLocked();
  QualityActiveReport Report();
  struct MonitorRun;
  // The monitor's wait for its next tick, at `next`.
  void ScheduleTick(const std::shared_ptr<MonitorRun>& run, foundation::clock::SteadyTime next);
  // One tick due at `due`; without `evaluate` (the pool refused it), only
  // the wait for the next one.
  void Tick(const std::shared_ptr<MonitorRun>& run, foundation::clock::SteadyTime due, bool evaluate);
  // Ends the current monitor; with `wait`, also waits for a tick that runs
  // (never from a tick). StopMonitorLocked: monitorMu_ is held.
  void StopMonitor(bool wait);
  void StopMonitorLocked(bool wait);

  QualityHost& host_;
  H264BuilderFactory h264_;
  std::shared_ptr<foundation::clock::Clock> clock_;

  // Serialises the quality operations; taken before mu_.
  std::mutex opMu;
  // Guards state_.
  mutable std::mutex mu;
  QualityState state_;

  std::atomic<bool> running_{false};
  const std::unique_ptr<MonitorTimer> timer_;
  foundation::io_threads::BlockingPool& pool_;
  // Guards run_; taken before a run's own lock.
  std::mutex monitorMu_;
  // The current monitor, replaced at each start; its state is shared with
  // the ticks, which check it before they touch the controller.
  std::shared_ptr<MonitorRun> run_;
  // Stops the monitor when the tunnel's context ends; destroyed before it.
  std::unique_ptr<std::stop_callback<std::function<void()>>> ctxStop_;
};

}  // namespace lumora::remote_desktop::quality
