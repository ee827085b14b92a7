#include "tunnel/webrtc_stack/peer_connection.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/webrtc_stack/detail/state.hpp"

namespace lumora::tunnel::webrtc_stack {
namespace detail {
namespace {

constexpr std::string_view kClosed = "peer connection is closed";
constexpr std::string_view kTimedOut = "the WebRTC stack did not answer in time";
constexpr std::string_view kDropped = "the WebRTC stack dropped the request";
constexpr std::string_view kNoDescription = "the WebRTC stack gave no session description";
constexpr std::string_view kUnknownSdpType = "unknown session description type";
constexpr std::string_view kUnparsableSdp = "the session description does not parse";
constexpr std::string_view kUnknownMid = "invalid ICE candidate: unknown sdpMid";
constexpr std::string_view kNoMLine = "invalid ICE candidate: no sdpMid or sdpMLineIndex";
constexpr std::string_view kBadMLine = "invalid ICE candidate: sdpMLineIndex out of range";
constexpr std::string_view kChannelRefused = "the data channel could not be created";
constexpr std::string_view kTrackRefused = "the track could not be added";
constexpr std::string_view kTransceiverRefused = "the transceiver could not be added";
constexpr std::string_view kUnknownSender = "the sender does not belong to this peer connection";
constexpr std::string_view kUnknownKind = "unknown media kind";
constexpr std::string_view kIceRestart = "ICE restart is not supported";
// How long Close() waits for open channels to finish closing.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// ---- promises ----

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void OnPromiseChanged(GstPromise* /*promise*/, gpointer data) {
  // A copy, taken before `done` is set: from then on the waiting side may
  // drop the promise, and with it `data`, while the notify below still runs.
  const std::shared_ptr<Waiter> w = *static_cast<std::shared_ptr<Waiter>*>(data);
  {
    std::lock_guard lock(w->mu);
    w->done = true;
  }
  w->cv.notify_all();
}

void DeleteWaiter(gpointer data) { delete static_cast<std::shared_ptr<Waiter>*>(data); }

struct PendingPromise {
  PromisePtr promise;
  std::shared_ptr<Waiter> waiter;
};

PendingPromise NewPromise() {
  PendingPromise p;
  p.waiter = std::make_shared<Waiter>();
  p.promise.reset(gst_promise_new_with_change_func(OnPromiseChanged, new std::shared_ptr<Waiter>(p.waiter),
                                                   DeleteWaiter));
  return p;
}

// Waits for the stack's reply; the reply structure (may be null) or the
// stack's error.
Result<const GstStructure*> Await(PendingPromise& p) {
  {
    std::unique_lock lock(p.waiter->mu);
    if (!p.waiter->cv.wait_for(lock, kOperationTimeout, [&] { return p.waiter->done; })) {
      lock.unlock();
      gst_promise_interrupt(p.promise.get());
      return Fail(std::string(kTimedOut));
    }
  }
  if (gst_promise_wait(p.promise.get()) != GST_PROMISE_RESULT_REPLIED) return Fail(std::string(kDropped));
  const GstStructure* reply = gst_promise_get_reply(p.promise.get());
  if (reply != nullptr && gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    GErrorPtr error(raw);
    return Fail(ErrorText(error.get(), "the WebRTC stack refused the request"));
  }
  return reply;
}

// ---- enumerations ----

IceConnectionState FromStack(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::kNew;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::kChecking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::kConnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::kCompleted;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::kFailed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::kDisconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::kClosed;
  }
  return IceConnectionState::kNew;
}

IceGatheringState FromStack(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return IceGatheringState::kNew;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return IceGatheringState::kGathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return IceGatheringState::kComplete;
  }
  return IceGatheringState::kNew;
}

PeerConnectionState FromStack(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::kClosed;
  }
  return PeerConnectionState::kNew;
}

SignalingState FromStack(GstWebRTCSignalingState s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignalingState::kStable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignalingState::kClosed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignalingState::kHaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignalingState::kHaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignalingState::kHaveLocalPranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignalingState::kHaveRemotePranswer;
  }
  return SignalingState::kStable;
}

std::optional<GstWebRTCSDPType> ToStack(SdpType t) {
  switch (t) {
    case SdpType::kOffer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::kPranswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::kAnswer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::kRollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    case SdpType::kUnknown:
      break;
  }
  return std::nullopt;
}

SdpType FromStack(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      return SdpType::kOffer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      return SdpType::kPranswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      return SdpType::kAnswer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      return SdpType::kRollback;
  }
  return SdpType::kUnknown;
}

