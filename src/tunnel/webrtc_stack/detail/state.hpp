#pragma once

// The shared state behind the public handles. Private to webrtc_stack.
//
// Lifetimes: the stack's callbacks hold only a Relay (through their signal
// closures) and weak references, never a strong reference of a
// ConnectionState, so the state is always destroyed on a thread of ours and
// the stack is always stopped from its own loop thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/io_threads/thread_joiner.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"
#include "tunnel/webrtc_stack/detail/gst.hpp"
#include "tunnel/webrtc_stack/detail/text.hpp"
#include "tunnel/webrtc_stack/detail/transport_cc.hpp"
#include "tunnel/webrtc_stack/media.hpp"
#include "tunnel/webrtc_stack/serial_executor.hpp"
#include "tunnel/webrtc_stack/types.hpp"

namespace lumora::tunnel::webrtc_stack::detail {

struct ConnectionState;
struct ChannelState;

// What the stack's callbacks of one connection share: the event executor,
// the closed flag and the channels wrapped but not yet handed out.
struct Relay : std::enable_shared_from_this<Relay> {
  std::shared_ptr<SerialExecutor> events;
  std::shared_ptr<GlibLoop> loop;
  std::weak_ptr<ConnectionState> connection;
  std::atomic<bool> closed{false};
  // Sends go into the stack from their callers' threads, each under a shared
  // hold of this lock, after checking `closed`; the close sets `closed`
  // under the exclusive hold, so that no send is still inside the stack
  // when its teardown begins. The stack's send only queues the message and
  // never waits, so the hold is short.
  std::shared_mutex send_mu;

  // The state values last handed out, so that each change is reported once
  // (touched on the loop thread only; -1 before the first).
  int last_ice_connection = -1;
  int last_ice_gathering = -1;
  int last_connection = -1;
  int last_signaling = -1;

  // The ICE transports watched for their state, with their handler ids
  // (loop thread only). The stack's own aggregate ICE state is not kept up
  // to date, so the connection computes it from these.
  std::vector<std::pair<GRef<GObject>, gulong>> ice_transports;

  std::mutex mu;
  std::map<GstWebRTCDataChannel*, std::shared_ptr<ChannelState>> prepared;  // guarded by mu
  // Signalled whenever a channel of the connection reports its close.
  std::condition_variable channel_closed;

  // Runs `fn` on the executor with the connection, unless it closed first.
  void Post(std::function<void(ConnectionState&)> fn);

  // The hand-off of every event of the connection and its channels to the
  // executor, in the order they are queued (any thread). Events queue here
  // and one drain job on the executor runs what it finds; only the event
  // that finds no drain job on its way posts one, so a burst of messages
  // costs one wake-up of the executor, not one each. The drain runs one
  // batch and posts itself again when more came meanwhile, so that the
  // executor's other tasks get their turn under a flood.
  void Enqueue(std::function<void()> event);

 private:
  // Runs one batch (on the executor).
  void Drain();
  // Drops what is queued, outside the lock: the executor refused or
  // discarded the drain job.
  void DropInbox();
  bool PostDrain();

  std::mutex inbox_mu_;
  std::vector<std::function<void()>> inbox_;  // guarded by inbox_mu_
  bool drain_posted_ = false;                 // guarded by inbox_mu_
};

struct ChannelState {
  std::weak_ptr<ChannelState> self;
  std::shared_ptr<Relay> relay;
  GRef<GstWebRTCDataChannel> channel;
  std::vector<gulong> signal_ids;  // touched on the loop thread only

  // Read once on the loop thread before the channel is handed out.
  std::string label;
  std::string protocol;
  bool ordered = true;
  bool negotiated = false;

  std::atomic<DataChannelState> ready_state{DataChannelState::kConnecting};
  // The largest message Send accepts: the negotiated maximum once open.
  std::atomic<std::size_t> max_send{kMaxMessageSize};

