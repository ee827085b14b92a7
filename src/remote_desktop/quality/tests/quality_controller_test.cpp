#include "remote_desktop/quality/quality_controller.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "foundation/clock/clock.hpp"
#include "remote_desktop/quality/tests/clock_monitor_timer.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/webrtc_stack/detail/transport_cc.hpp"

namespace lumora::remote_desktop::quality {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::fake_clock::FakeClock;

constexpr milliseconds kDeadline{5000};

// A tunnel as the quality code sees it. The monitor thread reads it too.
class FakeHost final : public QualityHost {
 public:
  template <typename F>
  auto with(F f) -> decltype(f()) {
    std::lock_guard lock(mu);
    return f();
  }

  bool RemoteDesktopActive() override {
    return with([&] { return active; });
  }
  int CurrentScreenIndex() override {
    return with([&] { return index; });
  }
  Size CurrentScreenSize() override {
    return with([&] { return size; });
  }
  Status UpdateRemoteDesktopStreamQuality() override {
    return with([&] {
      ++swaps;
      return swapResult;
    });
  }
  bool HasPeer() override {
    return with([&] { return peer; });
  }
  bool PeerConnected() override {
    return with([&] { return peer && connected; });
  }
  std::optional<StatsReport> GetStats() override {
    return with([&]() -> std::optional<StatsReport> {
      ++statsReads;
      if (stats.empty()) return std::nullopt;
      StatsReport r = stats.front();
      if (stats.size() > 1) stats.pop_front();
      return r;
    });
  }
  bool PeerHasCodecSelector() override {
    return with([&] { return selector != nullptr; });
  }
  void SetPeerCodecSelector(std::shared_ptr<mediadevices::codec::CodecSelector> s) override {
    with([&] { selector = std::move(s); });
  }
  void SendQualityActive(const QualityActiveReport& report) override {
    with([&] { reports.push_back(report); });
  }

  std::mutex mu;
  bool active = true;
  int index = 0;
  Size size{1920, 1080};
  Status swapResult;
  int swaps = 0;
  bool peer = true;
  bool connected = true;
  std::deque<StatsReport> stats;  // the last one repeats
  int statsReads = 0;
  std::shared_ptr<mediadevices::codec::CodecSelector> selector;
  std::vector<QualityActiveReport> reports;
};

// An H.264 builder that only remembers its parameters.
class FakeBuilder final : public codec::VideoEncoderBuilder {
 public:
  explicit FakeBuilder(H264EncoderParams p) : params(p) {}
  Result<std::shared_ptr<codec::ReadCloser>> BuildVideoEncoder(
      std::shared_ptr<mediadevices::frames::video::Reader>, const mediadevices::prop::Media&) override {
    return Fail("not built in this test");
  }
  codec::RTPCodec RTPCodec() override { return {}; }
  H264EncoderParams params;
};

StatsReport RoundTrip(double rtt, double avail = 0) {
  return {
      {.ID = "T", .Type = "transport", .SelectedCandidatePairID = "CP"},
      {.ID = "CP", .Type = "candidate-pair", .CurrentRoundTripTime = rtt, .AvailableOutgoingBitrate = avail}};
}

class QualityControllerTest : public ::testing::Test {
 protected:
  QualityControllerTest()
      : controller(
            host,
            [this](const H264EncoderParams& p) {
              built.push_back(p);
              return std::make_shared<FakeBuilder>(p);
            },
            std::make_unique<fakes::ClockMonitorTimer>(clock), fakes::TickPool(), clock) {
    controller.StartSession();
  }

  FakeHost host;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<H264EncoderParams> built;
  testing::test_support::LogCapture logs;
  QualityController controller;
};

TEST_F(QualityControllerTest, ManualModeSwitchesLevelAndReports) {
  controller.handleRemoteDesktopQualityMessage(nlohmann::json{{"mode", "  Medium "}});
  QualityState s = controller.State();
  EXPECT_EQ(s.remoteDesktopQualityMode, "medium");
  EXPECT_EQ(s.remoteDesktopQualityLevel, 1);
  EXPECT_EQ(host.swaps, 1);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0], (QualityActiveReport{"medium", "medium", 1, 1440, 810, 12}));
  EXPECT_EQ(ToJSON(host.reports[0]).dump(),
            R"({"mode":"medium","profile":"medium","level":1,"width":1440,"height":810,"fps":12.0})");
  EXPECT_TRUE(logs.HasLine("info", "Remote desktop quality mode -> medium"));
  EXPECT_TRUE(logs.HasLine(
      "info", "Remote desktop quality -> medium (1440x810 @ 12fps, mode=medium, reason=manual)"));

  // The same mode again does nothing; a plain text works as well.
  controller.handleRemoteDesktopQualityMessage("medium");
  EXPECT_EQ(host.swaps, 1);
  controller.handleRemoteDesktopQualityMessage("low");
  EXPECT_EQ(controller.State().remoteDesktopQualityLevel, 2);
  EXPECT_EQ(host.reports.back(), (QualityActiveReport{"low", "low", 2, 960, 540, 8}));
}