GstWebRTCRTPTransceiverDirection ToStack(TransceiverDirection d) {
  switch (d) {
    case TransceiverDirection::kSendrecv:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case TransceiverDirection::kSendonly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case TransceiverDirection::kRecvonly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case TransceiverDirection::kInactive:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

MediaKind FromStack(GstWebRTCKind k) {
  switch (k) {
    case GST_WEBRTC_KIND_AUDIO:
      return MediaKind::kAudio;
    case GST_WEBRTC_KIND_VIDEO:
      return MediaKind::kVideo;
    case GST_WEBRTC_KIND_UNKNOWN:
      break;
  }
  return MediaKind::kUnknown;
}

// ---- codecs ----

const std::vector<RtpCodec>& CodecsOf(const MediaEngine& engine, MediaKind kind) {
  static const std::vector<RtpCodec> kNone;
  if (kind == MediaKind::kVideo) return engine.video_codecs;
  if (kind == MediaKind::kAudio) return engine.audio_codecs;
  return kNone;
}

const std::vector<RtpHeaderExtension>& HeaderExtensionsOf(const MediaEngine& engine, MediaKind kind) {
  static const std::vector<RtpHeaderExtension> kNone;
  if (kind == MediaKind::kVideo) return engine.video_header_extensions;
  return kNone;
}

// Offers the transport-wide sequence number extension with a codec, under
// its usual identifier unless another extension of the codec holds that.
void OfferTransportCc(GstStructure* codec) {
  std::vector<bool> taken(15, false);
  for (gint i = 0; i < gst_structure_n_fields(codec); ++i) {
    const std::string_view name = gst_structure_nth_field_name(codec, static_cast<guint>(i));
    if (!name.starts_with("extmap-")) continue;
    const std::string field(name);
    const int id = std::atoi(field.c_str() + 7);
    if (id >= 1 && id <= 14) taken[static_cast<std::size_t>(id)] = true;
    const gchar* uri = gst_structure_get_string(codec, field.c_str());
    if (uri != nullptr && uri == kTransportCcExtensionUri) return;
  }
  int id = kTransportCcExtensionId;
  if (taken[static_cast<std::size_t>(id)]) {
    id = 0;
    for (int free = 1; free <= 14 && id == 0; ++free) {
      if (!taken[static_cast<std::size_t>(free)]) id = free;
    }
    if (id == 0) return;
  }
  const std::string field = "extmap-" + std::to_string(id);
  gst_structure_set(codec, field.c_str(), G_TYPE_STRING, std::string(kTransportCcExtensionUri).c_str(),
                    nullptr);
}

// Every codec of the kind, in order, each with the header extensions of
// the kind (the stack offers a media line's extensions from its codecs'
// "extmap-<id>" fields) and the transport-wide sequence number extension
// (the receiver's feedback about it feeds the send-side estimate); null
// when there is no codec. The transport-wide extension goes only into the
// descriptions, never into a sender's caps: the sender's source numbers the
// packets itself, so the RTP session must not know of it.
CapsPtr PreferenceCaps(const MediaEngine& engine, MediaKind kind) {
  const std::vector<RtpCodec>& codecs = CodecsOf(engine, kind);
  if (codecs.empty()) return nullptr;
  CapsPtr caps(gst_caps_new_empty());
  for (const RtpCodec& codec : codecs) {
    GstStructure* s = CodecStructure(codec);
    for (const RtpHeaderExtension& e : HeaderExtensionsOf(engine, kind)) {
      const std::string field = "extmap-" + std::to_string(e.id);
      gst_structure_set(s, field.c_str(), G_TYPE_STRING, e.uri.c_str(), nullptr);
    }
    OfferTransportCc(s);
    gst_caps_append_structure(caps.get(), s);
  }
  return caps;
}

// The header extensions this side writes, by media: the engine's of the
// kind and the transport-wide sequence number, on every kind it has a codec
// of (as it offers them).
std::vector<SentExtension> SentExtensions(const MediaEngine& engine) {
  std::vector<SentExtension> out;
  for (const MediaKind kind : {MediaKind::kVideo, MediaKind::kAudio}) {
    if (CodecsOf(engine, kind).empty()) continue;
    const std::string media(ToString(kind));
    for (const RtpHeaderExtension& e : HeaderExtensionsOf(engine, kind)) out.push_back({media, e.uri});
    out.push_back({media, std::string(kTransportCcExtensionUri)});
  }
  return out;
}

// ---- the stack's callbacks ----

using RelayRef = std::shared_ptr<Relay>;

void DeleteRelay(gpointer data, GClosure* /*closure*/) { delete static_cast<RelayRef*>(data); }

const RelayRef& RelayOf(gpointer data) { return *static_cast<RelayRef*>(data); }

// A state change: the value is read on the loop thread as soon as it runs
// (never in the stack's thread, which may hold its own locks while it
// notifies) and handed out once per change.
template <typename Deliver>
void ReadState(GObject* object, gpointer data, const char* property, int Relay::*last, Deliver deliver) {
  const RelayRef& relay = RelayOf(data);
  if (relay->closed) return;
  relay->loop->Invoke(
      [relay = RelayRef(relay), webrtc = GRef<GObject>::Share(object), property, last, deliver] {
        if (relay->closed) return;
        gint value = 0;
        g_object_get(webrtc.get(), property, &value, nullptr);
        if ((*relay).*last == value) return;
        (*relay).*last = value;
        relay->Post([value, deliver](ConnectionState& c) { deliver(c, value); });
      });
}

// The standard aggregate of the transports' states.
int AggregateIce(const Relay& relay) {
  int total = 0, fresh = 0, checking = 0, connected = 0, completed = 0, closed = 0;
  for (const auto& [transport, id] : relay.ice_transports) {
    gint v = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(transport.get(), "state", &v, nullptr);
    ++total;
    switch (static_cast<GstWebRTCICEConnectionState>(v)) {
      case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
        return GST_WEBRTC_ICE_CONNECTION_STATE_FAILED;
      case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
        return GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED;
      case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
        ++fresh;
        break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
        ++checking;
        break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
        ++connected;
        break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
        ++completed;
        break;
      case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
        ++closed;
        break;
    }
  }
  if (total == 0 || fresh + closed == total) {
    return closed == total && total > 0 ? GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED
                                        : GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  }
  if (fresh + checking > 0) return GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING;
  if (completed + closed == total) return GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
  return GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED;
}

// On the loop thread: hands out the aggregate when it changed.
void DeliverIceState(const RelayRef& relay) {
  if (relay->closed) return;
  const int value = AggregateIce(*relay);
  if (relay->last_ice_connection == value) return;
  if (relay->last_ice_connection == -1 && value == GST_WEBRTC_ICE_CONNECTION_STATE_NEW) {
    relay->last_ice_connection = value;
    return;  // the initial state is not a change
  }
  relay->last_ice_connection = value;
  relay->Post([value](ConnectionState& c) {
    if (auto h = c.Handler(&ConnectionState::on_ice_connection_state)) {
      h(FromStack(static_cast<GstWebRTCICEConnectionState>(value)));
    }
  });
}

void OnIceTransportNotify(GObject* /*transport*/, GParamSpec* /*pspec*/, gpointer data) {
  const RelayRef& relay = RelayOf(data);
  if (relay->closed) return;
  relay->loop->Invoke([relay = RelayRef(relay)] { DeliverIceState(relay); });
}

void OnIceGatheringNotify(GObject* object, GParamSpec* /*pspec*/, gpointer data) {
  ReadState(object, data, "ice-gathering-state", &Relay::last_ice_gathering, [](ConnectionState& c, int v) {
    const IceGatheringState state = FromStack(static_cast<GstWebRTCICEGatheringState>(v));
    if (auto h = c.Handler(&ConnectionState::on_ice_gathering_state)) h(state);
    if (state == IceGatheringState::kComplete) {
      if (auto h = c.Handler(&ConnectionState::on_ice_candidate)) h(std::nullopt);
    }
  });
}

void OnConnectionNotify(GObject* object, GParamSpec* /*pspec*/, gpointer data) {
  ReadState(object, data, "connection-state", &Relay::last_connection, [](ConnectionState& c, int v) {
    if (auto h = c.Handler(&ConnectionState::on_connection_state)) {
      h(FromStack(static_cast<GstWebRTCPeerConnectionState>(v)));
    }
  });
}

void OnSignalingNotify(GObject* object, GParamSpec* /*pspec*/, gpointer data) {
  ReadState(object, data, "signaling-state", &Relay::last_signaling, [](ConnectionState& c, int v) {
    if (auto h = c.Handler(&ConnectionState::on_signaling_state))
      h(FromStack(static_cast<GstWebRTCSignalingState>(v)));
  });
}

void OnIceCandidateSignal(GstElement* /*webrtc*/, guint mline, const gchar* candidate, gpointer data) {
  std::string line = candidate != nullptr ? candidate : "";
  if (line.empty()) return;
  RelayOf(data)->Post([mline, line = std::move(line)](ConnectionState& c) {
    auto h = c.Handler(&ConnectionState::on_ice_candidate);
    if (!h) return;
    IceCandidateInit init;
    init.candidate = line;
    init.sdpMLineIndex = static_cast<std::uint16_t>(mline);
    {
      std::lock_guard lock(c.mu);
      if (mline < c.local_lines.size()) {
        const MediaLine& m = c.local_lines[mline];
        if (!m.mid.empty()) init.sdpMid = m.mid;
        if (!m.ufrag.empty()) init.usernameFragment = m.ufrag;
      }
    }
    h(std::move(init));
  });
}

void OnPrepareDataChannel(GstElement* /*webrtc*/, GstWebRTCDataChannel* channel, gboolean /*is_local*/,
                          gpointer data) {
  const RelayRef& relay = RelayOf(data);
  std::shared_ptr<ChannelState> st = WrapChannel(relay, channel);
  std::lock_guard lock(relay->mu);
  relay->prepared[channel] = std::move(st);
}

std::shared_ptr<ChannelState> TakePrepared(const RelayRef& relay, GstWebRTCDataChannel* channel) {
  {
    std::lock_guard lock(relay->mu);
    auto it = relay->prepared.find(channel);
    if (it != relay->prepared.end()) {
      std::shared_ptr<ChannelState> st = std::move(it->second);
      relay->prepared.erase(it);
      return st;
    }
  }
  return WrapChannel(relay, channel);
}

void OnDataChannelSignal(GstElement* /*webrtc*/, GstWebRTCDataChannel* channel, gpointer data) {
  std::shared_ptr<ChannelState> st = TakePrepared(RelayOf(data), channel);
  RelayOf(data)->Post([st](ConnectionState& c) {
    c.loop->Run([&] {
      c.LoadChannel(*st);
      c.channels.push_back(st);
    });
    if (auto h = c.Handler(&ConnectionState::on_data_channel)) h(std::make_shared<DataChannel>(st));
  });
}

GstFlowReturn OnRemoteSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  auto* track = static_cast<std::weak_ptr<RemoteTrackState>*>(data);
  std::shared_ptr<RemoteTrackState> st = track->lock();
  if (st && st->has_handler) {
    std::string packet;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ) != FALSE) {
        packet.assign(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(buffer, &map);
      }
    }
    if (!st->relay->closed) {
      st->relay->Enqueue([weak = *track, packet = std::move(packet)]() mutable {
        std::shared_ptr<RemoteTrackState> t = weak.lock();
        if (!t || t->relay->closed) return;
        std::function<void(std::string)> h;
        {
          std::lock_guard lock(t->mu);
          h = t->on_rtp;
        }
        if (h) h(std::move(packet));
      });
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void DeleteWeakTrack(gpointer data) { delete static_cast<std::weak_ptr<RemoteTrackState>*>(data); }

// A new stream of the other side: linked at once (an unlinked pad would
// fail the stream) to a sink that hands its packets to the track.
void OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const RelayRef& relay = RelayOf(data);
  if (relay->closed) return;
  auto st = std::make_shared<RemoteTrackState>();
  st->relay = relay;
  GString name(gst_pad_get_name(pad));
  st->id = name ? name.get() : "";
  if (CapsPtr caps{gst_pad_get_current_caps(pad)}) {
    if (const GstStructure* s = gst_caps_get_structure(caps.get(), 0)) {
      if (const gchar* media = gst_structure_get_string(s, "media")) st->kind = MediaKindFromString(media);
    }
  }
  GRef<GstWebRTCRTPTransceiver> transceiver;
  {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_object_get(pad, "transceiver", &raw, nullptr);
    transceiver = GRef<GstWebRTCRTPTransceiver>::Adopt(raw);
  }
  st->transceiver = transceiver.get();

  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GRef<GstObject> parent = GRef<GstObject>::Adopt(gst_element_get_parent(webrtc));
  if (sink == nullptr || !parent) {
    if (sink != nullptr) gst_object_unref(sink);
    return;
  }
  st->sink = GRef<GstElement>::Share(sink);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 256u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = OnRemoteSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::weak_ptr<RemoteTrackState>(st),
                             DeleteWeakTrack);
  gst_bin_add(GST_BIN(parent.get()), sink);
  GRef<GstPad> sink_pad = GRef<GstPad>::Adopt(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sink_pad.get());
  gst_element_sync_state_with_parent(sink);

  relay->Post([st](ConnectionState& c) {
    auto track = std::make_shared<RemoteTrack>(st);
    {
      std::lock_guard lock(c.mu);
      c.remote_tracks[st->transceiver] = track;
    }
    if (auto h = c.Handler(&ConnectionState::on_track))
      h(track, std::make_shared<RtpReceiver>(st->kind, track));
  });
}

