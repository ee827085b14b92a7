#include "mediadevices/mediadevices/mediadevices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mediadevices/driver/manager.hpp"
#include "mediadevices/frames/image.hpp"
#include "mediadevices/mediadevices/media_stream.hpp"
#include "mediadevices/track/video_track.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::mediadevices {
namespace {

// What a fake adapter was asked to do, and how it answers.
struct Script {
  std::mutex mu;
  int opens = 0;
  int closes = 0;
  int records = 0;
  std::string open_error;
  std::optional<prop::Media> recorded;
  std::vector<prop::Media> properties;
  // What the reader was given.
  std::optional<frames::video::CursorCapturePolicy> policy;
  bool state_handler = false;
  bool frame_handler = false;
};

// Frames of the adapter's size whose first pixel is the frame's number.
class FakeReader final : public frames::video::Reader,
                         public frames::video::CursorCapturePolicySetter,
                         public frames::video::CursorStateReporter,
                         public frames::video::CursorFrameReporter {
 public:
  FakeReader(std::shared_ptr<Script> script, int width, int height)
      : script_(std::move(script)), width_(width), height_(height) {}
  frames::video::ReadResult Read() override {
    auto img = frames::NewRGBA(frames::Rect(0, 0, width_, height_));
    img->Pix[0] = static_cast<std::uint8_t>(n_++);
    return {img, {}, Ok()};
  }
  void SetCursorCapturePolicy(frames::video::CursorCapturePolicy policy) override {
    std::lock_guard lock(script_->mu);
    script_->policy = std::move(policy);
  }
  void SetCursorStateHandler(frames::video::CursorStateHandler handler) override {
    std::lock_guard lock(script_->mu);
    script_->state_handler = static_cast<bool>(handler);
  }
  void SetCursorFrameHandler(frames::video::CursorFrameHandler handler) override {
    std::lock_guard lock(script_->mu);
    script_->frame_handler = static_cast<bool>(handler);
  }

 private:
  std::shared_ptr<Script> script_;
  int width_;
  int height_;
  std::atomic<int> n_{0};
};

class FakeAdapter : public driver::Adapter {
 public:
  explicit FakeAdapter(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Status Close() override {
    std::lock_guard lock(script_->mu);
    ++script_->closes;
    return Ok();
  }
  Status Open() override {
    std::lock_guard lock(script_->mu);
    ++script_->opens;
    if (!script_->open_error.empty()) return Fail(script_->open_error);
    return Ok();
  }
  std::vector<prop::Media> Properties() override {
    std::lock_guard lock(script_->mu);
    return script_->properties;
  }

 protected:
  std::shared_ptr<Script> script_;
};

class VideoAdapter final : public FakeAdapter, public driver::VideoRecorder {
 public:
  using FakeAdapter::FakeAdapter;
  Result<std::shared_ptr<frames::video::Reader>> VideoRecord(const prop::Media& media) override {
    std::lock_guard lock(script_->mu);
    ++script_->records;
    script_->recorded = media;
    return std::shared_ptr<frames::video::Reader>(std::make_shared<FakeReader>(
        script_, media.Width > 0 ? media.Width : 64, media.Height > 0 ? media.Height : 48));
  }
};

class AudioAdapter final : public FakeAdapter, public driver::AudioRecorder {
 public:
  using FakeAdapter::FakeAdapter;
  Result<std::shared_ptr<audio::Reader>> AudioRecord(const prop::Media&) override {
    std::lock_guard lock(script_->mu);
    ++script_->records;
    return std::shared_ptr<audio::Reader>();
  }
};

// A width constraint that no value satisfies.
class NoWidth final : public prop::IntConstraint {
 public:
  prop::Distance Compare(int) const override { return {0, false}; }
  std::optional<int> Value() const override { return std::nullopt; }
  std::string ToString() const override { return "none"; }
};

// A width constraint that prefers `value` and accepts anything.
class IdealWidth final : public prop::IntConstraint {
 public:
  explicit IdealWidth(int value) : value_(value) {}
  prop::Distance Compare(int actual) const override { return {actual == value_ ? 0.0 : 1.0, true}; }
  std::optional<int> Value() const override { return value_; }
  std::string ToString() const override { return std::to_string(value_) + " (ideal)"; }

