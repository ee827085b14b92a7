// What a media track bound to a sender needs of the stack: the sender's
// SSRC, the outcome of the last negotiation for its media line, a hook that
// runs when an answer has been applied, the transceiver's direction and the
// compound RTCP of the line's RTP session.

#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/webrtc_stack/detail/state.hpp"
#include "tunnel/webrtc_stack/media.hpp"

namespace lumora::tunnel::webrtc_stack {

namespace {

constexpr std::string_view kNoSession = "the sender's RTP session was not found";
constexpr std::string_view kGone = "the sender was removed from its peer connection";

std::uint32_t RandomSsrc() {
  std::uint32_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v))) {
      v = static_cast<std::uint32_t>(g_get_monotonic_time()) | 1u;
    }
  }
  return v;
}

// True when the media line carries "a=bundle-only".
bool BundleOnly(const GstSDPMedia* media) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (a != nullptr && a->key != nullptr && std::string_view(a->key) == "bundle-only") return true;
  }
  return false;
}

// The media line with `mid` in a description; null when the description
// has no such line or rejects it.
const GstSDPMedia* MediaOf(GstWebRTCSessionDescription* desc, const std::string& mid) {
  if (desc == nullptr || desc->sdp == nullptr) return nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(desc->sdp, i);
    const gchar* m = gst_sdp_media_get_attribute_val(media, "mid");
    if (m == nullptr || mid != m) continue;
    // Port 0 rejects the line, except in an offer's bundle-only line, which
    // travels on the bundle's transport.
    if (gst_sdp_media_get_port(media) == 0 && !BundleOnly(media)) return nullptr;
    return media;
  }
  return nullptr;
}

// The payload types of a media line.
std::vector<int> FormatsOf(const GstSDPMedia* media) {
  std::vector<int> out;
  for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
    const gchar* fmt = gst_sdp_media_get_format(media, f);
    if (fmt != nullptr) out.push_back(std::atoi(fmt));
  }
  return out;
}

// The header extensions of a media line ("a=extmap:<id>[/<direction>]
// <uri> [<attributes>]") that travel from this side to the other, with
// their ids. `refused` is the direction that keeps an extension from
// travelling that way ("recvonly" in the local description, "sendonly" in
// the remote one); "inactive" never travels.
std::vector<RtpHeaderExtension> ExtmapsOf(const GstSDPMedia* media, std::string_view refused) {
  std::vector<RtpHeaderExtension> out;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (a == nullptr || a->key == nullptr || a->value == nullptr || std::string_view(a->key) != "extmap")
      continue;
    const std::string_view value(a->value);
    const std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view head = value.substr(0, blank);
    std::string_view uri = value.substr(blank + 1);
    uri = uri.substr(0, uri.find(' '));
    std::string_view direction;
    if (const std::size_t slash = head.find('/'); slash != std::string_view::npos) {
      direction = head.substr(slash + 1);
      head = head.substr(0, slash);
    }
    if (direction == "inactive" || direction == refused || uri.empty()) continue;
    int id = 0;
    for (const char ch : head) {
      if (ch < '0' || ch > '9' || id > 255) {
        id = 0;
        break;
      }
      id = id * 10 + (ch - '0');
    }
    if (id < 1 || id > 14) continue;  // only the one-byte form is written
    out.push_back({std::string(uri), id});
  }
  return out;
}

// The identifier of the transport-wide sequence number extension on the
// media line with `mid`; 0 when the line or the extension is missing.
int TransportCcIdOf(GstWebRTCSessionDescription* desc, const std::string& mid) {
  if (desc == nullptr || desc->sdp == nullptr) return 0;
  for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(desc->sdp, i);
    const gchar* m = gst_sdp_media_get_attribute_val(media, "mid");
    if (m == nullptr || mid != m) continue;
    for (guint k = 0;; ++k) {
      const gchar* ext = gst_sdp_media_get_attribute_val_n(media, "extmap", k);
      if (ext == nullptr) break;
      // "<id>[/<direction>] <uri> [<attributes>]"
      const std::string_view line(ext);
      const std::size_t blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      std::string_view uri = line.substr(blank + 1);
      uri = uri.substr(0, uri.find(' '));
      if (uri != detail::kTransportCcExtensionUri) continue;
      const int id = std::atoi(std::string(line.substr(0, blank)).c_str());
      return id >= 1 && id <= 14 ? id : 0;
    }
    return 0;
  }
  return 0;
}

GstWebRTCSessionDescription* ReadDescription(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, property, &desc, nullptr);
  return desc;
}

