#include "remote_desktop/cursor/cursor_transport.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "remote_desktop/cursor/cursor_sampler.hpp"
#include "remote_desktop/cursor/cursor_shape.hpp"

namespace lumora::remote_desktop::cursor {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace video = mediadevices::frames::video;

class WebrtcCursorChannel final : public CursorChannel {
 public:
  explicit WebrtcCursorChannel(std::shared_ptr<tunnel::webrtc_stack::DataChannel> channel)
      : channel_(std::move(channel)) {}
  std::string Label() const override { return channel_->Label(); }
  bool IsOpen() const override {
    return channel_->ReadyState() == tunnel::webrtc_stack::DataChannelState::kOpen;
  }
  std::uint64_t BufferedAmount() const override { return channel_->BufferedAmount(); }
  Status SendText(std::string_view text) override { return channel_->SendText(text); }
  void Close() override { channel_->Close(); }

 private:
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> channel_;
};

bool SameSample(const CursorCaptureFrame& a, const CursorCaptureFrame& b) {
  return a.X == b.X && a.Y == b.Y && a.Visible == b.Visible && a.ShapeID == b.ShapeID;
}

}  // namespace

bool remoteDesktopSeparateCursorRequested(const json& options) {
  if (!options.is_object()) return false;
  auto it = options.find(kOptionCursorMode);
  if (it == options.end() || !it->is_string()) return false;
  return foundation::text::ToLower(foundation::text::TrimSpace(it->get_ref<const std::string&>())) ==
         kModeSeparate;
}

CursorCaptureState normalizeRemoteDesktopCursorState(const CursorCaptureState& state) {
  if (state.Mode == video::kCursorCaptureModeNative || state.Mode == video::kCursorCaptureModeSynthetic)
    return state;
  return CursorCaptureState{std::string(video::kCursorCaptureModeUnavailable), false};
}

std::string remoteDesktopCursorPositionText(int screen, std::uint64_t seq, const CursorCaptureFrame& frame,
                                            std::uint64_t generation, std::uint64_t inputSeq) {
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["screen"] = screen;
  j["seq"] = seq;
  j["x"] = frame.X;
  j["y"] = frame.Y;
  j["visible"] = frame.Visible;
  if (!frame.ShapeID.empty()) j["shapeId"] = frame.ShapeID;
  if (generation != 0) j["generation"] = generation;
  if (inputSeq != 0) j["inputSeq"] = inputSeq;
  return j.dump();
}

std::shared_ptr<CursorChannel> DataChannelCursor(std::shared_ptr<tunnel::webrtc_stack::DataChannel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<WebrtcCursorChannel>(std::move(channel));
}

// ---- the transport ----

std::shared_ptr<CursorTransport> CursorTransport::Start(CursorHost& host,
                                                        foundation::io_threads::ThreadJoiner& threads,
                                                        std::stop_token done,
                                                        CursorTransportOptions options) {
  auto t = std::make_shared<CursorTransport>(Made{}, host, threads, std::move(done), std::move(options));
  t->startTask([t = t.get()] { t->stateWorker(); });
  t->startTask([t = t.get()] { t->frameWorker(); });
  return t;
}

CursorTransport::CursorTransport(Made, CursorHost& host, foundation::io_threads::ThreadJoiner& threads,
                                 std::stop_token done, CursorTransportOptions options)
    : host_(host), options_(std::move(options)), tasks_(threads) {
  if (!options_.sampler)
    options_.sampler = [](const screens::Rectangle& b) { return newRemoteDesktopCursorSampler(b); };
  if (done.stop_possible()) onDone_.emplace(std::move(done), std::function<void()>([this] { wakeAll(); }));
}

CursorTransport::~CursorTransport() { Shutdown(); }

void CursorTransport::wakeAll() {
  stop_.request_stop();
  { std::lock_guard q(remoteDesktopCursorQueueMu); }
  queueReady_.notify_all();
  { std::lock_guard s(sleepMu_); }
  sleepWake_.notify_all();
}

void CursorTransport::Shutdown() {
  wakeAll();
  {
    std::unique_lock alive(alive_->mu);
    if (alive_->closed) return;
    alive_->closed = true;
  }
  onDone_.reset();
  tasks_.Close();
  tasks_.Wait();
}

template <typename Work>
decltype(auto) CursorTransport::locked(Work&& work) {
  return host_.Sequence().Locked(
      [&](session::CursorSequence::View& view) -> decltype(auto) { return work(view, fields_); });
}

bool CursorTransport::send(std::string_view type, const json& message) {
  if (ended()) return false;
  if (Status s = host_.Send(type, message); !s) foundation::logger::Error(s.error().message());
  return !ended();
}

