#include "remote_desktop/screen_streams/screen_streams.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "foundation/logger/logger.hpp"
#include "mediadevices/prop/constraints.hpp"
#include "mediadevices/track/video_track.hpp"
#include "remote_desktop/transforms/transforms.hpp"

namespace lumora::remote_desktop::screen_streams {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class displayStreamOpener final : public StreamOpener {
 public:
  Result<std::shared_ptr<mediadevices::MediaStream>> OpenScreen(
      const mediadevices::MediaStreamConstraints& constraints,
      const screens::MediaDeviceInfo& entry) override {
    if (screens::IsAllDisplaysEntry(entry)) return Fail(std::string(kErrAllDisplaysUnavailable));
    return mediadevices::GetDisplayMedia(constraints);
  }
  Result<std::shared_ptr<mediadevices::MediaStream>> OpenUser(
      const mediadevices::MediaStreamConstraints& constraints) override {
    return mediadevices::GetUserMedia(constraints);
  }
};

// The source of a tunnel's own track over a shared capture: closing it ends
// the track's reads, not the capture.
class ownSource final : public mediadevices::track::Source {
 public:
  Status Close() override {
    closed_ = true;
    return Ok();
  }
  std::string ID() override { return id_; }
  bool Closed() const { return closed_.load(); }

 private:
  const std::string id_ = mediadevices::track::NewUUID();
  std::atomic<bool> closed_{false};
};

std::vector<std::shared_ptr<mediadevices::track::VideoTrack>> VideoTracksOf(
    const mediadevices::MediaStream& stream) {
  std::vector<std::shared_ptr<mediadevices::track::VideoTrack>> out;
  for (const std::shared_ptr<mediadevices::track::Track>& t : stream.GetVideoTracks()) {
    if (auto video = std::dynamic_pointer_cast<mediadevices::track::VideoTrack>(t))
      out.push_back(std::move(video));
  }
  return out;
}

}  // namespace

std::shared_ptr<StreamOpener> DisplayStreamOpener() {
  static const std::shared_ptr<StreamOpener> opener = std::make_shared<displayStreamOpener>();
  return opener;
}

mediadevices::prop::Distance IdealFrameRate::Compare(float actual) const {
  if (actual == fps_) return {0, true};
  const double larger =
      std::max(std::fabs(static_cast<double>(actual)), std::fabs(static_cast<double>(fps_)));
  return {std::fabs(static_cast<double>(actual) - fps_) / larger, true};
}

std::string IdealFrameRate::ToString() const { return std::to_string(fps_) + " (ideal)"; }

RemoteDesktopStreams::RemoteDesktopStreams(SessionHost& host, StreamQuality& quality,
                                           screens::RemoteDesktopScreens& screens,
                                           std::shared_ptr<tunnel::streams::Streams> registry,
                                           std::shared_ptr<foundation::clock::Clock> clock,
                                           std::shared_ptr<StreamOpener> opener)
    : host_(host),
      quality_(quality),
      screens_(screens),
      registry_(std::move(registry)),
      clock_(foundation::clock::Required(std::move(clock), "the remote desktop's streams")),
      opener_(opener ? std::move(opener) : DisplayStreamOpener()),
      allDisplaysName_(std::string(kAllDisplaysStreamPrefix) + mediadevices::track::NewUUID()) {}

RemoteDesktopStreams::~RemoteDesktopStreams() {
  // A tunnel that goes without a stop still gives its uses back; its peer
  // is gone by now, so only the streams are closed and released.
  std::lock_guard lock(remoteDesktopStreamMu);
  for (auto& [key, use] : uses_) {
    if (use.own) closeMediaStream(use.own);
    if (registry_) registry_->removeStream(key);
  }
  uses_.clear();
  vacant_.clear();
}

std::string RemoteDesktopStreams::remoteDesktopStreamName(int index) const {
  const screens::ScreenSnapshot snap = screens_.Snapshot();
  if (index >= 0 && index < static_cast<int>(snap.devices.size()) &&
      screens::IsAllDisplaysEntry(snap.devices[static_cast<std::size_t>(index)])) {
    return allDisplaysName_;
  }
  return std::string(kScreenStreamPrefix) + std::to_string(static_cast<long long>(index) + 1);
}