 private:
  int value_;
};

constexpr std::string_view kTestTag = "mediadevices-test";

struct FakeDevice {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<driver::Driver> driver;

  std::string ID() const { return driver->ID(); }
  int Opens() const {
    std::lock_guard lock(script->mu);
    return script->opens;
  }
  int Closes() const {
    std::lock_guard lock(script->mu);
    return script->closes;
  }
  int Records() const {
    std::lock_guard lock(script->mu);
    return script->records;
  }
};

// Registers fake drivers in the process-wide registry and deletes them
// again at the end of each test.
class MediaDevicesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (foundation::logger::Instance() != nullptr) {
      foundation::logger::SetWriter(foundation::logger::StdoutWriter());
      foundation::logger::SetDebug(false);
    }
    for (const auto& found :
         driver::GetManager().Query([](const driver::Driver& d) { return d.Info().Name == kTestTag; })) {
      driver::GetManager().Delete(found->ID());
    }
  }

  template <typename A = VideoAdapter>
  FakeDevice Add(const std::string& label, std::string device_type, float priority = 0,
                 std::vector<prop::Media> properties = {prop::Media{}}) {
    FakeDevice f;
    f.script->properties = std::move(properties);
    const std::string name = std::string(kTestTag);
    EXPECT_TRUE(driver::GetManager().Register(std::make_shared<A>(f.script),
                                              driver::Info{.Label = label,
                                                           .DeviceType = std::move(device_type),
                                                           .Priority = priority,
                                                           .Bounds = frames::Rect(0, 0, 640, 480),
                                                           .Name = name}));
    for (const auto& found : driver::GetManager().Query(
             [&](const driver::Driver& d) { return d.Info().Name == name && d.Info().Label == label; })) {
      f.driver = found;
    }
    EXPECT_TRUE(f.driver) << label;
    return f;
  }

  static MediaStreamConstraints Screen(MediaOption video = [](MediaTrackConstraints&) {}) {
    MediaStreamConstraints c;
    c.Video = std::move(video);
    c.Codec = codec::NewCodecSelector();
    return c;
  }

  static MediaOption WantDevice(const std::string& id) {
    return [id](MediaTrackConstraints& c) { c.DeviceID = std::make_shared<prop::String>(id); };
  }

  // The device id of the one track of a stream.
  static std::string TrackID(const std::shared_ptr<MediaStream>& s) {
    std::vector<std::shared_ptr<track::Track>> tracks = s->GetTracks();
    EXPECT_EQ(tracks.size(), 1u);
    return tracks.empty() ? std::string() : tracks[0]->ID();
  }
};

TEST_F(MediaDevicesTest, EnumerateListsRecordersWithTheirInformation) {
  FakeDevice screen = Add("Screen 1", "screen");
  FakeDevice camera = Add("Camera", "camera");
  FakeDevice mic = Add<AudioAdapter>("Microphone", "microphone");

  std::vector<MediaDeviceInfo> devices;
  for (const MediaDeviceInfo& d : EnumerateDevices()) {
    if (d.DeviceID == screen.ID() || d.DeviceID == camera.ID() || d.DeviceID == mic.ID())
      devices.push_back(d);
  }
  ASSERT_EQ(devices.size(), 3u);
  for (const MediaDeviceInfo& d : devices) {
    EXPECT_EQ(d.Bounds, frames::Rect(0, 0, 640, 480));
    if (d.DeviceID == screen.ID()) {
      EXPECT_EQ(d.Kind, track::MediaDeviceType::VideoInput);
      EXPECT_EQ(d.Label, "Screen 1");
      EXPECT_EQ(d.DeviceType, "screen");
    } else if (d.DeviceID == camera.ID()) {
      EXPECT_EQ(d.Kind, track::MediaDeviceType::VideoInput);
      EXPECT_EQ(d.DeviceType, "camera");
    } else {
      EXPECT_EQ(d.Kind, track::MediaDeviceType::AudioInput);
      EXPECT_EQ(d.Label, "Microphone");
    }
  }
  EXPECT_EQ(screen.Opens(), 0) << "enumeration opens nothing";
}

