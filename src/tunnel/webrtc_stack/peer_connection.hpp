#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"
#include "tunnel/webrtc_stack/media.hpp"
#include "tunnel/webrtc_stack/media_loop.hpp"
#include "tunnel/webrtc_stack/serial_executor.hpp"
#include "tunnel/webrtc_stack/types.hpp"

// One WebRTC peer connection of the stack.
//
// Threads: the stack runs on the process's one media loop (MediaLoop, a
// thread with its own main context, shared by every connection and owned by
// the process's executors, which stop it after the last connection is
// gone); every call into it goes through that thread, except a data
// channel's sends and the figures of its send queue (buffered amount, low
// threshold), which the stack guards with the queue's own lock and which
// are made on the caller's thread. What the stack reports (states,
// candidates, channels, messages, tracks) is copied in the stack's thread
// and handed to the connection's event executor, where the handlers run one
// at a time, in the order the stack reported the events, and may call back
// into the connection. No handler ever runs on a stack thread. The hand-off
// is batched: events queue on the connection and one job on the executor
// runs those queued meanwhile, so a burst of messages costs one wake-up of
// the executor.
//
// The blocking calls (those returning a description or waiting for the
// stack) wait at most kOperationTimeout. They may be called from the event
// executor (the stack never waits for it) and from any other thread that is
// not a stack thread.
namespace lumora::tunnel::webrtc_stack {

namespace detail {
struct ConnectionState;
}  // namespace detail

class PeerConnection {
 public:
  // Builds the connection in its ready state: a data channel can be made at
  // once, negotiation starts with Start(). Fails when the stack cannot run
  // here or refuses the configuration.
  static Result<std::shared_ptr<PeerConnection>> New(const Configuration& config, MediaEngine engine,
                                                     std::shared_ptr<SerialExecutor> events,
                                                     MediaLoop& media);
  // Closes the connection (Close()).
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Event handlers; see the class comment. The candidate handler receives
  // nothing once gathering is complete.
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> handler);
  void OnIceGatheringStateChange(std::function<void(IceGatheringState)> handler);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler);
  void OnSignalingStateChange(std::function<void(SignalingState)> handler);
  void OnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> handler);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<RtpReceiver>)> handler);
  // A failure of the stack itself (an element error); the connection is of
  // no further use.
  void OnFailure(std::function<void(Error)> handler);
  // Removes every handler of the connection (not those of its channels).
  void ClearHandlers();

  // Moves the connection to its running state. Descriptions and candidates
  // need it; channels and tracks may be added before.
  Status Start();

  Result<SessionDescription> CreateOffer(const OfferOptions& options = {});
  Result<SessionDescription> CreateAnswer(const AnswerOptions& options = {});
  Status SetLocalDescription(const SessionDescription& description);
  Status SetRemoteDescription(const SessionDescription& description);
  // The pending description when there is one, else the current one.
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  // Adds one remote candidate. Refused when its line does not parse or it
  // names a media line the remote description does not have. An empty line
  // (the end of the other side's candidates) is accepted and ignored.
  Status AddIceCandidate(const IceCandidateInit& candidate);

  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                         const std::optional<DataChannelInit>& init);

  // A new sending transceiver of `kind` offering the engine's codecs of that
  // kind, fed by the returned sender.
  Result<std::shared_ptr<RtpSender>> AddTrack(MediaKind kind, const std::string& track_id,
                                              const std::string& stream_id);
  // Stops sending on the sender's transceiver (its direction loses "send").
  Status RemoveTrack(const std::shared_ptr<RtpSender>& sender);
  Result<std::shared_ptr<RtpTransceiver>> AddTransceiver(MediaKind kind, const RtpTransceiverInit& init = {});
  // One receiver per transceiver, in media-line order.
  std::vector<std::shared_ptr<RtpReceiver>> GetReceivers() const;

  IceConnectionState GetIceConnectionState() const;
  IceGatheringState GetIceGatheringState() const;
  PeerConnectionState GetConnectionState() const;
  SignalingState GetSignalingState() const;

  Result<StatsReport> GetStats() const;

  // Stops the stack for this connection: channels and transports close, no
  // handler runs afterwards. Idempotent.
  void Close();

 private:
  explicit PeerConnection(std::shared_ptr<detail::ConnectionState> state);
  std::shared_ptr<detail::ConnectionState> state_;
};

}  // namespace lumora::tunnel::webrtc_stack
