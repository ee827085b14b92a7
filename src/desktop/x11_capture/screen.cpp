#include "desktop/x11_capture/screen.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/x11_capture/cursor_state_reader.hpp"
#include "desktop/x11_capture/detail/change_watcher.hpp"
#include "desktop/x11_capture/detail/shm_reader.hpp"
#include "desktop/x11_capture/detail/ticker.hpp"
#include "desktop/x11_geometry/geometry.hpp"
#include "desktop/x11_geometry/x_error.hpp"
#include "mediadevices/conversion/kernels.hpp"
#include "mediadevices/frames/ycbcr.hpp"

namespace lumora::desktop::x11_capture {
namespace {

namespace video = mediadevices::frames::video;

// What an open adapter and its recording share: the reader, closed once.
struct Capture {
  std::mutex mu;
  std::unique_ptr<detail::ShmReader> reader;  // guarded by mu; none once closed
};

// The pointer as the capture connection and XFixes see it.
class X11PointerSource final : public PointerSource {
 public:
  explicit X11PointerSource(detail::ShmReader& reader) : reader_(reader) {}
  Status UpdateCursor() override { return cursor_.UpdateCursor(); }
  x11_pointer::Cursor& Cursor() override { return cursor_; }
  Result<Point> Location() override { return reader_.QueryPointer(); }

 private:
  detail::ShmReader& reader_;
  x11_pointer::Cursor cursor_;
};

// When a recording captures: on every tick, or on change when the server
// reports changes. Stopped by Close.
class Schedule {
 public:
  Schedule(int num, std::chrono::nanoseconds interval, CaptureTiming timing,
           std::shared_ptr<foundation::clock::Clock> clock) {
    if (timing == CaptureTiming::kOnChange) watcher_ = detail::ChangeWatcher::Open(num, interval);
    if (!watcher_) ticker_ = std::make_unique<detail::Ticker>(interval, std::move(clock));
  }
  bool Wait() { return watcher_ ? watcher_->Wait() : ticker_->Wait(); }
  // A tick comes anyway; a change watcher is told to capture.
  void Request() {
    if (watcher_) watcher_->Request();
  }
  void Stop() {
    if (watcher_) watcher_->Stop();
    if (ticker_) ticker_->Stop();
  }

 private:
  std::unique_ptr<detail::ChangeWatcher> watcher_;
  std::unique_ptr<detail::Ticker> ticker_;
};

// One recording: its schedule, the reused frames and the pointer snapshot.
class Recording {
 public:
  Recording(int num, std::shared_ptr<Capture> capture, std::shared_ptr<Schedule> schedule)
      : num_(num),
        capture_(std::move(capture)),
        schedule_(std::move(schedule)),
        frame_(std::make_shared<RGBA>()),
        i420_(std::make_shared<mediadevices::frames::YCbCr>()) {}

  video::ReadResult Frame(CursorStateReader& reader) {
    if (!schedule_->Wait()) return {nullptr, {}, Fail(std::string(kErrClosed))};
    std::lock_guard lock(capture_->mu);
    detail::ShmReader* shm = capture_->reader.get();
    if (shm == nullptr) return {nullptr, {}, Fail(std::string(kErrClosed))};
    // The server went away: this recording ends with that error; the
    // adapter can be closed and opened again on a new server.
    if (shm->Lost()) return {nullptr, {}, Fail(std::string(x11_geometry::kErrDisplayLost))};
    if (Status s = shm->FollowRootSize(); !s) {
      schedule_->Request();
      return {nullptr, {}, std::move(s)};
    }
    const Rectangle bounds = shm->ScreenBounds();
    if (bounds.Dx() == 0 || bounds.Dy() == 0) {
      reader.ReportCursorState(std::string(video::kCursorCaptureModeUnavailable), false);
      // Looked at again on the next interval, change or not.
      schedule_->Request();
      return {nullptr, {}, Ok()};
    }
    if (Status s = shm->Grab(); !s) {
      schedule_->Request();
      return {nullptr, {}, std::move(s)};
    }
    // The reader of a capture is never replaced, only closed.
    if (!pointer_) pointer_ = std::make_unique<X11PointerSource>(*shm);
    if (reader.I420Frames()) return I420Frame(reader, *shm, bounds);
    const int w = shm->Width();
    const int h = shm->Height();
    const std::size_t n = 4 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (frame_->Pix.capacity() < n) {
      frame_->Pix = mediadevices::frames::Bytes::Uninitialized(n);
    } else if (frame_->Pix.size() != n) {
      frame_->Pix = frame_->Pix.Slice(0, n);
    }
    frame_->Rect = mediadevices::frames::Rect(0, 0, w, h);
    frame_->Stride = 4 * w;
    ConvertToRGBA(shm->Format(), frame_->Pix.data(), shm->Data(), w, h, shm->Stride());
    reader.CaptureCursor(*frame_, bounds, *pointer_);
    return {frame_, {}, Ok()};
  }

  void RequestFrame() { schedule_->Request(); }

