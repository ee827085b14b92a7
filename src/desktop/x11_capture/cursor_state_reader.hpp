#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/x11_capture/pixel_format.hpp"
#include "desktop/x11_pointer/cursor.hpp"
#include "foundation/base/result.hpp"
#include "mediadevices/frames/capture_control.hpp"
#include "mediadevices/frames/cursor.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/video_reader.hpp"

namespace lumora::desktop::x11_capture {

using mediadevices::frames::Point;
using mediadevices::frames::Rectangle;
using mediadevices::frames::RGBA;

// Where a recording learns about the pointer.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // Refreshes Cursor() from the display server; fails when the server gives
  // no pointer image.
  virtual Status UpdateCursor() = 0;
  virtual x11_pointer::Cursor& Cursor() = 0;
  // The pointer's position in root-window pixels.
  virtual Result<Point> Location() = 0;
};

// Where the pointer is drawn: Area(r) gives an RGBA image holding the
// frame's pixels of r clipped to the frame (in frame coordinates), in which
// the pointer is drawn. Asked at most once per frame.
class FrameCanvas {
 public:
  virtual ~FrameCanvas() = default;
  virtual RGBA& Area(const Rectangle& r) = 0;
};

// The canvas of a whole RGBA frame: every area is the frame itself.
class RGBACanvas final : public FrameCanvas {
 public:
  explicit RGBACanvas(RGBA& frame) : frame_(frame) {}
  RGBA& Area(const Rectangle&) override { return frame_; }

 private:
  RGBA& frame_;
};

// The canvas of a frame that is converted straight from an X image (see
// ConvertToI420): the area asked for is converted to RGBA on its own, so
// that the pointer is drawn into that copy only.
class XImageCanvas final : public FrameCanvas {
 public:
  // `patch` receives the area; the X image of `frame`'s size is `data` with
  // rows `stride` bytes apart.
  XImageCanvas(RGBA& patch, PixelFormat format, const std::uint8_t* data, std::size_t stride,
               const Rectangle& frame)
      : patch_(patch), format_(format), data_(data), stride_(stride), frame_(frame) {}

  RGBA& Area(const Rectangle& r) override;
  // The area drawn on, or none when none was asked for or it lies outside
  // the frame.
  const RGBA* Drawn() const { return used_ && !patch_.Rect.Empty() ? &patch_ : nullptr; }

 private:
  RGBA& patch_;
  const PixelFormat format_;
  const std::uint8_t* const data_;
  const std::size_t stride_;
  const Rectangle frame_;
  bool used_ = false;
};

// The arrow drawn when the display gives no pointer image: 12 rows of 12,
// "B" black, "W" white, "." transparent, the tip at row 0, column 0.
extern const char* const fallbackCursorPattern[12];

// Draws the arrow into `dst` with its tip at `p` (frame pixels); pixels
// outside the frame are skipped. True when at least one pixel was set.
bool drawFallbackCursor(RGBA& dst, Point p);

// True when the pointer is shown and its shape, placed on the frame at its
// hotspot, overlaps `frame`.
bool nativeCursorVisibleInFrame(const x11_pointer::Cursor& cursor, const Rectangle& bounds,
                                const Rectangle& frame);

// The video reader a screen recording hands out: it reads frames through
// the frame function and handles the pointer as the cursor capture policy
// asks. Read is called by one task at a time; the cursor set-up functions
// from any task. Handlers are called outside the reader's lock, so they may
// call back into the reader.
class CursorStateReader final : public mediadevices::frames::video::Reader,
                                public mediadevices::frames::video::CursorCapturePolicySetter,
                                public mediadevices::frames::video::CursorStateReporter,
                                public mediadevices::frames::video::CursorFrameReporter,
                                public mediadevices::frames::video::I420FrameSetter,
                                public mediadevices::frames::video::FrameRequester {
 public:
  using FrameFunc = std::function<mediadevices::frames::video::ReadResult(CursorStateReader&)>;
  // `request` serves RequestFrame (nothing when empty).
  explicit CursorStateReader(FrameFunc frame, std::function<void()> request = {});

  mediadevices::frames::video::ReadResult Read() override;

  // "separate" when the value is exactly "separate", else "embedded".
  void SetCursorCapturePolicy(mediadevices::frames::video::CursorCapturePolicy policy) override;
  // When a state was already reported, a non-empty handler receives the
  // last one at once.
  void SetCursorStateHandler(mediadevices::frames::video::CursorStateHandler handler) override;
  void SetCursorFrameHandler(mediadevices::frames::video::CursorFrameHandler handler) override;
  // Whether the frame function hands out I420 frames; off at the start.
  void SetI420Frames(bool on) override { i420_.store(on); }
  bool I420Frames() const { return i420_.load(); }
  void RequestFrame() override {
    if (request_) request_();
  }

  // The pointer handling of one frame `dst` showing the desktop rectangle
  // `bounds`: draws the pointer into it ("embedded") or reports it
  // ("separate"), and reports the cursor state in both cases.
  void CaptureCursor(RGBA& dst, const Rectangle& bounds, PointerSource& pointer);
  // The same for a frame of rectangle `frame` whose pointer is drawn on
  // `canvas`.
  void CaptureCursor(FrameCanvas& canvas, const Rectangle& frame, const Rectangle& bounds,
                     PointerSource& pointer);

  // Reports a state unless it equals the last one reported.
  void ReportCursorState(const mediadevices::frames::video::CursorCaptureMode& mode, bool visible);
  // Passes a frame on; its image is dropped when its shape id is the one
  // passed on last.
  void ReportCursorFrame(mediadevices::frames::video::CursorCaptureFrame frame);

 private:
  bool Separate();

  FrameFunc frame_;
  const std::function<void()> request_;
  std::atomic<bool> i420_{false};
  std::mutex mu_;
  mediadevices::frames::video::CursorCapturePolicy policy_{
      mediadevices::frames::video::kCursorCapturePolicyEmbedded};
  mediadevices::frames::video::CursorStateHandler handler_;
  mediadevices::frames::video::CursorFrameHandler frameHandler_;
  mediadevices::frames::video::CursorCaptureState last_;
  bool hasState_ = false;
  std::string lastShapeID_;
};

}  // namespace lumora::desktop::x11_capture
