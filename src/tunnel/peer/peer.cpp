#include "tunnel/peer/peer.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "foundation/crypto/crypto.hpp"
#include "mediadevices/rtp/packetizer.hpp"

#ifndef LUMORA_PEER_DEFAULT_STUN_URL
#error "LUMORA_PEER_DEFAULT_STUN_URL must be defined by the build"
#endif

namespace lumora::tunnel::peer {
namespace {

using webrtc_stack::DataChannel;
using webrtc_stack::DataChannelMessage;
using webrtc_stack::IceCandidateInit;
using webrtc_stack::IceConnectionState;
using webrtc_stack::IceGatheringState;
using webrtc_stack::PeerConnection;
using webrtc_stack::PeerConnectionState;
using webrtc_stack::SignalingState;

constexpr std::string_view kDefaultStunUrl = LUMORA_PEER_DEFAULT_STUN_URL;
constexpr auto kDefaultIceCompleteTimeout = std::chrono::seconds(5);
constexpr std::string_view kLocalSuffix = ".local";

// ---- diagnostic lines ----

class FdWriter final : public foundation::logger::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

struct Outputs {
  std::mutex mu;
  std::shared_ptr<foundation::logger::Writer> debug;
  std::shared_ptr<foundation::logger::Writer> out;
};

Outputs& TheOutputs() {
  static Outputs outputs;
  return outputs;
}

std::shared_ptr<foundation::logger::Writer> DebugWriter() {
  static const std::shared_ptr<foundation::logger::Writer> standard_error =
      std::make_shared<FdWriter>(STDERR_FILENO);
  std::lock_guard lock(TheOutputs().mu);
  return TheOutputs().debug ? TheOutputs().debug : standard_error;
}

std::shared_ptr<foundation::logger::Writer> OutWriter() {
  std::lock_guard lock(TheOutputs().mu);
  return TheOutputs().out ? TheOutputs().out : foundation::logger::StdoutWriter();
}

// "YYYY/MM/DD HH:MM:SS" in local time. A line goes out for every message, so
// each thread keeps the text of the current second.
// The text stays valid on the calling thread until its next call.
const std::string& LocalDateTime() {
  struct Cached {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cached.text = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached.second = now;
  }
  return cached.text;
}

// The first 7 of 40 lower-case hexadecimal digits of 20 random bytes.
Result<std::string> RandomId() {
  Result<std::string> bytes = foundation::crypto::GenerateRandomBytes(20);
  if (!bytes) return std::move(bytes).error();
  std::string hex;
  for (unsigned char c : *bytes) hex += fmt::format("{:02x}", c);
  return hex.substr(0, 7);
}

std::string ErrorText(const Status& err) { return err ? "<nil>" : err.error().message(); }

emitter::Bytes ToBytes(const std::string& data) { return emitter::Bytes(data.begin(), data.end()); }

// The address of a candidate line ("candidate:f c t p <address> ...").
std::string_view CandidateAddress(std::string_view line) {
  for (int field = 0; field < 4; ++field) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Status ApplyDefaults(Config& config) {
  if (config.ChannelName.empty()) {
    Result<std::string> name = RandomId();
    if (!name) return std::move(name).error();
    config.ChannelName = *std::move(name);
  }
  if (!config.WebrtcConfig) {
    webrtc_stack::Configuration w;
    webrtc_stack::IceServer stun;
    stun.urls = {std::string(kDefaultStunUrl)};
    w.ice_servers = {std::move(stun)};
    w.sdp_semantics = webrtc_stack::SdpSemantics::kUnifiedPlanWithFallback;
    config.WebrtcConfig = std::move(w);
  }
  if (!config.SdpTransform) config.SdpTransform = [](std::string sdp) { return sdp; };
  config.Trickle = true;
  if (config.IceCompleteTimeout <= std::chrono::nanoseconds::zero())
    config.IceCompleteTimeout = kDefaultIceCompleteTimeout;
  return Ok();
}

std::shared_ptr<const peer::CodecSelector> DefaultCodecSelector() {
  H264Params params;
  params.BitRate = 500000;
  return std::make_shared<const peer::CodecSelector>(
      peer::CodecSelector::WithVideoEncoders({std::make_shared<const H264EncoderBuilder>(params)}));
}

}  // namespace

void SetDiagnosticWriters(std::shared_ptr<foundation::logger::Writer> debug,
                          std::shared_ptr<foundation::logger::Writer> out) {
  std::lock_guard lock(TheOutputs().mu);
  TheOutputs().debug = std::move(debug);
  TheOutputs().out = std::move(out);
}

// ---- construction ----

Peer::Peer(Config config)
    : module_(
          foundation::application::New(foundation::application::Config{.Name = std::string(kModuleName),
                                                                       .Package = std::string(kModulePackage),
                                                                       .Major = std::string(kModuleMajor),
                                                                       .Minor = std::string(kModuleMinor),
                                                                       .Patch = std::string(kModulePatch)})),
      id_(RandomId().value_or(std::string("0000000"))),
      emitter_(std::make_unique<emitter::EventEmitter>()),
      executor_(webrtc_stack::SerialExecutor::Start(config.Executor)),
      config_(std::move(config)),
      codec_selector_(DefaultCodecSelector()) {
  channelNegotiated = config_.ChannelConfig && config_.ChannelConfig->negotiated.value_or(false);
}

Result<std::shared_ptr<Peer>> Peer::New(Config& config) {
  LUMORA_TRY(ApplyDefaults(config));
  if (!config.Executor || config.Media == nullptr)
    return Fail("the peer needs an io executor and a media loop");
  std::shared_ptr<Peer> p(new Peer(config));
  webrtc_stack::MediaEngine engine;
  p->codec_selector_->Populate(engine);
  engine.RegisterVideoCodec({"video/VP8", 90000, 0, "", 96});
  engine.RegisterVideoHeaderExtension(std::string(mediadevices::rtp::kPlayoutDelayURI));
  Result<std::shared_ptr<PeerConnection>> pc =
      PeerConnection::New(*config.WebrtcConfig, std::move(engine), p->executor_, *config.Media);
  if (!pc) {
    p->Destroy(pc.error());
    return std::move(pc).error();
  }
  std::lock_guard lock(p->mu_);
  p->_pc = *std::move(pc);
  return p;
}

Peer::~Peer() {
  std::shared_ptr<DataChannel> channel;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    destroyed = true;
    channel = std::move(_channel);
    pc = std::move(_pc);
  }
  {
    std::unique_lock lock(channelsMux);
    channels.swap(_channels);
  }
  if (channel) channel->ClearHandlers();
  for (auto& [label, ch] : channels) ch->ClearHandlers();
  if (pc) pc->Close();
  // On the executor's own strand the running task is the caller; Stop then
  // returns at once and the queued tasks find the peer gone.
  executor_->Stop();
}

std::string Peer::String() const { return module_.String(); }

Config Peer::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::shared_ptr<const peer::CodecSelector> Peer::CodecSelector() const {
  std::lock_guard lock(mu_);
  return codec_selector_;
}

void Peer::SetCodecSelector(std::shared_ptr<const peer::CodecSelector> selector) {
  std::lock_guard lock(mu_);
  codec_selector_ = std::move(selector);
}

// ---- helpers ----

void Peer::Debug(std::string_view text) const {
  // One line, built on the stack: the message path writes one for every
  // message.
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{} [{}] {}\n", LocalDateTime(), id_, text);
  DebugWriter()->Write(std::string_view(line.data(), line.size()));
}

void Peer::OnPeerThread(std::function<void(Peer&)> fn) {
  if (executor_->RunsHere()) {
    fn(*this);
    return;
  }
  executor_->Post([weak = weak_from_this(), fn = std::move(fn)] {
    if (std::shared_ptr<Peer> p = weak.lock()) fn(*p);
  });
}

void Peer::EmitNow(std::string_view event, emitter::Args args) {
  Result<bool> emitted = emitter_->EmitArgs(event, args);
  if (!emitted) Debug(fmt::format("listener of \"{}\" failed: {}", event, emitted.error().message()));
}

bool Peer::IsDestroyed() const {
  std::lock_guard lock(mu_);
  return destroyed || destroying;
}

bool Peer::IsDestroying() const {
  std::lock_guard lock(mu_);
  return destroying;
}

// ---- initialisation ----

void Peer::Init() {
  std::shared_ptr<PeerConnection> pc;
  bool make_channel = false;
  std::string label;
  std::optional<webrtc_stack::DataChannelInit> channel_config;
  std::vector<std::shared_ptr<MediaStream>> streams;
  {
    std::lock_guard lock(mu_);
    if (initialised_ || destroyed || destroying || !_pc) return;
    initialised_ = true;
    ++batch_depth_;
    pc = _pc;
    make_channel = config_.Initiator || channelNegotiated;
    label = config_.ChannelName;
    channel_config = config_.ChannelConfig;
    streams = config_.Streams;
  }
  const std::weak_ptr<Peer> weak = weak_from_this();
  pc->OnIceConnectionStateChange([weak](IceConnectionState) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->OnIceState();
  });
  pc->OnIceGatheringStateChange([weak](IceGatheringState) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->OnIceState();
  });
  pc->OnConnectionStateChange([weak](PeerConnectionState state) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->OnConnectionState(state);
  });
  pc->OnSignalingStateChange([weak](SignalingState state) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->OnSignalingState(state);
  });
  pc->OnIceCandidate([weak](std::optional<IceCandidateInit> candidate) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->OnLocalCandidate(candidate);
  });
  pc->OnFailure([weak](Error err) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->Destroy(std::move(err));
  });

  if (make_channel) {
    Result<std::shared_ptr<DataChannel>> channel = pc->CreateDataChannel(label, channel_config);
    if (!channel) {
      EndBatch(false);
      Destroy(channel.error());
      return;
    }
    SetupData(*channel);
  }
  pc->OnDataChannel([weak](std::shared_ptr<DataChannel> channel) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->OnRemoteChannel(channel);
  });
  for (const std::shared_ptr<MediaStream>& stream : streams) {
    (void)AddStream(stream);
  }
  pc->OnTrack([weak](std::shared_ptr<webrtc_stack::RemoteTrack> track,
                     std::shared_ptr<webrtc_stack::RtpReceiver> receiver) {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    p->EmitNow(kEventTrack, IEventEmitter::MakeArgs(std::move(track), std::move(receiver)));
  });
  if (Status started = pc->Start(); !started) {
    EndBatch(false);
    Destroy(started.error());
    return;
  }
  Debug("initial negotiation");
  EndBatch(true);
}

