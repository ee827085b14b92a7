// The device's screen in a browser: the X11 capture driver on an Xvfb of the
// test's own (nobody else's windows cover its pattern), opened with
// GetDisplayMedia, added to the device's peer while it is connected (as the
// remote desktop does) and played by headless Chromium. Needs root (a
// private network namespace), Xvfb and Chromium; skipped otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/x11_capture/screen.hpp"
#include "foundation/crypto/crypto.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/peer_media/peer_media.hpp"

#include "screen_pattern.hpp"
#undef Status

namespace lumora {
namespace {

namespace md = mediadevices;
using namespace std::chrono_literals;
using integration::kPattern;
using integration::Pattern;
using integration::SamplePoints;
using nlohmann::json;

constexpr auto kDeadline = 60s;

// The sampled colours match the pattern, within what lossy coding changes.
void ExpectPattern(const json& colours, const std::string& what) {
  ASSERT_TRUE(colours.is_array()) << what << ": " << colours.dump();
  ASSERT_EQ(colours.size(), kPattern.size()) << what;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const int got = colours[i][c].get<int>();
      EXPECT_NEAR(got, kPattern[i].rgb[static_cast<std::size_t>(c)], 48)
          << what << ": " << kPattern[i].name << " quadrant reads " << colours[i].dump();
    }
  }
}

class ScreenInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::InTestNetwork()) GTEST_SKIP() << testing::netns::TestNetworkProblem();
    if (std::string why = testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    xvfb_ = std::make_unique<testing::xvfb::PrivateXvfb>(24);
    const std::optional<std::string>& display = xvfb_->Display();
    if (!display) GTEST_SKIP() << xvfb_->Problem();
    ASSERT_EQ(setenv("DISPLAY", display->c_str(), 1), 0);
    pattern_ = Pattern::Draw(*display);
    ASSERT_TRUE(pattern_) << "cannot open " << *display;

    desktop::x11_capture::Initialize(foundation::clock::SystemClock());
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label == desktop::x11_capture::ScreenLabel(0) && d.DeviceType == "screen")
        screen_id_ = d.DeviceID;
    }
    ASSERT_FALSE(screen_id_.empty()) << "the X11 driver registered no screen";

    auto browser = testing::browser::Browser::Launch({.deadline = std::chrono::minutes(3)});
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = *std::move(browser);
    const std::string page =
        testing::test_support::ReadFile(std::filesystem::path(LUMORA_BROWSER_PAGES) / "video_peer.html");
    ASSERT_FALSE(page.empty());
    ASSERT_TRUE(browser_->OpenHtml(page));

    config_.Initiator = true;
    config_.ChannelName = "control";
    config_.WebrtcConfig = tunnel::webrtc_stack::Configuration{};  // host candidates only
    config_.Executor = lumora::testing::test_executors::TestExecutors::Get().executor();
    config_.Media = &lumora::testing::test_executors::TestExecutors::Get().media();
    Result<std::shared_ptr<tunnel::peer::Peer>> p = tunnel::peer::Peer::New(config_);
    ASSERT_TRUE(p) << p.error().message();
    peer_ = *p;
    ASSERT_TRUE(peer_->On(tunnel::peer::kEventSignal, [this](const tunnel::peer::Signal& s) {
      std::lock_guard lock(mu_);
      outgoing_.push_back(json(s));
    }));
    ASSERT_TRUE(peer_->On(tunnel::peer::kEventError, [this](const Error& e) {
      std::lock_guard lock(mu_);
      peer_error_ = e.message();
    }));
  }

  void TearDown() override {
    if (stream_) {
      for (const auto& t : stream_->GetTracks()) t->Close();
    }
    if (peer_) peer_->Destroy();
    if (browser_) browser_->Close();
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label.rfind("X11Screen", 0) == 0) md::driver::GetManager().Delete(d.DeviceID);
    }
  }

  // Carries the payloads both ways until `done` holds; false at the
  // deadline.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      std::deque<json> out;
      {
        std::lock_guard lock(mu_);
        out.swap(outgoing_);
        if (!peer_error_.empty()) {
          ADD_FAILURE() << "the device's peer failed: " << peer_error_;
          return false;
        }
      }
      for (const json& s : out) {
        Result<json> applied = browser_->Evaluate("lumoraSignal(" + s.dump() + ")");
        if (!applied) {
          ADD_FAILURE() << applied.error().message();
          return false;
        }
      }
      Result<json> event = browser_->WaitForEvent(
          [](const json& e) {
            const std::string type = e.value("type", "");
            return type == "signal" || type == "fail";
          },
          20ms);
      if (event) {
        if (event->value("type", "") == "fail") {
          ADD_FAILURE() << "the page failed: " << event->dump();
          return false;
        }
        EXPECT_TRUE(peer_->Signal((*event)["signal"].get<tunnel::peer::Signal>()));
        continue;
      }
      if (done()) return true;
    }
    return false;
  }

  json Stats() {
    Result<json> s = browser_->Evaluate("videoStats()");
    return s ? *s : json::object();
  }

  std::unique_ptr<testing::xvfb::PrivateXvfb> xvfb_;  // outlives everything that talks to it
  std::unique_ptr<Pattern> pattern_;
  std::string screen_id_;
  std::unique_ptr<testing::browser::Browser> browser_;
  tunnel::peer::Config config_;
  std::shared_ptr<tunnel::peer::Peer> peer_;
  std::shared_ptr<tunnel::peer_media::PeerStream> stream_;
  std::mutex mu_;
  std::deque<json> outgoing_;
  std::string peer_error_;
};