// The data of the RTCP hook. GLib hands it from the loop thread, which
// connects the hook, to the streaming thread that calls it under its own
// signal lock, which race checkers do not see; the weak reference is also
// handed over through `mu`, taken wherever it is set, read or dropped, so
// that the hand-over is one a checker can follow and does not rest on how
// GLib locks its handlers.
struct RtcpHook {
  explicit RtcpHook(std::weak_ptr<detail::SenderState> s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
  std::shared_ptr<detail::SenderState> Lock() {
    std::lock_guard lock(mu);
    return state.lock();
  }

  std::mutex mu;
  std::weak_ptr<detail::SenderState> state;  // guarded by mu
};

void OnReceivingRtcp(GObject* /*session*/, GstBuffer* buffer, gpointer data) {
  std::shared_ptr<detail::SenderState> st = static_cast<RtcpHook*>(data)->Lock();
  if (!st || st->removed || buffer == nullptr) return;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ) == FALSE) return;
  // The transport feedback about the connection's packets; every bound
  // sender of a bundle sees it, which the estimator takes as one.
  if (st->estimator) {
    st->estimator->OnRtcp(std::span<const std::uint8_t>(map.data, map.size),
                          detail::SendSideEstimator::Clock::now());
  }
  {
    std::lock_guard lock(st->hook_mu);
    if (st->on_rtcp) st->on_rtcp(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
  }
  gst_buffer_unmap(buffer, &map);
}

void DeleteRtcpHook(gpointer data, GClosure* /*closure*/) {
  auto* hook = static_cast<RtcpHook*>(data);
  {
    std::lock_guard lock(hook->mu);
    hook->state.reset();
  }
  delete hook;
}

// Disconnects the RTCP hook; on the loop thread.
void DropRtcpHook(detail::SenderState& st) {
  if (st.rtcp_session && st.rtcp_signal != 0)
    g_signal_handler_disconnect(st.rtcp_session.get(), st.rtcp_signal);
  st.rtcp_signal = 0;
  st.rtcp_session.reset();
}

// The RTP session of the transceiver's media line: its own session, or the
// bundle's, which has the lowest index of the bundled lines. With a
// reference; null when none exists.
detail::GRef<GObject> SessionOf(GstElement* webrtc, GstWebRTCRTPTransceiver* transceiver) {
  guint mline = G_MAXUINT;
  g_object_get(transceiver, "mlineindex", &mline, nullptr);
  if (mline == G_MAXUINT) return {};
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (rtpbin == nullptr) return {};
  detail::GRef<GObject> found;
  auto get = [&](guint id) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    return detail::GRef<GObject>::Adopt(session);
  };
  found = get(mline);
  for (guint id = 0; !found && id < mline; ++id) found = get(id);
  gst_object_unref(rtpbin);
  return found;
}

}  // namespace

void detail::NotifyNegotiated(ConnectionState& c) {
  std::vector<std::shared_ptr<SenderState>> senders;
  c.loop->Run([&] {
    senders = c.senders;
    if (c.webrtc == nullptr) return;
    detail::DescriptionPtr local(ReadDescription(c.webrtc, "current-local-description"));
    detail::DescriptionPtr remote(ReadDescription(c.webrtc, "current-remote-description"));
    for (const std::shared_ptr<SenderState>& st : senders) {
      int id = 0;
      if (st->transceiver) {
        gchar* raw_mid = nullptr;
        g_object_get(st->transceiver.get(), "mid", &raw_mid, nullptr);
        detail::GString mid(raw_mid);
        if (mid) {
          const int ours = TransportCcIdOf(local.get(), mid.get());
          if (ours != 0 && TransportCcIdOf(remote.get(), mid.get()) != 0) id = ours;
        }
      }
      st->transport_cc_id = id;
    }
  });
  for (const std::shared_ptr<SenderState>& st : senders) {
    c.relay->Post([weak = std::weak_ptr<SenderState>(st)](ConnectionState&) {
      std::shared_ptr<SenderState> s = weak.lock();
      if (!s || s->removed) return;
      std::function<void()> h;
      {
        std::lock_guard lock(s->hook_mu);
        h = s->on_negotiated;
      }
      if (h) h();
    });
  }
}

std::uint32_t RtpSender::SSRC() {
  std::uint32_t current = state_->ssrc;
  if (current != 0) return current;
  const std::uint32_t drawn = RandomSsrc();
  state_->ssrc.compare_exchange_strong(current, drawn);
  return state_->ssrc;
}