// ---- state handlers (peer strand) ----

void Peer::OnIceState() {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    if (destroyed || destroying || !_pc) return;
    pc = _pc;
  }
  const IceConnectionState ice = pc->GetIceConnectionState();
  const IceGatheringState gathering = pc->GetIceGatheringState();
  Debug(fmt::format("iceStateChange (connection: {}) (gathering: {})", webrtc_stack::ToString(ice),
                    webrtc_stack::ToString(gathering)));
  EmitNow(kEventIceStateChange, IEventEmitter::MakeArgs(ice, gathering));
  if (ice == IceConnectionState::kConnected || ice == IceConnectionState::kCompleted) {
    {
      std::lock_guard lock(mu_);
      _pcReady = true;
    }
    MaybeReady();
  }
  if (ice == IceConnectionState::kFailed) Destroy(Error(std::string(kErrIceFailed)));
  if (ice == IceConnectionState::kClosed) Destroy(Error(std::string(kErrIceClosed)));
}

void Peer::OnConnectionState(PeerConnectionState state) {
  if (IsDestroyed()) return;
  if (state == PeerConnectionState::kFailed) Destroy(Error(std::string(kErrConnectionFailed)));
}

void Peer::OnSignalingState(SignalingState state) {
  if (IsDestroyed()) return;
  if (state == SignalingState::kStable) {
    _isNegotiating = false;
    if (_queuedNegotiation) {
      Debug("flushing negotiation queue");
      _queuedNegotiation = false;
      NeedsNegotiation();
    } else {
      Debug("negotiated");
      EmitNow(kEventNegotiated, {});
    }
  }
  Debug(fmt::format("signalingStateChange {}", webrtc_stack::ToString(state)));
  EmitNow(kEventSignalingStateChange, IEventEmitter::MakeArgs(state));
}

