#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/codec/codec_selector.hpp"
#include "mediadevices/driver/driver.hpp"
#include "mediadevices/frames/cursor.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/mediadevices/media_stream.hpp"
#include "mediadevices/prop/constraints.hpp"
#include "mediadevices/prop/media.hpp"
#include "mediadevices/track/track.hpp"

// How the rest of the system obtains media: device enumeration over the
// process-wide driver registry, and the opening of the registered driver that
// fits a request best as a track inside a media stream.
namespace lumora::mediadevices {

// One capture device of the registry.
struct MediaDeviceInfo {
  // The driver's id (a random UUID given at registration).
  std::string DeviceID;
  // VideoInput or AudioInput.
  track::MediaDeviceType Kind = track::MediaDeviceType::VideoInput;
  std::string Label;
  // "screen" for screens.
  driver::DeviceType DeviceType;
  // The driver's desktop rectangle.
  frames::Rectangle Bounds;
};

// What one track is asked for: the constraints scored against every
// driver's properties, then what the chosen driver records and the cursor
// wiring of its reader.
struct MediaTrackConstraints : prop::MediaConstraints {
  // Filled by the selection: the constraints' wanted values with the chosen
  // property record's real values over them.
  prop::Media selectedMedia;
  frames::video::CursorCapturePolicy cursorCapturePolicy;
  frames::video::CursorStateHandler onCursorState;
  frames::video::CursorFrameHandler onCursorFrame;
  // Asks a capture reader that can (frames::video::I420FrameSetter) for I420
  // frames: for consumers whose transforms hand the pixels to the encoder
  // unchanged.
  bool i420Frames = false;
};

// Fills the constraints of one track.
using MediaOption = std::function<void(MediaTrackConstraints&)>;

struct MediaStreamConstraints {
  // Empty: no audio.
  MediaOption Audio;
  // Empty: no video.
  MediaOption Video;
  // Given to every track made; the tracks build their encoders from it.
  std::shared_ptr<const codec::CodecSelector> Codec;
  // Screens only (GetDisplayMedia); they override what Video sets.
  frames::video::CursorCapturePolicy CursorCapturePolicy;
  frames::video::CursorStateHandler OnCursorState;
  frames::video::CursorFrameHandler OnCursorFrame;
};

inline constexpr std::string_view errNotFound = "failed to find the best driver that fits the constraints";
inline constexpr std::string_view errInvalidDriverType = "invalid driver type";
// An audio driver was chosen; this build makes no audio tracks.
inline constexpr std::string_view kErrAudioUnavailable = "audio tracks are not available";

// Opens the screen (a video driver of the device type "screen") that fits
// `Video` best, when `Video` is given; `Audio` is ignored. Without `Video`
// the stream is empty.
Result<std::shared_ptr<MediaStream>> GetDisplayMedia(const MediaStreamConstraints& constraints);

// Opens the video device other than a screen that fits `Video` best, and the
// audio device that fits `Audio` best, for each one that is given. When the
// audio part fails the video track is closed again.
Result<std::shared_ptr<MediaStream>> GetUserMedia(const MediaStreamConstraints& constraints);

// Every driver of the registry that records video (VideoInput) or audio
// (AudioInput), in no fixed order.
std::vector<MediaDeviceInfo> EnumerateDevices();

}  // namespace lumora::mediadevices
