#include "remote_desktop/screen_streams/screen_streams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock/clock.hpp"
#include "mediadevices/track/video_track.hpp"

namespace lumora::remote_desktop::screen_streams {
namespace {

using mediadevices::frames::Rect;
namespace video = mediadevices::frames::video;

// A capture source that counts its closes.
class FakeCapture final : public mediadevices::track::Source {
 public:
  explicit FakeCapture(std::string id) : id_(std::move(id)) {}
  Status Close() override {
    ++closes;
    return Ok();
  }
  std::string ID() override { return id_; }
  std::atomic<int> closes{0};

 private:
  std::string id_;
};

// Opens one video track per screen stream over a fake capture whose frames
// are 64 x 36 images of one grey level; counts the opens and fails the ones
// it is told to.
class CountingOpener final : public StreamOpener {
 public:
  Result<std::shared_ptr<mediadevices::MediaStream>> OpenScreen(
      const mediadevices::MediaStreamConstraints& c, const screens::MediaDeviceInfo& entry) override {
    ++opens;
    if (failNext) {
      failNext = false;
      return Fail("capture busy");
    }
    mediadevices::MediaTrackConstraints tc;
    if (c.Video) c.Video(tc);
    lastDeviceID = tc.DeviceID ? tc.DeviceID->Value().value_or("") : "";
    lastFrameRate = tc.FrameRate ? tc.FrameRate->Value().value_or(0) : 0;
    lastEntry = entry.DeviceID;
    auto capture = std::make_shared<FakeCapture>(entry.DeviceID);
    captures.push_back(capture);
    auto reader = std::make_shared<video::ReaderFunc>([level = std::make_shared<std::uint8_t>(0)] {
      auto img = mediadevices::frames::NewRGBA(Rect(0, 0, 64, 36));
      std::memset(img->Pix.data(), ++*level, img->Pix.size());
      return video::ReadResult{img, {}, Ok()};
    });
    return mediadevices::NewMediaStream(
        {mediadevices::track::newVideoTrackFromReader(capture, reader, nullptr)});
  }
  Result<std::shared_ptr<mediadevices::MediaStream>> OpenUser(
      const mediadevices::MediaStreamConstraints&) override {
    return Fail("no other sources");
  }

  int opens = 0;
  bool failNext = false;
  std::string lastDeviceID;
  float lastFrameRate = 0;
  std::string lastEntry;
  std::vector<std::shared_ptr<FakeCapture>> captures;
};

// A tunnel as the streams see it: a connected peer that records what it was
// asked, and the quality profile of a level.
class FakeHost final : public SessionHost, public StreamQuality {
 public:
  bool remoteDesktopAllowed() override { return true; }
  bool remoteDesktopInteractionAllowed() override { return true; }
  Status Send(std::string_view, const nlohmann::json&) override { return Ok(); }
  bool HasPeer() override { return true; }
  bool PeerConnected() override { return connected; }
  Status AddStream(const std::shared_ptr<tunnel::peer::MediaStream>& s) override {
    added.push_back(s);
    return Ok();
  }
  Status RemoveStream(const std::shared_ptr<tunnel::peer::MediaStream>& s) override {
    removed.push_back(s);
    return Ok();
  }
  Status DetachTrackForReplacement(const std::shared_ptr<tunnel::peer::Track>&,
                                   const std::shared_ptr<tunnel::peer::MediaStream>&) override {
    ++detaches;
    return Ok();
  }
  Status ReplaceTrack(const std::shared_ptr<tunnel::peer::Track>& oldTrack,
                      const std::shared_ptr<tunnel::peer::Track>& newTrack,
                      const std::shared_ptr<tunnel::peer::MediaStream>& oldStream,
                      const std::shared_ptr<tunnel::peer::MediaStream>& newStream) override {
    if (failReplace) {
      failReplace = false;
      return Fail("sender gone");
    }
    replacedFrom = oldStream;
    replacedFromTrack = oldTrack;
    replacedWith = newStream;
    replacedTrack = newTrack;
    return Ok();
  }
  std::shared_ptr<const mediadevices::codec::CodecSelector> MediaCodecSelector() override { return nullptr; }
  bool PeerHasCodecSelector() override { return false; }
  void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector>) override {}
  std::optional<quality::StatsReport> GetStats() override { return std::nullopt; }
  void configureRemoteDesktopCodecSelector() override { ++configures; }
  quality::remoteDesktopQualityProfile remoteDesktopQualityProfile() override {
    return quality::QualityProfileForLevel(level);
  }
  int remoteDesktopEncoderBitrate() override { return bitrate; }
  void setRemoteDesktopEncoderBitrate(int b) override { bitrate = b; }
  void resetRemoteDesktopStats() override {}
  void CursorConstraints(int, mediadevices::MediaStreamConstraints& c) override {
    c.CursorCapturePolicy = std::string(video::kCursorCapturePolicyEmbedded);
  }

