#include "remote_desktop/session/tunnel_session_host.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"
#include "mediadevices/openh264/openh264.hpp"
#include "remote_desktop/quality/monitor_timer.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/peer_media/peer_media.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"

namespace lumora::remote_desktop::session {
namespace {

namespace tc = tunnel::tunnel_connection;
using Record = std::map<std::string, std::string>;

constexpr std::string_view kErrNoPeer = "remote desktop peer is missing";

// "bytes-sent" and "bytesSent" alike: lower case without separators.
std::string Folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out.push_back(foundation::text::LowerAscii(c));
  }
  return out;
}

// The standard type name of an entry: "outbound-rtp" as given, or the
// stack's enumeration name ("GST_WEBRTC_STATS_OUTBOUND_RTP") or nick.
std::string TypeName(std::string_view raw) {
  std::string t = foundation::text::ToLower(foundation::text::TrimSpace(raw));
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  constexpr std::string_view kPrefix = "gst_webrtc_stats_";
  if (t.starts_with(kPrefix)) t = t.substr(kPrefix.size());
  std::replace(t.begin(), t.end(), '_', '-');
  return t;
}

std::string Unquoted(std::string_view v) {
  std::string s(foundation::text::TrimSpace(v));
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

template <typename T>
T Number(std::string_view v) {
  const std::string s = Unquoted(v);
  T out{};
  if constexpr (std::is_floating_point_v<T>) {
    try {
      std::size_t used = 0;
      out = static_cast<T>(std::stod(s, &used));
      if (used != s.size()) return T{};
    } catch (...) {
      return T{};
    }
  } else {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size()) return T{};
  }
  return out;
}

}  // namespace

quality::StatsReport ToQualityStats(const tunnel::webrtc_stack::StatsReport& report) {
  quality::StatsReport out;
  for (const auto& [id, record] : report) {
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : record) fields[Folded(name)] = value;
    auto get = [&](std::string_view name) -> std::string_view {
      auto it = fields.find(std::string(name));
      return it == fields.end() ? std::string_view() : std::string_view(it->second);
    };
    quality::StatsEntry e;
    e.ID = fields.contains("id") ? Unquoted(get("id")) : id;
    e.Type = TypeName(get("type"));
    e.BytesSent = Number<std::uint64_t>(get("bytessent"));
    e.SelectedCandidatePairID = Unquoted(get("selectedcandidatepairid"));
    e.CurrentRoundTripTime = Number<double>(get("currentroundtriptime"));
    e.AvailableOutgoingBitrate = Number<double>(get("availableoutgoingbitrate"));
    e.Kind = Unquoted(get("kind"));
    e.RoundTripTime = Number<double>(get("roundtriptime"));
    e.SSRC = Number<std::uint32_t>(get("ssrc"));
    e.FramesEncoded = Number<std::uint32_t>(get("framesencoded"));
    e.QualityLimitationReason = Unquoted(get("qualitylimitationreason"));
    out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<mediadevices::codec::VideoEncoderBuilder> OpenH264EncoderBuilder(
    const quality::H264EncoderParams& params) {
  namespace oh = mediadevices::openh264;
  auto p = std::make_shared<oh::Params>(oh::NewParams());
  p->BitRate = params.BitRate;
  p->KeyFrameInterval = params.KeyFrameInterval;
  p->UsageType = static_cast<oh::UsageTypeEnum>(params.UsageType);
  p->RCMode = static_cast<oh::RCModeEnum>(params.RCMode);
  p->EnableFrameSkip = params.EnableFrameSkip;
  p->MaxNalSize = params.MaxNalSize;
  p->IntraPeriod = params.IntraPeriod;
  p->MultipleThreadIdc = params.MultipleThreadIdc;
  p->SliceNum = params.SliceNum;
  p->SliceMode = static_cast<oh::SliceModeEnum>(params.SliceMode);
  p->SliceSizeConstraint = params.SliceSizeConstraint;
  return p;
}

// ---- the host over a tunnel ----

TunnelSessionHost::TunnelSessionHost(std::weak_ptr<tc::TunnelConnection> tunnel)
    : tunnel_(std::move(tunnel)) {}

bool TunnelSessionHost::remoteDesktopAllowed() {
  auto t = tunnel_.lock();
  return t && t->remoteDesktopAllowed();
}

bool TunnelSessionHost::remoteDesktopInteractionAllowed() {
  auto t = tunnel_.lock();
  return t && t->remoteDesktopInteractionAllowed();
}

Status TunnelSessionHost::Send(std::string_view type, const nlohmann::json& message) {
  auto t = tunnel_.lock();
  if (!t) return Ok();
  tc::Data d;
  d.type = std::string(type);
  d.message = message;
  return t->Send(d);
}

namespace {
std::shared_ptr<tunnel::peer::Peer> PeerOf(const std::weak_ptr<tc::TunnelConnection>& tunnel) {
  auto t = tunnel.lock();
  return t ? t->Peer() : nullptr;
}
}  // namespace

bool TunnelSessionHost::HasPeer() { return PeerOf(tunnel_) != nullptr; }

bool TunnelSessionHost::PeerConnected() {
  auto p = PeerOf(tunnel_);
  return p && p->Connected();
}

Status TunnelSessionHost::AddStream(const std::shared_ptr<tunnel::peer::MediaStream>& stream) {
  auto p = PeerOf(tunnel_);
  if (!p) return Fail(std::string(kErrNoPeer));
  return p->AddStream(stream);
}

Status TunnelSessionHost::RemoveStream(const std::shared_ptr<tunnel::peer::MediaStream>& stream) {
  auto p = PeerOf(tunnel_);
  if (!p) return Fail(std::string(kErrNoPeer));
  return p->RemoveStream(stream);
}

Status TunnelSessionHost::DetachTrackForReplacement(
    const std::shared_ptr<tunnel::peer::Track>& track,
    const std::shared_ptr<tunnel::peer::MediaStream>& stream) {
  auto p = PeerOf(tunnel_);
  if (!p) return Fail(std::string(kErrNoPeer));
  return p->DetachTrackForReplacement(track, stream);
}

Status TunnelSessionHost::ReplaceTrack(const std::shared_ptr<tunnel::peer::Track>& oldTrack,
                                       const std::shared_ptr<tunnel::peer::Track>& newTrack,
                                       const std::shared_ptr<tunnel::peer::MediaStream>& oldStream,
                                       const std::shared_ptr<tunnel::peer::MediaStream>& newStream) {
  auto p = PeerOf(tunnel_);
  if (!p) return Fail(std::string(kErrNoPeer));
  return p->ReplaceTrack(oldTrack, newTrack, oldStream, newStream);
}

std::shared_ptr<const mediadevices::codec::CodecSelector> TunnelSessionHost::MediaCodecSelector() {
  auto p = PeerOf(tunnel_);
  return p ? tunnel::peer_media::MediaCodecSelector(*p) : nullptr;
}

bool TunnelSessionHost::PeerHasCodecSelector() {
  auto p = PeerOf(tunnel_);
  return p && p->CodecSelector() != nullptr;
}

void TunnelSessionHost::SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector> selector) {
  auto p = PeerOf(tunnel_);
  if (!p || !selector) return;
  p->SetCodecSelector(tunnel::peer_media::ToPeerCodecSelector(*selector));
}