gboolean OnBusMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    GErrorPtr error(raw);
    std::string text = ErrorText(error.get(), "WebRTC stack failure");
    RelayOf(data)->Post([text = std::move(text)](ConnectionState& c) {
      if (auto h = c.Handler(&ConnectionState::on_failure)) h(Error(text));
    });
  }
  return G_SOURCE_CONTINUE;
}

void DeleteRelayRef(gpointer data) { delete static_cast<RelayRef*>(data); }

template <typename F>
gulong Connect(GstElement* webrtc, const char* signal, F callback, const RelayRef& relay) {
  return g_signal_connect_data(webrtc, signal, G_CALLBACK(callback), new RelayRef(relay), DeleteRelay,
                               GConnectFlags(0));
}

// ---- configuration ----

struct IceSetup {
  std::string stun;
  std::vector<std::string> turns;
};

Result<IceSetup> CheckConfiguration(const Configuration& config) {
  if (!config.peer_identity.empty()) return Fail("peer identity is not supported");
  if (!config.certificates.empty()) return Fail("configured certificates are not supported");
  if (config.sdp_semantics == SdpSemantics::kPlanB) return Fail("plan-b SDP semantics are not supported");
  IceSetup setup;
  for (const IceServer& server : config.ice_servers) {
    if (server.credential_type != IceCredentialType::kPassword)
      return Fail("OAuth ICE credentials are not supported");
    for (const std::string& url : server.urls) {
      if (IsStunUrl(url)) {
        Result<std::string> uri = StunUri(url);
        if (!uri) return uri.error();
        // The stack runs one STUN server: the first one given.
        if (setup.stun.empty()) setup.stun = *uri;
      } else {
        Result<std::string> uri = TurnUri(url, server.username, server.credential);
        if (!uri) return uri.error();
        setup.turns.push_back(*std::move(uri));
      }
    }
  }
  return setup;
}

}  // namespace