Result<CurrentStream> RemoteDesktopStreams::currentRemoteDesktopStream() {
  if (!screens_.refreshCurrentDevice()) return Fail(std::string(kErrInvalidScreenIndex));
  const screens::ScreenSnapshot snap = screens_.Snapshot();
  if (!snap.CurrentValid()) return Fail(std::string(kErrInvalidScreenIndex));
  CurrentStream out;
  out.name = remoteDesktopStreamName(snap.current);
  // The driver records at the profile's frame rate (it falls back to a low
  // default without one); the pacer then holds the stream to it.
  const quality::remoteDesktopQualityProfile profile = quality_.remoteDesktopQualityProfile();
  const float fps = profile.FPS;
  // Frames that reach the encoder unchanged may come from the capture as
  // I420 already.
  const bool i420 = transforms::remoteDesktopTransformsKeepPixels(profile, snap.currentDevice.Bounds.Dx(),
                                                                  snap.currentDevice.Bounds.Dy());
  out.constraints.Video = [id = snap.currentDevice.DeviceID, fps,
                           i420](mediadevices::MediaTrackConstraints& c) {
    c.DeviceID = std::make_shared<mediadevices::prop::String>(id);
    if (fps > 0) c.FrameRate = std::make_shared<IdealFrameRate>(fps);
    c.i420Frames = i420;
  };
  out.constraints.Codec = host_.MediaCodecSelector();
  quality_.CursorConstraints(snap.current, out.constraints);
  return out;
}

Status RemoteDesktopStreams::enableCurrentRemoteDesktopStream() {
  quality_.configureRemoteDesktopCodecSelector();
  Result<CurrentStream> current = currentRemoteDesktopStream();
  if (!current) return std::move(current).error();
  return enableStream(current->name, current->constraints);
}

void RemoteDesktopStreams::prepareOpened(const std::shared_ptr<mediadevices::MediaStream>& stream) {
  const std::vector<std::shared_ptr<mediadevices::track::VideoTrack>> video = VideoTracksOf(*stream);
  if (remoteDesktopVideoSources) {
    for (const auto& t : video) remoteDesktopVideoSources->erase(t->ID());
  }
  applyRemoteDesktopTransformsLocked(stream);
  // The stream is shared: every encoder that reads it gets its own copy of
  // each frame.
  for (const auto& t : video) t->SetShouldCopyFrames(true);
}

Result<std::shared_ptr<PeerStream>> RemoteDesktopStreams::openScreenStream(
    const mediadevices::MediaStreamConstraints& constraints, const screens::MediaDeviceInfo& entry) {
  Result<std::shared_ptr<mediadevices::MediaStream>> opened = opener_->OpenScreen(constraints, entry);
  if (!opened) return std::move(opened).error();
  if (*opened == nullptr) return Fail(std::string(tunnel::streams::kErrNoStream));
  prepareOpened(*opened);
  watchMediaStreamTracks(*opened);
  return tunnel::peer_media::NewPeerStream(*opened);
}

Result<std::shared_ptr<PeerStream>> RemoteDesktopStreams::acquireStream(
    const std::string& key, const tunnel::streams::Streams::Opener& open) {
  Result<tunnel::streams::Streams::Stream> got = registry_->AcquireOrOpen(key, open);
  if (!got) return std::move(got).error();
  auto stream = std::dynamic_pointer_cast<PeerStream>(*got);
  if (!stream) {
    registry_->removeStream(key);
    return Fail("the stream registry holds no media stream under " + key);
  }
  return stream;
}

Result<std::shared_ptr<PeerStream>> RemoteDesktopStreams::acquireScreenStream(
    const std::string& key, const mediadevices::MediaStreamConstraints& constraints,
    const screens::MediaDeviceInfo& entry) {
  return acquireStream(key, [&]() -> Result<tunnel::streams::Streams::Stream> {
    Result<std::shared_ptr<PeerStream>> opened = openScreenStream(constraints, entry);
    if (!opened) return std::move(opened).error();
    return tunnel::streams::Streams::Stream(*std::move(opened));
  });
}

