#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "desktop/x11_capture/pixel_format.hpp"
#include "foundation/base/result.hpp"
#include "mediadevices/frames/image.hpp"

// The shared-memory reader of one X screen: its own connection to the
// default display and one shared X image of the screen's root window.
namespace lumora::desktop::x11_capture::detail {

inline constexpr std::string_view kErrOpenDisplay = "failed to open display";
inline constexpr std::string_view kErrNoXShm = "no XShm support";
inline constexpr std::string_view kErrPixelFormat = "unsupported pixel format";
inline constexpr std::string_view kErrShmGet = "failed to get shared memory";
inline constexpr std::string_view kErrShmAddress = "failed to get shared memory address";
inline constexpr std::string_view kErrCreateImage = "failed to create XShm image";
inline constexpr std::string_view kErrAttach = "failed to attach shared memory";
inline constexpr std::string_view kErrCapture = "failed to capture screen";
inline constexpr std::string_view kErrPointerElsewhere = "the pointer is on another screen";

class ShmReader {
 public:
  // Opens the default display and a shared image of screen `screen` at the
  // size of its root window. Fails with one of the texts above; nothing of a
  // failed attempt stays allocated.
  static Result<std::unique_ptr<ShmReader>> Open(int screen);
  ~ShmReader();
  ShmReader(const ShmReader&) = delete;
  ShmReader& operator=(const ShmReader&) = delete;

  int Width() const;
  int Height() const;
  PixelFormat Format() const;

  // Takes the size changes of the root window the server has announced;
  // when the root's size differs from the image's, the shared image is made
  // again at the root's size.
  Status FollowRootSize();
  // Makes the shared image again at width x height.
  Status RecreateImage(int width, int height);

  // Copies the root window into the shared image (one round trip). A
  // refused grab is reported as kErrCapture with the server's error (also
  // x11_geometry::kErrDisplayLost when the server has gone away).
  Status Grab();
  // True once the server of the reader's connection has gone away; the
  // reader can then only be closed.
  bool Lost() const;
  // The image data of the last grab: Height() rows, Stride() bytes apart.
  const std::uint8_t* Data() const;
  std::size_t Stride() const;

  // The desktop rectangle the screen shows (x11_geometry::ScreenBounds),
  // asked over this reader's connection; the root's size as last announced.
  mediadevices::frames::Rectangle ScreenBounds();

  // The pointer's position on the screen's root window; fails while the
  // pointer is on another X screen.
  Result<mediadevices::frames::Point> QueryPointer();

 private:
  struct Impl;
  explicit ShmReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::desktop::x11_capture::detail
