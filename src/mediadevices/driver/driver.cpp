#include "mediadevices/driver/driver.hpp"

#include <utility>

namespace lumora::mediadevices::driver {

FilterFn FilterVideoRecorder() {
  return [](const Driver& d) { return dynamic_cast<const VideoRecorder*>(&d) != nullptr; };
}

FilterFn FilterAudioRecorder() {
  return [](const Driver& d) { return dynamic_cast<const AudioRecorder*>(&d) != nullptr; };
}

FilterFn FilterDeviceType(DeviceType t) {
  return [t = std::move(t)](const Driver& d) { return d.Info().DeviceType == t; };
}

FilterFn FilterNot(FilterFn f) {
  return [f = std::move(f)](const Driver& d) { return f && !f(d); };
}

FilterFn FilterAndOf(std::vector<FilterFn> filters) {
  return [filters = std::move(filters)](const Driver& d) {
    for (const FilterFn& f : filters) {
      if (f && !f(d)) return false;
    }
    return true;
  };
}

}  // namespace lumora::mediadevices::driver
