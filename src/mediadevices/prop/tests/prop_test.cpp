#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "mediadevices/prop/constraints.hpp"
#include "mediadevices/prop/detail/text.hpp"
#include "mediadevices/prop/media.hpp"

namespace lumora::mediadevices::prop {
namespace {

using namespace std::chrono_literals;

// Constraints that answer a fixed distance and preferred value and count
// their comparisons.
class FixedInt final : public IntConstraint {
 public:
  explicit FixedInt(Distance answer, std::optional<int> value = std::nullopt)
      : answer_(answer), value_(value) {}
  Distance Compare(int) const override { return ++calls_, answer_; }
  std::optional<int> Value() const override { return value_; }
  std::string ToString() const override { return "fixed int"; }
  int calls() const { return calls_; }

 private:
  Distance answer_;
  std::optional<int> value_;
  mutable int calls_ = 0;
};

class FixedFloat final : public FloatConstraint {
 public:
  explicit FixedFloat(Distance answer) : answer_(answer) {}
  Distance Compare(float) const override { return ++calls_, answer_; }
  std::optional<float> Value() const override { return 25.0f; }
  std::string ToString() const override { return "fixed float"; }
  int calls() const { return calls_; }

 private:
  Distance answer_;
  mutable int calls_ = 0;
};

class FixedBool final : public BoolConstraint {
 public:
  FixedBool(Distance answer, bool value) : answer_(answer), value_(value) {}
  Distance Compare(bool) const override { return answer_; }
  bool Value() const override { return value_; }
  std::string ToString() const override { return value_ ? "true (fixed)" : "false (fixed)"; }