void Peer::OnLocalCandidate(const std::optional<IceCandidateInit>& candidate) {
  if (IsDestroyed()) return;
  if (candidate) {
    peer::Signal s;
    s.type = std::string(kTypeCandidate);
    s.candidate = *candidate;
    EmitNow(kEventSignal, IEventEmitter::MakeArgs(std::move(s)));
    StartIceCompleteTimer();
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !_iceComplete;
    _iceComplete = true;
  }
  if (first) EmitNow(kEventIceComplete, {});
}

void Peer::StartIceCompleteTimer() {
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard lock(mu_);
    if (ice_timer_started_ || destroyed) return;
    ice_timer_started_ = true;
    timeout = config_.IceCompleteTimeout;
  }
  Debug("started iceComplete timeout");
  executor_->PostAfter(timeout, [weak = weak_from_this()] {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p) return;
    {
      std::lock_guard lock(p->mu_);
      if (p->_iceComplete || p->destroyed) return;
      p->_iceComplete = true;
    }
    p->Debug("iceComplete timeout completed");
    p->EmitNow(kEventIceTimeout, {});
    p->EmitNow(kEventIceComplete, {});
  });
}

void Peer::OnRemoteChannel(const std::shared_ptr<DataChannel>& channel) {
  if (IsDestroyed() || !channel) return;
  bool extra = false;
  {
    std::lock_guard lock(mu_);
    extra = _channel && channel->Label() != config_.ChannelName;
  }
  if (extra) {
    SetupExtraData(channel, true);
  } else {
    SetupData(channel);
  }
}