RtpSender::Negotiation RtpSender::Negotiated() const {
  Negotiation n;
  std::shared_ptr<detail::ConnectionState> conn = state_->connection.lock();
  if (!conn || state_->removed || !state_->transceiver) return n;
  std::vector<int> local;
  std::vector<int> remote;
  std::vector<RtpHeaderExtension> local_extensions;
  std::vector<RtpHeaderExtension> remote_extensions;
  conn->loop->Run([&] {
    if (conn->webrtc == nullptr) return;
    GstWebRTCRTPTransceiver* t = state_->transceiver.get();
    GstWebRTCRTPTransceiverDirection current = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    gchar* raw_mid = nullptr;
    g_object_get(t, "current-direction", &current, "mid", &raw_mid, nullptr);
    detail::GString mid(raw_mid);
    if (!mid) return;
    n.sending = current == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY ||
                current == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    detail::DescriptionPtr l(ReadDescription(conn->webrtc, "current-local-description"));
    detail::DescriptionPtr r(ReadDescription(conn->webrtc, "current-remote-description"));
    const GstSDPMedia* lm = MediaOf(l.get(), mid.get());
    const GstSDPMedia* rm = MediaOf(r.get(), mid.get());
    if (lm == nullptr || rm == nullptr) {
      n.sending = false;
      return;
    }
    local = FormatsOf(lm);
    remote = FormatsOf(rm);
    local_extensions = ExtmapsOf(lm, "recvonly");
    remote_extensions = ExtmapsOf(rm, "sendonly");
  });
  if (!n.sending) return n;
  auto has = [](const std::vector<int>& v, int pt) { return std::find(v.begin(), v.end(), pt) != v.end(); };
  for (const RtpCodec& c : state_->codecs) {
    if (has(local, c.payload_type) && has(remote, c.payload_type)) n.codecs.push_back(c);
  }
  if (n.codecs.empty()) n.sending = false;
  auto find = [](const std::vector<RtpHeaderExtension>& v, const std::string& uri) {
    return std::find_if(v.begin(), v.end(), [&](const RtpHeaderExtension& e) { return e.uri == uri; });
  };
  for (const RtpHeaderExtension& e : state_->header_extensions) {
    const auto r = find(remote_extensions, e.uri);
    if (r != remote_extensions.end() && find(local_extensions, e.uri) != local_extensions.end())
      n.header_extensions.push_back(*r);
  }
  return n;
}

void RtpSender::OnNegotiated(std::function<void()> handler) {
  std::function<void()> old;
  std::lock_guard lock(state_->hook_mu);
  old.swap(state_->on_negotiated);
  state_->on_negotiated = std::move(handler);
}

Status RtpSender::SetDirection(TransceiverDirection direction) {
  std::shared_ptr<detail::ConnectionState> conn = state_->connection.lock();
  if (!conn || state_->removed) return Fail(std::string(kGone));
  GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  switch (direction) {
    case TransceiverDirection::kSendrecv:
      break;
    case TransceiverDirection::kSendonly:
      d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
      break;
    case TransceiverDirection::kRecvonly:
      d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
      break;
    case TransceiverDirection::kInactive:
      d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
      break;
  }
  bool done = false;
  conn->loop->Run([&] {
    if (conn->webrtc == nullptr || !state_->transceiver) return;
    g_object_set(state_->transceiver.get(), "direction", d, nullptr);
    done = true;
  });
  if (!done) return Fail(std::string(kGone));
  return Ok();
}

foundation::io_threads::ThreadJoiner& RtpSender::Threads() const { return *state_->threads; }

Status RtpSender::OnRtcp(std::function<void(std::string_view)> handler) {
  std::shared_ptr<detail::ConnectionState> conn = state_->connection.lock();
  const bool stopping = !handler;
  {
    std::function<void(std::string_view)> old;
    std::lock_guard lock(state_->hook_mu);
    old.swap(state_->on_rtcp);
    state_->on_rtcp = std::move(handler);
  }
  if (!conn) return stopping ? Status(Ok()) : Status(Fail(std::string(kGone)));
  Status result = Fail(std::string(kGone));
  conn->loop->Run([&] {
    if (stopping) {
      DropRtcpHook(*state_);
      result = Ok();
      return;
    }
    if (conn->webrtc == nullptr || !state_->transceiver) return;
    detail::GRef<GObject> session = SessionOf(conn->webrtc, state_->transceiver.get());
    if (!session) {
      result = Fail(std::string(kNoSession));
      return;
    }
    result = Ok();
    if (session.get() == state_->rtcp_session.get() && state_->rtcp_signal != 0) return;
    DropRtcpHook(*state_);
    state_->rtcp_signal =
        g_signal_connect_data(session.get(), "on-receiving-rtcp", G_CALLBACK(OnReceivingRtcp),
                              new RtcpHook(state_), DeleteRtcpHook, GConnectFlags(0));
    state_->rtcp_session = std::move(session);
  });
  return result;
}

Status RemoteTrack::RequestKeyFrame() {
  if (state_->relay->closed || !state_->sink) return Fail("the track's connection is closed");
  bool sent = false;
  const bool queued = state_->relay->loop->Run([&] {
    detail::GRef<GstPad> pad =
        detail::GRef<GstPad>::Adopt(gst_element_get_static_pad(state_->sink.get(), "sink"));
    if (!pad) return;
    // The upstream key-unit request of the stack's video library, built by
    // hand: the RTP session turns it into RTCP feedback.
    GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
    sent = gst_pad_push_event(pad.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s)) != FALSE;
  });
  if (!queued) return Fail("the track's connection is closed");
  if (!sent) return Fail("the key-frame request was not delivered");
  return Ok();
}

}  // namespace lumora::tunnel::webrtc_stack