  bool connected = true;
  int level = 0;
  int bitrate = 0;
  int configures = 0;
  int detaches = 0;
  std::vector<std::shared_ptr<tunnel::peer::MediaStream>> added, removed;
  bool failReplace = false;
  std::shared_ptr<tunnel::peer::MediaStream> replacedFrom, replacedWith;
  std::shared_ptr<tunnel::peer::Track> replacedFromTrack, replacedTrack;
};

screens::MediaDeviceInfo Screen(std::string id, int x) {
  return {id, mediadevices::track::MediaDeviceType::VideoInput, id, "screen", Rect(x, 0, x + 64, 36)};
}

// One tunnel: its host, its screens and its streams on a shared registry.
struct Tunnel {
  Tunnel(std::shared_ptr<tunnel::streams::Streams> registry, std::shared_ptr<CountingOpener> opener)
      : streams(host, host, screens, std::move(registry), foundation::clock::SystemClock(),
                std::move(opener)) {
    screens.setRemoteDesktopDevices({Screen("left", 0), Screen("right", 64)});
    screens.setRemoteDesktopCurrentIndex(0);
  }
  FakeHost host;
  screens::RemoteDesktopScreens screens{{.clock = foundation::clock::SystemClock()}};
  RemoteDesktopStreams streams;
};

constexpr const char* kKey = "local-screen1";

class ScreenStreamsTest : public ::testing::Test {
 protected:
  std::shared_ptr<tunnel::streams::Streams> registry = std::make_shared<tunnel::streams::Streams>();
  std::shared_ptr<CountingOpener> opener = std::make_shared<CountingOpener>();
};

std::shared_ptr<mediadevices::track::VideoTrack> VideoOf(const std::shared_ptr<PeerStream>& s) {
  if (!s) return nullptr;
  auto tracks = s->Media()->GetVideoTracks();
  return tracks.empty() ? nullptr
                        : std::dynamic_pointer_cast<mediadevices::track::VideoTrack>(tracks.front());
}

TEST_F(ScreenStreamsTest, NamesAndConstraintsOfTheCurrentScreen) {
  Tunnel t(registry, opener);
  t.host.level = 1;
  EXPECT_EQ(t.streams.remoteDesktopStreamName(0), "screen1");
  EXPECT_EQ(t.streams.remoteDesktopStreamName(7), "screen8");
  Result<CurrentStream> cur = t.streams.currentRemoteDesktopStream();
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(cur->name, "screen1");
  ASSERT_TRUE(t.streams.enableCurrentRemoteDesktopStream().has_value());
  EXPECT_EQ(opener->lastDeviceID, "left");
  EXPECT_EQ(opener->lastFrameRate, 12) << "the profile's frame rate reaches the driver";

  t.screens.setRemoteDesktopDevices(
      {Screen("left", 0),
       {std::string(screens::kAllDisplaysDeviceID), {}, "all", "screen", Rect(0, 0, 128, 36)}});
  const std::string all = t.streams.remoteDesktopStreamName(1);
  EXPECT_EQ(all.rfind("screen-all-", 0), 0u);
  EXPECT_EQ(all.size(), std::string("screen-all-").size() + 36);
  EXPECT_EQ(t.streams.remoteDesktopStreamName(1), all) << "drawn once per tunnel";
  Tunnel other(registry, opener);
  other.screens.setRemoteDesktopDevices(t.screens.remoteDesktopDevices());
  EXPECT_NE(other.streams.remoteDesktopStreamName(1), all);

  t.screens.setRemoteDesktopCurrentIndex(5);
  Result<CurrentStream> invalid = t.streams.currentRemoteDesktopStream();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid remote desktop screen index");
}

TEST_F(ScreenStreamsTest, TwoTunnelsOnOneScreenShareOneCapture) {
  Tunnel a(registry, opener);
  Tunnel b(registry, opener);
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  ASSERT_TRUE(b.streams.enableCurrentRemoteDesktopStream().has_value());
  EXPECT_EQ(opener->opens, 1) << "one capture";
  EXPECT_EQ(registry->Uses(kKey), 2);
  EXPECT_TRUE(a.streams.HasRemoteDesktopVideoSources()) << "the opener put its transforms in front";
  EXPECT_FALSE(b.streams.HasRemoteDesktopVideoSources()) << "the joiner applied none";
  ASSERT_EQ(b.host.added.size(), 1u);
  EXPECT_EQ(b.host.added[0], registry->Lookup(kKey));
  auto track = VideoOf(a.streams.ShownStream("screen1"));
  ASSERT_NE(track, nullptr);
  EXPECT_TRUE(track->ShouldCopyFrames()) << "each encoder of the shared track copies its frames";

  a.streams.releaseRemoteDesktopStreams();
  EXPECT_EQ(registry->Uses(kKey), 1);
  EXPECT_EQ(opener->captures[0]->closes, 0) << "still running for the other tunnel";
  b.streams.releaseRemoteDesktopStreams();
  EXPECT_EQ(registry->Uses(kKey), 0);
  EXPECT_EQ(opener->captures[0]->closes, 1);
}

TEST_F(ScreenStreamsTest, EachTunnelReleasesExactlyTheUsesItTook) {
  Tunnel a(registry, opener);
  Tunnel b(registry, opener);
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value()) << "a second start";
  EXPECT_EQ(registry->Uses(kKey), 1) << "no second use";
  EXPECT_EQ(a.host.added.size(), 1u) << "added to the peer once";
  ASSERT_TRUE(b.streams.enableCurrentRemoteDesktopStream().has_value());
  EXPECT_EQ(registry->Uses(kKey), 2);