Status RemoteDesktopStreams::enableStream(const std::string& name,
                                          const mediadevices::MediaStreamConstraints& constraints) {
  std::lock_guard lock(remoteDesktopStreamMu);
  const bool screen = StartsWith(name, kScreenStreamPrefix);
  if (screen) quality_.configureRemoteDesktopCodecSelector();
  if (!registry_) return Fail("no stream registry");
  const std::string key = std::string(kStreamKeyPrefix) + name;
  // The empty sender a failed swap left goes; the stream is added afresh.
  if (vacant_.contains(key)) disableLocked(key);

  if (const auto held = uses_.find(key); held != uses_.end()) {
    // Shown already: no second use. It reaches the peer when it did not yet.
    if (!held->second.added && host_.PeerConnected()) {
      LUMORA_TRY(host_.AddStream(held->second.Shown()));
      held->second.added = true;
    }
    return Ok();
  }

  const screens::MediaDeviceInfo entry = screens_.Snapshot().currentDevice;
  Result<std::shared_ptr<PeerStream>> got =
      screen ? acquireScreenStream(key, constraints, entry)
             : acquireStream(key, [&]() -> Result<tunnel::streams::Streams::Stream> {
                 Result<std::shared_ptr<mediadevices::MediaStream>> opened = opener_->OpenUser(constraints);
                 if (!opened) return std::move(opened).error();
                 watchMediaStreamTracks(*opened);
                 return tunnel::streams::Streams::Stream(tunnel::peer_media::NewPeerStream(*opened));
               });
  if (!got) return std::move(got).error();
  const std::shared_ptr<PeerStream> stream = *std::move(got);
  Use use{stream, nullptr, false};
  if (host_.PeerConnected()) {
    if (Status added = host_.AddStream(stream); !added) {
      registry_->removeStream(key);
      return added;
    }
    use.added = true;
  }
  uses_.emplace(key, std::move(use));
  return Ok();
}

void RemoteDesktopStreams::disableLocked(const std::string& key) {
  if (const auto empty = vacant_.find(key); empty != vacant_.end()) {
    // Its stream is closed and its use given back already.
    const Vacant vacant = std::move(empty->second);
    vacant_.erase(empty);
    if (host_.PeerConnected()) {
      if (Status removed = host_.RemoveStream(vacant.stream); !removed)
        foundation::logger::Error(removed.error().message());
    }
    return;
  }
  const auto it = uses_.find(key);
  if (it == uses_.end()) return;
  const Use use = std::move(it->second);
  uses_.erase(it);
  if (use.added && host_.PeerConnected()) {
    if (Status removed = host_.RemoveStream(use.Shown()); !removed)
      foundation::logger::Error(removed.error().message());
  }
  if (use.own) closeMediaStream(use.own);
  registry_->removeStream(key);
}

void RemoteDesktopStreams::disableStream(const std::string& name) {
  std::lock_guard lock(remoteDesktopStreamMu);
  disableLocked(std::string(kStreamKeyPrefix) + name);
}

void RemoteDesktopStreams::disableRemoteDesktopScreenStream(int index) {
  disableStream(remoteDesktopStreamName(index));
}

void RemoteDesktopStreams::releaseRemoteDesktopStreams() {
  std::lock_guard lock(remoteDesktopStreamMu);
  std::vector<std::string> keys;
  for (const auto& [key, use] : uses_) keys.push_back(key);
  for (const auto& [key, vacant] : vacant_) keys.push_back(key);
  for (const std::string& key : keys) disableLocked(key);
  remoteDesktopVideoSources.reset();
}

void RemoteDesktopStreams::applyRemoteDesktopTransforms(
    const std::shared_ptr<mediadevices::MediaStream>& stream) {
  std::lock_guard lock(remoteDesktopStreamMu);
  applyRemoteDesktopTransformsLocked(stream);
}

void RemoteDesktopStreams::applyRemoteDesktopTransformsLocked(
    const std::shared_ptr<mediadevices::MediaStream>& stream) {
  const screens::ScreenSnapshot snap = screens_.Snapshot();
  if (!stream || !snap.CurrentValid()) return;
  if (!remoteDesktopVideoSources) remoteDesktopVideoSources.emplace();
  const int w = snap.currentDevice.Bounds.Dx();
  const int h = snap.currentDevice.Bounds.Dy();
  const quality::remoteDesktopQualityProfile profile = quality_.remoteDesktopQualityProfile();
  for (const std::shared_ptr<mediadevices::track::VideoTrack>& track : VideoTracksOf(*stream)) {
    std::vector<mediadevices::frames::video::TransformFunc> chain;
    if (w >= 1 && h >= 1) {
      chain = {transforms::videoCaptureRecoveryGuard(w, h, clock_),
               transforms::videoRemoteDesktopStableQuality(profile, w, h, clock_)};
    }
    std::shared_ptr<mediadevices::frames::video::Reader>& base = (*remoteDesktopVideoSources)[track->ID()];
    if (!base) base = track->Broadcaster()->Source();
    if (!base) continue;
    if (Status s = track->ReplaceSource(mediadevices::frames::video::Merge(std::move(chain))(base)); !s) {
      foundation::logger::Error(s.error().message());
    }
  }
}

