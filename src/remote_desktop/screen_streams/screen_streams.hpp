#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "remote_desktop/quality/profile.hpp"
#include "remote_desktop/screen_streams/session_host.hpp"
#include "remote_desktop/screens/remote_desktop_screens.hpp"
#include "tunnel/peer/media.hpp"
#include "tunnel/peer_media/peer_media.hpp"
#include "tunnel/streams/streams.hpp"

// The screen streams of one tunnel. A screen is captured and encoded once
// for all tunnels that show it: its stream lives in the shared stream
// registry under "local-" + its name and is counted once per tunnel that
// shows it. The tunnel that opens a stream puts the remote-desktop frame
// transforms in front of its encoders; a quality or cursor-mode change
// swaps the stream for one opened afresh, keeping the peer's video sender
// and its RTP numbering.
namespace lumora::remote_desktop::screen_streams {

using tunnel::peer_media::PeerStream;

// Stream names and registry keys.
inline constexpr std::string_view kScreenStreamPrefix = "screen";
inline constexpr std::string_view kAllDisplaysStreamPrefix = "screen-all-";
inline constexpr std::string_view kStreamKeyPrefix = "local-";

// Errors.
inline constexpr std::string_view kErrInvalidScreenIndex = "invalid remote desktop screen index";
inline constexpr std::string_view kErrActiveStreamMissing = "active remote desktop stream is missing";
inline constexpr std::string_view kErrActiveStreamNoVideo = "active remote desktop stream has no video track";
inline constexpr std::string_view kErrNewStreamNoVideo = "new remote desktop stream has no video track";
inline constexpr std::string_view kErrAllDisplaysUnavailable = "the all-displays view cannot be opened";
inline constexpr std::string_view kErrDerivedStreamClosed = "remote desktop stream is closed";

// What the screen streams ask of the rest of their session besides the
// tunnel's peer: the quality state and the cursor transport. Called with
// the tunnel's stream lock held, as are the SessionHost's media operations;
// none of them may call back into RemoteDesktopStreams.
class StreamQuality {
 public:
  virtual ~StreamQuality() = default;

  // Installs the encoder configuration of the current quality level.
  virtual void configureRemoteDesktopCodecSelector() = 0;
  // The profile of the current quality level.
  virtual quality::remoteDesktopQualityProfile remoteDesktopQualityProfile() = 0;
  virtual int remoteDesktopEncoderBitrate() = 0;
  virtual void setRemoteDesktopEncoderBitrate(int bitrate) = 0;
  virtual void resetRemoteDesktopStats() = 0;

  // Sets the cursor capture of a stream of screen `index`: the policy and
  // the state or frame handler of the cursor transport.
  virtual void CursorConstraints(int index, mediadevices::MediaStreamConstraints& constraints) = 0;
};

// Opens the media stream of a screen entry, or of another video source.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  // The stream of `entry` (openRemoteDesktopStream).
  virtual Result<std::shared_ptr<mediadevices::MediaStream>> OpenScreen(
      const mediadevices::MediaStreamConstraints& constraints, const screens::MediaDeviceInfo& entry) = 0;
  // A video source that is not a screen.
  virtual Result<std::shared_ptr<mediadevices::MediaStream>> OpenUser(
      const mediadevices::MediaStreamConstraints& constraints) = 0;
};

// GetDisplayMedia for physical screens (openRemoteDesktopDisplayStream) and
// GetUserMedia for other sources. It cannot open the all-displays entry,
// which needs the composite opener.
std::shared_ptr<StreamOpener> DisplayStreamOpener();

// The frame-rate constraint of a stream: an ideal value.
class IdealFrameRate final : public mediadevices::prop::FloatConstraint {
 public:
  explicit IdealFrameRate(float fps) : fps_(fps) {}
  mediadevices::prop::Distance Compare(float actual) const override;
  std::optional<float> Value() const override { return fps_; }
  std::string ToString() const override;

 private:
  float fps_;
};

// The name and constraints of the current screen's stream.
struct CurrentStream {
  std::string name;
  mediadevices::MediaStreamConstraints constraints;
};