// ---- channels ----

void Peer::SetupData(const std::shared_ptr<DataChannel>& channel) {
  if (!channel) {
    Destroy(Error(std::string(kErrMissingChannel)));
    return;
  }
  {
    std::lock_guard lock(mu_);
    _channel = channel;
    config_.ChannelName = channel->Label();
  }
  const std::weak_ptr<Peer> weak = weak_from_this();
  // Open first: events that came before the handlers reach them in order.
  channel->OnOpen([weak] {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p) return;
    {
      std::lock_guard lock(p->mu_);
      if (p->_connected || p->destroyed || p->destroying) return;
    }
    p->Debug("on channel open");
    p->EmitNow(kEventChannelOpen, {});
    {
      std::lock_guard lock(p->mu_);
      p->_channelReady = true;
    }
    p->MaybeReady();
  });
  channel->OnMessage([weak](DataChannelMessage message) {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    // Formatted on the stack, like the line itself.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "on channel message ({} bytes)", message.data.size());
    p->Debug(std::string_view(text.data(), text.size()));
    p->EmitNow(kEventData, IEventEmitter::MakeArgs(ToBytes(message.data)));
  });
  channel->OnBufferedAmountLow([weak] {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    p->Debug("_onChannelBufferedAmountLow()");
    p->EmitNow(kEventChannelBufferedAmountLow, {});
  });
  channel->OnClose([weak] {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    p->Debug("on channel close");
    p->EmitNow(kEventChannelClose, {});
    p->Destroy();
  });
  channel->OnError([weak](Error err) {
    if (std::shared_ptr<Peer> p = weak.lock()) p->Destroy(std::move(err));
  });
}

void Peer::SetupExtraData(const std::shared_ptr<DataChannel>& channel, bool announce) {
  if (!channel) return;
  const std::string label = channel->Label();
  {
    std::unique_lock lock(channelsMux);
    _channels[label] = channel;
  }
  const std::weak_ptr<Peer> weak = weak_from_this();
  const std::weak_ptr<DataChannel> weak_channel = channel;
  channel->OnOpen([weak, label] {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    p->EmitNow(kEventDataChannelOpen, IEventEmitter::MakeArgs(label));
  });
  channel->OnMessage([weak, label](DataChannelMessage message) {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    p->EmitNow(kEventDataChannelMessage, IEventEmitter::MakeArgs(label, ToBytes(message.data)));
  });
  channel->OnClose([weak, weak_channel, label] {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    {
      // Only this channel's own entry: a later channel of the same label
      // may have replaced it.
      std::unique_lock lock(p->channelsMux);
      auto it = p->_channels.find(label);
      if (it != p->_channels.end() && it->second == weak_channel.lock()) p->_channels.erase(it);
    }
    p->EmitNow(kEventDataChannelClose, IEventEmitter::MakeArgs(label));
  });
  channel->OnError([weak, weak_channel, label](Error err) {
    std::shared_ptr<Peer> p = weak.lock();
    if (!p || p->IsDestroyed()) return;
    p->EmitNow(kEventDataChannelError, IEventEmitter::MakeArgs(label, std::move(err)));
    if (std::shared_ptr<DataChannel> ch = weak_channel.lock()) ch->Close();
  });
  if (announce) {
    EmitNow(kEventDataChannel, IEventEmitter::MakeArgs(channel));
  } else {
    OnPeerThread([channel](Peer& p) {
      if (!p.IsDestroyed()) p.EmitNow(kEventDataChannel, IEventEmitter::MakeArgs(channel));
    });
  }
}

void Peer::MaybeReady() {
  bool connect = false;
  bool pc_ready = false;
  bool channel_ready = false;
  {
    std::lock_guard lock(mu_);
    pc_ready = _pcReady;
    channel_ready = _channelReady;
    if (!_connected && !destroyed && !destroying && _pcReady && _channelReady) {
      _connected = true;
      connect = true;
    }
  }
  Debug(fmt::format("maybeReady pc {} channel {}", pc_ready, channel_ready));
  if (!connect) return;
  Debug("connect");
  EmitNow(kEventConnect, {});
}