  // One kind of event with its handler. Events of a kind whose handler was
  // never set are kept (at most kMaxEarlyEvents) and handed to the first
  // handler set, so that a handler set right after the channel was made
  // misses nothing. A handler removed later is not replaced by keeping.
  template <typename... A>
  struct Slot {
    std::function<void(A...)> handler;
    bool ever_set = false;
    std::vector<std::tuple<A...>> pending;
  };
  static constexpr std::size_t kMaxEarlyEvents = 4096;

  std::mutex mu;  // guards the slots
  Slot<> open;
  Slot<> close;
  Slot<Error> error;
  Slot<DataChannelMessage> message;
  Slot<> low;

  // On the executor: calls the handler, or keeps the event (see Slot).
  template <typename... A>
  void Deliver(Slot<A...> ChannelState::*slot, A... args) {
    std::function<void(A...)> h;
    {
      std::lock_guard lock(mu);
      Slot<A...>& s = this->*slot;
      if (!s.ever_set || !s.pending.empty()) {
        if (s.pending.size() < kMaxEarlyEvents) s.pending.emplace_back(std::move(args)...);
        return;
      }
      h = s.handler;
    }
    if (h) h(std::move(args)...);
  }
  // On the executor: hands the kept events to the handler.
  template <typename... A>
  void Flush(Slot<A...> ChannelState::*slot) {
    std::vector<std::tuple<A...>> batch;
    std::function<void(A...)> h;
    {
      std::lock_guard lock(mu);
      batch.swap((this->*slot).pending);
      h = (this->*slot).handler;
    }
    if (!h) return;
    for (auto& args : batch) std::apply(h, std::move(args));
  }
  // Sets a handler (any thread); the first one set gets the kept events.
  template <typename... A>
  void SetHandler(Slot<A...> ChannelState::*slot, std::function<void(A...)> handler);
  // Removes every handler; events from now on are dropped.
  void ClearHandlers();

  // Runs `fn` on the executor with this channel, unless the connection
  // closed first.
  void Post(std::function<void(ChannelState&)> fn);
  std::shared_ptr<ConnectionState> Connection() const { return relay->connection.lock(); }
};

template <typename... A>
void ChannelState::SetHandler(Slot<A...> ChannelState::*slot, std::function<void(A...)> handler) {
  std::function<void(A...)> old;
  bool flush = false;
  {
    std::lock_guard lock(mu);
    Slot<A...>& s = this->*slot;
    old = std::exchange(s.handler, std::move(handler));
    if (s.handler && !s.ever_set) {
      s.ever_set = true;
      flush = !s.pending.empty();
    }
  }
  if (flush) Post([slot](ChannelState& c) { c.Flush(slot); });
}

struct SenderState {
  std::weak_ptr<ConnectionState> connection;
  // The media loop's joiner (the loop outlives every connection).
  foundation::io_threads::ThreadJoiner* threads = nullptr;
  MediaKind kind = MediaKind::kUnknown;
  std::vector<RtpCodec> codecs;  // the engine's codecs of the kind
  // The engine's header extensions of the kind.
  std::vector<RtpHeaderExtension> header_extensions;
  int payload_type = -1;  // of the source's caps; loop thread only
  std::string track_id;
  std::string stream_id;
  GRef<GstElement> appsrc;
  GRef<GstWebRTCRTPTransceiver> transceiver;
  std::atomic<bool> removed{false};
  // Set once by RtpSender::SSRC (0: not drawn); the caps of the source carry
  // it from then on.
  std::atomic<std::uint32_t> ssrc{0};
  // The hooks of a bound track (sender_binding.cpp).
  std::mutex hook_mu;
  std::function<void()> on_negotiated;            // guarded by hook_mu
  std::function<void(std::string_view)> on_rtcp;  // guarded by hook_mu
  GRef<GObject> rtcp_session;                     // loop thread only
  gulong rtcp_signal = 0;                         // loop thread only
  // The connection's estimator, which numbers the packets of every sender
  // (on the loop thread) and takes in the feedback about them.
  std::shared_ptr<SendSideEstimator> estimator;
  // The identifier of the transport-wide sequence number extension that the
  // last negotiation kept for this sender's media line; 0: none.
  std::atomic<int> transport_cc_id{0};
};

// Hands every sender's negotiation hook to the event executor; called once
// an answer was applied.
void NotifyNegotiated(ConnectionState& c);

struct TransceiverState {
  std::weak_ptr<ConnectionState> connection;
  MediaKind kind = MediaKind::kUnknown;
  GRef<GstWebRTCRTPTransceiver> transceiver;
};

struct RemoteTrackState {
  std::shared_ptr<Relay> relay;
  MediaKind kind = MediaKind::kUnknown;
  std::string id;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // identity only, never dereferenced
  std::atomic<bool> has_handler{false};
  std::mutex mu;
  std::function<void(std::string)> on_rtp;  // guarded by mu
  GRef<GstElement> sink;                    // the track's sink, set before the track is handed out
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ~ConnectionState();

