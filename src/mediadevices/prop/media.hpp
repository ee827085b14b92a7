#pragma once

#include <chrono>
#include <string>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/format.hpp"
#include "mediadevices/prop/constraints.hpp"

// What a capture driver can deliver: the media properties.
namespace lumora::mediadevices::prop {

struct Video {
  int Width = 0;        // pixels
  int Height = 0;       // pixels
  float FrameRate = 0;  // frames per second
  frames::frame::Format FrameFormat;
  std::chrono::nanoseconds DiscardFramesOlderThan{0};
};

struct Audio {
  int ChannelCount = 0;
  std::chrono::nanoseconds Latency{0};
  int SampleRate = 0;  // Hz
  int SampleSize = 0;  // bits
  bool IsBigEndian = false;
  bool IsFloat = false;
  bool IsInterleaved = false;
};

// The media properties of a driver or of a request. The video and audio
// fields are reached directly (media.Width).
struct Media : Video, Audio {
  std::string DeviceID;

  // Copies into this record every field of `other` that is not zero; the
  // boolean fields are always copied, false included.
  void Merge(const Media& other);

  // Writes the preferred value of each present constraint into the matching
  // field, in field order: for the integer, float, duration, format and
  // string kinds only when the constraint prefers a value, for the boolean
  // kind always. Absent constraints are skipped. A non-zero
  // DiscardFramesOlderThan in the constraints (a field that is no
  // constraint) is refused with "unsupported property type" and nothing is
  // changed.
  Status MergeConstraints(const MediaConstraints& constraints);

  // A multi-line text for debug logging, as MediaConstraints::String.
  std::string String() const;
};

// The refusal of MergeConstraints.
inline constexpr std::string_view kErrUnsupportedPropertyType = "unsupported property type";

}  // namespace lumora::mediadevices::prop