std::optional<quality::StatsReport> TunnelSessionHost::GetStats() {
  auto p = PeerOf(tunnel_);
  if (!p) return std::nullopt;
  std::optional<tunnel::webrtc_stack::StatsReport> report = p->GetStats();
  if (!report) return std::nullopt;
  return ToQualityStats(*report);
}

// ---- the factory ----

namespace {

// One tunnel's session with the host it runs over.
struct TunnelRemoteDesktop {
  TunnelRemoteDesktop(tc::TunnelConnection& tunnel, SessionDeps deps)
      : host(tunnel.weak_from_this()), session(host, std::move(deps), tunnel.Done()) {}
  TunnelSessionHost host;
  RemoteDesktopSession session;
};

}  // namespace

std::function<std::shared_ptr<tc::RemoteDesktopHandler>(tc::TunnelConnection&)> RemoteDesktopFactory(
    RemoteDesktopOptions options) {
  assert(options.pool != nullptr && "the remote desktop needs the process's blocking pool");
  options.clock = foundation::clock::Required(std::move(options.clock), "the remote desktop");
  return [options =
              std::move(options)](tc::TunnelConnection& tunnel) -> std::shared_ptr<tc::RemoteDesktopHandler> {
    SessionDeps deps;
    deps.screens = options.screens;
    deps.registry = tunnel.Config().RemoteDesktopStreams;
    if (!deps.registry) return nullptr;
    deps.opener = options.opener;
    deps.inputPaths = options.inputPaths ? options.inputPaths() : input::DefaultInputPaths(nullptr);
    deps.h264 = options.h264 ? options.h264 : quality::H264BuilderFactory(OpenH264EncoderBuilder);
    deps.monitorTimer = quality::NewIoMonitorTimer(tunnel.Io());
    deps.pool = options.pool;
    deps.clock = options.clock;
    auto owner = std::make_shared<TunnelRemoteDesktop>(tunnel, std::move(deps));
    if (options.hooks) owner->session.InstallHooks(options.hooks(tunnel, owner->session));
    return std::shared_ptr<tc::RemoteDesktopHandler>(owner, &owner->session);
  };
}

void InstallRemoteDesktop(tc::Features& features, RemoteDesktopOptions options) {
  features.RemoteDesktop = RemoteDesktopFactory(std::move(options));
}

}  // namespace lumora::remote_desktop::session