 private:
  Distance answer_;
  bool value_;
};

const Distance kReject{5, false};

Media WithID(const std::string& id) {
  Media m;
  m.DeviceID = id;
  return m;
}

TEST(StringTest, IdealValue) {
  String s("a");
  EXPECT_EQ(s.Compare("a"), (Distance{0, true}));
  EXPECT_EQ(s.Compare("A"), (Distance{1, true})) << "byte for byte";
  EXPECT_EQ(s.Compare(""), (Distance{1, true}));
  EXPECT_EQ(s.Value(), std::optional<std::string>("a"));
  EXPECT_EQ(s.ToString(), "a (ideal)");
}

TEST(FitnessDistanceTest, NoConstraintsFitAnything) {
  Media m = WithID("whatever");
  m.Width = 1920;
  m.FrameRate = 30;
  EXPECT_EQ(MediaConstraints{}.FitnessDistance(m), (Distance{0, true}));
  EXPECT_EQ(MediaConstraints{}.FitnessDistance(Media{}), (Distance{0, true}));
}

TEST(FitnessDistanceTest, DeviceIdScoresZeroOrOne) {
  MediaConstraints c;
  c.DeviceID = std::make_shared<String>("a");
  EXPECT_EQ(c.FitnessDistance(WithID("a")), (Distance{0, true}));
  EXPECT_EQ(c.FitnessDistance(WithID("b")), (Distance{1, true}));
}

TEST(FitnessDistanceTest, SumsPresentConstraints) {
  MediaConstraints c;
  c.DeviceID = std::make_shared<String>("a");
  c.Width = std::make_shared<FixedInt>(Distance{0.25, true});
  c.IsFloat = std::make_shared<FixedBool>(Distance{0.5, true}, true);
  EXPECT_EQ(c.FitnessDistance(WithID("b")), (Distance{1.75, true}));
}

TEST(FitnessDistanceTest, FrameRateIsComparedOnlyForAPositiveRate) {
  auto rate = std::make_shared<FixedFloat>(kReject);
  MediaConstraints c;
  c.FrameRate = rate;
  Media m;
  EXPECT_EQ(c.FitnessDistance(m), (Distance{0, true})) << "rate 0";
  m.FrameRate = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(c.FitnessDistance(m), (Distance{0, true})) << "no rate";
  EXPECT_EQ(rate->calls(), 0);
  m.FrameRate = 30;
  EXPECT_EQ(c.FitnessDistance(m), (Distance{0, false}));
  EXPECT_EQ(rate->calls(), 1);
}

TEST(FitnessDistanceTest, FirstUnsatisfiedConstraintEndsTheWalk) {
  auto height = std::make_shared<FixedInt>(kReject);
  auto channels = std::make_shared<FixedInt>(Distance{1, true});
  MediaConstraints c;
  c.DeviceID = std::make_shared<String>("a");
  c.Height = height;
  c.ChannelCount = channels;  // after Height in the walk
  EXPECT_EQ(c.FitnessDistance(WithID("b")), (Distance{0, false}));
  EXPECT_EQ(height->calls(), 1);
  EXPECT_EQ(channels->calls(), 0);
}

TEST(FitnessDistanceTest, SampleSizeIsNotCompared) {
  auto size = std::make_shared<FixedInt>(kReject);
  MediaConstraints c;
  c.SampleSize = size;
  EXPECT_EQ(c.FitnessDistance(Media{}), (Distance{0, true}));
  EXPECT_EQ(size->calls(), 0);
}

TEST(MergeTest, NonZeroFieldsWinAndBooleansAlwaysCopy) {
  Media m = WithID("old");
  m.Width = 640;
  m.Height = 480;
  m.FrameFormat = "I420";
  m.Latency = 20ms;
  m.IsFloat = true;
  m.IsInterleaved = true;

  Media other;
  other.Height = 720;
  other.FrameRate = 30;
  other.SampleRate = 48000;
  other.IsInterleaved = true;
  m.Merge(other);

  EXPECT_EQ(m.DeviceID, "old");
  EXPECT_EQ(m.Width, 640) << "a zero width keeps the old one";
  EXPECT_EQ(m.Height, 720);
  EXPECT_EQ(m.FrameRate, 30);
  EXPECT_EQ(m.FrameFormat, "I420");
  EXPECT_EQ(m.Latency, 20ms);
  EXPECT_EQ(m.SampleRate, 48000);
  EXPECT_FALSE(m.IsFloat) << "a false IsFloat overwrites a true one";
  EXPECT_TRUE(m.IsInterleaved);
}

TEST(MergeConstraintsTest, DeviceIdOnlyChangesDeviceId) {
  Media m;
  m.Width = 1280;
  m.IsBigEndian = true;
  Media want = m;
  want.DeviceID = "x";
  MediaConstraints c;
  c.DeviceID = std::make_shared<String>("x");
  ASSERT_TRUE(m.MergeConstraints(c).has_value());
  EXPECT_EQ(m.String(), want.String());
}

TEST(MergeConstraintsTest, PreferredValuesOfPresentConstraints) {
  Media m;
  m.Width = 1;
  m.Height = 2;
  m.IsFloat = true;
  MediaConstraints c;
  c.Width = std::make_shared<FixedInt>(Distance{}, 800);
  c.Height = std::make_shared<FixedInt>(Distance{}, std::nullopt);  // no preferred value
  c.FrameRate = std::make_shared<FixedFloat>(Distance{});
  c.IsFloat = std::make_shared<FixedBool>(Distance{}, false);  // written although false
  ASSERT_TRUE(m.MergeConstraints(c).has_value());
  EXPECT_EQ(m.Width, 800);
  EXPECT_EQ(m.Height, 2);
  EXPECT_EQ(m.FrameRate, 25.0f);
  EXPECT_FALSE(m.IsFloat);
}

TEST(MergeConstraintsTest, APlainDurationIsRefused) {
  Media m;
  MediaConstraints c;
  c.DeviceID = std::make_shared<String>("x");
  c.DiscardFramesOlderThan = 1s;
  Status s = m.MergeConstraints(c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "unsupported property type");
  EXPECT_EQ(m.DeviceID, "") << "nothing changed";
}

TEST(TextTest, ConstraintsWithOnlyADeviceId) {
  MediaConstraints c;
  c.DeviceID = std::make_shared<String>("x");
  EXPECT_EQ(c.String(),
            "DeviceID: x (ideal)\n"
            "VideoConstraints:\n"
            "  Width: any\n"
            "  Height: any\n"
            "  FrameRate: any\n"
            "  FrameFormat: any\n"
            "  DiscardFramesOlderThan: 0s\n"
            "AudioConstraints:\n"
            "  ChannelCount: any\n"
            "  Latency: any\n"
            "  SampleRate: any\n"
            "  SampleSize: any\n"
            "  IsBigEndian: any\n"
            "  IsFloat: any\n"
            "  IsInterleaved: any");
  c.IsFloat = std::make_shared<FixedBool>(Distance{}, true);
  EXPECT_NE(c.String().find("\n  IsFloat: true (fixed)\n"), std::string::npos);
}

TEST(TextTest, Media) {
  Media m = WithID("3f1c");
  m.Width = 1920;
  m.Height = 1080;
  m.FrameRate = 29.97f;
  m.FrameFormat = "RGBA";
  m.Latency = 20ms;
  m.SampleRate = 48000;
  m.IsInterleaved = true;
  EXPECT_EQ(m.String(),
            "DeviceID: 3f1c\n"
            "Video:\n"
            "  Width: 1920\n"
            "  Height: 1080\n"
            "  FrameRate: 29.97\n"
            "  FrameFormat: RGBA\n"
            "  DiscardFramesOlderThan: 0s\n"
            "Audio:\n"
            "  ChannelCount: 0\n"
            "  Latency: 20ms\n"
            "  SampleRate: 48000\n"
            "  SampleSize: 0\n"
            "  IsBigEndian: false\n"
            "  IsFloat: false\n"
            "  IsInterleaved: true");
}

TEST(TextTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {33ms, "33ms"},
      {1'234'567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-33ms, "-33ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TextTest, Floats) {
  struct Case {
    float f;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {30, "30"},
      {29.97f, "29.97"},
      {0.5f, "0.5"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-05"},
      {123456, "123456"},
      {1e6f, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
      {std::nanf(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::FormatFloat(c.f), c.want) << c.want;
}

}  // namespace
}  // namespace lumora::mediadevices::prop
