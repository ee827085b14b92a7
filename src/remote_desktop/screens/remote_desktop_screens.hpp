#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "mediadevices/frames/cursor.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"

// The screens one tunnel offers: their detection (Wayland back-end or the
// X11 screen registry), the screen a session starts on, and the switch
// between screens.
namespace lumora::remote_desktop::screens {

using mediadevices::MediaDeviceInfo;
using mediadevices::frames::Rectangle;

// The device id of the all-displays entry, recognised by it alone.
inline constexpr std::string_view kAllDisplaysDeviceID = "zk-all-displays-v1";
// The start option that picks the screen under the pointer.
inline constexpr std::string_view kInitialScreenCursor = "cursor";

// Log texts.
inline constexpr std::string_view kLogWaylandUnavailable =
    "Wayland unattended desktop capture is unavailable";
inline constexpr std::string_view kLogFallbackUnavailable = "Desktop capture fallback is unavailable";
inline constexpr std::string_view kLogScreens = "Screens:";

bool IsAllDisplaysEntry(const MediaDeviceInfo& device);

// The Wayland capture back-end as screen detection uses it.
class WaylandScreenBackend {
 public:
  struct Prepared {
    // This is a Wayland session the back-end serves.
    bool handled = false;
    // Set when it serves the session but cannot capture.
    Status err;
  };
  virtual ~WaylandScreenBackend() = default;
  // Registers the back-end's screen capture drivers.
  virtual Prepared InitializeMediaDevices() = 0;
};

// One pointer sample of a screen; see the cursor transport.
using CursorSampler = std::function<Result<mediadevices::frames::video::CursorCaptureFrame>()>;
// Makes a sampler for a desktop rectangle; an empty one when none can be
// made.
using CursorSamplerFactory = std::function<CursorSampler(const Rectangle& bounds)>;

// The index of the screen a session starts on among the physical screens:
// 0, unless `options` is an object whose "initialScreen" is "cursor" and
// there are two screens or more; then the first screen (all-displays entry
// and screens without bounds skipped) whose pointer sample succeeds, is
// "native", visible and inside the screen; 0 when none.
int initialRemoteDesktopScreen(const std::vector<MediaDeviceInfo>& devices, const nlohmann::json& options,
                               const CursorSamplerFactory& newSampler);

// What a screen switch asks of the rest of the tunnel.
class ScreenSwitchHost {
 public:
  virtual ~ScreenSwitchHost() = default;
  // Releases this tunnel's stream of screen `index`.
  virtual void disableRemoteDesktopScreenStream(int index) = 0;
  // Opens (or joins) the stream of the current screen and shows it.
  virtual Status enableCurrentRemoteDesktopStream() = 0;
  // Clears the annotation overlay, when the tunnel has one.
  virtual void resetRemoteDesktopAnnotations() = 0;
  virtual void invalidateRemoteDesktopCursorCapture() = 0;
};

// The offered screens and the current one, as one value.
struct ScreenSnapshot {
  std::vector<MediaDeviceInfo> devices;
  int current = -1;
  // The current entry as it was last made current; empty bounds without
  // one.
  MediaDeviceInfo currentDevice;

  bool CurrentValid() const { return current >= 0 && current < static_cast<int>(devices.size()); }
};

// The screens of one tunnel. Detection runs under its own lock; the device
// list and the current index are guarded by a second lock, held only to
// read or write them (never across detection, a stream change or a host
// call), so the quality monitor and the cursor workers can read them at
// any time.
class RemoteDesktopScreens {
 public:
  struct Backends {
    // None: no Wayland back-end, the X11 path is taken.
    std::shared_ptr<WaylandScreenBackend> wayland;
    // The X11 screens; initializeFallbackRemoteDesktopScreens(clock) when
    // empty.
    std::function<Result<std::vector<MediaDeviceInfo>>()> fallback;
    // The clock of the captures that fallback registers: required when
    // `fallback` is empty.
    std::shared_ptr<foundation::clock::Clock> clock;
    // Every registered driver; EnumerateDevices when empty.
    std::function<std::vector<MediaDeviceInfo>()> enumerate;
  };

  explicit RemoteDesktopScreens(Backends backends);

  // Runs `initialize` under the detection lock when this tunnel never did,
  // or when `force`, and marks the tunnel initialised.
  void runRemoteDesktopInitialization(bool force, const std::function<void()>& initialize);
  // Detection once per tunnel, or again.
  void initRemoteDesktop();
  void refreshRemoteDesktop();
  // Fills the device list: the Wayland screens when the back-end serves
  // the session (none when it fails), else the X11 registry's screens (none
  // when it fails), and logs them.
  void detectRemoteDesktopDevices();

  std::vector<MediaDeviceInfo> remoteDesktopDevices() const;
  void setRemoteDesktopDevices(std::vector<MediaDeviceInfo> devices);
  int remoteDesktopCurrentIndex() const;
  // Makes `index` current; the current device becomes that entry when the
  // index is valid.
  void setRemoteDesktopCurrentIndex(int index);
  // The current entry, made the current device again (it may have been
  // re-detected); none for an invalid index.
  std::optional<MediaDeviceInfo> refreshCurrentDevice();
  ScreenSnapshot Snapshot() const;

  // Shows screen `index`: false for an index outside the list; true at once
  // for the current one. Otherwise the current screen's stream is released,
  // the overlay reset, and the new screen's stream enabled; when that fails
  // the cursor capture is invalidated and the old screen made current and
  // its stream enabled again, and the result is false.
  bool switchRemoteDesktopScreen(int index, ScreenSwitchHost& host);

 private:
  Backends backends_;

  std::mutex remoteDesktopInitMu;
  bool remoteDesktopInitialized = false;  // guarded by remoteDesktopInitMu

  mutable std::mutex mu_;
  std::vector<MediaDeviceInfo> remoteDesktopDevices_;  // guarded by mu_
  int remoteDesktopCurrentIndex_ = -1;                 // guarded by mu_
  MediaDeviceInfo remoteDesktopCurrentDevice_;         // guarded by mu_
};

}  // namespace lumora::remote_desktop::screens