TEST_F(ScreenInBrowser, ChromiumPlaysTheXvfbScreen) {
  peer_->Init();
  ASSERT_TRUE(Pump([&] { return peer_->Connected(); })) << "the browser did not connect";

  md::MediaStreamConstraints constraints;
  constraints.Video = [id = screen_id_](md::MediaTrackConstraints& c) {
    c.DeviceID = std::make_shared<md::prop::String>(id);
  };
  constraints.Codec = tunnel::peer_media::MediaCodecSelector(*peer_);
  Result<std::shared_ptr<md::MediaStream>> media = md::GetDisplayMedia(constraints);
  ASSERT_TRUE(media) << media.error().message();
  ASSERT_EQ((*media)->GetVideoTracks().size(), 1u);
  stream_ = tunnel::peer_media::NewPeerStream(*media);
  ASSERT_TRUE(peer_->AddStream(stream_));

  // A still screen sends no frames: the test changes it a little meanwhile,
  // away from the sampled points.
  json first;
  ASSERT_TRUE(Pump([&] {
    pattern_->Nudge();
    first = Stats();
    return first.value("framesDecoded", 0) >= 5 && first.value("width", 0) > 0;
  })) << "no frame was decoded: "
      << Stats().dump();
  EXPECT_EQ(first.value("codec", ""), "video/H264");
  EXPECT_EQ(first.value("width", 0), 1920);
  EXPECT_EQ(first.value("height", 0), 1080);
  const int decoded = first.value("framesDecoded", 0);
  ASSERT_TRUE(Pump([&] {
    pattern_->Nudge();
    return Stats().value("framesDecoded", 0) > decoded + 5;
  })) << "the decoded frame count stopped at "
      << decoded;

  Result<json> live = browser_->Evaluate("sampleVideo(" + SamplePoints().dump() + ")");
  ASSERT_TRUE(live) << live.error().message();
  ExpectPattern(*live, "video picture");

  const std::filesystem::path png =
      std::filesystem::temp_directory_path() / ("lumora-screen-" + std::to_string(getpid()) + ".png");
  ASSERT_TRUE(browser_->Screenshot("#v", png));
  const std::string bytes = testing::test_support::ReadFile(png);
  std::filesystem::remove(png);
  ASSERT_FALSE(bytes.empty());
  Result<json> shot = browser_->Evaluate("samplePng('" + foundation::crypto::Encode(bytes) + "', " +
                                         SamplePoints().dump() + ")");
  ASSERT_TRUE(shot) << shot.error().message();
  ExpectPattern(*shot, "screenshot of the video element");
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
