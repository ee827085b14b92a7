#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "foundation/application/application.hpp"
#include "foundation/base/result.hpp"
#include "foundation/logger/logger.hpp"
#include "tunnel/emitter/emitter.hpp"
#include "tunnel/emitter/forwarding.hpp"
#include "tunnel/peer/media.hpp"
#include "tunnel/peer/signal.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"
#include "tunnel/webrtc_stack/media_loop.hpp"
#include "tunnel/webrtc_stack/peer_connection.hpp"
#include "tunnel/webrtc_stack/serial_executor.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// The peer wrapper: one WebRTC peer connection with a fixed negotiation
// discipline. Everything the other side must learn becomes a "signal" event
// (a Signal payload); what the other side sends is applied with Signal().
//
// Threads: every event of a peer is emitted on the peer's own strand (of
// Config::Executor; listeners must not block there for long),
// in the order the stack reported it; listeners run there one at a time and
// may call any operation of the peer. The negotiation itself (offers,
// answers, remote descriptions and candidates) also runs there, so Signal()
// and the negotiation requests only queue their work and return: a failure
// of that work destroys the peer and reaches the listeners as "error".
namespace lumora::tunnel::peer {

inline constexpr std::string_view kModulePackage = "zk-lumora-runtime/tunnel/peer";
inline constexpr std::string_view kModuleName = "peer";
inline constexpr std::string_view kModuleMajor = "1";
inline constexpr std::string_view kModuleMinor = "1";
inline constexpr std::string_view kModulePatch = "1";

// Event names.
inline constexpr std::string_view kEventSignal = "signal";
inline constexpr std::string_view kEventIceStateChange = "iceStateChange";
inline constexpr std::string_view kEventSignalingStateChange = "signalingStateChange";
inline constexpr std::string_view kEventNegotiated = "negotiated";
inline constexpr std::string_view kEventChannelOpen = "channelOpen";
inline constexpr std::string_view kEventConnect = "connect";
inline constexpr std::string_view kEventData = "data";
inline constexpr std::string_view kEventChannelBufferedAmountLow = "channelBufferedAmountLow";
inline constexpr std::string_view kEventChannelClose = "channelClose";
inline constexpr std::string_view kEventDataChannel = "datachannel";
inline constexpr std::string_view kEventDataChannelOpen = "datachannel-open";
inline constexpr std::string_view kEventDataChannelMessage = "datachannel-message";
inline constexpr std::string_view kEventDataChannelClose = "datachannel-close";
inline constexpr std::string_view kEventDataChannelError = "datachannel-error";
inline constexpr std::string_view kEventTrack = "track";
inline constexpr std::string_view kEventIceTimeout = "iceTimeout";
inline constexpr std::string_view kEventIceComplete = "_iceComplete";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventClose = "close";

// Error texts.
inline constexpr std::string_view kErrSignalDestroyed = "cannot Signal after peer is destroyed";
inline constexpr std::string_view kErrSendDestroyed = "cannot send after peer is destroyed";
inline constexpr std::string_view kErrAddTransceiverDestroyed =
    "cannot AddTransceiver after peer is destroyed";
inline constexpr std::string_view kErrAddStreamDestroyed = "cannot AddStream after peer is destroyed";
inline constexpr std::string_view kErrAddTrackDestroyed = "cannot AddTrack after peer is destroyed";
inline constexpr std::string_view kErrReplaceTrackDestroyed = "cannot ReplaceTrack after peer is destroyed";
inline constexpr std::string_view kErrDetachDestroyed = "cannot detach track after peer is destroyed";
inline constexpr std::string_view kErrRemoveTrackDestroyed = "cannot RemoveTrack after peer is destroyed";
inline constexpr std::string_view kErrRemoveStreamDestroyed = "cannot RemoveStream after peer is destroyed";
inline constexpr std::string_view kErrNegotiateDestroyed = "cannot _negotiate after peer is destroyed";
inline constexpr std::string_view kErrTrackAlreadyAdded = "Track has already been added to that stream.";
inline constexpr std::string_view kErrReplaceNeverAdded = "Cannot replace track that was never added.";
inline constexpr std::string_view kErrDetachNeverAdded = "cannot detach track that was never added";
inline constexpr std::string_view kErrRemoveNeverAdded = "Cannot remove track that was never added.";
inline constexpr std::string_view kErrNotInitialized = "peer connection not initialized";
inline constexpr std::string_view kErrIceFailed = "Ice connection failed.";
inline constexpr std::string_view kErrIceClosed = "Ice connection closed.";
inline constexpr std::string_view kErrConnectionFailed = "Connection failed";
inline constexpr std::string_view kErrInvalidSignal = "signal() called with invalid signal data";
inline constexpr std::string_view kErrMissingChannel = "Data channel event is missing `channel` property";
// Send before the main channel exists (callers test Connected() first).
inline constexpr std::string_view kErrNoChannel = "data channel is not open";

// The peer's settings. New() fills the empty fields of the caller's record
// with the defaults; the peer keeps its own copy (config()).
struct Config {
  // Where the peer runs, both required and both outliving the peer (the
  // process's executors): the io executor its events run on, one at a time
  // on a strand of it, and the stack's media loop.
  boost::asio::any_io_executor Executor;
  webrtc_stack::MediaLoop* Media = nullptr;
  // Label of the main data channel. Default: 7 random hexadecimal digits.
  std::string ChannelName;
  // This side makes the offers.
  bool Initiator = false;
  // Options of the data channels this side creates; the stack's defaults
  // when absent.
  std::optional<webrtc_stack::DataChannelInit> ChannelConfig;
  // Default: the cloud STUN server, SDP semantics unified plan with
  // fallback. A given configuration is taken as it is (an empty ICE server
  // list stays empty).
  std::optional<webrtc_stack::Configuration> WebrtcConfig;
  std::optional<webrtc_stack::OfferOptions> OfferOptions;
  std::optional<webrtc_stack::AnswerOptions> AnswerOptions;
  // Applied to every local description before it is set. Default: identity.
  std::function<std::string(std::string)> SdpTransform;
  // Added by Init().
  std::vector<std::shared_ptr<MediaStream>> Streams;
  // Always on after New() (false counts as unset).
  bool Trickle = false;
  bool AllowHalfTrickle = false;
  // Default: 5 s.
  std::chrono::nanoseconds IceCompleteTimeout{0};
};

// Where the peer writes its diagnostic lines (standard error by default,
// each line "YYYY/MM/DD HH:MM:SS [<peer id>] <text>") and its track lines
// (standard output by default). Null restores the default. Lines never
// carry descriptions, candidates, credentials or message contents.
void SetDiagnosticWriters(std::shared_ptr<foundation::logger::Writer> debug,
                          std::shared_ptr<foundation::logger::Writer> out);

class Peer final : public emitter::ForwardingEmitter, public std::enable_shared_from_this<Peer> {
 public:
  // Applies the defaults to `config`, makes the peer and its connection.
  // When the connection cannot be made the peer is destroyed with that
  // error and the error is returned.
  static Result<std::shared_ptr<Peer>> New(Config& config);
  // A peer dropped without Destroy() is torn down without events.
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "<module path> V1.1.1".
  std::string String() const;
  const std::string& ID() const { return id_; }
  Config config() const;