Result<std::shared_ptr<DataChannel>> Peer::CreateDataChannel(const std::string& label) {
  std::shared_ptr<PeerConnection> pc;
  std::optional<webrtc_stack::DataChannelInit> channel_config;
  {
    std::lock_guard lock(mu_);
    pc = _pc;
    channel_config = config_.ChannelConfig;
  }
  if (!pc) return Fail(std::string(kErrNotInitialized));
  if (std::shared_ptr<DataChannel> existing = GetDataChannel(label)) return existing;
  Result<std::shared_ptr<DataChannel>> channel = pc->CreateDataChannel(label, channel_config);
  if (!channel) return channel;
  SetupExtraData(*channel, false);
  return channel;
}

std::shared_ptr<DataChannel> Peer::GetDataChannel(const std::string& label) const {
  std::shared_lock lock(channelsMux);
  auto it = _channels.find(label);
  return it == _channels.end() ? nullptr : it->second;
}

// ---- negotiation (peer strand) ----

// The requests made inside one Init, AddStream or RemoveStream make one
// request; requests made before the peer's strand takes them up make one
// negotiation. The first request of an answerer is discarded.
void Peer::NeedsNegotiation() {
  Debug("_needsNegotiation");
  bool initiator = false;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (batch_depth_ > 0) {
      batched_request_ = true;
      return;
    }
    initiator = config_.Initiator;
    first = _firstNegotiation;
    _firstNegotiation = false;
  }
  if (!initiator && first) {
    Debug("non-initiator initial negotiation request discarded");
    return;
  }
  if (negotiation_batched_.exchange(true)) return;
  executor_->Post([weak = weak_from_this()] {
    if (std::shared_ptr<Peer> p = weak.lock()) p->BatchedNegotiation();
  });
}

void Peer::BatchedNegotiation() {
  negotiation_batched_ = false;
  if (IsDestroyed()) return;
  Debug("starting batched negotiation");
  (void)Negotiate();
}

void Peer::BeginBatch() {
  std::lock_guard lock(mu_);
  ++batch_depth_;
}

void Peer::EndBatch(bool request) {
  {
    std::lock_guard lock(mu_);
    --batch_depth_;
    if (batch_depth_ > 0) {
      batched_request_ = batched_request_ || request;
      return;
    }
    request = request || batched_request_;
    batched_request_ = false;
  }
  if (request) NeedsNegotiation();
}

Status Peer::Negotiate() {
  bool initiator = false;
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrNegotiateDestroyed));
    initiator = config_.Initiator;
  }
  if (_isNegotiating) {
    _queuedNegotiation = true;
    Debug("already negotiating, queueing");
  } else if (initiator) {
    Debug("start negotiation");
    _isNegotiating = true;
    CreateOffer();
  } else {
    Debug("requesting negotiation from initiator");
    _isNegotiating = true;
    peer::Signal s;
    s.type = std::string(kTypeRenegotiate);
    s.renegotiate = true;
    EmitNow(kEventSignal, IEventEmitter::MakeArgs(std::move(s)));
  }
  _isNegotiating = true;
  return Ok();
}

void Peer::CreateOffer() {
  std::shared_ptr<PeerConnection> pc;
  webrtc_stack::OfferOptions options;
  std::function<std::string(std::string)> transform;
  {
    std::lock_guard lock(mu_);
    if (destroyed || !_pc) return;
    pc = _pc;
    options = config_.OfferOptions.value_or(webrtc_stack::OfferOptions{});
    transform = config_.SdpTransform;
  }
  Result<webrtc_stack::SessionDescription> offer = pc->CreateOffer(options);
  if (!offer) {
    Destroy(offer.error());
    return;
  }
  if (IsDestroyed()) return;
  offer->sdp = transform(std::move(offer->sdp));
  if (Status set = pc->SetLocalDescription(*offer); !set) {
    Destroy(set.error());
    return;
  }
  Debug("createOffer success");
  if (IsDestroyed()) return;
  webrtc_stack::SessionDescription local = pc->LocalDescription().value_or(*offer);
  peer::Signal s;
  s.type = std::string(webrtc_stack::ToString(local.type));
  s.sdp = std::move(local.sdp);
  EmitNow(kEventSignal, IEventEmitter::MakeArgs(std::move(s)));
}

