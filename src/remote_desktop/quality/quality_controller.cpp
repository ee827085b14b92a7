#include "remote_desktop/quality/quality_controller.hpp"

#include <condition_variable>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::remote_desktop::quality {
namespace {

constexpr std::string_view kReasonAuto = "auto";
constexpr std::string_view kReasonManual = "manual";
constexpr std::string_view kLogTickRefused =
    "Remote desktop quality monitor: no thread for the tick, skipped";

}  // namespace

// One run of the monitor, from its start to its end.
struct QualityController::MonitorRun {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu: asked to end; no tick touches the controller
  bool ended = false;    // guarded by mu: a tick ended it (the desktop or the peer went)
  bool ticking = false;  // guarded by mu: a tick runs
};

nlohmann::ordered_json ToJSON(const QualityActiveReport& report) {
  nlohmann::ordered_json j;
  j["mode"] = report.mode;
  j["profile"] = report.profile;
  j["level"] = report.level;
  j["width"] = report.width;
  j["height"] = report.height;
  j["fps"] = report.fps;
  return j;
}

QualityController::QualityController(QualityHost& host, H264BuilderFactory h264,
                                     std::unique_ptr<MonitorTimer> timer,
                                     foundation::io_threads::BlockingPool& pool,
                                     std::shared_ptr<foundation::clock::Clock> clock)
    : host_(host),
      h264_(std::move(h264)),
      clock_(foundation::clock::Required(std::move(clock), "the quality controller")),
      timer_(std::move(timer)),
      pool_(pool) {
  state_.remoteDesktopQualityMode = std::string(kQualityModeAuto);
}

QualityController::~QualityController() {
  ctxStop_.reset();
  StopMonitor(/*wait=*/true);
  // No tick runs now, and a late one finds its run stopped.
  timer_->Cancel();
}

void QualityController::StartSession() {
  std::lock_guard op(opMu);
  std::lock_guard lock(mu);
  if (state_.remoteDesktopQualityMode.empty())
    state_.remoteDesktopQualityMode = std::string(kQualityModeAuto);
  state_.remoteDesktopQualityLevel = QualityLevelOfMode(state_.remoteDesktopQualityMode).value_or(0);
  state_.counters = QualityCounters{};
  state_.remoteDesktopQualityChanged = clock_->Now();
  state_.remoteDesktopEncoderBitrate = 0;
  state_.stats.Reset();
}

void QualityController::StopSession() {
  std::lock_guard op(opMu);
  std::lock_guard lock(mu);
  state_.remoteDesktopQualityMode.clear();
  state_.remoteDesktopQualityLevel = 0;
}

const struct remoteDesktopQualityProfile& QualityController::remoteDesktopQualityProfile() const {
  std::lock_guard lock(mu);
  return QualityProfileForLevel(state_.remoteDesktopQualityLevel);
}

int QualityController::remoteDesktopEncoderTargetBitrate(const struct remoteDesktopQualityProfile* profile,
                                                         int level) {
  Size screen = host_.CurrentScreenSize();
  return quality::remoteDesktopEncoderTargetBitrate(screen.Width, screen.Height, profile, level);
}

void QualityController::configureRemoteDesktopCodecSelector() {
  if (!host_.HasPeer()) return;
  int level = 0;
  int installed = 0;
  {
    std::lock_guard lock(mu);
    level = state_.remoteDesktopQualityLevel;
    installed = state_.remoteDesktopEncoderBitrate;
  }
  const struct remoteDesktopQualityProfile& profile = QualityProfileForLevel(level);
  int b = remoteDesktopEncoderTargetBitrate(&profile, level);
  if (b < 1) return;
  if (b == installed && host_.PeerHasCodecSelector()) return;

  auto builder =
      std::make_shared<remoteDesktopH264Encoder>(h264_(remoteDesktopEncoderParams(b)), profile.FPS, clock_);
  std::vector<std::shared_ptr<codec::VideoEncoderBuilder>> builders{builder};
  host_.SetPeerCodecSelector(
      mediadevices::codec::NewCodecSelector({mediadevices::codec::WithVideoEncoders(builders)}));
  {
    std::lock_guard lock(mu);
    state_.remoteDesktopEncoderBitrate = b;
  }
  foundation::logger::Infof("Remote desktop encoder bitrate -> {:.2f}Mbps ({})", static_cast<double>(b) / 1e6,
                            profile.Name);
}

void QualityController::handleRemoteDesktopQualityMessage(const nlohmann::json& message) {
  std::string mode;
  if (message.is_string()) {
    mode = message.get<std::string>();
  } else if (message.is_object()) {
    auto it = message.find("mode");
    if (it != message.end() && it->is_string()) mode = it->get<std::string>();
  }
  setRemoteDesktopQualityMode(mode);
}