TEST_F(QualityControllerTest, IgnoredModes) {
  controller.handleRemoteDesktopQualityMessage("ultra");
  controller.handleRemoteDesktopQualityMessage(
      nlohmann::json{{"mode", 3}});  // "" means "auto": the current mode
  EXPECT_EQ(logs.Text(), "");
  EXPECT_EQ(host.swaps, 0);
  EXPECT_TRUE(host.reports.empty());

  host.active = false;
  controller.handleRemoteDesktopQualityMessage("low");
  EXPECT_TRUE(logs.HasLine("info", "Remote desktop quality mode ignored before desktop start -> low"));
  EXPECT_EQ(controller.State().remoteDesktopQualityMode, "auto");
}

TEST_F(QualityControllerTest, BackToAutoKeepsLevelAndRestartsHoldOff) {
  controller.setRemoteDesktopQualityMode("low");
  clock->Advance(seconds(30));
  controller.handleRemoteDesktopQualityMessage(5);  // not a text: "auto"
  QualityState s = controller.State();
  EXPECT_EQ(s.remoteDesktopQualityMode, "auto");
  EXPECT_EQ(s.remoteDesktopQualityLevel, 2);
  EXPECT_EQ(s.remoteDesktopQualityChanged, clock->Now());
  EXPECT_EQ(host.swaps, 1);
  EXPECT_EQ(host.reports.back().mode, "auto");
}

TEST_F(QualityControllerTest, FailedSwapKeepsOldLevelAndStillReports) {
  host.swapResult = Fail("camera gone");
  foundation::clock::SteadyTime changed = controller.State().remoteDesktopQualityChanged;
  clock->Advance(seconds(1));
  controller.setRemoteDesktopQualityMode("low");
  QualityState s = controller.State();
  EXPECT_EQ(s.remoteDesktopQualityLevel, 0);
  EXPECT_EQ(s.remoteDesktopQualityChanged, changed);
  EXPECT_TRUE(logs.HasLine("info", "Error applying remote desktop quality"));
  EXPECT_TRUE(logs.HasLine("error", "camera gone"));
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0], (QualityActiveReport{"low", "high", 0, 1920, 1080, 20}));
}

TEST_F(QualityControllerTest, AutoChangesSwapTheStreamAndReport) {
  // The tunnel's own stream, with its transforms, is swapped for one of the
  // new level as for a manual change.
  clock->Advance(seconds(10));
  controller.setRemoteDesktopQualityLevel(1, "auto");
  QualityState s = controller.State();
  EXPECT_EQ(s.remoteDesktopQualityLevel, 1);
  EXPECT_EQ(s.remoteDesktopQualityChanged, clock->Now());
  EXPECT_EQ(host.swaps, 1);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0], (QualityActiveReport{"auto", "medium", 1, 1440, 810, 12}));
  EXPECT_TRUE(
      logs.HasLine("info", "Remote desktop quality -> medium (1440x810 @ 12fps, mode=auto, reason=auto)"));
}

TEST_F(QualityControllerTest, EncoderConfiguration) {
  host.peer = false;
  controller.configureRemoteDesktopCodecSelector();
  EXPECT_TRUE(built.empty());

  host.peer = true;
  controller.configureRemoteDesktopCodecSelector();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].BitRate, 14515200);
  EXPECT_FALSE(built[0].EnableFrameSkip);
  ASSERT_NE(host.selector, nullptr);
  ASSERT_EQ(host.selector->VideoEncoders().size(), 1u);
  auto* rd = dynamic_cast<remoteDesktopH264Encoder*>(host.selector->VideoEncoders()[0].get());
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->FrameRate(), 20);
  EXPECT_EQ(controller.remoteDesktopEncoderBitrate(), 14515200);
  EXPECT_TRUE(logs.HasLine("info", "Remote desktop encoder bitrate -> 14.52Mbps (high)"));

  controller.configureRemoteDesktopCodecSelector();  // same bit rate, selector installed
  EXPECT_EQ(built.size(), 1u);

  controller.setRemoteDesktopEncoderBitrate(0);  // as the stream swap clears it
  controller.setRemoteDesktopQualityLevel(2, "manual");
  controller.configureRemoteDesktopCodecSelector();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1].BitRate, 650000);
  EXPECT_TRUE(logs.HasLine("info", "Remote desktop encoder bitrate -> 0.65Mbps (low)"));

  host.size = {0, 0};
  controller.setRemoteDesktopEncoderBitrate(0);
  controller.configureRemoteDesktopCodecSelector();  // no positive bit rate
  EXPECT_EQ(built.size(), 2u);
}