  // Releases of streams a tunnel does not hold change nothing.
  a.streams.disableStream("screen2");
  b.screens.setRemoteDesktopCurrentIndex(1);
  ASSERT_TRUE(b.streams.enableCurrentRemoteDesktopStream().has_value());
  a.streams.disableStream("screen2");
  EXPECT_EQ(registry->Uses("local-screen2"), 1);

  a.streams.releaseRemoteDesktopStreams();
  a.streams.releaseRemoteDesktopStreams();
  a.streams.disableStream("screen1");
  EXPECT_EQ(registry->Uses(kKey), 1) << "b's use stays";
  EXPECT_EQ(a.host.removed.size(), 1u);
  EXPECT_TRUE(a.streams.HeldStreamKeys().empty());
  EXPECT_EQ(b.streams.HeldStreamKeys(), (std::vector<std::string>{"local-screen1", "local-screen2"}));

  // A peer that connects after the start gets the stream at the next start.
  Tunnel late(registry, opener);
  late.host.connected = false;
  ASSERT_TRUE(late.streams.enableCurrentRemoteDesktopStream().has_value());
  EXPECT_TRUE(late.host.added.empty());
  late.host.connected = true;
  ASSERT_TRUE(late.streams.enableCurrentRemoteDesktopStream().has_value());
  EXPECT_EQ(late.host.added.size(), 1u);
  EXPECT_EQ(registry->Uses(kKey), 2);
}