void Peer::CreateAnswer() {
  std::shared_ptr<PeerConnection> pc;
  webrtc_stack::AnswerOptions options;
  std::function<std::string(std::string)> transform;
  bool initiator = false;
  {
    std::lock_guard lock(mu_);
    if (destroyed || !_pc) return;
    pc = _pc;
    options = config_.AnswerOptions.value_or(webrtc_stack::AnswerOptions{});
    transform = config_.SdpTransform;
    initiator = config_.Initiator;
  }
  Result<webrtc_stack::SessionDescription> answer = pc->CreateAnswer(options);
  if (!answer) {
    Destroy(answer.error());
    return;
  }
  if (IsDestroyed()) return;
  answer->sdp = transform(std::move(answer->sdp));
  if (Status set = pc->SetLocalDescription(*answer); !set) {
    Destroy(set.error());
    return;
  }
  Debug("createAnswer success");
  if (IsDestroyed()) return;
  webrtc_stack::SessionDescription local = pc->LocalDescription().value_or(*answer);
  peer::Signal s;
  s.type = std::string(webrtc_stack::ToString(local.type));
  s.sdp = std::move(local.sdp);
  EmitNow(kEventSignal, IEventEmitter::MakeArgs(std::move(s)));
  if (!initiator) RequestMissingTransceivers();
}

// The non-initiator asks the initiator for a transceiver for each of its own
// senders that the negotiation did not give a media line yet, once each.
void Peer::RequestMissingTransceivers() {
  std::vector<webrtc_stack::MediaKind> kinds;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, streams] : _senderMap) {
      for (auto& [stream, record] : streams) {
        if (record.requested || !record.sender || record.sender->Mid()) continue;
        record.requested = true;
        kinds.push_back(record.sender->Kind());
      }
    }
  }
  for (webrtc_stack::MediaKind kind : kinds) (void)AddTransceiver(kind);
}

Status Peer::Signal(const peer::Signal& signal) {
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrSignalDestroyed));
  }
  Debug("Signal()");
  OnPeerThread([signal](Peer& p) { p.ApplySignal(signal); });
  return Ok();
}

void Peer::ApplySignal(const peer::Signal& signal) {
  std::shared_ptr<PeerConnection> pc;
  bool initiator = false;
  {
    std::lock_guard lock(mu_);
    if (destroyed || destroying || !_pc) return;
    pc = _pc;
    initiator = config_.Initiator;
  }
  bool understood = false;
  if (signal.renegotiate) {
    understood = true;
    if (initiator) {
      Debug("got request to renegotiate");
      NeedsNegotiation();
    }
  }
  if (!signal.transceiverRequest.empty()) {
    understood = true;
    if (initiator) {
      Debug("got request for transceiver");
      auto kind = signal.transceiverRequest.find(std::string(kTransceiverKind));
      (void)AddTransceiver(webrtc_stack::MediaKindFromString(
          kind == signal.transceiverRequest.end() ? std::string_view() : std::string_view(kind->second)));
    }
  }
  if (signal.candidate) {
    understood = true;
    if (remote_description_set_) {
      AddRemoteCandidate(*signal.candidate);
    } else {
      _pendingCandidates.push_back(*signal.candidate);
    }
  }
  if (!signal.sdp.empty()) {
    understood = true;
    const webrtc_stack::SdpType type = webrtc_stack::SdpTypeFromString(signal.type);
    if (Status set = pc->SetRemoteDescription({type, signal.sdp}); !set) {
      Destroy(set.error());
      return;
    }
    if (IsDestroyed()) return;
    remote_description_set_ = true;
    std::vector<IceCandidateInit> pending = std::exchange(_pendingCandidates, {});
    for (const IceCandidateInit& c : pending) {
      AddRemoteCandidate(c);
      if (IsDestroyed()) return;
    }
    if (type == webrtc_stack::SdpType::kOffer) CreateAnswer();
  }
  if (!understood) Destroy(Error(std::string(kErrInvalidSignal)));
}

void Peer::AddRemoteCandidate(const IceCandidateInit& candidate) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    if (destroyed || !_pc) return;
    pc = _pc;
  }
  Status added = pc->AddIceCandidate(candidate);
  if (added) return;
  std::string_view line = candidate.candidate;
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (EndsWith(CandidateAddress(line), kLocalSuffix)) {
    Debug("Ignoring unsupported ICE candidate.");
    return;
  }
  Destroy(added.error());
}

// ---- sending ----

Status Peer::SendOn(std::string_view payload, bool text) {
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrSendDestroyed));
    channel = _channel;
  }
  if (!channel) return Fail(std::string(kErrNoChannel));
  return text ? channel->SendText(payload) : channel->Send(payload);
}

Status Peer::Send(std::string_view bytes) { return SendOn(bytes, false); }