// Each case registers screens with priorities and properties, asks for a
// screen and names the label that must be chosen.
TEST_F(MediaDevicesTest, SelectionByFitnessAndPriority) {
  struct Offer {
    std::string label;
    float priority;
    int widths;  // number of property records, of widths 100, 200, ...
  };
  struct Case {
    const char* name;
    std::vector<Offer> screens;
    // The label whose driver id is wanted; empty: no constraint.
    std::string want_device;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"equal fit, higher priority wins", {{"a", 0, 1}, {"b", 0.5f, 1}, {"c", 0.25f, 1}}, "", "b"},
      {"the wanted device beats a small priority", {{"a", 0, 1}, {"b", 0.5f, 1}}, "a", "a"},
      {"a priority above the distance of 1 beats the wanted device", {{"a", 0, 1}, {"b", 1.5f, 1}}, "a", "b"},
      {"several property records of one driver", {{"a", 0, 3}, {"b", 0, 0}}, "", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, FakeDevice> devices;
    for (const Offer& s : c.screens) {
      std::vector<prop::Media> props;
      for (int i = 1; i <= s.widths; ++i) {
        prop::Media m;
        m.Width = 100 * i;
        props.push_back(m);
      }
      devices[s.label] = Add(s.label, "screen", s.priority, props);
    }
    MediaStreamConstraints constraints = Screen();
    if (!c.want_device.empty()) constraints.Video = WantDevice(devices[c.want_device].ID());
    Result<std::shared_ptr<MediaStream>> stream = GetDisplayMedia(constraints);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(TrackID(*stream), devices[c.chosen].ID());
    for (const auto& t : (*stream)->GetTracks()) EXPECT_TRUE(t->Close());
    for (auto& [label, d] : devices) {
      EXPECT_EQ(d.driver->Status(), driver::kStateClosed) << label;
      EXPECT_EQ(d.Records(), label == c.chosen ? 1 : 0) << label;
    }
    TearDown();
  }
}

TEST_F(MediaDevicesTest, RecorderGetsTheWishesWithTheDriversValuesOverThem) {
  prop::Media offer;
  offer.Height = 480;
  offer.FrameRate = 30;
  FakeDevice screen = Add("s", "screen", 0, {offer});
  Result<std::shared_ptr<MediaStream>> stream = GetDisplayMedia(Screen([&](MediaTrackConstraints& c) {
    c.DeviceID = std::make_shared<prop::String>("some other id");
    c.Width = std::make_shared<IdealWidth>(640);
  }));
  ASSERT_TRUE(stream) << stream.error().message();
  std::lock_guard lock(screen.script->mu);
  ASSERT_TRUE(screen.script->recorded);
  EXPECT_EQ(screen.script->recorded->DeviceID, screen.ID()) << "the driver's own id wins over the wish";
  EXPECT_EQ(screen.script->recorded->Width, 640) << "a wish the driver leaves open is kept";
  EXPECT_EQ(screen.script->recorded->Height, 480);
  EXPECT_EQ(screen.script->recorded->FrameRate, 30);
}

TEST_F(MediaDevicesTest, NothingFitsIsNotFoundAndTheDebugTextSaysSo) {
  static testing::test_support::TempDir logs;
  if (foundation::logger::Instance() == nullptr) foundation::logger::Init({.LogsPath = logs.str()});
  auto log = std::make_shared<testing::test_support::CaptureWriter>();
  foundation::logger::SetWriter(log);
  foundation::logger::SetDebug(true);
  FakeDevice screen = Add("s", "screen");
  Result<std::shared_ptr<MediaStream>> stream =
      GetDisplayMedia(Screen([](MediaTrackConstraints& c) { c.Width = std::make_shared<NoWidth>(); }));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), errNotFound);
  const std::string text = log->Text();
  EXPECT_NE(text.find("============ Found Properties ============"), std::string::npos) << text;
  EXPECT_NE(text.find("=============== Constraints =============="), std::string::npos);
  EXPECT_NE(text.find("  Width: none"), std::string::npos) << "the constraints' text form";
  EXPECT_NE(text.find("================ Best Fit ================\n\nNot found"), std::string::npos) << text;
  EXPECT_EQ(screen.Records(), 0);
  EXPECT_EQ(screen.driver->Status(), driver::kStateClosed);
}

