#include "mediadevices/track/base_track.hpp"

#include <string>
#include <utility>
#include <vector>

#include "mediadevices/track/detail/log.hpp"
#include "mediadevices/track/rtcp.hpp"

namespace lumora::mediadevices::track {

void Signal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

baseTrack::baseTrack(std::shared_ptr<mediadevices::track::Source> source, MediaDeviceType k,
                     std::shared_ptr<const codec::CodecSelector> s)
    : Source(std::move(source)), kind(k), selector(std::move(s)) {}

std::shared_ptr<baseTrack> newBaseTrack(std::shared_ptr<Source> source, MediaDeviceType kind,
                                        std::shared_ptr<const codec::CodecSelector> selector) {
  return std::make_shared<baseTrack>(std::move(source), kind, std::move(selector));
}

void baseTrack::onError(const Error& e) {
  std::function<void(const Error&)> handler;
  {
    std::lock_guard lock(errMu);
    err = e;
    handler = onErrorHandler;
  }
  if (handler) std::call_once(endOnce, [&] { handler(e); });
}

void baseTrack::OnEnded(std::function<void(const Error&)> handler) {
  Status ended;
  {
    std::lock_guard lock(errMu);
    onErrorHandler = handler;
    ended = err;
  }
  if (!ended && handler) std::call_once(endOnce, [&] { handler(ended.error()); });
}

Status baseTrack::Err() const {
  std::lock_guard lock(errMu);
  return err;
}

std::shared_ptr<codec::EncoderController> baseTrack::EncoderController() const {
  std::lock_guard lock(controllerMu);
  return encoderController;
}

std::size_t baseTrack::ActiveBindings() const {
  std::lock_guard lock(mu);
  return activePeerConnections.size();
}

Result<rtp::RTPCodecParameters> baseTrack::bind(const std::shared_ptr<TrackLocalContext>& context,
                                                Track& specialized) {
  std::lock_guard lock(mu);
  auto binding = std::make_shared<trackBinding>();
  auto stopRead = std::make_shared<Signal>();
  const std::string id = context->ID();
  activePeerConnections[id] = binding;
  // The reader made below reads the current frame to learn its size, and
  // the new encoder starts with a key frame: a capture that waits for the
  // picture to change is asked for a frame now.
  requestFrame();

  std::shared_ptr<RTPReadCloser> reader;
  std::optional<rtp::RTPCodecParameters> selected;
  std::vector<std::string> reasons;
  for (const rtp::RTPCodecParameters& codec : context->CodecParameters()) {
    detail::Debugf("trying to build {} rtp reader", codec.MimeType);
    Result<std::shared_ptr<RTPReadCloser>> r =
        specialized.NewRTPReader(codec.MimeType, context->SSRC(), rtpOutboundMTU);
    if (Status ended = Err(); !ended) {
      if (r) (void)(*r)->Close();
      r = Fail(std::move(ended).error());
    }
    if (r) {
      reader = *std::move(r);
      selected = codec;
      break;
    }
    reasons.push_back(codec.MimeType + ": " + r.error().message());
  }
  if (!selected) {
    activePeerConnections.erase(id);
    std::string text;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      if (i > 0) text += "\n\n";
      text += reasons[i];
    }
    return Fail(std::move(text));
  }

  reader->UseHeaderExtensions(context->HeaderExtensions());
  std::shared_ptr<codec::EncoderController> controller = reader->Controller();
  {
    std::lock_guard c(controllerMu);
    encoderController = controller;
  }
  // Both loops run on the context's joiner: the writer may drop the last
  // reference to this track, and the RTCP read ends only when the context
  // is closed, after the unbind; neither can be joined here. Each keeps a
  // thread of its own for the binding's life: the reader blocks in the
  // encoder until the capture hands it a frame, and the RTCP read blocks in
  // the stack until a packet comes; neither source can be waited on by the
  // io_context, and on the bounded pool, shared with the web servers, a few
  // sessions would hold every thread.
  foundation::io_threads::ThreadJoiner& threads = context->Threads();
  if (!threads.Start([self = shared_from_this(), context, binding, reader, stopRead] {
        self->writer(context, binding, reader, stopRead);
      })) {
    activePeerConnections.erase(id);
    (void)reader->Close();
    return Fail("no thread for the track's writer");
  }
  if (auto keyFrames = std::dynamic_pointer_cast<codec::KeyFrameController>(controller)) {
    if (!threads.Start([rtcp = context->RTCPReader(), keyFrames, stopRead, request = frameRequest] {
          rtcpReader(rtcp, keyFrames, stopRead, request);
        })) {
      detail::Warnf("no thread for the rtcp reader: the track serves no key-frame requests");
    }
  }
  return *selected;
}

void baseTrack::writer(std::shared_ptr<TrackLocalContext> context, std::shared_ptr<trackBinding> binding,
                       std::shared_ptr<RTPReadCloser> reader, std::shared_ptr<Signal> stopRead) {
  std::shared_ptr<TrackLocalWriter> out = context->WriteStream();
  while (!binding->stop.Closed()) {
    RTPReadResult r = reader->Read();
    if (!r.err) break;  // the reader has already ended the track
    bool failed = false;
    for (const rtp::Packet& p : r.packets) {
      Result<std::size_t> n = out ? out->WriteRTP(p.header, p.Payload) : Fail("no RTP write stream");
      if (!n) {
        onError(n.error());
        failed = true;
        break;
      }
    }
    r.release();
    if (failed) break;
  }
  stopRead->Close();
  (void)reader->Close();
  {
    std::lock_guard lock(mu);
    auto it = activePeerConnections.find(context->ID());
    if (it != activePeerConnections.end() && it->second == binding) activePeerConnections.erase(it);
  }
  binding->done.Close();
}

void baseTrack::rtcpReader(std::shared_ptr<mediadevices::track::RTCPReader> reader,
                           std::shared_ptr<codec::KeyFrameController> controller,
                           std::shared_ptr<Signal> stopRead, std::function<void()> frameRequest) {
  if (!reader) return;
  std::vector<std::uint8_t> buffer(rtcpInboundMTU);
  while (!stopRead->Closed()) {
    Result<RTCPRead> r = reader->Read(buffer, {});
    if (!r) {
      if (r.error().message() == kErrEOF) return;
      detail::Warnf("failed to read rtcp packet: {}", r.error().message());
      continue;
    }
    Result<std::vector<rtcp::Packet>> packets =
        rtcp::Unmarshal(std::span<const std::uint8_t>(buffer.data(), std::min(r->count, buffer.size())));
    if (!packets) {
      detail::Warnf("failed to unmarshal rtcp packet: {}", packets.error().message());
      continue;
    }
    for (const rtcp::Packet& p : *packets) {
      if (p.kind == rtcp::Kind::kOther) continue;
      if (Status s = controller->ForceKeyFrame(); !s) {
        detail::Warnf("failed to force key frame: {}", s.error().message());
        break;
      }
      if (frameRequest) frameRequest();
    }
  }
}

Status baseTrack::unbind(const std::shared_ptr<TrackLocalContext>& context) {
  std::shared_ptr<trackBinding> binding;
  {
    std::lock_guard lock(mu);
    auto it = activePeerConnections.find(context->ID());
    if (it == activePeerConnections.end()) return Ok();
    binding = it->second;
    activePeerConnections.erase(it);
  }
  // Waited for outside the lock: the finishing writer takes it to drop its
  // own entry.
  binding->stop.Close();
  // A writer waiting for a still screen's next frame gets one and stops.
  requestFrame();
  binding->done.Wait();
  return Ok();
}

}  // namespace lumora::mediadevices::track
