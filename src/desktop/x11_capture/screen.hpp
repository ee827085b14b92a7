#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "mediadevices/driver/driver.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/prop/media.hpp"

// Capture of X11 screens: one capture driver per X screen of the default
// display, reading the whole screen through shared memory and delivering
// RGBA frames (or I420 frames when the consumer asks for them) with the
// pointer handled as the cursor capture policy asks. With the DAMAGE
// extension a recording captures when the screen changes, at most once a
// frame interval; without it, once per frame tick.
namespace lumora::desktop::x11_capture {

// The label and device id of X screen n: "X11Screen" and n in decimal.
std::string ScreenLabel(int num);

// The pixel format of every frame.
inline constexpr std::string_view kFrameFormatRGBA = "RGBA";
// The error of a read after the recording's screen was closed.
inline constexpr std::string_view kErrClosed = "screen capture is closed";

// Registers one adapter per X screen of the default display with the
// registry (the process's by default), device type "screen", label
// ScreenLabel(n) and the screen's desktop rectangle as bounds. Every call
// registers a fresh set; a display that cannot be opened registers nothing.
// Their recordings' ticks follow `clock` (required).
void Initialize(std::shared_ptr<foundation::clock::Clock> clock);
void Initialize(mediadevices::driver::Manager& manager, std::shared_ptr<foundation::clock::Clock> clock);

// When a recording captures: on change where the server reports changes
// (on every tick where it cannot), or on every tick.
enum class CaptureTiming { kOnChange, kEveryTick };

// The capture adapter of one X screen.
class Screen final : public mediadevices::driver::Adapter, public mediadevices::driver::VideoRecorder {
 public:
  // The recordings' ticks follow `clock` (required).
  Screen(int num, std::shared_ptr<foundation::clock::Clock> clock,
         CaptureTiming timing = CaptureTiming::kOnChange);
  ~Screen() override;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Frees the shared image, closes the capture connection and stops the
  // running recording; always succeeds.
  Status Close() override;
  // Opens the capture connection and the shared image of the screen.
  Status Open() override;
  // One entry: DeviceID ScreenLabel(num), the open image's width and height,
  // FrameFormat "RGBA".
  std::vector<mediadevices::prop::Media> Properties() override;
  // Starts a recording at media.FrameRate frames per second (10 when it is
  // 0) and returns its reader, a CursorStateReader. Its frames are one RGBA
  // (or I420) image overwritten by the next Read. On change, a read waits
  // until the screen or the pointer changed, or a frame is requested
  // (FrameRequester), and never returns sooner than one frame interval after
  // the previous capture began; the first read captures at once.
  Result<std::shared_ptr<mediadevices::frames::video::Reader>> VideoRecord(
      const mediadevices::prop::Media& media) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::desktop::x11_capture
