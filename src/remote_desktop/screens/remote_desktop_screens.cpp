#include "remote_desktop/screens/remote_desktop_screens.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "remote_desktop/screens/screen_registry.hpp"

namespace lumora::remote_desktop::screens {
namespace {

std::string DevicesText(const std::vector<MediaDeviceInfo>& devices) {
  std::string out = "[";
  for (const MediaDeviceInfo& d : devices) {
    if (out.size() > 1) out += " ";
    out += "{" + d.DeviceID + " " + d.Label + " " + d.DeviceType + " (" + std::to_string(d.Bounds.Min.X) +
           "," + std::to_string(d.Bounds.Min.Y) + ")-(" + std::to_string(d.Bounds.Max.X) + "," +
           std::to_string(d.Bounds.Max.Y) + ")}";
  }
  return out + "]";
}

}  // namespace

bool IsAllDisplaysEntry(const MediaDeviceInfo& device) { return device.DeviceID == kAllDisplaysDeviceID; }

int initialRemoteDesktopScreen(const std::vector<MediaDeviceInfo>& devices, const nlohmann::json& options,
                               const CursorSamplerFactory& newSampler) {
  const bool byCursor = options.is_object() && options.contains("initialScreen") &&
                        options["initialScreen"].is_string() &&
                        options["initialScreen"].get<std::string>() == kInitialScreenCursor;
  if (!byCursor || devices.size() < 2 || !newSampler) return 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const MediaDeviceInfo& d = devices[i];
    if (IsAllDisplaysEntry(d) || d.Bounds.Empty()) continue;
    CursorSampler sample = newSampler(d.Bounds);
    if (!sample) continue;
    Result<mediadevices::frames::video::CursorCaptureFrame> frame = sample();
    if (!frame) continue;
    if (frame->Mode != mediadevices::frames::video::kCursorCaptureModeNative || !frame->Visible) continue;
    if (frame->X >= 0 && frame->X < d.Bounds.Dx() && frame->Y >= 0 && frame->Y < d.Bounds.Dy()) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

RemoteDesktopScreens::RemoteDesktopScreens(Backends backends) : backends_(std::move(backends)) {
  if (!backends_.fallback) {
    backends_.fallback =
        [clock = foundation::clock::Required(backends_.clock, "the remote desktop's X11 screens")] {
          return initializeFallbackRemoteDesktopScreens(clock);
        };
  }
  if (!backends_.enumerate) backends_.enumerate = [] { return mediadevices::EnumerateDevices(); };
}

void RemoteDesktopScreens::runRemoteDesktopInitialization(bool force,
                                                          const std::function<void()>& initialize) {
  std::lock_guard lock(remoteDesktopInitMu);
  if (remoteDesktopInitialized && !force) return;
  if (initialize) initialize();
  remoteDesktopInitialized = true;
}

void RemoteDesktopScreens::initRemoteDesktop() {
  runRemoteDesktopInitialization(false, [this] { detectRemoteDesktopDevices(); });
}

void RemoteDesktopScreens::refreshRemoteDesktop() {
  runRemoteDesktopInitialization(true, [this] { detectRemoteDesktopDevices(); });
}

void RemoteDesktopScreens::detectRemoteDesktopDevices() {
  std::vector<MediaDeviceInfo> devices;
  WaylandScreenBackend::Prepared wayland;
  if (backends_.wayland) wayland = backends_.wayland->InitializeMediaDevices();
  if (wayland.handled) {
    if (!wayland.err) {
      foundation::logger::Info(kLogWaylandUnavailable);
      foundation::logger::Error(wayland.err.error().message());
    } else {
      devices = remoteDesktopScreenDevices(backends_.enumerate());
    }
  } else {
    Result<std::vector<MediaDeviceInfo>> x11 = backends_.fallback();
    if (!x11) {
      foundation::logger::Info(kLogFallbackUnavailable);
      foundation::logger::Error(x11.error().message());
    } else {
      devices = *std::move(x11);
    }
  }
  foundation::logger::Info(kLogScreens, DevicesText(devices), devices.size());
  setRemoteDesktopDevices(std::move(devices));
}

std::vector<MediaDeviceInfo> RemoteDesktopScreens::remoteDesktopDevices() const {
  std::lock_guard lock(mu_);
  return remoteDesktopDevices_;
}

void RemoteDesktopScreens::setRemoteDesktopDevices(std::vector<MediaDeviceInfo> devices) {
  std::lock_guard lock(mu_);
  remoteDesktopDevices_ = std::move(devices);
}

int RemoteDesktopScreens::remoteDesktopCurrentIndex() const {
  std::lock_guard lock(mu_);
  return remoteDesktopCurrentIndex_;
}

void RemoteDesktopScreens::setRemoteDesktopCurrentIndex(int index) {
  std::lock_guard lock(mu_);
  remoteDesktopCurrentIndex_ = index;
  if (index >= 0 && index < static_cast<int>(remoteDesktopDevices_.size())) {
    remoteDesktopCurrentDevice_ = remoteDesktopDevices_[static_cast<std::size_t>(index)];
  }
}

std::optional<MediaDeviceInfo> RemoteDesktopScreens::refreshCurrentDevice() {
  std::lock_guard lock(mu_);
  const int i = remoteDesktopCurrentIndex_;
  if (i < 0 || i >= static_cast<int>(remoteDesktopDevices_.size())) return std::nullopt;
  remoteDesktopCurrentDevice_ = remoteDesktopDevices_[static_cast<std::size_t>(i)];
  return remoteDesktopCurrentDevice_;
}

ScreenSnapshot RemoteDesktopScreens::Snapshot() const {
  std::lock_guard lock(mu_);
  return {remoteDesktopDevices_, remoteDesktopCurrentIndex_, remoteDesktopCurrentDevice_};
}

bool RemoteDesktopScreens::switchRemoteDesktopScreen(int index, ScreenSwitchHost& host) {
  const ScreenSnapshot before = Snapshot();
  if (index < 0 || index >= static_cast<int>(before.devices.size())) return false;
  if (index == before.current) return true;

  if (before.current >= 0) host.disableRemoteDesktopScreenStream(before.current);
  host.resetRemoteDesktopAnnotations();

  setRemoteDesktopCurrentIndex(index);
  Status enabled = host.enableCurrentRemoteDesktopStream();
  if (enabled) return true;

  foundation::logger::Error(enabled.error().message());
  host.invalidateRemoteDesktopCursorCapture();
  setRemoteDesktopCurrentIndex(before.current);
  {
    // The old entry as the current device again, also when the old index is
    // no longer valid.
    std::lock_guard lock(mu_);
    remoteDesktopCurrentDevice_ = before.currentDevice;
  }
  if (before.CurrentValid()) {
    if (Status back = host.enableCurrentRemoteDesktopStream(); !back)
      foundation::logger::Error(back.error().message());
  }
  return false;
}

}  // namespace lumora::remote_desktop::screens