// The workers keep a thread each for the channel's life: they wait on their
// queues and pace the pointer's samples (blocking X11 reads) at the
// channel's rate; on the bounded pool, shared with the web servers, a few
// sessions would hold every thread.
void CursorTransport::startTask(std::function<void()> task) {
  if (ended()) return;
  // The task holds the transport: its owner may let go while it runs.
  if (!tasks_.Start([self = shared_from_this(), task = std::move(task)] { task(); }))
    foundation::logger::Error(kLogTaskNotStarted);
}

bool CursorTransport::sleepUntil(Clock::time_point deadline) {
  std::unique_lock lock(sleepMu_);
  return !sleepWake_.wait_until(lock, stop_.get_token(), deadline, [] { return false; }) && !ended();
}

// ---- queues and workers ----

void CursorTransport::enqueueRemoteDesktopCursorUpdate(remoteDesktopCursorUpdate update) {
  {
    std::lock_guard q(remoteDesktopCursorQueueMu);
    if (remoteDesktopCursorUpdates.size() >= kStateQueueCapacity) remoteDesktopCursorUpdates.pop_front();
    remoteDesktopCursorUpdates.push_back(std::move(update));
  }
  queueReady_.notify_all();
}

void CursorTransport::enqueueRemoteDesktopCursorFrame(remoteDesktopCursorFrameUpdate frame) {
  {
    std::lock_guard q(remoteDesktopCursorQueueMu);
    if (remoteDesktopCursorFrameUpdates.size() >= kFrameQueueCapacity)
      remoteDesktopCursorFrameUpdates.pop_front();
    remoteDesktopCursorFrameUpdates.push_back(std::move(frame));
  }
  queueReady_.notify_all();
}

void CursorTransport::stateWorker() {
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    remoteDesktopCursorUpdate update;
    {
      std::unique_lock q(remoteDesktopCursorQueueMu);
      if (!queueReady_.wait(q, stop, [this] { return !remoteDesktopCursorUpdates.empty(); }) || ended())
        return;
      update = std::move(remoteDesktopCursorUpdates.front());
      remoteDesktopCursorUpdates.pop_front();
    }
    const CursorCaptureState state = normalizeRemoteDesktopCursorState(update.state);
    const bool accepted = locked([&](session::CursorSequence::View& v, Fields& f) {
      if (!v.active || v.generation != update.generation || f.screen != update.screen) return false;
      if (f.last && *f.last == state) return false;
      f.last = state;
      return true;
    });
    if (!accepted) continue;
    foundation::logger::Info(
        fmt::format(fmt::runtime(kLogCursorState), update.screen, state.Mode, state.Visible));
    send(kTypeCursorState, json{{"screen", update.screen}, {"mode", state.Mode}, {"visible", state.Visible}});
  }
}

void CursorTransport::frameWorker() {
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    remoteDesktopCursorFrameUpdate update;
    {
      std::unique_lock q(remoteDesktopCursorQueueMu);
      if (!queueReady_.wait(q, stop, [this] { return !remoteDesktopCursorFrameUpdates.empty(); }) || ended())
        return;
      update = std::move(remoteDesktopCursorFrameUpdates.front());
      remoteDesktopCursorFrameUpdates.pop_front();
    }
    sendRemoteDesktopCursorFrame(update);
  }
}

// ---- embedded capture ----

std::pair<std::uint64_t, video::CursorStateHandler> CursorTransport::beginRemoteDesktopCursorCapture(
    int screen) {
  const std::uint64_t generation = locked([&](session::CursorSequence::View& v, Fields& f) {
    ++v.generation;
    v.active = true;
    f.screen = screen;
    f.last.reset();
    return v.generation;
  });
  enqueueRemoteDesktopCursorUpdate(
      {generation, screen, CursorCaptureState{std::string(video::kCursorCaptureModeUnavailable), false}});
  auto handler = [this, alive = alive_, generation, screen](const CursorCaptureState& state) {
    std::shared_lock lock(alive->mu);
    if (alive->closed) return;
    enqueueRemoteDesktopCursorUpdate({generation, screen, state});
  };
  return {generation, handler};
}

void CursorTransport::invalidateRemoteDesktopCursorCapture() {
  // The session has raised the generation and ended the capture; the last
  // state belongs to the old one.
  locked([](session::CursorSequence::View&, Fields& f) { f.last.reset(); });
}

// ---- mode ----