GstStructure* CodecStructure(const RtpCodec& codec) {
  const std::string media(MimeMedia(codec.mime_type));
  std::string encoding(MimeEncoding(codec.mime_type));
  for (char& ch : encoding) ch = static_cast<char>(g_ascii_toupper(ch));
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, media.c_str(),
                                      "encoding-name", G_TYPE_STRING, encoding.c_str(), "payload", G_TYPE_INT,
                                      static_cast<gint>(codec.payload_type), "clock-rate", G_TYPE_INT,
                                      static_cast<gint>(codec.clock_rate), nullptr);
  if (codec.channels > 0) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(), nullptr);
  }
  for (const auto& [key, value] : FmtpParameters(codec.sdp_fmtp_line)) {
    // The profile is left to the answer: a pinned profile makes the stack
    // refuse streams whose caps name another one.
    if (key == "profile-level-id") continue;
    gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
  return s;
}

void Relay::Post(std::function<void(ConnectionState&)> fn) {
  if (closed) return;
  Enqueue([weak = connection, fn = std::move(fn)] {
    std::shared_ptr<ConnectionState> c = weak.lock();
    if (!c || c->relay->closed) return;
    fn(*c);
  });
}

void Relay::Enqueue(std::function<void()> event) {
  bool post = false;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(std::move(event));
    post = !std::exchange(drain_posted_, true);
  }
  if (post) (void)PostDrain();
}

bool Relay::PostDrain() {
  // The queued events may hold the relay (a channel's state does), so a
  // drain job that never runs (refused by a stopped executor, or discarded
  // with the executor's queue) drops them; the last copy of the job tells.
  struct Guard {
    std::shared_ptr<Relay> relay;
    bool ran = false;
    ~Guard() {
      if (!ran) relay->DropInbox();
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->relay = shared_from_this();
  return events->Post([guard] {
    guard->ran = true;
    guard->relay->Drain();
  });
}

void Relay::Drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(inbox_mu_);
    batch.swap(inbox_);
  }
  for (std::function<void()>& event : batch) {
    event();
    event = nullptr;  // its captures go before the next event runs
  }
  bool more = false;
  {
    std::lock_guard lock(inbox_mu_);
    more = !inbox_.empty();
    if (!more) drain_posted_ = false;
  }
  if (more) (void)PostDrain();
}

void Relay::DropInbox() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(inbox_mu_);
    dropped.swap(inbox_);
    drain_posted_ = false;
  }
}

namespace {

// A channel's streaming thread that finds the SCTP send buffer full waits
// inside the encoder until it drains, holding the stream lock of the
// encoder's input; taking the pipeline down needs that lock, and nothing
// drains the buffer once the connection goes. A flush of the encoder's
// inputs ends those waits (and refuses later pushes), so the state change
// below cannot hang on a connection closed with a full send buffer.
void FlushSctpEncoders(GstElement* pipeline) {
  // Every item of an iterator, over again when the set changed meanwhile.
  auto each = [](GstIterator* it, const auto& visit) {
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
          visit(g_value_get_object(&item));
          g_value_reset(&item);
          break;
        case GST_ITERATOR_RESYNC:
          gst_iterator_resync(it);
          break;
        default:
          more = false;
          break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  };
  each(gst_bin_iterate_recurse(GST_BIN(pipeline)), [&](gpointer object) {
    GstElement* element = GST_ELEMENT(object);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr || std::string_view(GST_OBJECT_NAME(factory)) != "sctpenc") return;
    each(gst_element_iterate_sink_pads(element),
         [](gpointer pad) { gst_pad_send_event(GST_PAD(pad), gst_event_new_flush_start()); });
  });
}

}  // namespace

ConnectionState::~ConnectionState() {
  Close();
  loop.reset();
}

void ConnectionState::Close() {
  {
    // A send under way finishes first; later ones find the connection closed.
    std::unique_lock sends(relay->send_mu);
    if (relay->closed.exchange(true)) return;
  }
  // Open channels are closed first, so that the other side learns of the
  // end at once instead of when its ICE checks time out.
  std::vector<std::shared_ptr<ChannelState>> closing;
  loop->Run([&] {
    for (const std::shared_ptr<ChannelState>& ch : channels) {
      if (ch->ready_state == DataChannelState::kOpen || ch->ready_state == DataChannelState::kClosing) {
        gst_webrtc_data_channel_close(ch->channel.get());
        closing.push_back(ch);
      }
    }
  });
  if (!closing.empty()) {
    std::unique_lock lock(relay->mu);
    relay->channel_closed.wait_for(lock, kCloseGrace, [&] {
      for (const auto& ch : closing) {
        if (ch->ready_state != DataChannelState::kClosed) return false;
      }
      return true;
    });
  }
  loop->Run([this] {
    if (pipeline) {
      FlushSctpEncoders(pipeline.get());
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    if (webrtc != nullptr) {
      for (gulong id : signal_ids) g_signal_handler_disconnect(webrtc, id);
    }
    signal_ids.clear();
    for (auto& [transport, id] : relay->ice_transports) g_signal_handler_disconnect(transport.get(), id);
    relay->ice_transports.clear();
    for (const std::shared_ptr<ChannelState>& ch : channels) UnwrapChannel(*ch);
    channels.clear();
    std::map<GstWebRTCDataChannel*, std::shared_ptr<ChannelState>> prepared;
    {
      std::lock_guard lock(relay->mu);
      prepared.swap(relay->prepared);
    }
    for (auto& [raw, ch] : prepared) UnwrapChannel(*ch);
    if (bus_watch != nullptr) {
      g_source_destroy(bus_watch);
      g_source_unref(bus_watch);
      bus_watch = nullptr;
    }
    senders.clear();
    webrtc = nullptr;
    pipeline.reset();
  });
  loop->Quit();
}

namespace {

// The ICE transport under a DTLS transport, with a reference; null without.
GRef<GObject> IceOf(GObject* dtls) {
  if (dtls == nullptr) return {};
  GObject* ice = nullptr;
  g_object_get(dtls, "transport", &ice, nullptr);
  return GRef<GObject>::Adopt(ice);
}

// The object held by an object property, with a reference.
GRef<GObject> PropertyObject(gpointer object, const char* property) {
  GObject* value = nullptr;
  g_object_get(object, property, &value, nullptr);
  return GRef<GObject>::Adopt(value);
}

}  // namespace

void ConnectionState::WatchTransports() {
  if (webrtc == nullptr) return;
  std::vector<GRef<GObject>> found;
  if (GRef<GObject> sctp = PropertyObject(webrtc, "sctp-transport")) {
    found.push_back(IceOf(PropertyObject(sctp.get(), "transport").get()));
  }
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers != nullptr) {
    for (guint i = 0; i < transceivers->len; ++i) {
      GstWebRTCRTPTransceiver* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      for (const char* side : {"sender", "receiver"}) {
        if (GRef<GObject> end = PropertyObject(t, side)) {
          found.push_back(IceOf(PropertyObject(end.get(), "transport").get()));
        }
      }
    }
    g_array_unref(transceivers);
  }
  for (GRef<GObject>& ice : found) {
    if (!ice) continue;
    bool known = false;
    for (const auto& [t, id] : relay->ice_transports) known = known || t.get() == ice.get();
    if (known) continue;
    const gulong id = g_signal_connect_data(ice.get(), "notify::state", G_CALLBACK(OnIceTransportNotify),
                                            new RelayRef(relay), DeleteRelay, GConnectFlags(0));
    relay->ice_transports.emplace_back(std::move(ice), id);
  }
  DeliverIceState(relay);
}