 private:
  // The shared image straight to I420 with the pointer drawn in: only the
  // pointer's area goes through RGBA.
  video::ReadResult I420Frame(CursorStateReader& reader, const detail::ShmReader& shm,
                              const Rectangle& bounds) {
    const int w = shm.Width();
    const int h = shm.Height();
    const int cw = mediadevices::conversion::ChromaWidth420(w);
    const int ch = mediadevices::conversion::ChromaHeight420(h);
    const std::size_t y_len = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t c_len = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
    if (planes_.capacity() < y_len + 2 * c_len)
      planes_ = mediadevices::frames::Bytes::Uninitialized(y_len + 2 * c_len);
    mediadevices::frames::YCbCr& f = *i420_;
    f.Y = planes_.Slice(0, y_len, y_len);
    f.Cb = planes_.Slice(y_len, y_len + c_len, y_len + c_len);
    f.Cr = planes_.Slice(y_len + c_len, y_len + 2 * c_len, y_len + 2 * c_len);
    f.YStride = w;
    f.CStride = cw;
    f.SubsampleRatio = mediadevices::frames::YCbCrSubsampleRatio::k420;
    f.Rect = mediadevices::frames::Rect(0, 0, w, h);
    XImageCanvas canvas(patch_, shm.Format(), shm.Data(), shm.Stride(), f.Rect);
    reader.CaptureCursor(canvas, f.Rect, bounds, *pointer_);
    ConvertToI420(shm.Format(), shm.Data(), shm.Stride(), w, h, canvas.Drawn(),
                  I420Planes{f.Y.data(), w, f.Cb.data(), f.Cr.data(), cw}, scratch_);
    return {i420_, {}, Ok()};
  }

  const int num_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<Schedule> schedule_;
  std::shared_ptr<RGBA> frame_;
  std::shared_ptr<mediadevices::frames::YCbCr> i420_;
  mediadevices::frames::Bytes planes_;  // behind i420_'s planes
  RGBA patch_;
  std::vector<std::uint8_t> scratch_;
  std::unique_ptr<X11PointerSource> pointer_;
};

}  // namespace

std::string ScreenLabel(int num) { return "X11Screen" + std::to_string(num); }

void Initialize(std::shared_ptr<foundation::clock::Clock> clock) {
  Initialize(mediadevices::driver::GetManager(), std::move(clock));
}

void Initialize(mediadevices::driver::Manager& manager, std::shared_ptr<foundation::clock::Clock> clock) {
  clock = foundation::clock::Required(std::move(clock), "the X11 screens' registration");
  const std::optional<x11_geometry::DisplayLayout> layout = x11_geometry::QueryDisplayLayout();
  if (!layout) return;
  for (int n = 0; n < layout->screen_count; ++n) {
    mediadevices::driver::Info info;
    info.Label = ScreenLabel(n);
    info.DeviceType = std::string(mediadevices::driver::kDeviceTypeScreen);
    info.Priority = 0;
    info.Bounds = x11_geometry::ScreenBounds(*layout, n);
    (void)manager.Register(std::make_shared<Screen>(n, clock), std::move(info));
  }
}

struct Screen::Impl {
  int num = 0;
  CaptureTiming timing = CaptureTiming::kOnChange;
  std::shared_ptr<foundation::clock::Clock> clock;
  std::shared_ptr<Capture> capture;  // of the open reader; none while closed
  std::shared_ptr<Schedule> tick;    // of the running recording
};

Screen::Screen(int num, std::shared_ptr<foundation::clock::Clock> clock, CaptureTiming timing)
    : impl_(std::make_unique<Impl>()) {
  impl_->num = num;
  impl_->timing = timing;
  impl_->clock = foundation::clock::Required(std::move(clock), "the X11 screen capture");
}

Screen::~Screen() { (void)Close(); }

Status Screen::Close() {
  if (impl_->tick) {
    impl_->tick->Stop();
    impl_->tick.reset();
  }
  if (impl_->capture) {
    std::lock_guard lock(impl_->capture->mu);
    impl_->capture->reader.reset();
  }
  impl_->capture.reset();
  return Ok();
}

Status Screen::Open() {
  Result<std::unique_ptr<detail::ShmReader>> reader = detail::ShmReader::Open(impl_->num);
  if (!reader) return Fail(std::move(reader).error());
  auto capture = std::make_shared<Capture>();
  capture->reader = std::move(*reader);
  impl_->capture = std::move(capture);
  return Ok();
}

std::vector<mediadevices::prop::Media> Screen::Properties() {
  mediadevices::prop::Media media;
  media.DeviceID = ScreenLabel(impl_->num);
  if (impl_->capture) {
    std::lock_guard lock(impl_->capture->mu);
    if (impl_->capture->reader) {
      media.Width = impl_->capture->reader->Width();
      media.Height = impl_->capture->reader->Height();
    }
  }
  media.FrameFormat = std::string(kFrameFormatRGBA);
  return {media};
}

Result<std::shared_ptr<mediadevices::frames::video::Reader>> Screen::VideoRecord(
    const mediadevices::prop::Media& media) {
  if (!impl_->capture) return Fail(std::string(kErrClosed));
  if (impl_->tick) impl_->tick->Stop();
  impl_->tick = std::make_shared<Schedule>(impl_->num, detail::Ticker::Interval(media.FrameRate),
                                           impl_->timing, impl_->clock);
  auto recording = std::make_shared<Recording>(impl_->num, impl_->capture, impl_->tick);
  return std::shared_ptr<mediadevices::frames::video::Reader>(std::make_shared<CursorStateReader>(
      [recording](CursorStateReader& reader) { return recording->Frame(reader); },
      [recording] { recording->RequestFrame(); }));
}

}  // namespace lumora::desktop::x11_capture
