#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mediadevices/frames/image.hpp"

// The cursor capture vocabulary shared by capture readers, tracks and the
// remote-desktop session. All plain values.
namespace lumora::mediadevices::frames::video {

// Where the pointer goes: "embedded" (the capture reader draws it into the
// frames) or "separate" (frames carry no pointer; the reader reports it
// through the handlers below). Readers treat every value other than
// "separate" as "embedded", and start in "embedded".
using CursorCapturePolicy = std::string;
inline constexpr std::string_view kCursorCapturePolicyEmbedded = "embedded";
inline constexpr std::string_view kCursorCapturePolicySeparate = "separate";

// The policy a reader applies for a given value: "separate" for exactly
// "separate", "embedded" for anything else.
inline std::string_view EffectiveCursorCapturePolicy(std::string_view policy) {
  return policy == kCursorCapturePolicySeparate ? kCursorCapturePolicySeparate : kCursorCapturePolicyEmbedded;
}

// Where the pointer information comes from: "native" (position, visibility
// and image from the display system), "synthetic" (the system gave no
// pointer image and the reader drew a pointer of its own), "unavailable" (no
// pointer information).
using CursorCaptureMode = std::string;
inline constexpr std::string_view kCursorCaptureModeNative = "native";
inline constexpr std::string_view kCursorCaptureModeSynthetic = "synthetic";
inline constexpr std::string_view kCursorCaptureModeUnavailable = "unavailable";

struct CursorCaptureState {
  CursorCaptureMode Mode;
  bool Visible = false;

  friend bool operator==(const CursorCaptureState&, const CursorCaptureState&) = default;
};

// One pointer sample, in pixels of the captured screen.
struct CursorCaptureFrame {
  CursorCaptureMode Mode;
  bool Visible = false;
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  int HotspotX = 0;
  int HotspotY = 0;
  // Names the pointer shape; empty when unknown.
  std::string ShapeID;
  // The shape, or none when it is unchanged or unknown.
  std::shared_ptr<const RGBA> Image;
};

using CursorStateHandler = std::function<void(const CursorCaptureState&)>;
using CursorFrameHandler = std::function<void(const CursorCaptureFrame&)>;

// Capability interfaces a capture reader may implement; the track and
// session code asks a reader for them (dynamic_cast) and uses only those it
// has.
class CursorCapturePolicySetter {
 public:
  virtual ~CursorCapturePolicySetter() = default;
  virtual void SetCursorCapturePolicy(CursorCapturePolicy policy) = 0;
};

// A reader that implements it passes the last known state to a newly set
// handler at once when it already knows one.
class CursorStateReporter {
 public:
  virtual ~CursorStateReporter() = default;
  virtual void SetCursorStateHandler(CursorStateHandler handler) = 0;
};

class CursorFrameReporter {
 public:
  virtual ~CursorFrameReporter() = default;
  virtual void SetCursorFrameHandler(CursorFrameHandler handler) = 0;
};

}  // namespace lumora::mediadevices::frames::video
