#include "remote_desktop/screens/screen_registry.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "desktop/x11_capture/screen.hpp"
#include "desktop/x11_geometry/geometry.hpp"
#include "mediadevices/driver/manager.hpp"
#include "remote_desktop/screens/detail/text.hpp"

namespace lumora::remote_desktop::screens {
namespace {

bool IsScreen(const MediaDeviceInfo& d) { return d.DeviceType == mediadevices::driver::kDeviceTypeScreen; }

// Removes, on every way out of a refresh, the drivers it registered and did
// not commit.
class AddedDrivers {
 public:
  explicit AddedDrivers(const fallbackScreenSource& source) : source_(source) {}
  ~AddedDrivers() {
    for (const std::string& id : ids_) {
      if (!kept_.contains(id) && source_.remove) source_.remove(id);
    }
  }
  AddedDrivers(const AddedDrivers&) = delete;
  AddedDrivers& operator=(const AddedDrivers&) = delete;

  void Add(std::string id) { ids_.push_back(std::move(id)); }
  void Commit(std::set<std::string> kept) { kept_ = std::move(kept); }

 private:
  const fallbackScreenSource& source_;
  std::vector<std::string> ids_;
  std::set<std::string> kept_;
};

}  // namespace

std::string X11ScreenLabel(int index) { return "X11Screen" + std::to_string(index); }

Result<std::vector<MediaDeviceInfo>> fallbackScreenRegistry::refresh(const fallbackScreenSource& source) {
  std::lock_guard lock(mu);
  Result<std::vector<Rectangle>> rects = source.bounds();
  if (!rects) return std::move(rects).error();
  if (rects->empty()) return Fail(std::string(kErrNoDisplay));
  const int n = static_cast<int>(rects->size());
  for (int i = 0; i < n; ++i) {
    if ((*rects)[i].Empty()) return Fail(detail::WithIndex(kErrInvalidBounds, i));
  }

  std::map<std::string, MediaDeviceInfo> earlier;
  for (MediaDeviceInfo& d : source.enumerate()) earlier.emplace(d.DeviceID, std::move(d));

  std::map<int, MediaDeviceInfo> chosen;
  std::vector<int> open;
  for (int i = 0; i < n; ++i) {
    const auto last = devices.find(i);
    if (last != devices.end()) {
      const auto now = earlier.find(last->second.DeviceID);
      if (now != earlier.end() && IsScreen(now->second) && now->second.Label == X11ScreenLabel(i)) {
        chosen[i] = now->second;
        continue;
      }
    }
    open.push_back(i);
  }

  AddedDrivers added(source);
  std::vector<MediaDeviceInfo> fresh;
  if (!open.empty()) {
    source.initialize();
    for (MediaDeviceInfo& d : source.enumerate()) {
      if (earlier.contains(d.DeviceID) || !IsScreen(d)) continue;
      added.Add(d.DeviceID);
      fresh.push_back(std::move(d));
    }
  }
  for (int i : open) {
    const MediaDeviceInfo* found = nullptr;
    int candidates = 0;
    for (const MediaDeviceInfo& d : fresh) {
      if (d.Label == X11ScreenLabel(i) && d.Bounds == (*rects)[i]) {
        found = &d;
        ++candidates;
      }
    }
    if (candidates != 1) return Fail(detail::WithIndex(kErrAmbiguousDriver, i));
    chosen[i] = *found;
  }
  for (auto& [i, d] : chosen) d.Bounds = (*rects)[i];

  Result<std::vector<Rectangle>> again = source.bounds();
  if (!again) return std::move(again).error();
  if (*again != *rects) return Fail(std::string(kErrTopologyChanged));

  for (const auto& [i, d] : devices) {
    const auto now = chosen.find(i);
    if (now == chosen.end() || now->second.DeviceID != d.DeviceID) {
      if (source.remove) source.remove(d.DeviceID);
    }
  }
  std::set<std::string> kept;
  std::vector<MediaDeviceInfo> out;
  for (const auto& [i, d] : chosen) {
    kept.insert(d.DeviceID);
    out.push_back(d);
  }
  added.Commit(std::move(kept));
  devices = std::move(chosen);
  return out;
}

std::vector<MediaDeviceInfo> fallbackScreenRegistry::Devices() const {
  std::lock_guard lock(mu);
  std::vector<MediaDeviceInfo> out;
  for (const auto& [i, d] : devices) out.push_back(d);
  return out;
}

fallbackScreenRegistry& x11DesktopScreens() {
  static fallbackScreenRegistry registry;
  return registry;
}

Result<std::vector<Rectangle>> nativeFallbackScreenBounds() {
  std::vector<Rectangle> rects = desktop::x11_geometry::GetAllScreenBounds();
  if (rects.empty()) return Fail(std::string(kErrNoX11Display));
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (rects[i].Empty()) return Fail(detail::WithIndex(kErrX11DisplayUnavailable, static_cast<int>(i)));
  }
  return rects;
}

fallbackScreenSource X11ScreenSource(std::shared_ptr<foundation::clock::Clock> clock) {
  clock = foundation::clock::Required(std::move(clock), "the X11 screen source");
  return {
      .bounds = nativeFallbackScreenBounds,
      .initialize = [clock] { desktop::x11_capture::Initialize(mediadevices::driver::GetManager(), clock); },
      .enumerate = [] { return mediadevices::EnumerateDevices(); },
      .remove = [](const std::string& id) { mediadevices::driver::GetManager().Delete(id); },
  };
}

Result<std::vector<MediaDeviceInfo>> initializeFallbackRemoteDesktopScreens(
    std::shared_ptr<foundation::clock::Clock> clock) {
  return x11DesktopScreens().refresh(X11ScreenSource(std::move(clock)));
}

std::vector<MediaDeviceInfo> remoteDesktopScreenDevices(std::vector<MediaDeviceInfo> devices) {
  std::erase_if(devices, [](const MediaDeviceInfo& d) { return !IsScreen(d); });
  std::stable_sort(devices.begin(), devices.end(), [](const MediaDeviceInfo& a, const MediaDeviceInfo& b) {
    if (a.Bounds.Min.Y != b.Bounds.Min.Y) return a.Bounds.Min.Y < b.Bounds.Min.Y;
    if (a.Bounds.Min.X != b.Bounds.Min.X) return a.Bounds.Min.X < b.Bounds.Min.X;
    return a.Label < b.Label;
  });
  return devices;
}

}  // namespace lumora::remote_desktop::screens
