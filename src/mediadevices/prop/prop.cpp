#include <string>
#include <string_view>
#include <vector>

#include "mediadevices/prop/constraints.hpp"
#include "mediadevices/prop/detail/text.hpp"
#include "mediadevices/prop/media.hpp"

namespace lumora::mediadevices::prop {
namespace {

// The lines of a debug text, nested records indented two spaces a level.
class Lines {
 public:
  void Field(std::string_view name, std::string_view value) {
    lines_.push_back(Indent() + std::string(name) + ": " + std::string(value));
  }
  void Begin(std::string_view name) {
    lines_.push_back(Indent() + std::string(name) + ":");
    ++depth_;
  }
  void End() { --depth_; }
  std::string Join() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  std::string Indent() const { return std::string(static_cast<std::size_t>(depth_) * 2, ' '); }

  std::vector<std::string> lines_;
  int depth_ = 0;
};

template <typename C>
std::string ConstraintText(const std::shared_ptr<const C>& c) {
  return c == nullptr ? std::string("any") : c->ToString();
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

// Adds the distance of one present constraint; false when the walk ends.
template <typename C, typename V>
bool Add(const std::shared_ptr<const C>& c, const V& actual, double& sum) {
  if (c == nullptr) return true;
  Distance d = c->Compare(actual);
  if (!d.ok) return false;
  sum += d.distance;
  return true;
}

// Writes the preferred value of a present constraint of the kinds with an
// optional value.
template <typename C, typename V>
void Prefer(const std::shared_ptr<const C>& c, V& field) {
  if (c == nullptr) return;
  if (auto v = c->Value()) field = *v;
}

void PreferBool(const std::shared_ptr<const BoolConstraint>& c, bool& field) {
  if (c != nullptr) field = c->Value();
}

}  // namespace

void Media::Merge(const Media& other) {
  if (!other.DeviceID.empty()) DeviceID = other.DeviceID;
  if (other.Width != 0) Width = other.Width;
  if (other.Height != 0) Height = other.Height;
  if (other.FrameRate != 0) FrameRate = other.FrameRate;
  if (!other.FrameFormat.empty()) FrameFormat = other.FrameFormat;
  if (other.DiscardFramesOlderThan.count() != 0) DiscardFramesOlderThan = other.DiscardFramesOlderThan;
  if (other.ChannelCount != 0) ChannelCount = other.ChannelCount;
  if (other.Latency.count() != 0) Latency = other.Latency;
  if (other.SampleRate != 0) SampleRate = other.SampleRate;
  if (other.SampleSize != 0) SampleSize = other.SampleSize;
  IsBigEndian = other.IsBigEndian;
  IsFloat = other.IsFloat;
  IsInterleaved = other.IsInterleaved;
}

Status Media::MergeConstraints(const MediaConstraints& c) {
  if (c.DiscardFramesOlderThan.count() != 0) return Error(std::string(kErrUnsupportedPropertyType));
  Prefer(c.DeviceID, DeviceID);
  Prefer(c.Width, Width);
  Prefer(c.Height, Height);
  Prefer(c.FrameRate, FrameRate);
  Prefer(c.FrameFormat, FrameFormat);
  Prefer(c.ChannelCount, ChannelCount);
  Prefer(c.Latency, Latency);
  Prefer(c.SampleRate, SampleRate);
  Prefer(c.SampleSize, SampleSize);
  PreferBool(c.IsBigEndian, IsBigEndian);
  PreferBool(c.IsFloat, IsFloat);
  PreferBool(c.IsInterleaved, IsInterleaved);
  return Ok();
}

std::string Media::String() const {
  Lines l;
  l.Field("DeviceID", DeviceID);
  l.Begin("Video");
  l.Field("Width", std::to_string(Width));
  l.Field("Height", std::to_string(Height));
  l.Field("FrameRate", detail::FormatFloat(FrameRate));
  l.Field("FrameFormat", FrameFormat);
  l.Field("DiscardFramesOlderThan", detail::FormatDuration(DiscardFramesOlderThan));
  l.End();
  l.Begin("Audio");
  l.Field("ChannelCount", std::to_string(ChannelCount));
  l.Field("Latency", detail::FormatDuration(Latency));
  l.Field("SampleRate", std::to_string(SampleRate));
  l.Field("SampleSize", std::to_string(SampleSize));
  l.Field("IsBigEndian", BoolText(IsBigEndian));
  l.Field("IsFloat", BoolText(IsFloat));
  l.Field("IsInterleaved", BoolText(IsInterleaved));
  l.End();
  return l.Join();
}

Distance MediaConstraints::FitnessDistance(const Media& media) const {
  double sum = 0;
  bool ok = Add(DeviceID, media.DeviceID, sum) && Add(Width, media.Width, sum) &&
            Add(Height, media.Height, sum) && Add(FrameFormat, media.FrameFormat, sum) &&
            (!(media.FrameRate > 0) || Add(FrameRate, media.FrameRate, sum)) &&
            Add(SampleRate, media.SampleRate, sum) && Add(Latency, media.Latency, sum) &&
            Add(ChannelCount, media.ChannelCount, sum) && Add(IsBigEndian, media.IsBigEndian, sum) &&
            Add(IsFloat, media.IsFloat, sum) && Add(IsInterleaved, media.IsInterleaved, sum);
  if (!ok) return {0, false};
  return {sum, true};
}

std::string MediaConstraints::String() const {
  Lines l;
  l.Field("DeviceID", ConstraintText(DeviceID));
  l.Begin("VideoConstraints");
  l.Field("Width", ConstraintText(Width));
  l.Field("Height", ConstraintText(Height));
  l.Field("FrameRate", ConstraintText(FrameRate));
  l.Field("FrameFormat", ConstraintText(FrameFormat));
  l.Field("DiscardFramesOlderThan", detail::FormatDuration(DiscardFramesOlderThan));
  l.End();
  l.Begin("AudioConstraints");
  l.Field("ChannelCount", ConstraintText(ChannelCount));
  l.Field("Latency", ConstraintText(Latency));
  l.Field("SampleRate", ConstraintText(SampleRate));
  l.Field("SampleSize", ConstraintText(SampleSize));
  l.Field("IsBigEndian", ConstraintText(IsBigEndian));
  l.Field("IsFloat", ConstraintText(IsFloat));
  l.Field("IsInterleaved", ConstraintText(IsInterleaved));
  l.End();
  return l.Join();
}

}  // namespace lumora::mediadevices::prop