  // Installs the handlers, creates the main channel on the initiator (or
  // when it is negotiated out of band), adds the configured streams and
  // starts the first negotiation. Call once, after registering listeners:
  // on the initiator the first "signal" (the offer) follows shortly.
  void Init();

  // Applies one payload of the other side (queued; see the namespace
  // comment). An empty payload destroys the peer.
  Status Signal(const peer::Signal& signal);

  // One binary (Send) or text (SendText) message on the main channel.
  Status Send(std::string_view bytes);
  Status SendText(std::string_view text);

  Status AddStream(const std::shared_ptr<MediaStream>& stream);
  Status RemoveStream(const std::shared_ptr<MediaStream>& stream);
  Status AddTrack(const std::shared_ptr<Track>& track, const std::shared_ptr<MediaStream>& stream);
  Status RemoveTrack(const std::shared_ptr<Track>& track, const std::shared_ptr<MediaStream>& stream);
  // Moves the RTP sender of the old track to the new one, without
  // renegotiation.
  Status ReplaceTrack(const std::shared_ptr<Track>& old_track, const std::shared_ptr<Track>& new_track,
                      const std::shared_ptr<MediaStream>& old_stream,
                      const std::shared_ptr<MediaStream>& new_stream);
  // Empties the track's sender, keeping it for a later ReplaceTrack.
  Status DetachTrackForReplacement(const std::shared_ptr<Track>& track,
                                   const std::shared_ptr<MediaStream>& stream);
  Status AddTransceiver(webrtc_stack::MediaKind kind, const webrtc_stack::RtpTransceiverInit& init = {});

  // Extra data channels by label.
  Result<std::shared_ptr<webrtc_stack::DataChannel>> CreateDataChannel(const std::string& label);
  std::shared_ptr<webrtc_stack::DataChannel> GetDataChannel(const std::string& label) const;