int ConnectionState::IceConnectionNow() const {
  int value = GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED;
  loop->Run([&] {
    if (webrtc != nullptr) value = AggregateIce(*relay);
  });
  return value;
}

int ConnectionState::ReadEnum(const char* property) const {
  gint value = 0;
  loop->Run([&] {
    if (webrtc != nullptr) g_object_get(webrtc, property, &value, nullptr);
  });
  return value;
}

std::optional<SessionDescription> ConnectionState::ReadDescription(const char* property) const {
  std::optional<SessionDescription> out;
  loop->Run([&] {
    if (webrtc == nullptr) return;
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc, property, &raw, nullptr);
    DescriptionPtr desc(raw);
    if (!desc || desc->sdp == nullptr) return;
    GString text(gst_sdp_message_as_text(desc->sdp));
    out = SessionDescription{FromStack(desc->type), text ? text.get() : ""};
  });
  return out;
}

void ConnectionState::LoadChannel(ChannelState& ch) const {
  gchar* label = nullptr;
  gchar* protocol = nullptr;
  gboolean ordered = TRUE;
  gboolean negotiated = FALSE;
  g_object_get(ch.channel.get(), "label", &label, "protocol", &protocol, "ordered", &ordered, "negotiated",
               &negotiated, nullptr);
  GString label_owner(label);
  GString protocol_owner(protocol);
  ch.label = label != nullptr ? label : "";
  ch.protocol = protocol != nullptr ? protocol : "";
  ch.ordered = ordered != FALSE;
  ch.negotiated = negotiated != FALSE;
}

std::size_t ConnectionState::SendLimit() const {
  std::size_t limit = kMaxMessageSize;
  loop->Run([&] {
    if (webrtc == nullptr) return;
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp == nullptr) return;
    guint64 max = 0;
    g_object_get(sctp, "max-message-size", &max, nullptr);
    g_object_unref(sctp);
    if (max > 0) limit = static_cast<std::size_t>(max);
  });
  return limit;
}

}  // namespace detail

using detail::ConnectionState;

PeerConnection::PeerConnection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}

PeerConnection::~PeerConnection() { Close(); }

Result<std::shared_ptr<PeerConnection>> PeerConnection::New(const Configuration& config, MediaEngine engine,
                                                            std::shared_ptr<SerialExecutor> events,
                                                            MediaLoop& media) {
  if (!events) return Fail("peer connection needs an event executor");
  LUMORA_TRY(detail::EnsureInitialised());
  Result<detail::IceSetup> ice = detail::CheckConfiguration(config);
  if (!ice) return std::move(ice).error();

  auto st = std::make_shared<ConnectionState>();
  st->relay = std::make_shared<detail::Relay>();
  st->relay->events = std::move(events);
  st->relay->connection = st;
  st->engine = std::move(engine);
  st->loop = std::make_shared<detail::GlibLoop>(media.context());
  st->threads = &media.threads();
  st->relay->loop = st->loop;

  Status built;
  st->loop->Run([&] {
    using detail::GRef;
    st->pipeline = GRef<GstElement>::Adopt(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!st->pipeline || webrtc == nullptr) {
      built = Fail("the WebRTC stack could not be created");
      return;
    }
    gst_bin_add(GST_BIN(st->pipeline.get()), webrtc);
    st->webrtc = webrtc;

    GstWebRTCBundlePolicy bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
    switch (config.bundle_policy) {
      case BundlePolicy::kBalanced:
        bundle = GST_WEBRTC_BUNDLE_POLICY_BALANCED;
        break;
      case BundlePolicy::kMaxCompat:
        bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
        break;
      case BundlePolicy::kDefault:
      case BundlePolicy::kMaxBundle:
        break;
    }
    g_object_set(webrtc, "bundle-policy", bundle, "ice-transport-policy",
                 config.ice_transport_policy == IceTransportPolicy::kRelay
                     ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                     : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    if (!ice->stun.empty()) g_object_set(webrtc, "stun-server", ice->stun.c_str(), nullptr);
    for (const std::string& turn : ice->turns) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
      if (added == FALSE) {
        // The URL carries the credentials: it is not repeated in the error.
        built = Fail("the WebRTC stack refused a TURN server");
        return;
      }
    }

    const std::shared_ptr<detail::Relay>& relay = st->relay;
    st->signal_ids = {
        detail::Connect(webrtc, "notify::ice-gathering-state", detail::OnIceGatheringNotify, relay),
        detail::Connect(webrtc, "notify::connection-state", detail::OnConnectionNotify, relay),
        detail::Connect(webrtc, "notify::signaling-state", detail::OnSignalingNotify, relay),
        detail::Connect(webrtc, "on-ice-candidate", detail::OnIceCandidateSignal, relay),
        detail::Connect(webrtc, "prepare-data-channel", detail::OnPrepareDataChannel, relay),
        detail::Connect(webrtc, "on-data-channel", detail::OnDataChannelSignal, relay),
        detail::Connect(webrtc, "pad-added", detail::OnPadAdded, relay),
    };

    GRef<GstBus> bus = GRef<GstBus>::Adopt(gst_pipeline_get_bus(GST_PIPELINE(st->pipeline.get())));
    st->bus_watch = gst_bus_create_watch(bus.get());
    g_source_set_callback(st->bus_watch,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(detail::OnBusMessage)),
                          new std::shared_ptr<detail::Relay>(relay), detail::DeleteRelayRef);
    g_source_attach(st->bus_watch, st->loop->context());

    // Channels can only be made from the ready state on.
    if (gst_element_set_state(st->pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      built = Fail("the WebRTC stack could not start");
    }
  });
  if (!built) {
    st->Close();
    return std::move(built).error();
  }
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(st)));
}

