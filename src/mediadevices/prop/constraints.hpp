#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mediadevices/frames/format.hpp"

// What a caller asks of a capture driver, as constraints on each media
// property.
namespace lumora::mediadevices::prop {

// How far an actual value is from what a constraint prefers (0 is a perfect
// fit), and whether the value satisfies the constraint at all.
struct Distance {
  double distance = 0;
  bool ok = true;

  friend bool operator==(const Distance&, const Distance&) = default;
};

// The constraint kinds. Each scores an actual value (Compare), tells the
// value it prefers (Value) and has a text form for debug logging
// (ToString).
class IntConstraint {
 public:
  virtual ~IntConstraint() = default;
  virtual Distance Compare(int actual) const = 0;
  virtual std::optional<int> Value() const = 0;
  virtual std::string ToString() const = 0;
};

class FloatConstraint {
 public:
  virtual ~FloatConstraint() = default;
  virtual Distance Compare(float actual) const = 0;
  virtual std::optional<float> Value() const = 0;
  virtual std::string ToString() const = 0;
};

class DurationConstraint {
 public:
  virtual ~DurationConstraint() = default;
  virtual Distance Compare(std::chrono::nanoseconds actual) const = 0;
  virtual std::optional<std::chrono::nanoseconds> Value() const = 0;
  virtual std::string ToString() const = 0;
};

class FrameFormatConstraint {
 public:
  virtual ~FrameFormatConstraint() = default;
  virtual Distance Compare(const frames::frame::Format& actual) const = 0;
  virtual std::optional<frames::frame::Format> Value() const = 0;
  virtual std::string ToString() const = 0;
};

class StringConstraint {
 public:
  virtual ~StringConstraint() = default;
  virtual Distance Compare(const std::string& actual) const = 0;
  virtual std::optional<std::string> Value() const = 0;
  virtual std::string ToString() const = 0;
};

class BoolConstraint {
 public:
  virtual ~BoolConstraint() = default;
  virtual Distance Compare(bool actual) const = 0;
  virtual bool Value() const = 0;
  virtual std::string ToString() const = 0;
};

// The string constraint the system uses: an ideal value. Any actual value
// satisfies it, at distance 0 when equal byte for byte and 1 otherwise.
class String final : public StringConstraint {
 public:
  explicit String(std::string value) : value_(std::move(value)) {}

  Distance Compare(const std::string& actual) const override { return {actual == value_ ? 0.0 : 1.0, true}; }
  std::optional<std::string> Value() const override { return value_; }
  // "<value> (ideal)".
  std::string ToString() const override { return value_ + " (ideal)"; }

 private:
  std::string value_;
};

// Every constraint field may be absent (empty). The fields correspond one to
// one, in the same order, to those of Media.
struct VideoConstraints {
  std::shared_ptr<const IntConstraint> Width;
  std::shared_ptr<const IntConstraint> Height;
  std::shared_ptr<const FloatConstraint> FrameRate;
  std::shared_ptr<const FrameFormatConstraint> FrameFormat;
  // A plain duration, not a constraint; requests leave it zero.
  std::chrono::nanoseconds DiscardFramesOlderThan{0};
};

struct AudioConstraints {
  std::shared_ptr<const IntConstraint> ChannelCount;
  std::shared_ptr<const DurationConstraint> Latency;
  std::shared_ptr<const IntConstraint> SampleRate;
  std::shared_ptr<const IntConstraint> SampleSize;
  std::shared_ptr<const BoolConstraint> IsBigEndian;
  std::shared_ptr<const BoolConstraint> IsFloat;
  std::shared_ptr<const BoolConstraint> IsInterleaved;
};

struct Media;

// The video and audio constraints are reached directly (c.Width).
struct MediaConstraints : VideoConstraints, AudioConstraints {
  std::shared_ptr<const StringConstraint> DeviceID;

  // The sum of the distances of the present constraints to the media's
  // values, in the order DeviceID, Width, Height, FrameFormat, FrameRate (only
  // when the media's frame rate is above 0), SampleRate, Latency,
  // ChannelCount, IsBigEndian, IsFloat, IsInterleaved; SampleSize is not
  // compared. The first constraint that the media does not satisfy gives
  // {0, false}. No constraints give {0, true}.
  Distance FitnessDistance(const Media& media) const;

  // A multi-line text for debug logging: one "<name>: <value>" line per
  // field, nested records as "<name>:" with their fields indented by two
  // more spaces; an absent constraint prints "any".
  std::string String() const;
};

}  // namespace lumora::mediadevices::prop