TEST_F(ScreenStreamsTest, AStreamThatCannotBeOpenedTakesNoUse) {
  Tunnel a(registry, opener);
  opener->failNext = true;
  Status s = a.streams.enableCurrentRemoteDesktopStream();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "capture busy");
  EXPECT_EQ(registry->Uses(kKey), 0);
  EXPECT_TRUE(a.streams.HeldStreamKeys().empty());
  EXPECT_TRUE(a.host.added.empty());
}

TEST_F(ScreenStreamsTest, TheOnlyUserSwapsTheStreamInPlace) {
  Tunnel a(registry, opener);
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  auto before = registry->Lookup(kKey);
  a.host.level = 2;
  a.host.bitrate = 8000000;
  ASSERT_TRUE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(opener->opens, 2) << "reopened";
  EXPECT_EQ(opener->lastFrameRate, 8);
  EXPECT_EQ(opener->captures[0]->closes, 1) << "the old capture closed first";
  EXPECT_EQ(a.host.detaches, 1);
  auto after = registry->Lookup(kKey);
  EXPECT_NE(after, before);
  EXPECT_EQ(a.host.replacedWith, after) << "the sender got the new track";
  EXPECT_EQ(registry->Uses(kKey), 1);
  EXPECT_EQ(a.host.bitrate, 0) << "the encoder is configured afresh";
  EXPECT_TRUE(a.streams.HasRemoteDesktopVideoSources());

  // A swap whose reopen fails forgets the key: the tunnel shows nothing.
  opener->failNext = true;
  Status failed = a.streams.updateRemoteDesktopStreamQuality();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "capture busy");
  EXPECT_EQ(opener->captures[1]->closes, 1);
  EXPECT_EQ(registry->Uses(kKey), 0);
  EXPECT_TRUE(a.streams.HeldStreamKeys().empty());
}

// After a swap failed with the old stream closed, the peer still has the
// tunnel's video sender, empty. The next swap fills it with a stream opened
// afresh (or reports why it cannot); a start, a switch to another screen or
// the stop takes it off the peer.
TEST_F(ScreenStreamsTest, AFailedSwapLeavesItsSenderToTheNextSwap) {
  Tunnel a(registry, opener);
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  const auto first = a.streams.ShownStream("screen1");
  const auto firstTrack = first->Bound(VideoOf(first));
  opener->failNext = true;
  ASSERT_FALSE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(registry->Uses(kKey), 0);
  EXPECT_EQ(a.host.detaches, 1);

  opener->failNext = true;
  Status again = a.streams.updateRemoteDesktopStreamQuality();
  ASSERT_FALSE(again.has_value()) << "a swap that opened nothing is no success";
  EXPECT_EQ(again.error().message(), "capture busy");
  EXPECT_EQ(opener->opens, 3);
  EXPECT_EQ(registry->Uses(kKey), 0);

  a.host.level = 2;
  ASSERT_TRUE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(opener->opens, 4);
  EXPECT_EQ(opener->lastFrameRate, 8) << "opened at the new level";
  const auto refilled = registry->Lookup(kKey);
  ASSERT_NE(refilled, nullptr);
  EXPECT_EQ(registry->Uses(kKey), 1);
  EXPECT_EQ(a.streams.ShownStream("screen1"), refilled);
  EXPECT_EQ(a.host.replacedFrom, first) << "the empty sender got the new track";
  EXPECT_EQ(a.host.replacedFromTrack, firstTrack);
  EXPECT_EQ(a.host.replacedWith, refilled);
  EXPECT_EQ(a.host.added.size(), 1u) << "no second sender";
  EXPECT_EQ(a.host.detaches, 1) << "the sender was empty already";

  // It swaps as usual from here on.
  ASSERT_TRUE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(opener->opens, 5);
  EXPECT_EQ(a.host.replacedFrom, refilled);

  // A failed swap, then a start of the same screen: the empty sender goes
  // and the new stream is added.
  const auto beforeStart = a.streams.ShownStream("screen1");
  opener->failNext = true;
  ASSERT_FALSE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  ASSERT_EQ(a.host.removed.size(), 1u);
  EXPECT_EQ(a.host.removed[0], beforeStart);
  ASSERT_EQ(a.host.added.size(), 2u);
  EXPECT_EQ(a.host.added[1], registry->Lookup(kKey));
  EXPECT_EQ(registry->Uses(kKey), 1);

  // A failed swap, then a switch away: the empty sender leaves the peer.
  const auto beforeSwitch = a.streams.ShownStream("screen1");
  opener->failNext = true;
  ASSERT_FALSE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  a.streams.disableRemoteDesktopScreenStream(0);
  ASSERT_EQ(a.host.removed.size(), 2u);
  EXPECT_EQ(a.host.removed[1], beforeSwitch);
  a.screens.setRemoteDesktopCurrentIndex(1);
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  ASSERT_TRUE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(a.host.replacedWith, registry->Lookup("local-screen2"));
  a.streams.releaseRemoteDesktopStreams();
  EXPECT_EQ(a.host.removed.size(), 3u) << "nothing of the first screen is removed twice";
  EXPECT_EQ(registry->Uses("local-screen2"), 0);

  // A failed swap, then the stop: the empty sender leaves the peer too.
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  const auto beforeStop = a.streams.ShownStream("screen2");
  opener->failNext = true;
  ASSERT_FALSE(a.streams.updateRemoteDesktopStreamQuality().has_value());
  a.streams.releaseRemoteDesktopStreams();
  ASSERT_EQ(a.host.removed.size(), 4u);
  EXPECT_EQ(a.host.removed[3], beforeStop);
  EXPECT_TRUE(a.streams.updateRemoteDesktopStreamQuality().has_value()) << "stopped: nothing to swap";
  EXPECT_EQ(opener->opens, 12) << "the stopped swap opened nothing";
}

