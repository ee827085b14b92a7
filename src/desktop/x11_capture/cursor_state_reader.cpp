#include "desktop/x11_capture/cursor_state_reader.hpp"

#include <cstdio>
#include <utility>

namespace lumora::desktop::x11_capture {

namespace video = mediadevices::frames::video;

const char* const fallbackCursorPattern[12] = {
    "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......", "BWWWWB......",
    "BWWWWWB.....", "BWWBBBB.....", "BWBB........", "BB.BB.......", "B...BB......", "....BB......",
};

bool drawFallbackCursor(RGBA& dst, Point p) {
  bool drawn = false;
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) {
      const char c = fallbackCursorPattern[y][x];
      if (c != 'B' && c != 'W') continue;
      const Point at = mediadevices::frames::Pt(p.X + x, p.Y + y);
      if (!dst.Rect.Contains(at)) continue;
      const std::ptrdiff_t i = dst.PixOffset(at.X, at.Y);
      if (i < 0 || static_cast<std::size_t>(i) + 4 > dst.Pix.size()) continue;
      const std::uint8_t v = c == 'W' ? 255 : 0;
      dst.Pix[i] = v;
      dst.Pix[i + 1] = v;
      dst.Pix[i + 2] = v;
      dst.Pix[i + 3] = 255;
      drawn = true;
    }
  }
  return drawn;
}

bool nativeCursorVisibleInFrame(const x11_pointer::Cursor& cursor, const Rectangle& bounds,
                                const Rectangle& frame) {
  if (!cursor.Visible || !cursor.Img || cursor.Width <= 0 || cursor.Height <= 0) return false;
  const int x = cursor.X - bounds.Min.X - cursor.HotspotX;
  const int y = cursor.Y - bounds.Min.Y - cursor.HotspotY;
  const Rectangle r = mediadevices::frames::Rect(x, y, x + cursor.Width, y + cursor.Height);
  return r.Min.X < frame.Max.X && frame.Min.X < r.Max.X && r.Min.Y < frame.Max.Y && frame.Min.Y < r.Max.Y &&
         !frame.Empty();
}

CursorStateReader::CursorStateReader(FrameFunc frame) : frame_(std::move(frame)) {}

video::ReadResult CursorStateReader::Read() { return frame_(*this); }

void CursorStateReader::SetCursorCapturePolicy(video::CursorCapturePolicy policy) {
  std::lock_guard lock(mu_);
  policy_ = std::string(video::EffectiveCursorCapturePolicy(policy));
}

void CursorStateReader::SetCursorStateHandler(video::CursorStateHandler handler) {
  video::CursorCaptureState replay;
  bool has_state = false;
  {
    std::lock_guard lock(mu_);
    handler_ = handler;
    has_state = hasState_;
    replay = last_;
  }
  if (has_state && handler) handler(replay);
}

void CursorStateReader::SetCursorFrameHandler(video::CursorFrameHandler handler) {
  std::lock_guard lock(mu_);
  frameHandler_ = std::move(handler);
}

bool CursorStateReader::Separate() {
  std::lock_guard lock(mu_);
  return policy_ == video::kCursorCapturePolicySeparate;
}

void CursorStateReader::CaptureCursor(RGBA& dst, const Rectangle& bounds, PointerSource& pointer) {
  const bool separate = Separate();
  if (Status updated = pointer.UpdateCursor(); updated) {
    x11_pointer::Cursor& cursor = pointer.Cursor();
    if (!separate) (void)cursor.Composite(dst, bounds);
    const bool visible = nativeCursorVisibleInFrame(cursor, bounds, dst.Rect);
    ReportCursorState(std::string(video::kCursorCaptureModeNative), visible);
    if (separate) {
      auto [shape_id, image] = cursor.Snapshot();
      video::CursorCaptureFrame frame;
      frame.Mode = std::string(video::kCursorCaptureModeNative);
      frame.Visible = visible;
      frame.X = cursor.X - bounds.Min.X;
      frame.Y = cursor.Y - bounds.Min.Y;
      frame.Width = cursor.Width;
      frame.Height = cursor.Height;
      frame.HotspotX = cursor.HotspotX;
      frame.HotspotY = cursor.HotspotY;
      frame.ShapeID = std::move(shape_id);
      frame.Image = std::move(image);
      ReportCursorFrame(std::move(frame));
    }
    return;
  } else {
    std::printf("%s\n", updated.error().message().c_str());
    std::fflush(stdout);
  }

  Result<Point> location = pointer.Location();
  if (!location) {
    // Nowhere to draw an arrow: no pointer information at all.
    ReportCursorState(std::string(video::kCursorCaptureModeUnavailable), false);
    return;
  }
  const Point p = mediadevices::frames::Pt(location->X - bounds.Min.X, location->Y - bounds.Min.Y);
  bool visible = mediadevices::frames::Rect(0, 0, bounds.Dx(), bounds.Dy()).Contains(p);
  if (!separate) visible = drawFallbackCursor(dst, p);
  ReportCursorState(std::string(video::kCursorCaptureModeSynthetic), visible);
  if (separate) {
    video::CursorCaptureFrame frame;
    frame.Mode = std::string(video::kCursorCaptureModeSynthetic);
    frame.Visible = visible;
    frame.X = p.X;
    frame.Y = p.Y;
    ReportCursorFrame(std::move(frame));
  }
}

void CursorStateReader::ReportCursorState(const video::CursorCaptureMode& mode, bool visible) {
  video::CursorStateHandler handler;
  video::CursorCaptureState state{mode, visible};
  {
    std::lock_guard lock(mu_);
    if (hasState_ && last_ == state) return;
    last_ = state;
    hasState_ = true;
    handler = handler_;
  }
  if (handler) handler(state);
}

void CursorStateReader::ReportCursorFrame(video::CursorCaptureFrame frame) {
  video::CursorFrameHandler handler;
  {
    std::lock_guard lock(mu_);
    if (frame.ShapeID.empty()) {
      lastShapeID_.clear();
    } else if (frame.ShapeID == lastShapeID_) {
      frame.Image.reset();
    } else {
      lastShapeID_ = frame.ShapeID;
    }
    handler = frameHandler_;
  }
  if (handler) handler(frame);
}

}  // namespace lumora::desktop::x11_capture