bool RemoteDesktopStreams::HasRemoteDesktopVideoSources() const {
  std::lock_guard lock(remoteDesktopStreamMu);
  return remoteDesktopVideoSources.has_value();
}

std::vector<std::string> RemoteDesktopStreams::HeldStreamKeys() const {
  std::lock_guard lock(remoteDesktopStreamMu);
  std::vector<std::string> out;
  for (const auto& [key, use] : uses_) out.push_back(key);
  return out;
}

std::shared_ptr<PeerStream> RemoteDesktopStreams::ShownStream(const std::string& name) const {
  std::lock_guard lock(remoteDesktopStreamMu);
  const auto it = uses_.find(std::string(kStreamKeyPrefix) + name);
  return it == uses_.end() ? nullptr : it->second.Shown();
}

Result<std::shared_ptr<PeerStream>> RemoteDesktopStreams::ownStreamOver(
    const std::shared_ptr<PeerStream>& shared) {
  if (!shared) return Fail(std::string(kErrActiveStreamMissing));
  const std::vector<std::shared_ptr<mediadevices::track::VideoTrack>> video = VideoTracksOf(*shared->Media());
  if (video.empty()) return Fail(std::string(kErrActiveStreamNoVideo));
  auto source = std::make_shared<ownSource>();
  // A copy of every frame of the shared track, so this tunnel's transforms
  // never change what the other tunnels' encoders read.
  std::shared_ptr<mediadevices::frames::video::Reader> upstream = video.front()->NewReader(true);
  auto reader = std::make_shared<mediadevices::frames::video::ReaderFunc>([upstream, source] {
    if (source->Closed()) {
      return mediadevices::frames::video::ReadResult{nullptr, {}, Fail(std::string(kErrDerivedStreamClosed))};
    }
    return upstream->Read();
  });
  std::shared_ptr<mediadevices::track::Track> track =
      mediadevices::track::newVideoTrackFromReader(source, std::move(reader), host_.MediaCodecSelector());
  std::shared_ptr<mediadevices::MediaStream> media = mediadevices::NewMediaStream({track});
  applyRemoteDesktopTransformsLocked(media);
  watchMediaStreamTracks(media);
  return tunnel::peer_media::NewPeerStream(media);
}

Status RemoteDesktopStreams::updateRemoteDesktopStreamQuality() {
  if (!registry_ || !host_.HasPeer() || !host_.PeerConnected()) return Ok();
  if (!screens_.Snapshot().CurrentValid()) return Fail(std::string(kErrInvalidScreenIndex));

  std::lock_guard lock(remoteDesktopStreamMu);
  const std::string key =
      std::string(kStreamKeyPrefix) + remoteDesktopStreamName(screens_.remoteDesktopCurrentIndex());
  // An empty sender of this tunnel's is filled; otherwise a stream this
  // tunnel does not show is not its to swap.
  const bool vacant = vacant_.contains(key);
  if (!vacant && (registry_->Lookup(key) == nullptr || !uses_.contains(key))) return Ok();

  auto sources = std::move(remoteDesktopVideoSources);
  remoteDesktopVideoSources.reset();
  const int bitrate = quality_.remoteDesktopEncoderBitrate();
  quality_.setRemoteDesktopEncoderBitrate(0);
  quality_.resetRemoteDesktopStats();
  quality_.configureRemoteDesktopCodecSelector();
  Result<CurrentStream> next = currentRemoteDesktopStream();
  if (!next) {
    remoteDesktopVideoSources = std::move(sources);
    quality_.setRemoteDesktopEncoderBitrate(bitrate);
    return std::move(next).error();
  }
  if (vacant) return refillLocked(key, next->constraints, screens_.Snapshot().currentDevice);
  return swapLocked(key, *next, screens_.Snapshot().currentDevice);
}