TEST_F(QualityControllerTest, EvaluationLowersAndRaisesLevel) {
  // Poor: round-trip time above 0.45 s. Two in a row more than 6 s after
  // the last change lower the level by one.
  host.stats = {RoundTrip(0.5)};
  clock->Advance(seconds(4));
  controller.evaluateRemoteDesktopQuality();
  EXPECT_EQ(controller.State().counters.remoteDesktopQualityBad, 1);
  clock->Advance(seconds(3));
  controller.evaluateRemoteDesktopQuality();
  EXPECT_EQ(controller.State().remoteDesktopQualityLevel, 1);
  EXPECT_EQ(controller.State().counters.remoteDesktopQualityBad, 0);
  EXPECT_TRUE(
      logs.HasLine("info", "Remote desktop quality -> medium (1440x810 @ 12fps, mode=auto, reason=auto)"));

  // Good: a reliable bit rate above 110 % of what "high" needs.
  host.stats = {RoundTrip(0.1, 2e7)};
  for (int i = 0; i < 3; ++i) {
    clock->Advance(seconds(3));
    controller.evaluateRemoteDesktopQuality();
  }
  EXPECT_EQ(controller.State().remoteDesktopQualityLevel, 1);  // only 9 s since the change
  clock->Advance(seconds(4));
  controller.evaluateRemoteDesktopQuality();
  EXPECT_EQ(controller.State().remoteDesktopQualityLevel, 0);
  EXPECT_EQ(host.swaps, 2);
}

TEST_F(QualityControllerTest, EvaluationEdges) {
  // At the lowest level a poor link changes nothing.
  controller.setRemoteDesktopQualityLevel(2, "manual");
  host.stats = {RoundTrip(0.9)};
  for (int i = 0; i < 4; ++i) {
    clock->Advance(seconds(4));
    controller.evaluateRemoteDesktopQuality();
  }
  EXPECT_EQ(controller.State().remoteDesktopQualityLevel, 2);
  EXPECT_EQ(host.swaps, 1);

  // Without statistics the counters stay as they are.
  int bad = controller.State().counters.remoteDesktopQualityBad;
  host.stats.clear();
  controller.evaluateRemoteDesktopQuality();
  EXPECT_EQ(controller.State().counters.remoteDesktopQualityBad, bad);

  // A manual mode is not evaluated.
  controller.setRemoteDesktopQualityMode("medium");
  int reads = host.statsReads;
  controller.evaluateRemoteDesktopQuality();
  EXPECT_EQ(host.statsReads, reads);
}

TEST_F(QualityControllerTest, DebugLineOfTheMetrics) {
  foundation::logger::SetDebug(true);
  host.stats = {RoundTrip(0.2, 3e6)};
  controller.evaluateRemoteDesktopQuality();
  foundation::logger::SetDebug(false);
  EXPECT_TRUE(
      logs.HasLine("debug",
                   "Remote desktop auto metrics: level=0 mode=auto rtt=200ms fps=0.0 bitrate=3.00Mbps "
                   "(avail=3.00 est=0.00) expected=14.52Mbps reliable=true reason= poor=true good=false"));
}

// Video as the peer connection's send-side estimator sees it: a frame of
// `packets` packets of `size` bytes every `every`, which a fast link
// delivers 250 us apart; the receiver reports each frame 20 ms after it
// left, unless it does not report at all.
struct Traffic {
  seconds length{0};
  int packets = 0;
  std::size_t size = 1200;
  milliseconds every{100};
  bool reported = true;
};

class EstimatedLink {
 public:
  static constexpr std::uint32_t kSsrc = 0x1234;

  void Run(const Traffic& t, foundation::clock::SteadyTime from, foundation::clock::SteadyTime until) {
    if (t.packets == 0) return;
    for (foundation::clock::SteadyTime at = next_frame_ < from ? from : next_frame_; at < until;
         at += t.every) {
      next_frame_ = at + t.every;
      const std::int64_t rx_us =
          std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count() + 10'000;
      tunnel::webrtc_stack::detail::TransportFeedback fb;
      fb.base_sequence = estimator.NextSequenceNumber();
      fb.reference_time = static_cast<std::uint32_t>((rx_us / 64000) & 0xffffff);
      fb.feedback_count = feedback_count_++;
      for (int i = 0; i < t.packets; ++i) {
        const std::uint16_t seq = estimator.NextSequenceNumber();
        estimator.OnPacketSent(seq, t.size, kSsrc, rtp_timestamp_, at + std::chrono::microseconds(5 * i));
        fb.packets.push_back({seq, true, rx_us % 64000 + 250 * i});
        bytes += t.size;
      }
      ++frames;
      rtp_timestamp_ += 9000;
      if (t.reported) estimator.OnFeedback(fb, at + milliseconds(20));
    }
  }

