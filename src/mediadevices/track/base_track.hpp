#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/result.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/rtp/continuity.hpp"
#include "mediadevices/track/track.hpp"

namespace lumora::mediadevices::track {

// A signal that is closed once and can be waited for.
class Signal {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// One bound peer connection: `stop` asks its writer to stop, the writer
// closes `done` when it has finished.
struct trackBinding {
  Signal stop;
  Signal done;
};

// What the video and audio tracks share: the source, the end of the track,
// the bindings and the RTP numbering.
class baseTrack : public rtp::RTPContinuityHolder, public std::enable_shared_from_this<baseTrack> {
 public:
  baseTrack(std::shared_ptr<mediadevices::track::Source> source, MediaDeviceType kind,
            std::shared_ptr<const codec::CodecSelector> selector);

  // The bind of a track; `specialized` makes the RTP readers (the video or
  // audio track itself).
  Result<rtp::RTPCodecParameters> bind(const std::shared_ptr<TrackLocalContext>& context, Track& specialized);
  Status unbind(const std::shared_ptr<TrackLocalContext>& context);

  // Ends the track with `err` (see OnEnded).
  void onError(const Error& err);
  void OnEnded(std::function<void(const Error&)> handler);
  // The error the track ended with (a failed Status), success while it runs.
  Status Err() const;

  std::shared_ptr<codec::EncoderController> EncoderController() const;
  Status Close() { return Source->Close(); }
  std::string ID() { return Source->ID(); }
  MediaDeviceType Kind() const { return kind; }
  const std::shared_ptr<const codec::CodecSelector>& Selector() const { return selector; }
  // The number of bindings recorded now.
  std::size_t ActiveBindings() const;
  // Asks the track's capture reader for a frame (when it can be asked,
  // frames::video::FrameRequester): after a bind, for each key-frame
  // request and before an unbind waits for its writer, so that none of them
  // waits for the picture to change. Set once, before the first bind.
  void setFrameRequest(std::function<void()> request) { frameRequest = std::move(request); }

  const std::shared_ptr<mediadevices::track::Source> Source;

 private:
  void writer(std::shared_ptr<TrackLocalContext> context, std::shared_ptr<trackBinding> binding,
              std::shared_ptr<RTPReadCloser> reader, std::shared_ptr<Signal> stopRead);
  static void rtcpReader(std::shared_ptr<mediadevices::track::RTCPReader> reader,
                         std::shared_ptr<codec::KeyFrameController> controller,
                         std::shared_ptr<Signal> stopRead, std::function<void()> frameRequest);
  void requestFrame() const {
    if (frameRequest) frameRequest();
  }

  Status err;                                        // guarded by errMu; failed once ended
  std::function<void(const Error&)> onErrorHandler;  // guarded by errMu
  mutable std::mutex errMu;
  mutable std::mutex mu;  // guards activePeerConnections; held for the whole of a bind
  std::once_flag endOnce;
  const MediaDeviceType kind;
  const std::shared_ptr<const codec::CodecSelector> selector;
  std::map<std::string, std::shared_ptr<trackBinding>> activePeerConnections;  // guarded by mu
  mutable std::mutex controllerMu;                                             // guards encoderController
  std::shared_ptr<codec::EncoderController> encoderController;
  std::function<void()> frameRequest;  // set before the first bind, then only read
};

std::shared_ptr<baseTrack> newBaseTrack(std::shared_ptr<Source> source, MediaDeviceType kind,
                                        std::shared_ptr<const codec::CodecSelector> selector);

}  // namespace lumora::mediadevices::track