Status RemoteDesktopStreams::swapLocked(const std::string& key, const CurrentStream& next,
                                        const screens::MediaDeviceInfo& entry) {
  Use& use = uses_.at(key);
  const bool alone = registry_->Uses(key) == 1;
  bool oldClosed = false;
  Vacant detached;

  ReopenSteps steps;
  steps.detach = [&](const std::shared_ptr<tunnel::peer::Track>& track,
                     const std::shared_ptr<tunnel::peer::MediaStream>& stream) {
    detached.track = track;
    return host_.DetachTrackForReplacement(track, stream);
  };
  steps.replace = [&](const std::shared_ptr<tunnel::peer::Track>& oldTrack,
                      const std::shared_ptr<tunnel::peer::Track>& newTrack,
                      const std::shared_ptr<tunnel::peer::MediaStream>& oldStream,
                      const std::shared_ptr<tunnel::peer::MediaStream>& newStream) {
    return host_.ReplaceTrack(oldTrack, newTrack, oldStream, newStream);
  };
  if (alone) {
    // In place: the last use goes (closing the capture), and the key is
    // opened afresh at the new quality.
    steps.closeOld = [&](const std::shared_ptr<PeerStream>&) {
      if (use.own) closeMediaStream(use.own);
      registry_->removeStream(key);
      oldClosed = true;
    };
    steps.open = [&] { return acquireScreenStream(key, next.constraints, entry); };
    steps.closeNew = [&](const std::shared_ptr<PeerStream>&) { registry_->removeStream(key); };
  } else {
    // Shared: the others keep the registry stream; this tunnel's sender
    // moves to a stream of its own over the same capture.
    steps.closeOld = [&](const std::shared_ptr<PeerStream>&) {
      if (use.own) closeMediaStream(use.own);
      use.own = nullptr;
      oldClosed = true;
    };
    steps.open = [&] { return ownStreamOver(use.shared); };
  }

  detached.stream = use.Shown();
  Result<std::shared_ptr<PeerStream>> swapped =
      replaceRemoteDesktopTrackWithReopenedStream(detached.stream, steps);
  if (swapped) {
    if (alone) {
      use = Use{*swapped, nullptr, use.added};
    } else {
      use.own = *swapped;
    }
    return Ok();
  }
  if (oldClosed) {
    // The tunnel shows nothing of this screen any more: its use goes, and
    // its sender waits empty for the next swap.
    if (!alone) registry_->removeStream(key);
    uses_.erase(key);
    vacant_.insert_or_assign(key, std::move(detached));
  }
  return std::move(swapped).error();
}

Status RemoteDesktopStreams::refillLocked(const std::string& key,
                                          const mediadevices::MediaStreamConstraints& constraints,
                                          const screens::MediaDeviceInfo& entry) {
  const Vacant vacant = vacant_.at(key);
  Result<std::shared_ptr<PeerStream>> got = acquireScreenStream(key, constraints, entry);
  if (!got) return std::move(got).error();
  const std::shared_ptr<PeerStream> shared = *std::move(got);
  Use use{shared, nullptr, true};
  if (registry_->Uses(key) > 1) {
    // Another tunnel shows the screen meanwhile: a stream of this tunnel's
    // own over its capture, as for a swap.
    Result<std::shared_ptr<PeerStream>> own = ownStreamOver(shared);
    if (!own) {
      registry_->removeStream(key);
      return std::move(own).error();
    }
    use.own = *std::move(own);
  }
  const std::shared_ptr<PeerStream> shown = use.Shown();
  const std::vector<std::shared_ptr<mediadevices::track::Track>> video = shown->Media()->GetVideoTracks();
  Status replaced = video.empty()
                        ? Status(Fail(std::string(kErrNewStreamNoVideo)))
                        : host_.ReplaceTrack(vacant.track, shown->Bound(video.front()), vacant.stream, shown);
  if (!replaced) {
    if (use.own) closeMediaStream(use.own);
    registry_->removeStream(key);
    return replaced;
  }
  vacant_.erase(key);
  uses_.emplace(key, std::move(use));
  return Ok();
}

}  // namespace lumora::remote_desktop::screen_streams