void PeerConnection::OnIceConnectionStateChange(std::function<void(IceConnectionState)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_ice_connection_state = std::move(handler);
}

void PeerConnection::OnIceGatheringStateChange(std::function<void(IceGatheringState)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_ice_gathering_state = std::move(handler);
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_connection_state = std::move(handler);
}

void PeerConnection::OnSignalingStateChange(std::function<void(SignalingState)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_signaling_state = std::move(handler);
}

void PeerConnection::OnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_ice_candidate = std::move(handler);
}

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_data_channel = std::move(handler);
}

void PeerConnection::OnTrack(
    std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_track = std::move(handler);
}

void PeerConnection::OnFailure(std::function<void(Error)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_failure = std::move(handler);
}

void PeerConnection::ClearHandlers() {
  ConnectionState& c = *state_;
  std::function<void(IceConnectionState)> a;
  std::function<void(IceGatheringState)> b;
  std::function<void(PeerConnectionState)> d;
  std::function<void(SignalingState)> e;
  std::function<void(std::optional<IceCandidateInit>)> f;
  std::function<void(std::shared_ptr<DataChannel>)> g;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> h;
  std::function<void(Error)> i;
  {
    std::lock_guard lock(c.mu);
    a.swap(c.on_ice_connection_state);
    b.swap(c.on_ice_gathering_state);
    d.swap(c.on_connection_state);
    e.swap(c.on_signaling_state);
    f.swap(c.on_ice_candidate);
    g.swap(c.on_data_channel);
    h.swap(c.on_track);
    i.swap(c.on_failure);
  }
}

Status PeerConnection::Start() {
  Status result = Fail(std::string(detail::kClosed));
  state_->loop->Run([&] {
    if (state_->webrtc == nullptr) return;
    if (state_->started) {
      result = Ok();
      return;
    }
    if (gst_element_set_state(state_->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      result = Fail("the WebRTC stack could not start");
      return;
    }
    state_->started = true;
    result = Ok();
  });
  return result;
}

namespace {

Result<SessionDescription> CreateDescription(ConnectionState& c, const char* action, const char* field) {
  detail::PendingPromise p = detail::NewPromise();
  bool emitted = false;
  c.loop->Run([&] {
    if (c.webrtc == nullptr) return;
    g_signal_emit_by_name(c.webrtc, action, nullptr, p.promise.get());
    emitted = true;
  });
  if (!emitted) return Fail(std::string(detail::kClosed));
  Result<const GstStructure*> reply = detail::Await(p);
  if (!reply) return std::move(reply).error();
  GstWebRTCSessionDescription* raw = nullptr;
  if (*reply == nullptr ||
      gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) == FALSE) {
    return Fail(std::string(detail::kNoDescription));
  }
  detail::DescriptionPtr desc(raw);
  detail::GString text(gst_sdp_message_as_text(desc->sdp));
  return SessionDescription{detail::FromStack(desc->type),
                            detail::WithMaxMessageSize(text ? text.get() : "", kMaxMessageSize)};
}

Status SetDescription(ConnectionState& c, const SessionDescription& d, bool local) {
  std::optional<GstWebRTCSDPType> type = detail::ToStack(d.type);
  if (!type) return Fail(std::string(detail::kUnknownSdpType));
  const std::string text = local ? detail::WithMaxMessageSize(d.sdp, kMaxMessageSize) : d.sdp;
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK)
    return Fail(std::string(detail::kUnparsableSdp));
  detail::SdpMessagePtr message(raw);
  if (*type != GST_WEBRTC_SDP_TYPE_ROLLBACK && gst_sdp_message_medias_len(message.get()) == 0 &&
      gst_sdp_message_get_version(message.get()) == nullptr) {
    return Fail(std::string(detail::kUnparsableSdp));
  }
  detail::DescriptionPtr desc(gst_webrtc_session_description_new(*type, message.release()));

  // The media lines are known before the stack can report a candidate of
  // them; they are put back when the stack refuses the description.
  std::vector<detail::MediaLine> lines = detail::ParseMediaLines(text);
  std::vector<detail::MediaLine>& cache = local ? c.local_lines : c.remote_lines;
  std::vector<detail::MediaLine> previous;
  if (*type != GST_WEBRTC_SDP_TYPE_ROLLBACK) {
    std::lock_guard lock(c.mu);
    previous = std::exchange(cache, std::move(lines));
  }

  detail::PendingPromise p = detail::NewPromise();
  bool emitted = false;
  c.loop->Run([&] {
    if (c.webrtc == nullptr) return;
    g_signal_emit_by_name(c.webrtc, local ? "set-local-description" : "set-remote-description", desc.get(),
                          p.promise.get());
    emitted = true;
  });
  Status result = emitted ? Status(Ok()) : Status(Fail(std::string(detail::kClosed)));
  if (emitted) {
    Result<const GstStructure*> reply = detail::Await(p);
    if (!reply) {
      result = std::move(reply).error();
    } else {
      c.loop->Run([&] { c.WatchTransports(); });
      if (*type == GST_WEBRTC_SDP_TYPE_ANSWER) detail::NotifyNegotiated(c);
    }
  }
  if (!result && *type != GST_WEBRTC_SDP_TYPE_ROLLBACK) {
    std::lock_guard lock(c.mu);
    cache = std::move(previous);
  }
  return result;
}

}  // namespace

Result<SessionDescription> PeerConnection::CreateOffer(const OfferOptions& options) {
  if (options.ice_restart) return Fail(std::string(detail::kIceRestart));
  return CreateDescription(*state_, "create-offer", "offer");
}

Result<SessionDescription> PeerConnection::CreateAnswer(const AnswerOptions& /*options*/) {
  Result<SessionDescription> answer = CreateDescription(*state_, "create-answer", "answer");
  if (!answer) return answer;
  // The stack's answer names header extensions only from a transceiver's
  // own preferences, under its own ids, if at all: the answer takes instead
  // the ones the offer names that this side writes, under the offer's ids,
  // so that the senders' negotiation finds them in both descriptions.
  if (std::optional<SessionDescription> offer = state_->ReadDescription("remote-description")) {
    answer->sdp =
        detail::WithAnsweredExtmaps(answer->sdp, offer->sdp, detail::SentExtensions(state_->engine));
  }
  return answer;
}

