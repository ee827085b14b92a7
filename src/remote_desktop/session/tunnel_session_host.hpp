#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "remote_desktop/quality/encoder.hpp"
#include "remote_desktop/quality/stats.hpp"
#include "remote_desktop/screen_streams/session_host.hpp"
#include "remote_desktop/session/remote_desktop_session.hpp"
#include "tunnel/tunnel_connection/features.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// The remote-desktop session as a part of a tunnel: the session host over
// a TunnelConnection, the encoder and statistics adapters, and the factory
// that the tunnel's feature table takes.
namespace lumora::remote_desktop::session {

// The session host over a tunnel. It keeps the tunnel weakly: once the
// tunnel goes, the peer is missing, nothing is sent and no right holds.
class TunnelSessionHost final : public SessionHost {
 public:
  explicit TunnelSessionHost(std::weak_ptr<tunnel::tunnel_connection::TunnelConnection> tunnel);

  bool remoteDesktopAllowed() override;
  bool remoteDesktopInteractionAllowed() override;
  Status Send(std::string_view type, const nlohmann::json& message) override;
  bool HasPeer() override;
  bool PeerConnected() override;
  Status AddStream(const std::shared_ptr<tunnel::peer::MediaStream>& stream) override;
  Status RemoveStream(const std::shared_ptr<tunnel::peer::MediaStream>& stream) override;
  Status DetachTrackForReplacement(const std::shared_ptr<tunnel::peer::Track>& track,
                                   const std::shared_ptr<tunnel::peer::MediaStream>& stream) override;
  Status ReplaceTrack(const std::shared_ptr<tunnel::peer::Track>& oldTrack,
                      const std::shared_ptr<tunnel::peer::Track>& newTrack,
                      const std::shared_ptr<tunnel::peer::MediaStream>& oldStream,
                      const std::shared_ptr<tunnel::peer::MediaStream>& newStream) override;
  std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector() override;
  bool PeerHasCodecSelector() override;
  void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector> selector) override;
  std::optional<quality::StatsReport> GetStats() override;

 private:
  std::weak_ptr<tunnel::tunnel_connection::TunnelConnection> tunnel_;
};

// The statistics entries of a peer connection's report that the quality
// monitor reads. Type and member names are taken in the standard form
// ("outbound-rtp", "bytesSent") or the WebRTC stack's ("bytes-sent", with a
// type given by its enumeration name); members that do not parse stay zero.
quality::StatsReport ToQualityStats(const tunnel::webrtc_stack::StatsReport& report);

// The remote desktop's encoder builder over OpenH264.
std::shared_ptr<mediadevices::codec::VideoEncoderBuilder> OpenH264EncoderBuilder(
    const quality::H264EncoderParams& params);

// What every tunnel's session is made with besides its tunnel; the empty
// fields take the defaults: X11 detection and the registered drivers,
// GetDisplayMedia, the process's robot and X11 keyboard, OpenH264.
struct RemoteDesktopOptions {
  screens::RemoteDesktopScreens::Backends screens;
  std::shared_ptr<screen_streams::StreamOpener> opener;
  std::function<input::InputPaths()> inputPaths;
  quality::H264BuilderFactory h264;
  // Where the quality monitor's ticks run (required): the process's
  // blocking pool, which outlives every tunnel.
  foundation::io_threads::BlockingPool* pool = nullptr;
  // The process's clock (required), shared by every tunnel's session.
  std::shared_ptr<foundation::clock::Clock> clock;
  // The hooks of a tunnel's session, made over the session once it exists.
  std::function<Hooks(tunnel::tunnel_connection::TunnelConnection&, RemoteDesktopSession&)> hooks;
};

// The factory of Features::RemoteDesktop: one session per tunnel, over the
// tunnel's stream registry and rights, ending its monitor with the tunnel.
std::function<std::shared_ptr<tunnel::tunnel_connection::RemoteDesktopHandler>(
    tunnel::tunnel_connection::TunnelConnection&)>
RemoteDesktopFactory(RemoteDesktopOptions options);

// Fills the remote-desktop slot of a tunnel's feature table.
void InstallRemoteDesktop(tunnel::tunnel_connection::Features& features, RemoteDesktopOptions options);

}  // namespace lumora::remote_desktop::session
