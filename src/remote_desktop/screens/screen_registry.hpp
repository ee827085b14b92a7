#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"

// The screens of an X11 desktop: one capture driver chosen per desktop
// rectangle, kept from refresh to refresh while it still fits, so that the
// tunnels of several browsers share the drivers (and their captures).
namespace lumora::remote_desktop::screens {

using mediadevices::MediaDeviceInfo;
using mediadevices::frames::Rectangle;

// Errors of the X11 rectangle source.
inline constexpr std::string_view kErrNoX11Display = "X11 reported no active desktop display";
// "%d": the display's index.
inline constexpr std::string_view kErrX11DisplayUnavailable =
    "X11 display %d is unavailable during enumeration";
// Errors of a refresh.
inline constexpr std::string_view kErrNoDisplay = "no active desktop display";
inline constexpr std::string_view kErrInvalidBounds = "desktop display %d has invalid bounds";
inline constexpr std::string_view kErrAmbiguousDriver =
    "desktop display %d has no unambiguous capture driver";
inline constexpr std::string_view kErrTopologyChanged =
    "desktop display topology changed during enumeration; retry opening the desktop";

// The label the X11 screen driver of display i carries: "X11Screen" and i.
std::string X11ScreenLabel(int index);

// What a registry works with, called in this order by a refresh: the
// current desktop rectangles, the registration of fresh capture drivers,
// the enumeration of every registered driver, and the removal of one.
struct fallbackScreenSource {
  std::function<Result<std::vector<Rectangle>>()> bounds;
  std::function<void()> initialize;
  std::function<std::vector<MediaDeviceInfo>()> enumerate;
  std::function<void(const std::string& deviceID)> remove;
};

// One capture driver per desktop rectangle, by display index.
class fallbackScreenRegistry {
 public:
  // Chooses the driver of every display: the one of the last refresh while
  // it is still registered as that display's screen, else the one new
  // driver that the source's registration made for it (label and bounds
  // match). The chosen devices carry their display's rectangle as bounds.
  // Drivers that are no longer chosen are removed, and so is every driver
  // this refresh registered and did not choose; a failed refresh changes
  // nothing else. The devices in display order.
  Result<std::vector<MediaDeviceInfo>> refresh(const fallbackScreenSource& source);

  // The choice of the last successful refresh, in display order.
  std::vector<MediaDeviceInfo> Devices() const;

 private:
  mutable std::mutex mu;
  std::map<int, MediaDeviceInfo> devices;  // guarded by mu
};

// The process-wide registry of the X11 desktop, shared by all tunnels.
fallbackScreenRegistry& x11DesktopScreens();

// The X11 desktop rectangles, one per X screen as its capture driver
// registers it (a screen spread over several monitors is one rectangle):
// kErrNoX11Display without one, kErrX11DisplayUnavailable for an empty one.
Result<std::vector<Rectangle>> nativeFallbackScreenBounds();

// The source over the X11 desktop and the process's driver registry; the
// captures it registers follow `clock` (required).
fallbackScreenSource X11ScreenSource(std::shared_ptr<foundation::clock::Clock> clock);

// A refresh of x11DesktopScreens() with X11ScreenSource(clock).
Result<std::vector<MediaDeviceInfo>> initializeFallbackRemoteDesktopScreens(
    std::shared_ptr<foundation::clock::Clock> clock);

// The entries of device type "screen", sorted stably by top edge, then left
// edge, then label (byte order).
std::vector<MediaDeviceInfo> remoteDesktopScreenDevices(std::vector<MediaDeviceInfo> devices);

}  // namespace lumora::remote_desktop::screens