void CursorTransport::configureRemoteDesktopCursorMode(const json& options) {
  const bool requested = remoteDesktopSeparateCursorRequested(options);
  const int screen = host_.CurrentScreenIndex();
  const bool active = locked([&](session::CursorSequence::View&, Fields& f) {
    f.separateRequested = requested;
    f.separateActive = requested && f.channel && f.channelOpen;
    f.modeSent = false;
    f.shapeID.clear();
    return f.separateActive;
  });
  if (requested && !active) sendRemoteDesktopCursorMode(kModeEmbedded, screen);
}

void CursorTransport::resetRemoteDesktopCursorMode() {
  locked([](session::CursorSequence::View&, Fields& f) {
    f.separateRequested = false;
    f.separateActive = false;
    f.modeSent = false;
    f.shapeID.clear();
  });
}

bool CursorTransport::remoteDesktopSeparateCursorActive() {
  return locked([](session::CursorSequence::View&, Fields& f) {
    return f.separateActive && f.channel && f.channelOpen;
  });
}

void CursorTransport::sendRemoteDesktopCursorMode(std::string_view mode, int screen) {
  if (ended()) return;
  const auto [generation, independent] = locked([](session::CursorSequence::View& v, Fields& f) {
    return std::pair{v.generation, f.independent};
  });
  json m{{"version", 1}, {"mode", mode}, {"screen", std::max(0, screen)}};
  if (generation != 0) m["generation"] = generation;
  if (independent) m["inputAck"] = true;
  send(kTypeCursorMode, m);
}

void CursorTransport::CursorConstraints(int index, mediadevices::MediaStreamConstraints& constraints) {
  if (remoteDesktopSeparateCursorActive()) {
    auto [generation, handler] = beginRemoteDesktopSeparateCursorCapture(index);
    (void)generation;
    constraints.CursorCapturePolicy = std::string(video::kCursorCapturePolicySeparate);
    constraints.OnCursorFrame = std::move(handler);
    constraints.OnCursorState = nullptr;
  } else {
    auto [generation, handler] = beginRemoteDesktopCursorCapture(index);
    (void)generation;
    constraints.CursorCapturePolicy.clear();
    constraints.OnCursorState = std::move(handler);
    constraints.OnCursorFrame = nullptr;
  }
}

// ---- channel ----

void CursorTransport::attachRemoteDesktopCursorChannel(const std::shared_ptr<CursorChannel>& channel) {
  if (!channel || channel->Label() != kCursorChannelLabel) return;
  if (!host_.RemoteDesktopAllowed()) {
    channel->Close();
    return;
  }
  const bool open = channel->IsOpen();
  bool restart = false;
  locked([&](session::CursorSequence::View&, Fields& f) {
    f.channel = channel;
    f.channelOpen = false;
    if (open) openedLocked(restart);
  });
  if (restart) startTask([this] { restartRemoteDesktopCursorCapture(true); });
}

void CursorTransport::openedLocked(bool& restart) {
  Fields& f = fields_;
  if (!f.channel) return;
  f.channelOpen = true;
  if (f.separateRequested && !f.separateActive && host_.RemoteDesktopActive()) {
    f.separateActive = true;
    restart = true;
  }
}

void CursorTransport::remoteDesktopCursorChannelOpened(std::string_view label) {
  if (label != kCursorChannelLabel) return;
  bool restart = false;
  locked([&](session::CursorSequence::View&, Fields&) { openedLocked(restart); });
  if (restart) startTask([this] { restartRemoteDesktopCursorCapture(true); });
}

void CursorTransport::remoteDesktopCursorChannelClosed(std::string_view label) {
  if (label != kCursorChannelLabel) return;
  const int screen = host_.CurrentScreenIndex();
  const bool wasActive = locked([](session::CursorSequence::View&, Fields& f) {
    const bool was = f.separateActive;
    f.channel.reset();
    f.channelOpen = false;
    f.separateActive = false;
    f.modeSent = false;
    f.shapeID.clear();
    return was;
  });
  if (wasActive && host_.RemoteDesktopActive() && !ended()) {
    sendRemoteDesktopCursorMode(kModeEmbedded, screen);
    startTask([this] { restartRemoteDesktopCursorCapture(false); });
  }
}

void CursorTransport::restartRemoteDesktopCursorCapture(bool separate) {
  const Status s = host_.RestartCapture();
  // The tunnel may have ended meanwhile, and gone with this task.
  if (ended()) return;
  if (!s) {
    foundation::logger::Info(kLogSwitchFailed);
    foundation::logger::Error(s.error().message());
    if (separate) {
      locked([](session::CursorSequence::View&, Fields& f) { f.separateActive = false; });
      sendRemoteDesktopCursorMode(kModeEmbedded, host_.CurrentScreenIndex());
    }
  }
}