TEST_F(MediaDevicesTest, PropertyQueryOpensOnlyClosedDriversAndSkipsThoseThatFail) {
  FakeDevice closed = Add("closed", "screen", 1);
  FakeDevice open = Add("open", "screen");
  FakeDevice broken = Add("broken", "screen", 5);
  broken.script->open_error = "no display";
  ASSERT_TRUE(open.driver->Open());

  Result<std::shared_ptr<MediaStream>> stream = GetDisplayMedia(Screen(WantDevice("nobody")));
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string chosen = TrackID(*stream);
  EXPECT_NE(chosen, broken.ID()) << "a driver that cannot be opened is no candidate";
  EXPECT_EQ(broken.Opens(), 1);
  EXPECT_EQ(chosen, closed.ID());
  EXPECT_EQ(closed.Opens(), 2) << "once for its properties, once for the track";
  EXPECT_EQ(closed.Closes(), 1);
  EXPECT_EQ(open.driver->Status(), driver::kStateOpened) << "an already open driver stays open";
  EXPECT_EQ(open.Closes(), 0);
  for (const auto& t : (*stream)->GetTracks()) EXPECT_TRUE(t->Close());
}

TEST_F(MediaDevicesTest, RecordingDriverChosenAgainFailsWithItsStateError) {
  FakeDevice screen = Add("s", "screen");
  Result<std::shared_ptr<MediaStream>> first = GetDisplayMedia(Screen(WantDevice(screen.ID())));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(screen.driver->Status(), driver::kStateRunning);
  Result<std::shared_ptr<MediaStream>> second = GetDisplayMedia(Screen(WantDevice(screen.ID())));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), driver::kErrAlreadyOpened);
  EXPECT_EQ(screen.driver->Status(), driver::kStateRunning) << "the first stream keeps recording";
}

TEST_F(MediaDevicesTest, StreamCursorSettingsWinOverTheVideoOption) {
  FakeDevice screen = Add("s", "screen");
  MediaStreamConstraints c = Screen([](MediaTrackConstraints& t) {
    t.cursorCapturePolicy = std::string(frames::video::kCursorCapturePolicyEmbedded);
  });
  c.CursorCapturePolicy = std::string(frames::video::kCursorCapturePolicySeparate);
  c.OnCursorState = [](const frames::video::CursorCaptureState&) {};
  Result<std::shared_ptr<MediaStream>> stream = GetDisplayMedia(c);
  ASSERT_TRUE(stream) << stream.error().message();
  std::lock_guard lock(screen.script->mu);
  EXPECT_EQ(screen.script->policy, std::optional<std::string>("separate"));
  EXPECT_TRUE(screen.script->state_handler);
  EXPECT_FALSE(screen.script->frame_handler) << "no frame handler was given";
}

TEST_F(MediaDevicesTest, EmptyPolicyIsStillHandedToTheReader) {
  FakeDevice screen = Add("s", "screen");
  ASSERT_TRUE(GetDisplayMedia(Screen()));
  std::lock_guard lock(screen.script->mu);
  EXPECT_EQ(screen.script->policy, std::optional<std::string>(""));
}

TEST_F(MediaDevicesTest, WithoutVideoTheStreamIsEmpty) {
  FakeDevice screen = Add("s", "screen");
  MediaStreamConstraints c;
  c.Audio = [](MediaTrackConstraints&) {};
  Result<std::shared_ptr<MediaStream>> display = GetDisplayMedia(c);
  ASSERT_TRUE(display) << display.error().message();
  EXPECT_TRUE((*display)->GetTracks().empty());
  Result<std::shared_ptr<MediaStream>> user = GetUserMedia(MediaStreamConstraints{});
  ASSERT_TRUE(user);
  EXPECT_TRUE((*user)->GetTracks().empty());
  EXPECT_EQ(screen.Opens(), 0);
}