void QualityController::setRemoteDesktopQualityMode(std::string_view mode) {
  std::string m = foundation::text::ToLower(foundation::text::TrimSpace(mode));
  if (m.empty()) m = std::string(kQualityModeAuto);
  if (m != kQualityModeAuto && !QualityLevelOfMode(m).has_value()) return;

  std::lock_guard op(opMu);
  if (!host_.RemoteDesktopActive() || host_.CurrentScreenIndex() < 0) {
    foundation::logger::Infof("Remote desktop quality mode ignored before desktop start -> {}", m);
    return;
  }
  {
    std::lock_guard lock(mu);
    if (m == state_.remoteDesktopQualityMode) return;
    state_.remoteDesktopQualityMode = m;
  }
  foundation::logger::Infof("Remote desktop quality mode -> {}", m);
  if (m == kQualityModeAuto) {
    {
      std::lock_guard lock(mu);
      state_.counters = QualityCounters{};
      state_.remoteDesktopQualityChanged = clock_->Now();
    }
    notifyLocked();
    return;
  }
  setLevelLocked(*QualityLevelOfMode(m), kReasonManual, true);
}

void QualityController::setRemoteDesktopQualityLevel(int level, std::string_view reason,
                                                     std::optional<bool> force) {
  std::lock_guard op(opMu);
  setLevelLocked(level, reason, force);
}

void QualityController::setLevelLocked(int level, std::string_view reason, std::optional<bool> force) {
  level = ClampQualityLevel(level);
  {
    std::lock_guard lock(mu);
    if (level == state_.remoteDesktopQualityLevel && !force.value_or(false)) return;
  }
  int oldLevel = 0;
  foundation::clock::SteadyTime oldChanged;
  {
    std::lock_guard lock(mu);
    oldLevel = state_.remoteDesktopQualityLevel;
    oldChanged = state_.remoteDesktopQualityChanged;
    state_.remoteDesktopQualityLevel = level;
    state_.remoteDesktopQualityChanged = clock_->Now();
    state_.counters = QualityCounters{};
  }
  Status swapped = host_.UpdateRemoteDesktopStreamQuality();
  if (!swapped) {
    {
      std::lock_guard lock(mu);
      state_.remoteDesktopQualityLevel = oldLevel;
      state_.remoteDesktopQualityChanged = oldChanged;
    }
    foundation::logger::Info("Error applying remote desktop quality");
    foundation::logger::Error(swapped.error());
  } else {
    const struct remoteDesktopQualityProfile& profile = QualityProfileForLevel(level);
    Size screen = host_.CurrentScreenSize();
    Size target = remoteDesktopTargetSize(screen.Width, screen.Height, &profile);
    if (target.Width > 0 && target.Height > 0) {
      std::string mode;
      {
        std::lock_guard lock(mu);
        mode = state_.remoteDesktopQualityMode;
      }
      foundation::logger::Infof("Remote desktop quality -> {} ({}x{} @ {:.0f}fps, mode={}, reason={})",
                                profile.Name, target.Width, target.Height, profile.FPS, mode,
                                reason.empty() ? kReasonManual : reason);
    }
  }
  notifyLocked();
}

void QualityController::startRemoteDesktopQualityMonitor(std::stop_token ctx) {
  if (running_.exchange(true)) return;
  // The last monitor has ended (or was stopped): its link goes, and a wait
  // it left is replaced.
  ctxStop_.reset();
  {
    std::lock_guard lock(monitorMu_);
    StopMonitorLocked(/*wait=*/true);
    run_ = std::make_shared<MonitorRun>();
    ScheduleTick(run_, clock_->Now() + kQualityMonitorInterval);
  }
  // Made outside monitorMu_: a context that has ended already stops the
  // monitor in this constructor.
  if (ctx.stop_possible()) {
    ctxStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx, std::function<void()>([this] { StopMonitor(/*wait=*/false); }));
  }
}

void QualityController::ScheduleTick(const std::shared_ptr<MonitorRun>& run,
                                     foundation::clock::SteadyTime next) {
  timer_->WaitUntil(next, [this, run, next] {
    // Both calls find the controller through its run, which tells whether
    // it is still there.
    if (pool_.Post([this, run, next] { Tick(run, next, /*evaluate=*/true); })) return;
    foundation::logger::Debug(kLogTickRefused);
    Tick(run, next, /*evaluate=*/false);
  });
}

void QualityController::Tick(const std::shared_ptr<MonitorRun>& run, foundation::clock::SteadyTime due,
                             bool evaluate) {
  {
    std::lock_guard lock(run->mu);
    if (run->stopped || run->ended) return;  // stale: the controller may be gone
    run->ticking = true;
  }
  const bool goOn = !evaluate || (host_.RemoteDesktopActive() && host_.PeerConnected());
  if (goOn && evaluate) evaluateRemoteDesktopQuality();
  // Ticks missed while an evaluation ran are dropped, not made up.
  foundation::clock::SteadyTime next = due + kQualityMonitorInterval;
  const foundation::clock::SteadyTime now = clock_->Now();
  if (next <= now) next = now + kQualityMonitorInterval;
  std::lock_guard lock(run->mu);
  if (goOn && !run->stopped) {
    ScheduleTick(run, next);
  } else {
    run->ended = true;
    running_.store(false);
  }
  run->ticking = false;
  run->cv.notify_all();
}

