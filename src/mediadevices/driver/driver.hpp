#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/frames/video_reader.hpp"
#include "mediadevices/prop/media.hpp"

namespace lumora::mediadevices::audio {
// The audio reader of audio capture drivers; only its name is used here.
class Reader;
}  // namespace lumora::mediadevices::audio

namespace lumora::mediadevices::driver::availability {
// The answer of IsAvailable for a driver whose adapter cannot tell.
inline constexpr std::string_view ErrUnimplemented = "not implemented";
}  // namespace lumora::mediadevices::driver::availability

// The capture driver contract: what a capture back-end implements (Adapter
// and a recorder), and what the driver registry hands out (Driver).
namespace lumora::mediadevices::driver {

// The kind of device; screen capture drivers are "screen".
using DeviceType = std::string;
inline constexpr std::string_view kDeviceTypeScreen = "screen";

// Driver selection subtracts it from the fitness distance of each of the
// driver's properties: a higher priority favours the driver.
using Priority = float;

struct Info {
  // The display's name or a label given by the back-end.
  std::string Label;
  driver::DeviceType DeviceType;
  driver::Priority Priority = 0;
  // The captured area on the desktop; empty when unknown.
  frames::Rectangle Bounds;
  std::string Name;
};

// "closed", "opened" or "running".
using State = std::string;
inline constexpr std::string_view kStateClosed = "closed";
inline constexpr std::string_view kStateOpened = "opened";
inline constexpr std::string_view kStateRunning = "running";

// The refusals of the driver's state changes.
inline constexpr std::string_view kErrAlreadyOpened = "invalid state: driver is already opened";
inline constexpr std::string_view kErrClosed = "invalid state: driver is closed";
inline constexpr std::string_view kErrAlreadyRunning = "invalid state: driver is already running";
// The refusal of an adapter that is neither a VideoRecorder nor an
// AudioRecorder.
inline constexpr std::string_view kErrNotRecorder = "adapter has to be either VideoRecorder/AudioRecorder";

// Implemented by each capture back-end, together with VideoRecorder or
// AudioRecorder.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Status Close() = 0;
  virtual Status Open() = 0;
  // The media the adapter can deliver; asked only while it is open.
  virtual std::vector<prop::Media> Properties() = 0;
};

class VideoRecorder {
 public:
  virtual ~VideoRecorder() = default;
  // Starts recording; the reader belongs to the caller.
  virtual Result<std::shared_ptr<frames::video::Reader>> VideoRecord(const prop::Media& media) = 0;
};

class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  virtual Result<std::shared_ptr<audio::Reader>> AudioRecord(const prop::Media& media) = 0;
};

// Optional for adapters; every registered driver offers it.
class AvailabilityAdapter {
 public:
  virtual ~AvailabilityAdapter() = default;
  virtual Result<bool> IsAvailable() = 0;
};

// What the registry holds and hands out. Every driver is also an
// AvailabilityAdapter and either a VideoRecorder or an AudioRecorder,
// matching its adapter (ask with dynamic_cast).
//
// Every member may be called from any task: Open, Properties,
// VideoRecord/AudioRecord and Close of one driver run one at a time, each
// waiting for the one under way (an adapter's operations never overlap).
// ID, Info and Status do not wait.
class Driver {
 public:
  virtual ~Driver() = default;
  // State change to "closed" with the adapter's Close; always allowed.
  virtual lumora::Status Close() = 0;
  // The random id given at registration.
  virtual std::string ID() const = 0;
  // The information given at registration.
  virtual driver::Info Info() const = 0;
  // State change to "opened" (only from "closed") with the adapter's Open.
  virtual lumora::Status Open() = 0;
  // Empty while closed; otherwise the adapter's properties, each with the
  // driver's id as DeviceID.
  virtual std::vector<prop::Media> Properties() = 0;
  virtual State Status() const = 0;
};

// A predicate over a driver. It runs under the registry's lock and must not
// call back into the registry.
using FilterFn = std::function<bool(const Driver&)>;

// The driver offers VideoRecord.
FilterFn FilterVideoRecorder();
// The driver offers AudioRecord.
FilterFn FilterAudioRecorder();
// Info().DeviceType equals `t` exactly.
FilterFn FilterDeviceType(DeviceType t);
// The negation of `f`.
FilterFn FilterNot(FilterFn f);
// True when every filter is true, evaluated in order up to the first false
// one; no filters give true. Empty filters count as true.
FilterFn FilterAndOf(std::vector<FilterFn> filters);
template <typename... F>
FilterFn FilterAnd(F... filters) {
  return FilterAndOf(std::vector<FilterFn>{FilterFn(std::move(filters))...});
}

}  // namespace lumora::mediadevices::driver