  void Close();
  // The current value of an enumeration property of the stack element.
  int ReadEnum(const char* property) const;
  std::optional<SessionDescription> ReadDescription(const char* property) const;
  // Watches the ICE transports that exist now (loop thread).
  void WatchTransports();
  // The ICE connection state computed from the transports (loop thread).
  int IceConnectionNow() const;
  // Completes the channel's text properties on the loop thread.
  void LoadChannel(ChannelState& channel) const;
  // The largest message the stack sends now: the smaller of the local and
  // the remote maximum, as its SCTP transport has it.
  std::size_t SendLimit() const;

  std::shared_ptr<Relay> relay;
  std::shared_ptr<GlibLoop> loop;
  // The media loop's joiner, for the senders' bound tracks.
  foundation::io_threads::ThreadJoiner* threads = nullptr;
  MediaEngine engine;
  // The send-side estimate of the link (transport_cc.hpp), shared with the
  // senders.
  std::shared_ptr<SendSideEstimator> estimator = std::make_shared<SendSideEstimator>();

  // Stack objects, touched on the loop thread only.
  GRef<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  std::vector<gulong> signal_ids;
  GSource* bus_watch = nullptr;
  std::vector<std::shared_ptr<ChannelState>> channels;
  std::vector<std::shared_ptr<SenderState>> senders;
  bool started = false;

  std::mutex mu;  // guards the handlers, the media-line caches and the tracks
  std::function<void(IceConnectionState)> on_ice_connection_state;
  std::function<void(IceGatheringState)> on_ice_gathering_state;
  std::function<void(PeerConnectionState)> on_connection_state;
  std::function<void(SignalingState)> on_signaling_state;
  std::function<void(std::optional<IceCandidateInit>)> on_ice_candidate;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> on_track;
  std::function<void(Error)> on_failure;
  std::vector<MediaLine> local_lines;
  std::vector<MediaLine> remote_lines;
  std::map<GstWebRTCRTPTransceiver*, std::shared_ptr<RemoteTrack>> remote_tracks;

  template <typename F>
  F Handler(F ConnectionState::*member) {
    std::lock_guard lock(mu);
    return this->*member;
  }
};

// The caps structure of one RTP codec; the profile of a format line is left
// out (the answer chooses it).
GstStructure* CodecStructure(const RtpCodec& codec);

// Wraps a channel of the stack and connects its signals; called on the
// thread that learns of the channel (a stack thread for the other side's).
std::shared_ptr<ChannelState> WrapChannel(const std::shared_ptr<Relay>& relay, GstWebRTCDataChannel* channel);
// Disconnects the channel's signals; on the loop thread.
void UnwrapChannel(ChannelState& channel);

}  // namespace lumora::tunnel::webrtc_stack::detail
