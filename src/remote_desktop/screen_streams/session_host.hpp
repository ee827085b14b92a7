#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "remote_desktop/quality/stats.hpp"
#include "tunnel/peer/media.hpp"

// What the remote desktop of a tunnel needs of its tunnel: the user's
// rights, the control channel and the peer's media operations. The session
// uses all of it, the screen streams the peer's media operations. The
// tunnel's implementation is session::TunnelSessionHost; tests give a fake.
namespace lumora::remote_desktop::screen_streams {

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // The rights, evaluated at each use: "remote-desktop", and the
  // interaction preference with "remote-desktop-interaction".
  virtual bool remoteDesktopAllowed() = 0;
  virtual bool remoteDesktopInteractionAllowed() = 0;

  // Sends {"type": type, "message": message} on "control" while the peer is
  // connected (dropped otherwise).
  virtual Status Send(std::string_view type, const nlohmann::json& message) = 0;

  // The peer's media operations; without a peer they fail (HasPeer false).
  virtual bool HasPeer() = 0;
  // The tunnel has a peer and it is connected.
  virtual bool PeerConnected() = 0;
  virtual Status AddStream(const std::shared_ptr<tunnel::peer::MediaStream>& stream) = 0;
  virtual Status RemoveStream(const std::shared_ptr<tunnel::peer::MediaStream>& stream) = 0;
  virtual Status DetachTrackForReplacement(const std::shared_ptr<tunnel::peer::Track>& track,
                                           const std::shared_ptr<tunnel::peer::MediaStream>& stream) = 0;
  virtual Status ReplaceTrack(const std::shared_ptr<tunnel::peer::Track>& oldTrack,
                              const std::shared_ptr<tunnel::peer::Track>& newTrack,
                              const std::shared_ptr<tunnel::peer::MediaStream>& oldStream,
                              const std::shared_ptr<tunnel::peer::MediaStream>& newStream) = 0;
  // The peer's codec selector in the media pipeline's form; null without a
  // peer.
  virtual std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector() = 0;
  virtual bool PeerHasCodecSelector() = 0;
  virtual void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector> selector) = 0;
  // The peer connection's statistics; none without a peer connection.
  virtual std::optional<quality::StatsReport> GetStats() = 0;
};

}  // namespace lumora::remote_desktop::screen_streams