// The same for a tunnel that shares the screen with another: its failed
// swap gives back its use and nothing of the other's; its next swap reads
// the shared capture again through a stream of its own.
TEST_F(ScreenStreamsTest, AFailedSwapOfASharedStreamLeavesTheOthersUseAlone) {
  Tunnel a(registry, opener);
  Tunnel b(registry, opener);
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  ASSERT_TRUE(b.streams.enableCurrentRemoteDesktopStream().has_value());
  const auto shared = std::dynamic_pointer_cast<PeerStream>(registry->Lookup(kKey));

  b.host.failReplace = true;
  Status failed = b.streams.updateRemoteDesktopStreamQuality();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "sender gone");
  EXPECT_EQ(registry->Uses(kKey), 1) << "a's use stays";
  EXPECT_EQ(opener->captures[0]->closes, 0);

  ASSERT_TRUE(b.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(opener->opens, 1) << "the shared capture, not a second one";
  EXPECT_EQ(registry->Uses(kKey), 2);
  const auto own = b.streams.ShownStream("screen1");
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, shared);
  EXPECT_EQ(b.host.replacedFrom, shared);
  EXPECT_EQ(b.host.replacedWith, own);
  EXPECT_EQ(b.host.added.size(), 1u);

  // Failed again, then switched away: only b's empty sender goes.
  b.host.failReplace = true;
  ASSERT_FALSE(b.streams.updateRemoteDesktopStreamQuality().has_value());
  b.streams.disableStream("screen1");
  ASSERT_EQ(b.host.removed.size(), 1u);
  EXPECT_EQ(b.host.removed[0], own);
  EXPECT_EQ(registry->Uses(kKey), 1);
  EXPECT_EQ(opener->captures[0]->closes, 0) << "a still shows it";
}

