#include "desktop/x11_capture/screen.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "desktop/x11_capture/cursor_state_reader.hpp"
#include "desktop/x11_capture/detail/shm_reader.hpp"
#include "desktop/x11_capture/detail/ticker.hpp"
#include "desktop/x11_geometry/geometry.hpp"
#include "desktop/x11_geometry/x_error.hpp"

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

// One recording: the ticker, the reused frame and the pointer snapshot.
class Recording {
 public:
  Recording(int num, std::shared_ptr<Capture> capture, std::shared_ptr<detail::Ticker> ticker)
      : num_(num),
        capture_(std::move(capture)),
        ticker_(std::move(ticker)),
        frame_(std::make_shared<RGBA>()) {}

  video::ReadResult Frame(CursorStateReader& reader) {
    if (!ticker_->Wait()) return {nullptr, {}, Fail(std::string(kErrClosed))};
    std::lock_guard lock(capture_->mu);
    detail::ShmReader* shm = capture_->reader.get();
    if (shm == nullptr) return {nullptr, {}, Fail(std::string(kErrClosed))};
    // The server went away: this recording ends with that error; the
    // adapter can be closed and opened again on a new server.
    if (shm->Lost()) return {nullptr, {}, Fail(std::string(x11_geometry::kErrDisplayLost))};
    if (Status s = shm->FollowRootSize(); !s) return {nullptr, {}, std::move(s)};
    const Rectangle bounds = shm->ScreenBounds();
    if (bounds.Dx() == 0 || bounds.Dy() == 0) {
      reader.ReportCursorState(std::string(video::kCursorCaptureModeUnavailable), false);
      return {nullptr, {}, Ok()};
    }
    if (Status s = shm->Grab(); !s) return {nullptr, {}, std::move(s)};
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
    // The reader of a capture is never replaced, only closed.
    if (!pointer_) pointer_ = std::make_unique<X11PointerSource>(*shm);
    reader.CaptureCursor(*frame_, bounds, *pointer_);
    return {frame_, {}, Ok()};
  }

 private:
  const int num_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<detail::Ticker> ticker_;
  std::shared_ptr<RGBA> frame_;
  std::unique_ptr<X11PointerSource> pointer_;
};

}  // namespace

std::string ScreenLabel(int num) { return "X11Screen" + std::to_string(num); }

void Initialize() { Initialize(mediadevices::driver::GetManager()); }

void Initialize(mediadevices::driver::Manager& manager) {
  const std::optional<x11_geometry::DisplayLayout> layout = x11_geometry::QueryDisplayLayout();
  if (!layout) return;
  for (int n = 0; n < layout->screen_count; ++n) {
    mediadevices::driver::Info info;
    info.Label = ScreenLabel(n);
    info.DeviceType = std::string(mediadevices::driver::kDeviceTypeScreen);
    info.Priority = 0;
    info.Bounds = x11_geometry::ScreenBounds(*layout, n);
    (void)manager.Register(std::make_shared<Screen>(n), std::move(info));
  }
}

struct Screen::Impl {
  int num = 0;
  std::shared_ptr<Capture> capture;      // of the open reader; none while closed
  std::shared_ptr<detail::Ticker> tick;  // of the running recording
};

Screen::Screen(int num) : impl_(std::make_unique<Impl>()) { impl_->num = num; }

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
  impl_->tick = std::make_shared<detail::Ticker>(detail::Ticker::Interval(media.FrameRate));
  auto recording = std::make_shared<Recording>(impl_->num, impl_->capture, impl_->tick);
  return std::shared_ptr<mediadevices::frames::video::Reader>(std::make_shared<CursorStateReader>(
      [recording](CursorStateReader& reader) { return recording->Frame(reader); }));
}

}  // namespace lumora::desktop::x11_capture