Status Peer::SendText(std::string_view text) { return SendOn(text, true); }

std::uint64_t Peer::BufferSize() const {
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    channel = _channel;
  }
  return channel ? channel->BufferedAmount() : 0;
}

bool Peer::Connected() const {
  std::lock_guard lock(mu_);
  return _pc && _channel && _channel->ReadyState() == webrtc_stack::DataChannelState::kOpen;
}

std::optional<webrtc_stack::StatsReport> Peer::GetStats() const {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    pc = _pc;
  }
  if (!pc) return std::nullopt;
  Result<webrtc_stack::StatsReport> stats = pc->GetStats();
  if (!stats) return std::nullopt;
  return *std::move(stats);
}

// ---- tracks and streams ----

Status Peer::AddStream(const std::shared_ptr<MediaStream>& stream) {
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrAddStreamDestroyed));
  }
  Debug("AddStream()");
  if (!stream) return Ok();
  BeginBatch();
  for (const std::shared_ptr<Track>& track : stream->GetTracks()) (void)AddTrack(track, stream);
  EndBatch(false);
  return Ok();
}

Status Peer::RemoveStream(const std::shared_ptr<MediaStream>& stream) {
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrRemoveStreamDestroyed));
  }
  Debug("RemoveStream()");
  if (!stream) return Ok();
  BeginBatch();
  for (const std::shared_ptr<Track>& track : stream->GetTracks()) (void)RemoveTrack(track, stream);
  EndBatch(false);
  return Ok();
}

Status Peer::AddTrack(const std::shared_ptr<Track>& track, const std::shared_ptr<MediaStream>& stream) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrAddTrackDestroyed));
    pc = _pc;
  }
  OutWriter()->Write(fmt::format("Adding track {} of stream {}\n", static_cast<const void*>(track.get()),
                                 static_cast<const void*>(stream.get())));
  Debug("AddTrack()");
  if (!track || !stream || !pc) return Fail(std::string(kErrNotInitialized));
  const std::string id = track->ID();
  {
    std::lock_guard lock(mu_);
    auto it = _senderMap.find(id);
    if (it != _senderMap.end() && it->second.contains(stream))
      return Fail(std::string(kErrTrackAlreadyAdded));
  }
  Result<std::shared_ptr<webrtc_stack::RtpSender>> sender = pc->AddTrack(track->Kind(), id, stream->ID());
  if (!sender) {
    Destroy(sender.error());
    return std::move(sender).error();
  }
  if (Status bound = track->SetSender(*sender); !bound) {
    (void)pc->RemoveTrack(*sender);
    Destroy(bound.error());
    return bound;
  }
  {
    std::lock_guard lock(mu_);
    _senderMap[id][stream] = SenderRecord{*sender, track, false};
  }
  NeedsNegotiation();
  return Ok();
}

Status Peer::RemoveTrack(const std::shared_ptr<Track>& track, const std::shared_ptr<MediaStream>& stream) {
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrRemoveTrackDestroyed));
    pc = _pc;
  }
  OutWriter()->Write(fmt::format("Removing track {} of stream {}\n", static_cast<const void*>(track.get()),
                                 static_cast<const void*>(stream.get())));
  Debug("RemoveTrack()");
  SenderRecord record;
  {
    std::lock_guard lock(mu_);
    auto it = track ? _senderMap.find(track->ID()) : _senderMap.end();
    if (it == _senderMap.end() || !it->second.contains(stream))
      return Fail(std::string(kErrRemoveNeverAdded));
    record = it->second[stream];
  }
  if (Status removed = pc->RemoveTrack(record.sender); !removed) {
    Destroy(removed.error());
    return removed;
  }
  if (record.track) (void)record.track->SetSender(nullptr);
  NeedsNegotiation();
  return Ok();
}

Status Peer::ReplaceTrack(const std::shared_ptr<Track>& old_track, const std::shared_ptr<Track>& new_track,
                          const std::shared_ptr<MediaStream>& old_stream,
                          const std::shared_ptr<MediaStream>& new_stream) {
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrReplaceTrackDestroyed));
  }
  Debug("ReplaceTrack()");
  SenderRecord record;
  {
    std::lock_guard lock(mu_);
    auto it = old_track ? _senderMap.find(old_track->ID()) : _senderMap.end();
    if (it == _senderMap.end() || !it->second.contains(old_stream))
      return Fail(std::string(kErrReplaceNeverAdded));
    record = it->second[old_stream];
  }
  (void)TransferRTPContinuity(old_track, new_track);
  // One source at a time feeds the sender: the old one stops first.
  if (record.track) (void)record.track->SetSender(nullptr);
  if (new_track) {
    if (Status bound = new_track->SetSender(record.sender); !bound) {
      if (record.track) (void)record.track->SetSender(record.sender);
      return bound;
    }
  }
  std::lock_guard lock(mu_);
  auto it = _senderMap.find(old_track->ID());
  if (it != _senderMap.end()) {
    it->second.erase(old_stream);
    if (it->second.empty()) _senderMap.erase(it);
  }
  if (new_track)
    _senderMap[new_track->ID()][new_stream] = SenderRecord{record.sender, new_track, record.requested};
  return Ok();
}

