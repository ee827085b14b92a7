#include "desktop/x11_capture/detail/shm_reader.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib's Status macro would hide ours.
#undef Status

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "desktop/x11_geometry/geometry.hpp"
#include "desktop/x11_geometry/x_error.hpp"

namespace lumora::desktop::x11_capture::detail {
namespace {

Error WithCause(std::string_view text, const Error& cause) {
  return Error(std::string(text) + ": " + cause.message());
}

// One shared X image: the segment and the image over it.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { Free(); }

  Status Create(Display* dp, Visual* visual, int depth, int width, int height) {
    dp_ = dp;
    const std::size_t size = 4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height) + 8;
    shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_.shmid == -1) return Fail(std::string(kErrShmGet));
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      return Fail(std::string(kErrShmAddress));
    }
    // Removed once the last process detaches.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shm_.shmaddr = static_cast<char*>(addr);
    shm_.readOnly = False;
    const auto aligned = (reinterpret_cast<std::uintptr_t>(addr) + 7) & ~static_cast<std::uintptr_t>(7);
    img_ =
        XShmCreateImage(dp, visual, static_cast<unsigned>(depth), ZPixmap, reinterpret_cast<char*>(aligned),
                        &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (img_ == nullptr ||
        static_cast<std::size_t>(img_->bytes_per_line) * static_cast<std::size_t>(img_->height) + 8 > size) {
      Free();
      return Fail(std::string(kErrCreateImage));
    }
    x11_geometry::ErrorTrap trap(dp);
    XShmAttach(dp, &shm_);
    if (Status s = trap.Check(); !s) {
      Free();
      return Fail(WithCause(kErrAttach, s.error()));
    }
    attached_ = true;
    return Ok();
  }

  void Free() {
    if (attached_) {
      x11_geometry::ErrorTrap trap(dp_);
      XShmDetach(dp_, &shm_);
      (void)trap.Check();
      attached_ = false;
    }
    if (img_ != nullptr) {
      img_->data = nullptr;  // the data is the shared segment
      XDestroyImage(img_);
      img_ = nullptr;
    }
    if (shm_.shmaddr != nullptr) {
      shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
    }
  }

  XImage* img() const { return img_; }

 private:
  Display* dp_ = nullptr;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
};

}  // namespace

struct ShmReader::Impl {
  Display* dp = nullptr;
  int screen = 0;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  PixelFormat format = PixelFormat::kBGR24;
  int root_width = 0;
  int root_height = 0;
  ShmImage img;

  ~Impl() {
    img.Free();
    x11_geometry::CloseDisplay(dp);
  }
};

ShmReader::ShmReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShmReader::~ShmReader() = default;

Result<std::unique_ptr<ShmReader>> ShmReader::Open(int screen) {
  x11_geometry::InitializeX11();
  auto impl = std::make_unique<Impl>();
  impl->dp = x11_geometry::OpenDisplay();
  if (impl->dp == nullptr) return Fail(std::string(kErrOpenDisplay));
  if (screen < 0 || screen >= XScreenCount(impl->dp)) return Fail(std::string(kErrOpenDisplay));
  if (!XShmQueryExtension(impl->dp)) return Fail(std::string(kErrNoXShm));
  impl->screen = screen;
  impl->root = XRootWindow(impl->dp, screen);
  impl->visual = XDefaultVisual(impl->dp, screen);
  impl->depth = XDefaultDepth(impl->dp, screen);
  const auto red = static_cast<std::uint32_t>(impl->visual->red_mask);
  const auto green = static_cast<std::uint32_t>(impl->visual->green_mask);
  const auto blue = static_cast<std::uint32_t>(impl->visual->blue_mask);
  std::optional<PixelFormat> format = PixelFormatFromMasks(red, green, blue);
  if (!format) {
    std::printf("x11capture: unsupported pixel format (R: %0x, G: %0x, B: %0x)\n", red, green, blue);
    std::fflush(stdout);
    return Fail(std::string(kErrPixelFormat));
  }
  impl->format = *format;
  impl->root_width = XDisplayWidth(impl->dp, screen);
  impl->root_height = XDisplayHeight(impl->dp, screen);
  // Size changes of the root arrive as ConfigureNotify events.
  XSelectInput(impl->dp, impl->root, StructureNotifyMask);
  if (Status s = impl->img.Create(impl->dp, impl->visual, impl->depth, impl->root_width, impl->root_height);
      !s) {
    return Fail(std::move(s).error());
  }
  return std::unique_ptr<ShmReader>(new ShmReader(std::move(impl)));
}

int ShmReader::Width() const { return impl_->img.img() ? impl_->img.img()->width : 0; }
int ShmReader::Height() const { return impl_->img.img() ? impl_->img.img()->height : 0; }
PixelFormat ShmReader::Format() const { return impl_->format; }

Status ShmReader::FollowRootSize() {
  XEvent ev;
  while (XCheckWindowEvent(impl_->dp, impl_->root, StructureNotifyMask, &ev)) {
    if (ev.type == ConfigureNotify && ev.xconfigure.window == impl_->root) {
      impl_->root_width = ev.xconfigure.width;
      impl_->root_height = ev.xconfigure.height;
    }
  }
  if (impl_->root_width <= 0 || impl_->root_height <= 0) return Ok();
  if (impl_->img.img() != nullptr && impl_->root_width == Width() && impl_->root_height == Height())
    return Ok();
  return RecreateImage(impl_->root_width, impl_->root_height);
}

Status ShmReader::RecreateImage(int width, int height) {
  impl_->img.Free();
  return impl_->img.Create(impl_->dp, impl_->visual, impl_->depth, width, height);
}

Status ShmReader::Grab() {
  if (impl_->img.img() == nullptr) return Fail(std::string(kErrCapture));
  x11_geometry::ErrorTrap trap(impl_->dp);
  const Bool ok = XShmGetImage(impl_->dp, impl_->root, impl_->img.img(), 0, 0, AllPlanes);
  Status s = trap.Take();
  if (!s) return Fail(WithCause(kErrCapture, s.error()));
  if (!ok) return Fail(std::string(kErrCapture));
  return Ok();
}

bool ShmReader::Lost() const { return x11_geometry::DisplayLost(impl_->dp); }

const std::uint8_t* ShmReader::Data() const {
  return impl_->img.img() ? reinterpret_cast<const std::uint8_t*>(impl_->img.img()->data) : nullptr;
}

std::size_t ShmReader::Stride() const {
  return impl_->img.img() ? static_cast<std::size_t>(impl_->img.img()->bytes_per_line) : 0;
}

mediadevices::frames::Rectangle ShmReader::ScreenBounds() {
  x11_geometry::DisplayLayout layout = x11_geometry::QueryDisplayLayout(impl_->dp);
  if (impl_->screen == XDefaultScreen(impl_->dp)) {
    layout.root = mediadevices::frames::Rect(0, 0, impl_->root_width, impl_->root_height);
    if (!layout.xinerama) layout.monitors = {layout.root};
  }
  return x11_geometry::ScreenBounds(layout, impl_->screen);
}

Result<mediadevices::frames::Point> ShmReader::QueryPointer() {
  Window root = 0;
  Window child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  x11_geometry::ErrorTrap trap(impl_->dp);
  const Bool same_screen = XQueryPointer(impl_->dp, impl_->root, &root, &child, &x, &y, &wx, &wy, &mask);
  if (Status s = trap.Take(); !s) return Fail(std::move(s).error());
  if (!same_screen) return Fail(std::string(kErrPointerElsewhere));
  return mediadevices::frames::Pt(x, y);
}

}  // namespace lumora::desktop::x11_capture::detail