Status PeerConnection::SetLocalDescription(const SessionDescription& description) {
  return SetDescription(*state_, description, true);
}

Status PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  return SetDescription(*state_, description, false);
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  return state_->ReadDescription("local-description");
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  return state_->ReadDescription("remote-description");
}

Status PeerConnection::AddIceCandidate(const IceCandidateInit& candidate) {
  if (candidate.candidate.empty()) return Ok();
  Result<std::string> line = detail::CandidateLine(candidate.candidate);
  if (!line) return std::move(line).error();
  std::optional<guint> mline;
  {
    std::lock_guard lock(state_->mu);
    const std::vector<detail::MediaLine>& remote = state_->remote_lines;
    if (candidate.sdpMid) {
      for (std::size_t i = 0; i < remote.size(); ++i) {
        if (remote[i].mid == *candidate.sdpMid) mline = static_cast<guint>(i);
      }
      if (!mline && !candidate.sdpMLineIndex) return Fail(std::string(detail::kUnknownMid));
    }
    if (!mline && candidate.sdpMLineIndex) {
      if (!remote.empty() && *candidate.sdpMLineIndex >= remote.size())
        return Fail(std::string(detail::kBadMLine));
      mline = *candidate.sdpMLineIndex;
    }
  }
  if (!mline) return Fail(std::string(detail::kNoMLine));
  const bool queued = state_->loop->Invoke([st = state_, index = *mline, text = *std::move(line)] {
    if (st->webrtc != nullptr) g_signal_emit_by_name(st->webrtc, "add-ice-candidate", index, text.c_str());
  });
  if (!queued) return Fail(std::string(detail::kClosed));
  return Ok();
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(
    const std::string& label, const std::optional<DataChannelInit>& init) {
  std::shared_ptr<detail::ChannelState> st;
  state_->loop->Run([&] {
    if (state_->webrtc == nullptr) return;
    detail::StructurePtr options;
    if (init) {
      options.reset(gst_structure_new_empty("data-channel-options"));
      if (init->ordered) gst_structure_set(options.get(), "ordered", G_TYPE_BOOLEAN, *init->ordered, nullptr);
      if (init->max_packet_life_time) {
        gst_structure_set(options.get(), "max-packet-lifetime", G_TYPE_INT,
                          static_cast<gint>(*init->max_packet_life_time), nullptr);
      }
      if (init->max_retransmits) {
        gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT,
                          static_cast<gint>(*init->max_retransmits), nullptr);
      }
      if (init->protocol)
        gst_structure_set(options.get(), "protocol", G_TYPE_STRING, init->protocol->c_str(), nullptr);
      if (init->negotiated) {
        gst_structure_set(options.get(), "negotiated", G_TYPE_BOOLEAN, *init->negotiated, nullptr);
      }
      if (init->id) gst_structure_set(options.get(), "id", G_TYPE_INT, static_cast<gint>(*init->id), nullptr);
    }
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(state_->webrtc, "create-data-channel", label.c_str(), options.get(), &raw);
    if (raw == nullptr) return;
    st = detail::TakePrepared(state_->relay, raw);
    g_object_unref(raw);
    state_->LoadChannel(*st);
    state_->channels.push_back(st);
  });
  if (!st) return Fail(std::string(detail::kChannelRefused));
  return std::make_shared<DataChannel>(std::move(st));
}

Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(MediaKind kind, const std::string& track_id,
                                                            const std::string& stream_id) {
  if (kind == MediaKind::kUnknown) return Fail(std::string(detail::kUnknownKind));
  detail::CapsPtr preferences = detail::PreferenceCaps(state_->engine, kind);
  if (!preferences) return Fail("no " + std::string(ToString(kind)) + " codec is registered");
  auto sender = std::make_shared<detail::SenderState>();
  sender->connection = state_;
  sender->threads = state_->threads;
  sender->kind = kind;
  sender->track_id = track_id;
  sender->stream_id = stream_id;
  sender->codecs = detail::CodecsOf(state_->engine, kind);
  sender->header_extensions = detail::HeaderExtensionsOf(state_->engine, kind);
  sender->estimator = state_->estimator;
  Status result = Fail(std::string(detail::kClosed));
  state_->loop->Run([&] {
    using detail::GRef;
    if (state_->webrtc == nullptr) return;
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    if (appsrc == nullptr) {
      result = Fail(std::string(detail::kTrackRefused));
      return;
    }
    sender->appsrc = GRef<GstElement>::Share(appsrc);
    // The source gets its caps from the first packet pushed (its payload
    // type names the codec): caps set now would narrow the offer to one.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
                 "max-bytes", static_cast<guint64>(4 * 1024 * 1024), nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    gst_bin_add(GST_BIN(state_->pipeline.get()), appsrc);
    GRef<GstPad> sink = GRef<GstPad>::Adopt(gst_element_request_pad_simple(state_->webrtc, "sink_%u"));
    if (!sink) {
      gst_bin_remove(GST_BIN(state_->pipeline.get()), appsrc);
      result = Fail(std::string(detail::kTrackRefused));
      return;
    }
    if (!stream_id.empty()) g_object_set(sink.get(), "msid", stream_id.c_str(), nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    sender->transceiver = GRef<GstWebRTCRTPTransceiver>::Adopt(transceiver);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "codec-preferences", preferences.get(), "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    }
    GRef<GstPad> src = GRef<GstPad>::Adopt(gst_element_get_static_pad(appsrc, "src"));
    if (gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK) {
      gst_element_release_request_pad(state_->webrtc, sink.get());
      gst_bin_remove(GST_BIN(state_->pipeline.get()), appsrc);
      result = Fail(std::string(detail::kTrackRefused));
      return;
    }
    gst_element_sync_state_with_parent(appsrc);
    state_->senders.push_back(sender);
    result = Ok();
  });
  if (!result) return std::move(result).error();
  return std::make_shared<RtpSender>(std::move(sender));
}

Status PeerConnection::RemoveTrack(const std::shared_ptr<RtpSender>& sender) {
  if (!sender || sender->state_->connection.lock() != state_)
    return Fail(std::string(detail::kUnknownSender));
  sender->state_->removed = true;
  Status result = Fail(std::string(detail::kClosed));
  state_->loop->Run([&] {
    if (state_->webrtc == nullptr) return;
    result = Ok();
    GstWebRTCRTPTransceiver* t = sender->state_->transceiver.get();
    if (t == nullptr) return;
    GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    g_object_get(t, "direction", &direction, nullptr);
    if (direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV) {
      direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    } else if (direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY) {
      direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    }
    g_object_set(t, "direction", direction, nullptr);
  });
  return result;
}

Result<std::shared_ptr<RtpTransceiver>> PeerConnection::AddTransceiver(MediaKind kind,
                                                                       const RtpTransceiverInit& init) {
  if (kind == MediaKind::kUnknown) return Fail(std::string(detail::kUnknownKind));
  detail::CapsPtr preferences = detail::PreferenceCaps(state_->engine, kind);
  if (!preferences) return Fail("no " + std::string(ToString(kind)) + " codec is registered");
  auto st = std::make_shared<detail::TransceiverState>();
  st->connection = state_;
  st->kind = kind;
  Status result = Fail(std::string(detail::kClosed));
  state_->loop->Run([&] {
    if (state_->webrtc == nullptr) return;
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_signal_emit_by_name(state_->webrtc, "add-transceiver", detail::ToStack(init.direction),
                          preferences.get(), &raw);
    if (raw == nullptr) {
      result = Fail(std::string(detail::kTransceiverRefused));
      return;
    }
    st->transceiver = detail::GRef<GstWebRTCRTPTransceiver>::Adopt(raw);
    result = Ok();
  });
  if (!result) return std::move(result).error();
  return std::make_shared<RtpTransceiver>(std::move(st));
}

std::vector<std::shared_ptr<RtpReceiver>> PeerConnection::GetReceivers() const {
  std::vector<std::pair<GstWebRTCRTPTransceiver*, MediaKind>> found;
  state_->loop->Run([&] {
    if (state_->webrtc == nullptr) return;
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(state_->webrtc, "get-transceivers", &transceivers);
    if (transceivers == nullptr) return;
    for (guint i = 0; i < transceivers->len; ++i) {
      GstWebRTCRTPTransceiver* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
      g_object_get(t, "kind", &kind, nullptr);
      found.emplace_back(t, detail::FromStack(kind));
    }
    g_array_unref(transceivers);
  });
  std::vector<std::shared_ptr<RtpReceiver>> out;
  std::lock_guard lock(state_->mu);
  for (const auto& [t, kind] : found) {
    auto it = state_->remote_tracks.find(t);
    out.push_back(
        std::make_shared<RtpReceiver>(kind, it != state_->remote_tracks.end() ? it->second : nullptr));
  }
  return out;
}

IceConnectionState PeerConnection::GetIceConnectionState() const {
  return detail::FromStack(static_cast<GstWebRTCICEConnectionState>(state_->IceConnectionNow()));
}

IceGatheringState PeerConnection::GetIceGatheringState() const {
  return detail::FromStack(static_cast<GstWebRTCICEGatheringState>(state_->ReadEnum("ice-gathering-state")));
}

PeerConnectionState PeerConnection::GetConnectionState() const {
  if (state_->relay->closed) return PeerConnectionState::kClosed;
  return detail::FromStack(static_cast<GstWebRTCPeerConnectionState>(state_->ReadEnum("connection-state")));
}

SignalingState PeerConnection::GetSignalingState() const {
  if (state_->relay->closed) return SignalingState::kClosed;
  return detail::FromStack(static_cast<GstWebRTCSignalingState>(state_->ReadEnum("signaling-state")));
}

namespace {

gboolean CopyField(GQuark field, const GValue* value, gpointer data) {
  auto& record = *static_cast<std::map<std::string, std::string>*>(data);
  gchar* text = gst_value_serialize(value);
  if (text == nullptr) text = g_strdup_value_contents(value);
  detail::GString owner(text);
  record[g_quark_to_string(field)] = text != nullptr ? text : "";
  return TRUE;
}

gboolean CopyObject(GQuark field, const GValue* value, gpointer data) {
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  auto& report = *static_cast<StatsReport*>(data);
  std::map<std::string, std::string>& record = report[g_quark_to_string(field)];
  gst_structure_foreach(gst_value_get_structure(value), CopyField, &record);
  return TRUE;
}

std::string Unquoted(const std::string& text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// The stack reports no bit rate for its candidate pairs: the selected pair
// of each transport gets the send-side estimate, when there is one.
void AddAvailableOutgoingBitrate(StatsReport& report, double bits_per_second) {
  if (bits_per_second <= 0) return;
  std::vector<std::string> pairs;
  for (const auto& [id, record] : report) {
    auto type = record.find("type");
    auto pair = record.find("selected-candidate-pair-id");
    if (type == record.end() || pair == record.end() || Unquoted(type->second) != "transport") continue;
    pairs.push_back(Unquoted(pair->second));
  }
  for (const std::string& pair : pairs) {
    auto it = report.find(pair);
    if (it != report.end())
      it->second["available-outgoing-bitrate"] = std::to_string(std::llround(bits_per_second));
  }
}

}  // namespace

Result<StatsReport> PeerConnection::GetStats() const {
  detail::PendingPromise p = detail::NewPromise();
  bool emitted = false;
  state_->loop->Run([&] {
    if (state_->webrtc == nullptr) return;
    g_signal_emit_by_name(state_->webrtc, "get-stats", nullptr, p.promise.get());
    emitted = true;
  });
  if (!emitted) return Fail(std::string(detail::kClosed));
  Result<const GstStructure*> reply = detail::Await(p);
  if (!reply) return std::move(reply).error();
  StatsReport report;
  if (*reply != nullptr) gst_structure_foreach(*reply, CopyObject, &report);
  AddAvailableOutgoingBitrate(report, state_->estimator->Estimate(detail::SendSideEstimator::Clock::now()));
  return report;
}

void PeerConnection::Close() {
  state_->Close();
  ClearHandlers();
  // No handler starts after the close, but one may be running on the
  // executor right now; its caller may free what the handler uses as soon as
  // Close returns, so wait (bounded) until the executor is past it. On the
  // executor itself the running handler is the caller.
  const std::shared_ptr<SerialExecutor>& events = state_->relay->events;
  if (!events || events->RunsHere()) return;
  auto passed = std::make_shared<detail::Waiter>();
  const bool queued = events->Post([passed] {
    {
      std::lock_guard lock(passed->mu);
      passed->done = true;
    }
    passed->cv.notify_all();
  });
  if (!queued) return;  // stopped: it runs nothing more
  std::unique_lock lock(passed->mu);
  passed->cv.wait_for(lock, kOperationTimeout, [&] { return passed->done; });
}

}  // namespace lumora::tunnel::webrtc_stack