// ---- separate capture ----

std::pair<std::uint64_t, video::CursorFrameHandler> CursorTransport::beginRemoteDesktopSeparateCursorCapture(
    int screen) {
  std::uint64_t generation = 0;
  {
    std::lock_guard input(host_.InputLock());
    generation = locked([&](session::CursorSequence::View& v, Fields& f) {
      ++v.generation;
      v.active = true;
      v.inputSequence = 0;
      f.screen = screen;
      f.modeSent = false;
      f.shapeID.clear();
      f.independent = false;
      return v.generation;
    });
  }
  if (!ended()) {
    if (screens::CursorSampler sampler = currentRemoteDesktopCursorSampler())
      startTask([this, generation, screen, sampler = std::move(sampler)]() mutable {
        pollRemoteDesktopCursor(generation, screen, std::move(sampler));
      });
  }
  auto handler = [this, alive = alive_, generation, screen](const CursorCaptureFrame& frame) {
    std::shared_lock lock(alive->mu);
    if (alive->closed) return;
    const bool drop = locked([&](session::CursorSequence::View& v, Fields& f) {
      return v.generation == generation && f.independent;
    });
    if (drop) return;
    enqueueRemoteDesktopCursorFrame({generation, screen, frame, 0, false});
  };
  return {generation, handler};
}

screens::CursorSampler CursorTransport::currentRemoteDesktopCursorSampler() {
  std::optional<screens::MediaDeviceInfo> entry = host_.CurrentEntry();
  if (!entry) return {};
  if (screens::IsAllDisplaysEntry(*entry))
    return options_.allDisplaysSampler ? options_.allDisplaysSampler(*entry) : screens::CursorSampler{};
  return options_.sampler(entry->Bounds);
}

void CursorTransport::sendRemoteDesktopCursorFrame(const remoteDesktopCursorFrameUpdate& update) {
  if (ended()) return;
  struct Go {
    bool go = false;
    bool modeSent = false;
    bool newShape = false;
    std::uint64_t seq = 0;
    std::shared_ptr<CursorChannel> channel;
  };
  const Go g = locked([&](session::CursorSequence::View& v, Fields& f) {
    Go out;
    if (!v.active || !f.separateActive || !f.channel || !f.channelOpen || v.generation != update.generation ||
        f.screen != update.screen || (f.independent && !update.independent))
      return out;
    out.go = true;
    out.modeSent = f.modeSent;
    f.modeSent = true;
    if (update.frame.ShapeID != f.shapeID) {
      out.newShape = true;
      f.shapeID = update.frame.ShapeID;
    }
    out.seq = ++f.sequence;
    out.channel = f.channel;
    return out;
  });
  if (!g.go) return;
  if (!g.modeSent) {
    json m{{"version", 1}, {"mode", kModeSeparate}, {"screen", std::max(0, update.screen)}};
    if (update.generation != 0) m["generation"] = update.generation;
    if (update.independent) m["inputAck"] = true;
    if (!send(kTypeCursorMode, m)) return;
  }
  if (g.newShape) {
    if (std::optional<json> shape = encodeRemoteDesktopCursorShape(update.frame, update.screen)) {
      if (!send(kTypeCursorShape, *shape)) return;
    }
  }
  if (g.channel->BufferedAmount() > kMaxCursorBufferedBytes) return;
  const std::string text =
      remoteDesktopCursorPositionText(update.screen, g.seq, update.frame, update.generation, update.inputSeq);
  if (Status s = g.channel->SendText(text); !s) {
    foundation::logger::Info(kLogPositionFailed);
    foundation::logger::Error(s.error().message());
  }
}