// Detaches, closes, opens and replaces for the reopen below.
struct ReopenSteps {
  // Empties the sender of (track, stream), keeping its place.
  std::function<Status(const std::shared_ptr<tunnel::peer::Track>&,
                       const std::shared_ptr<tunnel::peer::MediaStream>&)>
      detach;
  // Closes the old stream; closeMediaStream when empty.
  std::function<void(const std::shared_ptr<PeerStream>&)> closeOld;
  std::function<Result<std::shared_ptr<PeerStream>>()> open;
  // Closes a new stream that cannot be used; closeMediaStream when empty.
  std::function<void(const std::shared_ptr<PeerStream>&)> closeNew;
  // Puts the new track on the old track's sender.
  std::function<Status(
      const std::shared_ptr<tunnel::peer::Track>&, const std::shared_ptr<tunnel::peer::Track>&,
      const std::shared_ptr<tunnel::peer::MediaStream>&, const std::shared_ptr<tunnel::peer::MediaStream>&)>
      replace;
};

// Detaches the old stream's first video track from its sender, closes the
// old stream, opens the new one and puts its first video track on that
// sender. The new stream, or the error of the step that failed (a new
// stream without a video track, or one whose replace failed, is closed).
Result<std::shared_ptr<PeerStream>> replaceRemoteDesktopTrackWithReopenedStream(
    const std::shared_ptr<PeerStream>& oldStream, const ReopenSteps& steps);

// Gives every track of the stream an end handler that prints
// "Track (ID: %s) ended with error: %v\n" to standard output.
void watchMediaStreamTracks(const std::shared_ptr<mediadevices::MediaStream>& stream);
// Closes every track of the stream.
void closeMediaStream(const std::shared_ptr<PeerStream>& stream);

// The screen streams of one tunnel.
//
// The tunnel keeps the set of registry uses it took, at most one per key,
// and releases exactly those: enabling a stream it already shows takes no
// second use, and disabling a stream it does not hold releases nothing of
// another tunnel's.
//
// A quality swap replaces the registry stream in place only while this
// tunnel is its only user. While other tunnels show it, the tunnel moves
// its sender to a stream of its own over the same capture (the capture
// cannot be opened twice): a new track that reads a copy of every frame of
// the shared track and applies this tunnel's transforms. Its use of the
// shared stream then stands for that capture, so the others keep their
// video untouched.
//
// A swap that fails once the old stream was closed leaves the tunnel's
// video sender on the peer, empty, and gives back the tunnel's use. The
// tunnel remembers that sender: the next swap or start of that screen puts
// a stream opened afresh on it (and reports the error when that fails), a
// disable takes it off the peer.
//
// Enables, disables and swaps of one tunnel run one at a time under its
// stream lock; the registry guards itself against other tunnels.
class RemoteDesktopStreams {
 public:
  // `host` gives the tunnel's peer, `quality` the session's quality state;
  // both outlive the streams. The transforms' waits follow `clock`
  // (required).
  RemoteDesktopStreams(SessionHost& host, StreamQuality& quality, screens::RemoteDesktopScreens& screens,
                       std::shared_ptr<tunnel::streams::Streams> registry,
                       std::shared_ptr<foundation::clock::Clock> clock,
                       std::shared_ptr<StreamOpener> opener = DisplayStreamOpener());
  ~RemoteDesktopStreams();
  RemoteDesktopStreams(const RemoteDesktopStreams&) = delete;
  RemoteDesktopStreams& operator=(const RemoteDesktopStreams&) = delete;

  // "screen" + (index + 1), or "screen-all-" + this tunnel's UUID for the
  // all-displays entry.
  std::string remoteDesktopStreamName(int index) const;

  // Refreshes the encoder configuration and enables the current screen's
  // stream.
  Status enableCurrentRemoteDesktopStream();
  // For the current index: makes that entry the current device and returns
  // its stream name and constraints (its device id, the profile's frame
  // rate, the peer's codec selector, the cursor capture).
  Result<CurrentStream> currentRemoteDesktopStream();
  // Shows the stream of `name`: the registry's when it holds one, else one
  // opened now (with this tunnel's transforms for a screen); added to the
  // peer while it is connected, and counted once for this tunnel.
  Status enableStream(const std::string& name, const mediadevices::MediaStreamConstraints& constraints);
  // Takes the stream of `name` off the peer and releases this tunnel's use
  // of it; nothing when this tunnel holds none.
  void disableStream(const std::string& name);
  void disableRemoteDesktopScreenStream(int index);
  // Releases every use this tunnel holds (the stop of the remote desktop)
  // and forgets its video sources.
  void releaseRemoteDesktopStreams();