TEST_F(MediaDevicesTest, ScreensAndOtherVideoDevicesAreKeptApart) {
  FakeDevice screen = Add("s", "screen", 10);
  Result<std::shared_ptr<MediaStream>> user = GetUserMedia(Screen());
  ASSERT_FALSE(user) << "a screen is not a user device";
  EXPECT_EQ(user.error().message(), errNotFound);
  FakeDevice camera = Add("c", "camera");
  user = GetUserMedia(Screen());
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(TrackID(*user), camera.ID());
  EXPECT_EQ(screen.Records(), 0);
}

TEST_F(MediaDevicesTest, UserMediaClosesTheVideoTrackWhenAudioFails) {
  FakeDevice camera = Add("c", "camera");
  struct Case {
    const char* name;
    bool audio_driver;
    std::string error;
  };
  for (const Case& c : {Case{"no audio driver", false, std::string(errNotFound)},
                        Case{"an audio driver", true, std::string(kErrAudioUnavailable)}}) {
    SCOPED_TRACE(c.name);
    std::optional<FakeDevice> mic;
    if (c.audio_driver) mic = Add<AudioAdapter>("m", "microphone");
    MediaStreamConstraints constraints = Screen();
    constraints.Audio = [](MediaTrackConstraints&) {};
    const int closes = camera.Closes();
    Result<std::shared_ptr<MediaStream>> stream = GetUserMedia(constraints);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), c.error);
    EXPECT_EQ(camera.driver->Status(), driver::kStateClosed) << "the video track was closed";
    EXPECT_GT(camera.Closes(), closes);
    if (mic) {
      EXPECT_EQ(mic->driver->Status(), driver::kStateClosed);
    }
  }
}

TEST_F(MediaDevicesTest, TrackReadsTheDriversFramesAndClosingItClosesTheDriver) {
  prop::Media offer;
  offer.Width = 32;
  offer.Height = 16;
  FakeDevice screen = Add("s", "screen", 0, {offer});
  Result<std::shared_ptr<MediaStream>> stream = GetDisplayMedia(Screen());
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::shared_ptr<track::Track>> video_tracks = (*stream)->GetVideoTracks();
  ASSERT_EQ(video_tracks.size(), 1u);
  EXPECT_TRUE((*stream)->GetAudioTracks().empty());
  auto track = std::dynamic_pointer_cast<track::VideoTrack>(video_tracks[0]);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->ID(), screen.ID());
  Result<prop::Media> size = track::detectCurrentVideoProp(*track->Broadcaster());
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(size->Width, 32);
  EXPECT_EQ(size->Height, 16);
  ASSERT_TRUE(track->Close());
  EXPECT_EQ(screen.driver->Status(), driver::kStateClosed);
}

TEST(MediaStreamTest, HoldsEachTrackOnceAndFiltersByKind) {
  auto selector = codec::NewCodecSelector();
  auto source = [] {
    class S final : public track::VideoSource {
     public:
      Status Close() override { return Ok(); }
      std::string ID() override { return "s"; }
      frames::video::ReadResult Read() override {
        return {frames::NewRGBA(frames::Rect(0, 0, 2, 2)), {}, Ok()};
      }
    };
    return std::make_shared<S>();
  };
  std::shared_ptr<track::Track> a = track::NewVideoTrack(source(), selector);
  std::shared_ptr<track::Track> b = track::NewVideoTrack(source(), selector);
  std::shared_ptr<MediaStream> s = NewMediaStream({a, a, nullptr});
  EXPECT_EQ(s->GetTracks().size(), 1u);
  s->AddTrack(a);
  s->AddTrack(b);
  EXPECT_EQ(s->GetTracks(), (std::vector<std::shared_ptr<track::Track>>{a, b}));
  EXPECT_EQ(s->GetVideoTracks().size(), 2u);
  EXPECT_TRUE(s->GetAudioTracks().empty());
  s->RemoveTrack(a);
  s->RemoveTrack(a);
  EXPECT_EQ(s->GetTracks(), (std::vector<std::shared_ptr<track::Track>>{b}));
}

}  // namespace
}  // namespace lumora::mediadevices