  // The peer's statistics as the tunnel reads them: the estimate is the
  // selected pair's available bit rate (none while there is none).
  StatsReport Report(foundation::clock::SteadyTime now) {
    StatsReport r = {{.ID = "T", .Type = "transport", .BytesSent = bytes, .SelectedCandidatePairID = "CP"},
                     {.ID = "CP",
                      .Type = "candidate-pair",
                      .CurrentRoundTripTime = 0.02,
                      .AvailableOutgoingBitrate = estimator.Estimate(now)}};
    if (frames > 0) {
      r.push_back({.ID = "O",
                   .Type = "outbound-rtp",
                   .BytesSent = bytes,
                   .Kind = "video",
                   .SSRC = kSsrc,
                   .FramesEncoded = frames});
    }
    return r;
  }

  tunnel::webrtc_stack::detail::SendSideEstimator estimator;
  std::uint64_t bytes = 0;
  std::uint32_t frames = 0;

 private:
  foundation::clock::SteadyTime next_frame_{};
  std::uint32_t rtp_timestamp_ = 0;
  std::uint8_t feedback_count_ = 0;
};

// A still screen sends next to nothing, so the estimator has no estimate
// (or keeps the last one): the automatic mode reads that as no reliable bit
// rate, not as a poor link, and keeps the level long past both hold-offs.
TEST(QualityStillScreenTest, NoEstimateKeepsTheLevel) {
  const Traffic video{seconds(6), 20};
  const Traffic still{seconds(60)};
  struct Case {
    const char* name;
    int level;
    Traffic before, after;
    bool estimated;
  };
  const std::vector<Case> cases = {
      {"still from the start", 0, {}, still, false},
      {"still from the start, medium", 1, {}, still, false},
      {"video the receiver never reported, then still",
       0,
       {seconds(6), 20, 1200, milliseconds(100), false},
       still,
       false},
      {"a blinking cursor: frames too small to tell", 0, {}, {seconds(60), 2, 300, milliseconds(500)}, false},
      {"a blinking cursor, medium", 1, {}, {seconds(60), 2, 300, milliseconds(500)}, false},
      {"video over a fast link, then still: the last estimate stands", 0, video, still, true},
  };
  testing::test_support::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    FakeHost host;
    QualityController controller(
        host, [](const H264EncoderParams& p) { return std::make_shared<FakeBuilder>(p); },
        std::make_unique<fakes::ClockMonitorTimer>(clock), fakes::TickPool(), clock);
    controller.StartSession();
    if (c.level != 0) controller.setRemoteDesktopQualityLevel(c.level, "manual");
    const int swaps = host.swaps;
    EstimatedLink link;
    // Assessed every 3 s, as the monitor does.
    for (const Traffic& phase : {c.before, c.after}) {
      for (seconds t{0}; t < phase.length; t += kQualityMonitorInterval) {
        const foundation::clock::SteadyTime from = clock->Now();
        clock->Advance(kQualityMonitorInterval);
        link.Run(phase, from, clock->Now());
        host.stats = {link.Report(clock->Now())};
        controller.evaluateRemoteDesktopQuality();
        ASSERT_EQ(controller.State().remoteDesktopQualityLevel, c.level)
            << "after " << (t + kQualityMonitorInterval).count() << " s";
      }
    }
    EXPECT_EQ(link.estimator.Estimate(clock->Now()) > 0, c.estimated);
    EXPECT_EQ(host.swaps, swaps);
    EXPECT_EQ(controller.State().counters.remoteDesktopQualityBad, 0);
  }
}

class QualityMonitorTest : public ::testing::Test {
 protected:
  QualityMonitorTest() { controller.StartSession(); }

  // Lets the monitor run one tick and waits until it sleeps again (or ends).
  void Tick() {
    std::size_t sleeps = clock->Sleeps().size();
    clock->Advance(kQualityMonitorInterval);
    ASSERT_TRUE(waitFor(
        [&] { return clock->Sleeps().size() > sleeps || !controller.remoteDesktopQualityRunning(); }));
  }
  template <typename F>
  bool waitFor(F done) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  FakeHost host;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  testing::test_support::LogCapture logs;
  QualityController controller{host,
                               [](const H264EncoderParams& p) { return std::make_shared<FakeBuilder>(p); },
                               std::make_unique<fakes::ClockMonitorTimer>(clock), fakes::TickPool(), clock};
};

