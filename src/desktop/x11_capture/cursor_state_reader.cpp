#include "desktop/x11_capture/cursor_state_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace lumora::desktop::x11_capture {

namespace video = mediadevices::frames::video;

const char* const fallbackCursorPattern[12] = {
    "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......", "BWWWWB......",
    "BWWWWWB.....", "BWWBBBB.....", "BWBB........", "BB.BB.......", "B...BB......", "....BB......",
};

RGBA& XImageCanvas::Area(const Rectangle& r) {
  used_ = true;
  const int x0 = std::max(r.Min.X, frame_.Min.X);
  const int y0 = std::max(r.Min.Y, frame_.Min.Y);
  const int x1 = std::min(r.Max.X, frame_.Max.X);
  const int y1 = std::min(r.Max.Y, frame_.Max.Y);
  // Rect would put the corners of an empty overlap in order.
  if (x0 >= x1 || y0 >= y1) {
    patch_.Rect = mediadevices::frames::Rect(0, 0, 0, 0);
    patch_.Stride = 0;
    return patch_;
  }
  const Rectangle clip = mediadevices::frames::Rect(x0, y0, x1, y1);
  const std::size_t n = 4 * static_cast<std::size_t>(clip.Dx()) * static_cast<std::size_t>(clip.Dy());
  if (patch_.Pix.capacity() < n) {
    patch_.Pix = mediadevices::frames::Bytes::Uninitialized(n);
  } else if (patch_.Pix.size() != n) {
    patch_.Pix = patch_.Pix.Slice(0, n);
  }
  patch_.Rect = clip;
  patch_.Stride = 4 * clip.Dx();
  const std::size_t bpp = static_cast<std::size_t>(BytesPerPixel(format_));
  const std::uint8_t* src = data_ + stride_ * static_cast<std::size_t>(clip.Min.Y - frame_.Min.Y) +
                            bpp * static_cast<std::size_t>(clip.Min.X - frame_.Min.X);
  ConvertToRGBA(format_, patch_.Pix.data(), src, clip.Dx(), clip.Dy(), stride_);
  return patch_;
}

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

CursorStateReader::CursorStateReader(FrameFunc frame, std::function<void()> request)
    : frame_(std::move(frame)), request_(std::move(request)) {}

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
  RGBACanvas canvas(dst);
  CaptureCursor(canvas, dst.Rect, bounds, pointer);
}

void CursorStateReader::CaptureCursor(FrameCanvas& canvas, const Rectangle& frame_rect,
                                      const Rectangle& bounds, PointerSource& pointer) {
  const bool separate = Separate();
  if (Status updated = pointer.UpdateCursor(); updated) {
    x11_pointer::Cursor& cursor = pointer.Cursor();
    if (!separate && cursor.Visible && cursor.Img) {
      const int x = cursor.X - bounds.Min.X - cursor.HotspotX;
      const int y = cursor.Y - bounds.Min.Y - cursor.HotspotY;
      (void)cursor.Composite(
          canvas.Area(mediadevices::frames::Rect(x, y, x + cursor.Width, y + cursor.Height)), bounds);
    }
    const bool visible = nativeCursorVisibleInFrame(cursor, bounds, frame_rect);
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
  if (!separate) {
    visible = drawFallbackCursor(canvas.Area(mediadevices::frames::Rect(p.X, p.Y, p.X + 12, p.Y + 12)), p);
  }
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