Status Peer::DetachTrackForReplacement(const std::shared_ptr<Track>& track,
                                       const std::shared_ptr<MediaStream>& stream) {
  std::shared_ptr<Track> bound;
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrDetachDestroyed));
    auto it = track ? _senderMap.find(track->ID()) : _senderMap.end();
    if (it == _senderMap.end() || !it->second.contains(stream))
      return Fail(std::string(kErrDetachNeverAdded));
    bound = std::exchange(it->second[stream].track, nullptr);
  }
  Debug("DetachTrackForReplacement()");
  if (bound) (void)bound->SetSender(nullptr);
  return Ok();
}

Status Peer::AddTransceiver(webrtc_stack::MediaKind kind, const webrtc_stack::RtpTransceiverInit& init) {
  std::shared_ptr<PeerConnection> pc;
  bool initiator = false;
  {
    std::lock_guard lock(mu_);
    if (destroying) return Ok();
    if (destroyed) return Fail(std::string(kErrAddTransceiverDestroyed));
    pc = _pc;
    initiator = config_.Initiator;
  }
  Debug("AddTransceiver()");
  if (!pc) return Fail(std::string(kErrNotInitialized));
  if (initiator) {
    Result<std::shared_ptr<webrtc_stack::RtpTransceiver>> added = pc->AddTransceiver(kind, init);
    if (!added) {
      Destroy(added.error());
      return std::move(added).error();
    }
    NeedsNegotiation();
    return Ok();
  }
  peer::Signal s;
  s.type = std::string(kTypeTransceiverRequest);
  s.transceiverRequest[std::string(kTransceiverKind)] = std::string(webrtc_stack::ToString(kind));
  OnPeerThread([s = std::move(s)](Peer& p) {
    if (!p.IsDestroyed()) p.EmitNow(kEventSignal, IEventEmitter::MakeArgs(s));
  });
  return Ok();
}

// ---- destroy ----

void Peer::Destroy(Status err) {
  {
    std::lock_guard lock(mu_);
    if (destroyed || destroying) return;
    destroying = true;
  }
  Debug(fmt::format("destroying (error: {})", ErrorText(err)));
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    destroyed = true;
    destroying = false;
    _connected = false;
    _pcReady = false;
    _channelReady = false;
    _senderMap.clear();
    channel = std::move(_channel);
    pc = std::move(_pc);
  }
  Debug(fmt::format("destroy (error: {})", ErrorText(err)));
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  {
    std::unique_lock lock(channelsMux);
    channels.swap(_channels);
  }
  // The rest runs on the peer's strand, after every event already queued:
  // "error" and "close" are the last events of the peer.
  auto finish = [err = std::move(err), channel = std::move(channel), channels = std::move(channels),
                 pc = std::move(pc)](Peer& p) mutable {
    p.FinishDestroy(std::move(err), std::move(channel), std::move(channels), std::move(pc));
  };
  if (executor_->RunsHere()) {
    finish(*this);
    return;
  }
  // A peer without a reference of its own (still being made) finishes here.
  std::shared_ptr<Peer> self = weak_from_this().lock();
  if (!self || !executor_->Post([self, finish = std::move(finish)]() mutable { finish(*self); }))
    finish(*this);
}

void Peer::FinishDestroy(Status err, std::shared_ptr<DataChannel> channel,
                         std::map<std::string, std::shared_ptr<DataChannel>> channels,
                         std::shared_ptr<PeerConnection> pc) {
  if (channel) {
    channel->ClearHandlers();
    channel->Close();
  }
  for (auto& [label, ch] : channels) {
    ch->ClearHandlers();
    ch->Close();
  }
  if (pc) pc->Close();
  if (!err) EmitNow(kEventError, IEventEmitter::MakeArgs(err.error()));
  EmitNow(kEventClose, {});
  emitter_->RemoveAllListeners();
}

}  // namespace lumora::tunnel::peer