void QualityController::StopMonitor(bool wait) {
  std::lock_guard lock(monitorMu_);
  StopMonitorLocked(wait);
}

void QualityController::StopMonitorLocked(bool wait) {
  const std::shared_ptr<MonitorRun> run = run_;
  if (!run) return;
  std::unique_lock lock(run->mu);
  if (!run->stopped && !run->ended) {
    run->stopped = true;
    // A tick that runs ends the monitor itself.
    if (!run->ticking) {
      run->ended = true;
      running_.store(false);
    }
  }
  if (wait) run->cv.wait(lock, [&run] { return !run->ticking; });
}

std::optional<remoteDesktopMetrics> QualityController::remoteDesktopLinkMetrics() {
  foundation::clock::SteadyTime now = clock_->Now();
  if (!host_.PeerConnected()) return std::nullopt;
  std::optional<StatsReport> report = host_.GetStats();
  if (!report.has_value()) return std::nullopt;
  std::lock_guard lock(mu);
  return quality::remoteDesktopLinkMetrics(*report, now, state_.stats);
}

void QualityController::evaluateRemoteDesktopQuality() {
  std::lock_guard op(opMu);
  std::string mode;
  int level = 0;
  {
    std::lock_guard lock(mu);
    mode = state_.remoteDesktopQualityMode;
    level = state_.remoteDesktopQualityLevel;
  }
  if (!mode.empty() && mode != kQualityModeAuto) return;
  std::optional<remoteDesktopMetrics> metrics = remoteDesktopLinkMetrics();
  if (!metrics.has_value()) return;

  Size screen = host_.CurrentScreenSize();
  const struct remoteDesktopQualityProfile& profile = QualityProfileForLevel(level);
  remoteDesktopQualityAssessment a =
      remoteDesktopAssessQuality(screen.Width, screen.Height, level, &profile, *metrics);
  foundation::logger::Debugf(
      "Remote desktop auto metrics: level={} mode={} rtt={:.0f}ms fps={:.1f} bitrate={:.2f}Mbps "
      "(avail={:.2f} "
      "est={:.2f}) expected={:.2f}Mbps reliable={} reason={} poor={} good={}",
      level, mode, metrics->currentRoundTripTime * 1000, metrics->framesPerSecond, a.effectiveBitrate / 1e6,
      metrics->availableOutgoingBitrate / 1e6, metrics->estimatedOutgoingBitrate / 1e6,
      a.expectedBitrate / 1e6, a.bitrateReliable, metrics->qualityLimitationReason, a.poorLink, a.goodLink);

  std::optional<int> next;
  {
    std::lock_guard lock(mu);
    next = NextQualityLevel(a, level, clock_->Now() - state_.remoteDesktopQualityChanged, state_.counters);
  }
  if (next.has_value()) setLevelLocked(*next, kReasonAuto, std::nullopt);
}

void QualityController::notifyRemoteDesktopQuality() {
  std::lock_guard op(opMu);
  notifyLocked();
}

QualityActiveReport QualityController::Report() {
  QualityActiveReport r;
  {
    std::lock_guard lock(mu);
    r.mode = state_.remoteDesktopQualityMode;
    r.level = state_.remoteDesktopQualityLevel;
  }
  const struct remoteDesktopQualityProfile& profile = QualityProfileForLevel(r.level);
  Size screen = host_.CurrentScreenSize();
  Size target = remoteDesktopTargetSize(screen.Width, screen.Height, &profile);
  r.profile = std::string(profile.Name);
  r.width = target.Width;
  r.height = target.Height;
  r.fps = profile.FPS;
  return r;
}

void QualityController::notifyLocked() {
  if (!host_.PeerConnected()) return;
  host_.SendQualityActive(Report());
}

int QualityController::remoteDesktopEncoderBitrate() const {
  std::lock_guard lock(mu);
  return state_.remoteDesktopEncoderBitrate;
}

void QualityController::setRemoteDesktopEncoderBitrate(int bitrate) {
  std::lock_guard lock(mu);
  state_.remoteDesktopEncoderBitrate = bitrate;
}

void QualityController::resetRemoteDesktopStats() {
  std::lock_guard lock(mu);
  state_.stats.Reset();
}

QualityState QualityController::State() const {
  std::lock_guard lock(mu);
  return state_;
}

}  // namespace lumora::remote_desktop::quality