  // Ends the peer: "error" (with an error) and "close" follow on the peer's
  // thread, then no listener remains. A second call does nothing.
  void Destroy(Status err = Ok());

  // The main channel's buffered amount; 0 without a main channel.
  std::uint64_t BufferSize() const;
  // A connection exists, a main channel exists and it is open.
  bool Connected() const;
  std::optional<webrtc_stack::StatsReport> GetStats() const;

  // The video codec selector (the remote-desktop part replaces it).
  std::shared_ptr<const peer::CodecSelector> CodecSelector() const;
  void SetCodecSelector(std::shared_ptr<const peer::CodecSelector> selector);

 private:
  emitter::IEventEmitter& ForwardedEmitter() const override { return *emitter_; }

  struct SenderRecord {
    std::shared_ptr<webrtc_stack::RtpSender> sender;
    std::shared_ptr<Track> track;  // null while detached
    bool requested = false;        // a transceiver was asked of the initiator
  };
  using StreamSenders = std::map<std::shared_ptr<MediaStream>, SenderRecord, std::owner_less<>>;

  explicit Peer(Config config);

  void Debug(std::string_view text) const;
  // Runs `fn` with the peer on its thread: at once when already there.
  void OnPeerThread(std::function<void(Peer&)> fn);
  void EmitNow(std::string_view event, emitter::Args args);
  bool IsDestroyed() const;
  bool IsDestroying() const;

  // Handlers (on the peer's strand).
  void OnIceState();
  void OnConnectionState(webrtc_stack::PeerConnectionState state);
  void OnSignalingState(webrtc_stack::SignalingState state);
  void OnLocalCandidate(const std::optional<webrtc_stack::IceCandidateInit>& candidate);
  void OnRemoteChannel(const std::shared_ptr<webrtc_stack::DataChannel>& channel);
  void StartIceCompleteTimer();

  void SetupData(const std::shared_ptr<webrtc_stack::DataChannel>& channel);
  void SetupExtraData(const std::shared_ptr<webrtc_stack::DataChannel>& channel, bool announce);
  void MaybeReady();

  // Any thread: asks for a negotiation on the peer's strand.
  void NeedsNegotiation();
  void BatchedNegotiation();
  // Requests between these two make one request at the end (when `request`
  // or any was made).
  void BeginBatch();
  void EndBatch(bool request);
  Status Negotiate();
  void CreateOffer();
  void CreateAnswer();
  void RequestMissingTransceivers();
  void ApplySignal(const peer::Signal& signal);
  void AddRemoteCandidate(const webrtc_stack::IceCandidateInit& candidate);
  void FinishDestroy(Status err, std::shared_ptr<webrtc_stack::DataChannel> channel,
                     std::map<std::string, std::shared_ptr<webrtc_stack::DataChannel>> channels,
                     std::shared_ptr<webrtc_stack::PeerConnection> pc);

  Status SendOn(std::string_view payload, bool text);

  foundation::application::Application module_;
  const std::string id_;
  std::unique_ptr<emitter::EventEmitter> emitter_;
  std::shared_ptr<webrtc_stack::SerialExecutor> executor_;

  // Guards everything below up to channelsMux.
  mutable std::mutex mu_;
  Config config_;
  bool channelNegotiated = false;
  bool destroyed = false;
  bool destroying = false;
  bool _connected = false;
  bool _pcReady = false;
  bool _channelReady = false;
  bool _iceComplete = false;
  bool initialised_ = false;
  bool _firstNegotiation = true;
  int batch_depth_ = 0;
  bool batched_request_ = false;
  std::shared_ptr<webrtc_stack::DataChannel> _channel;
  std::map<std::string, StreamSenders> _senderMap;
  std::shared_ptr<webrtc_stack::PeerConnection> _pc;
  std::shared_ptr<const peer::CodecSelector> codec_selector_;

  // Guards _channels (writes exclusive, lookups shared). Channels are closed
  // after it is released.
  mutable std::shared_mutex channelsMux;
  std::map<std::string, std::shared_ptr<webrtc_stack::DataChannel>> _channels;

  // A batched negotiation is queued on the peer's strand.
  std::atomic<bool> negotiation_batched_{false};

  // Touched on the peer's strand only.
  bool _isNegotiating = false;
  bool _queuedNegotiation = false;
  bool remote_description_set_ = false;
  bool ice_timer_started_ = false;
  std::vector<webrtc_stack::IceCandidateInit> _pendingCandidates;
};

}  // namespace lumora::tunnel::peer