void CursorTransport::pollRemoteDesktopCursor(std::uint64_t generation, int screen,
                                              screens::CursorSampler sampler) {
  Clock::time_point lastChange = Clock::now();
  std::optional<Clock::time_point> lastSend;
  CursorCaptureFrame previous;
  std::uint64_t previousSeq = 0;
  Clock::time_point next = Clock::now();
  for (;;) {
    if (!sleepUntil(next)) return;
    Result<CursorCaptureFrame> sample = Fail(std::string());
    std::uint64_t inputSeq = 0;
    {
      std::lock_guard input(host_.InputLock());
      const bool current = locked([&](session::CursorSequence::View& v, Fields& f) {
        if (!v.active || !f.separateActive || v.generation != generation) return false;
        inputSeq = v.inputSequence;
        return true;
      });
      if (!current) return;
      sample = sampler();
      if (!sample) {
        locked([](session::CursorSequence::View&, Fields& f) {
          f.independent = false;
          f.modeSent = false;
        });
      } else {
        locked([](session::CursorSequence::View&, Fields& f) {
          if (!f.independent) f.modeSent = false;
          f.independent = true;
        });
      }
    }
    if (!sample) {
      foundation::logger::Info(fmt::format(fmt::runtime(kLogSamplingUnavailable), sample.error().message()));
      return;
    }
    const Clock::time_point now = Clock::now();
    const bool changed = !SameSample(*sample, previous) || inputSeq != previousSeq;
    if (changed) lastChange = now;
    if (changed || !lastSend || now - *lastSend >= kResendStill) {
      enqueueRemoteDesktopCursorFrame({generation, screen, *sample, inputSeq, true});
      lastSend = now;
    }
    previous = std::move(*sample);
    previousSeq = inputSeq;
    next =
        now + (now - lastChange > kFastPollWindow ? std::chrono::duration_cast<Clock::duration>(kSlowPoll)
                                                  : std::chrono::duration_cast<Clock::duration>(kFastPoll));
  }
}

// ---- hooks over a session ----

namespace {

class SessionCursorHost final : public CursorHost {
 public:
  explicit SessionCursorHost(session::RemoteDesktopSession& s) : session_(s) {}
  Status Send(std::string_view type, const json& message) override {
    return session_.Host().Send(type, message);
  }
  bool RemoteDesktopAllowed() override { return session_.Host().remoteDesktopAllowed(); }
  bool RemoteDesktopActive() override { return session_.remoteDesktopActive(); }
  int CurrentScreenIndex() override { return session_.Screens().remoteDesktopCurrentIndex(); }
  std::optional<screens::MediaDeviceInfo> CurrentEntry() override {
    const screens::ScreenSnapshot snap = session_.Screens().Snapshot();
    if (!snap.CurrentValid()) return std::nullopt;
    return snap.currentDevice;
  }
  Status RestartCapture() override { return session_.restartRemoteDesktopCursorCapture(); }
  std::mutex& InputLock() override { return session_.InputLock(); }
  session::CursorSequence& Sequence() override { return session_.Cursor(); }

 private:
  session::RemoteDesktopSession& session_;
};

}  // namespace

SessionCursorTransport::SessionCursorTransport(session::RemoteDesktopSession& s,
                                               foundation::io_threads::ThreadJoiner& threads,
                                               CursorTransportOptions options)
    : host_(std::make_unique<SessionCursorHost>(s)),
      transport_(CursorTransport::Start(*host_, threads, s.Done(), std::move(options))) {}

SessionCursorTransport::~SessionCursorTransport() { transport_->Shutdown(); }

session::Hooks CursorTransportHooks(std::shared_ptr<SessionCursorTransport> owner,
                                    screens::CursorSamplerFactory initialSampler) {
  session::Hooks h;
  h.setupCursorMode = [owner](const json& o) { owner->Transport().configureRemoteDesktopCursorMode(o); };
  h.invalidateCursorCapture = [owner] { owner->Transport().invalidateRemoteDesktopCursorCapture(); };
  h.resetCursorMode = [owner] { owner->Transport().resetRemoteDesktopCursorMode(); };
  h.cursorConstraints = [owner](int index, mediadevices::MediaStreamConstraints& c) {
    owner->Transport().CursorConstraints(index, c);
  };
  h.attachCursorChannel = [owner](const std::shared_ptr<tunnel::webrtc_stack::DataChannel>& channel) {
    owner->Transport().attachRemoteDesktopCursorChannel(DataChannelCursor(channel));
  };
  h.dataChannelState = [owner](std::string_view label, bool open) {
    if (open) {
      owner->Transport().remoteDesktopCursorChannelOpened(label);
    } else {
      owner->Transport().remoteDesktopCursorChannelClosed(label);
    }
  };
  h.cursorSampler = initialSampler ? std::move(initialSampler)
                                   : screens::CursorSamplerFactory([](const screens::Rectangle& b) {
                                       return newRemoteDesktopCursorSampler(b);
                                     });
  return h;
}

session::Hooks CursorTransportHooks(session::RemoteDesktopSession& s,
                                    foundation::io_threads::ThreadJoiner& threads,
                                    CursorTransportOptions options) {
  screens::CursorSamplerFactory initial = options.sampler;
  return CursorTransportHooks(std::make_shared<SessionCursorTransport>(s, threads, std::move(options)),
                              std::move(initial));
}

}  // namespace lumora::remote_desktop::cursor