TEST_F(QualityMonitorTest, TicksEveryThreeSecondsUntilThePeerGoes) {
  host.stats = {RoundTrip(0.6)};
  controller.startRemoteDesktopQualityMonitor();
  controller.startRemoteDesktopQualityMonitor();  // already running: no second task
  ASSERT_TRUE(clock->WaitForSleep(1, kDeadline));
  EXPECT_EQ(clock->Sleeps().size(), 1u);

  Tick();  // 3 s: first poor assessment
  EXPECT_EQ(host.with([&] { return host.statsReads; }), 1);
  EXPECT_EQ(controller.State().counters.remoteDesktopQualityBad, 1);
  Tick();  // 6 s: second, but not more than 6 s since the start
  EXPECT_EQ(controller.State().remoteDesktopQualityLevel, 0);
  Tick();  // 9 s: lowered
  EXPECT_EQ(controller.State().remoteDesktopQualityLevel, 1);
  EXPECT_EQ(host.with([&] { return host.swaps; }), 1);

  host.with([&] { host.connected = false; });
  Tick();
  ASSERT_TRUE(waitFor([&] { return !controller.remoteDesktopQualityRunning(); }));
  EXPECT_EQ(host.with([&] { return host.statsReads; }), 3);

  // It can be started again.
  host.with([&] { host.connected = true; });
  controller.startRemoteDesktopQualityMonitor();
  EXPECT_TRUE(controller.remoteDesktopQualityRunning());
}

TEST_F(QualityMonitorTest, EndsWithTheTunnelContext) {
  std::stop_source ctx;
  controller.startRemoteDesktopQualityMonitor(ctx.get_token());
  ASSERT_TRUE(clock->WaitForSleep(1, kDeadline));
  ctx.request_stop();
  ASSERT_TRUE(waitFor([&] { return !controller.remoteDesktopQualityRunning(); }));
  EXPECT_EQ(host.with([&] { return host.statsReads; }), 0);
}

TEST_F(QualityMonitorTest, EndsWhenTheDesktopStops) {
  controller.startRemoteDesktopQualityMonitor();
  ASSERT_TRUE(clock->WaitForSleep(1, kDeadline));
  host.with([&] { host.active = false; });
  Tick();
  ASSERT_TRUE(waitFor([&] { return !controller.remoteDesktopQualityRunning(); }));
  EXPECT_EQ(host.with([&] { return host.statsReads; }), 0);
}

}  // namespace
}  // namespace lumora::remote_desktop::quality

namespace lumora::remote_desktop::quality {
namespace {

// The io_context's timer, run on the test's thread: a wait fires once its
// deadline has come, a replaced or cancelled one never does, and a monitor
// whose controller is gone leaves nothing to run.
TEST(IoMonitorTimerTest, FiresOnlyTheWaitThatStands) {
  boost::asio::io_context io;
  std::unique_ptr<MonitorTimer> timer = NewIoMonitorTimer(io);
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> fired;

  timer->WaitUntil(now, [&] { fired.push_back("due"); });
  io.run();
  EXPECT_EQ(fired, std::vector<std::string>{"due"});

  timer->WaitUntil(now + std::chrono::hours(1), [&] { fired.push_back("replaced"); });
  timer->WaitUntil(now, [&] { fired.push_back("replacement"); });
  io.restart();
  io.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"due", "replacement"}));

  timer->WaitUntil(now + std::chrono::hours(1), [&] { fired.push_back("cancelled"); });
  timer->Cancel();
  io.restart();
  io.run();  // returns: the cancelled wait is the only work, and it ends at once
  EXPECT_EQ(fired, (std::vector<std::string>{"due", "replacement"}));

  // A monitor that waits for its next tick when its controller goes.
  FakeHost host;
  {
    QualityController controller(
        host, [](const H264EncoderParams& p) { return std::make_shared<FakeBuilder>(p); },
        NewIoMonitorTimer(io), fakes::TickPool(), foundation::clock::SystemClock());
    controller.StartSession();
    controller.startRemoteDesktopQualityMonitor();
    EXPECT_TRUE(controller.remoteDesktopQualityRunning());
  }
  io.restart();
  io.run();
  EXPECT_EQ(host.with([&] { return host.statsReads; }), 0);
}

}  // namespace
}  // namespace lumora::remote_desktop::quality