TEST_F(ScreenStreamsTest, ASwapOfASharedStreamLeavesTheOthersVideoAlone) {
  Tunnel a(registry, opener);
  Tunnel b(registry, opener);
  ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
  ASSERT_TRUE(b.streams.enableCurrentRemoteDesktopStream().has_value());
  auto shared = std::dynamic_pointer_cast<PeerStream>(registry->Lookup(kKey));

  b.host.level = 2;
  ASSERT_TRUE(b.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(opener->opens, 1) << "the capture is not reopened";
  EXPECT_EQ(opener->captures[0]->closes, 0);
  EXPECT_EQ(registry->Lookup(kKey), shared);
  EXPECT_EQ(registry->Uses(kKey), 2) << "b's own stream reads the shared capture";
  auto own = b.streams.ShownStream("screen1");
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, shared);
  EXPECT_EQ(b.host.replacedWith, own);

  // Frames reach both: a's through the shared track, b's through its own at
  // its own profile (half size).
  auto sharedFrames = VideoOf(shared)->NewReader(true);
  auto ownFrames = VideoOf(own)->NewReader(true);
  video::ReadResult s = sharedFrames->Read();
  video::ReadResult o = ownFrames->Read();
  ASSERT_TRUE(s.err.has_value());
  ASSERT_TRUE(o.err.has_value());
  EXPECT_EQ(s.img->Bounds(), Rect(0, 0, 64, 36));
  EXPECT_EQ(o.img->Bounds(), Rect(0, 0, 32, 18));

  // b swaps again once it is alone: back to a registry stream of its own.
  a.streams.releaseRemoteDesktopStreams();
  EXPECT_EQ(opener->captures[0]->closes, 0);
  b.host.level = 1;
  ASSERT_TRUE(b.streams.updateRemoteDesktopStreamQuality().has_value());
  EXPECT_EQ(opener->opens, 2);
  EXPECT_EQ(opener->captures[0]->closes, 1);
  EXPECT_EQ(b.streams.ShownStream("screen1"), registry->Lookup(kKey));
  EXPECT_EQ(registry->Uses(kKey), 1);
  b.streams.releaseRemoteDesktopStreams();
  EXPECT_EQ(registry->Uses(kKey), 0);
  EXPECT_EQ(opener->captures[1]->closes, 1);
}

TEST_F(ScreenStreamsTest, ATunnelGoneWithoutAStopGivesItsUseBack) {
  Tunnel b(registry, opener);
  {
    Tunnel a(registry, opener);
    ASSERT_TRUE(a.streams.enableCurrentRemoteDesktopStream().has_value());
    ASSERT_TRUE(b.streams.enableCurrentRemoteDesktopStream().has_value());
  }
  EXPECT_EQ(registry->Uses(kKey), 1);
}

TEST(ReopenTest, RefusalsOfTheReopen) {
  ReopenSteps steps;
  int closedNew = 0;
  steps.detach = [](const auto&, const auto&) { return Ok(); };
  steps.closeNew = [&](const auto&) { ++closedNew; };
  steps.replace = [](const auto&, const auto&, const auto&, const auto&) { return Ok(); };
  steps.open = [] { return Result<std::shared_ptr<PeerStream>>(tunnel::peer_media::NewPeerStream(nullptr)); };

  Result<std::shared_ptr<PeerStream>> missing = replaceRemoteDesktopTrackWithReopenedStream(nullptr, steps);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "active remote desktop stream is missing");

  auto empty = tunnel::peer_media::NewPeerStream(nullptr);
  Result<std::shared_ptr<PeerStream>> noVideo = replaceRemoteDesktopTrackWithReopenedStream(empty, steps);
  ASSERT_FALSE(noVideo.has_value());
  EXPECT_EQ(noVideo.error().message(), "active remote desktop stream has no video track");

  auto capture = std::make_shared<FakeCapture>("x");
  auto reader = std::make_shared<video::ReaderFunc>([] { return video::ReadResult{}; });
  auto old = tunnel::peer_media::NewPeerStream(
      mediadevices::NewMediaStream({mediadevices::track::newVideoTrackFromReader(capture, reader, nullptr)}));
  Result<std::shared_ptr<PeerStream>> newNoVideo = replaceRemoteDesktopTrackWithReopenedStream(old, steps);
  ASSERT_FALSE(newNoVideo.has_value());
  EXPECT_EQ(newNoVideo.error().message(), "new remote desktop stream has no video track");
  EXPECT_EQ(closedNew, 1);
  EXPECT_EQ(capture->closes, 1) << "the old stream was closed before the open";
}

}  // namespace
}  // namespace lumora::remote_desktop::screen_streams