  // The swap for the current quality level and cursor mode.
  Status updateRemoteDesktopStreamQuality();

  // Puts the recovery guard and the profile's transforms in front of every
  // video track of a stream this tunnel opened, over each track's
  // untransformed source.
  void applyRemoteDesktopTransforms(const std::shared_ptr<mediadevices::MediaStream>& stream);

  // This tunnel opened a stream with transforms since the last stop or
  // quality change.
  bool HasRemoteDesktopVideoSources() const;
  // The registry keys this tunnel holds a use of.
  std::vector<std::string> HeldStreamKeys() const;
  // The stream this tunnel shows for `name` (its own one, or the registry's).
  std::shared_ptr<PeerStream> ShownStream(const std::string& name) const;

 private:
  struct Use {
    // The registry's stream, counted once for this tunnel.
    std::shared_ptr<PeerStream> shared;
    // This tunnel's own stream over the shared capture, when it has one.
    std::shared_ptr<PeerStream> own;
    // Added to the peer.
    bool added = false;
    std::shared_ptr<PeerStream> Shown() const { return own ? own : shared; }
  };
  // A sender on the peer left empty by a failed swap: the stream and track
  // it was bound to, which name it to the peer. Holds no registry use.
  struct Vacant {
    std::shared_ptr<PeerStream> stream;
    std::shared_ptr<tunnel::peer::Track> track;
  };

  Result<std::shared_ptr<PeerStream>> openScreenStream(
      const mediadevices::MediaStreamConstraints& constraints, const screens::MediaDeviceInfo& entry);
  // The registry's stream under `key` (one more use of it), or the one
  // `open` gives when it holds none; a registry entry that is no media
  // stream is dropped and reported.
  Result<std::shared_ptr<PeerStream>> acquireStream(const std::string& key,
                                                    const tunnel::streams::Streams::Opener& open);
  // The same for a screen: opened with this tunnel's transforms.
  Result<std::shared_ptr<PeerStream>> acquireScreenStream(
      const std::string& key, const mediadevices::MediaStreamConstraints& constraints,
      const screens::MediaDeviceInfo& entry);
  Result<std::shared_ptr<PeerStream>> ownStreamOver(const std::shared_ptr<PeerStream>& shared);
  void prepareOpened(const std::shared_ptr<mediadevices::MediaStream>& stream);
  void applyRemoteDesktopTransformsLocked(const std::shared_ptr<mediadevices::MediaStream>& stream);
  void disableLocked(const std::string& key);
  Status swapLocked(const std::string& key, const CurrentStream& next, const screens::MediaDeviceInfo& entry);
  Status refillLocked(const std::string& key, const mediadevices::MediaStreamConstraints& constraints,
                      const screens::MediaDeviceInfo& entry);

  SessionHost& host_;
  StreamQuality& quality_;
  screens::RemoteDesktopScreens& screens_;
  const std::shared_ptr<tunnel::streams::Streams> registry_;
  const std::shared_ptr<foundation::clock::Clock> clock_;
  const std::shared_ptr<StreamOpener> opener_;
  // Drawn once: this tunnel's all-displays stream name.
  const std::string allDisplaysName_;

  mutable std::mutex remoteDesktopStreamMu;
  // By the track's source id: the untransformed frame reader.
  std::optional<std::map<std::string, std::shared_ptr<mediadevices::frames::video::Reader>>>
      remoteDesktopVideoSources;     // guarded by remoteDesktopStreamMu
  std::map<std::string, Use> uses_;  // guarded by remoteDesktopStreamMu
  // By registry key; a key is in at most one of uses_ and vacant_.
  std::map<std::string, Vacant> vacant_;  // guarded by remoteDesktopStreamMu
};

}  // namespace lumora::remote_desktop::screen_streams
