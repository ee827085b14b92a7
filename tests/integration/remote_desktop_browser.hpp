#pragma once

// Test-only: a remote-desktop session from the cloud's request to headless
// Chromium, for the browser tests of the remote desktop. The runtime's core
// with the real session manager and tunnels (the session harness) gets a
// cloud request with both remote-desktop rights, and a page plays the
// cloud's web client (tests/browser/pages/remote_desktop.html). The device
// shows an X server of the test program's own, with the four-colour pattern
// on it and a mirror of it as a second screen; input goes through the X11
// paths. Needs root (the network namespace), Xvfb and Chromium; skipped
// otherwise.
//
// The X server is the program's own, not the fixture's shared one: the
// tests look at the pixels and the pointer of the screen they show, which
// other tests running beside them would cover and move.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/robot/robot.hpp"
#include "desktop/x11_capture/screen.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/preferences/preferences.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "remote_desktop/cursor/cursor_transport.hpp"
#include "remote_desktop/input/input_paths.hpp"
#include "remote_desktop/input/input_router.hpp"
#include "remote_desktop/input/x11_keyboard.hpp"
#include "remote_desktop/screens/screen_registry.hpp"
#include "remote_desktop/session/tunnel_session_host.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/virtual_input/recording_virtual_input.hpp"
#include "testing/xvfb/xvfb.hpp"

#include "screen_pattern.hpp"
#include "session_page.hpp"
// After Xlib (in the pattern): its Status macro would hide ours.
#undef Status

namespace lumora::integration {

namespace md = mediadevices;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Stretched by LUMORA_TEST_TIME_FACTOR, for slow builds and tools.
inline const std::chrono::milliseconds kRemoteDesktopDeadline = testing::test_support::Scaled(60s);
inline constexpr std::string_view kMirrorLabel = "MirrorScreen";

// Whether the colours [r, g, b] sampled at the quadrants' centres are the
// pattern's.
inline bool MatchesPattern(const json& colours) {
  if (!colours.is_array() || colours.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (std::abs(colours[i][c].get<int>() - kPattern[i].rgb[c]) > 48) return false;
    }
  }
  return true;
}

inline void ExpectPattern(const json& colours, const std::string& what) {
  ASSERT_TRUE(colours.is_array()) << what << ": " << colours.dump();
  ASSERT_EQ(colours.size(), kPattern.size()) << what;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(colours[i][c].get<int>(), kPattern[i].rgb[c], 48)
          << what << ": " << kPattern[i].name << " quadrant reads " << colours[i].dump();
    }
  }
}

// Waits (polling, at most `deadline`) until `done` holds.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = kRemoteDesktopDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The X server of this test program: started by the first test that asks,
// stopped when the program ends (after everything made later that still
// talks to it).
inline testing::xvfb::PrivateXvfb& OwnXServer() {
  static testing::xvfb::PrivateXvfb server(24);
  return server;
}

class RemoteDesktopBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::InTestNetwork()) GTEST_SKIP() << testing::netns::TestNetworkProblem();
    if (std::string why = testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!OwnXServer().Display()) GTEST_SKIP() << OwnXServer().Problem();
    display_ = *OwnXServer().Display();
    env_.Set("DISPLAY", display_.c_str());
    env_.Unset("XDG_SESSION_TYPE");
    pattern_ = Pattern::Draw(display_);
    ASSERT_TRUE(pattern_) << "cannot open " << display_;

    // A second monitor that mirrors the first: its own capture driver over
    // the same X screen, offered after the X11 screens.
    ASSERT_TRUE(md::driver::GetManager().Register(
        std::make_shared<desktop::x11_capture::Screen>(0, foundation::clock::SystemClock()),
        {std::string(kMirrorLabel), std::string(md::driver::kDeviceTypeScreen), 0,
         md::frames::Rect(0, 0, 1920, 1080), ""}));
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label == kMirrorLabel) mirror_ = d;
    }
    ASSERT_FALSE(mirror_.DeviceID.empty());

    // The remote desktop of this build, with the mirror as a second screen,
    // input through the X11 paths and the pointer on its own channel when
    // the page asks.
    robot_ = std::make_shared<desktop::robot::Robot>(
        std::make_shared<testing::virtual_input::RecordingVirtualInput>());
    remote_desktop::session::RemoteDesktopOptions rd;
    rd.pool = &pool_;
    rd.clock = foundation::clock::SystemClock();
    rd.screens.fallback = [mirror = mirror_]() -> Result<std::vector<md::MediaDeviceInfo>> {
      auto found =
          remote_desktop::screens::initializeFallbackRemoteDesktopScreens(foundation::clock::SystemClock());
      if (found) found->push_back(mirror);
      return found;
    };
    rd.inputPaths = [robot = robot_, display = display_] {
      return remote_desktop::input::InputPaths{remote_desktop::input::NewRobotPath(*robot),
                                               std::make_shared<remote_desktop::input::X11Keyboard>(display),
                                               nullptr};
    };
    rd.hooks = [this](tunnel::tunnel_connection::TunnelConnection&,
                      remote_desktop::session::RemoteDesktopSession& s) {
      return remote_desktop::cursor::CursorTransportHooks(s, threads_);
    };
    testing::session_harness::SessionHarnessOptions options;
    remote_desktop::session::InstallRemoteDesktop(options.features, std::move(rd));
    options.preferences = [](foundation::preferences::Preferences& p) { p.RemoteDesktopInteraction = true; };
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override {
    h_.reset();
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label.rfind("X11Screen", 0) == 0 || d.Label == kMirrorLabel)
        md::driver::GetManager().Delete(d.DeviceID);
    }
  }

  // The cloud asks for session `id` with both remote-desktop rights, and the
  // page joins it; returns once the control channel is open.
  void JoinSession(std::int64_t id) {
    const json room = RequestRoom(
        *h_, id, R"({"userCapabilities":{"remote-desktop":true,"remote-desktop-interaction":true}})");
    ASSERT_TRUE(room.is_object() && room.contains("password")) << "no room for the session";
    ASSERT_TRUE(
        h_->OpenPage("remote_desktop.html", h_->JoinParams(room), {.deadline = std::chrono::minutes(4)}));
    ASSERT_TRUE(h_->browser().WaitForEvent("open", kRemoteDesktopDeadline))
        << "the control channel did not open";
  }

  bool Send(std::string_view type, const json& message) {
    Result<json> sent = SendControl(h_->browser(), type, message);
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.has_value();
  }

  // The next envelope of this type (and, when given, matching `match`) the
  // device sent; the others stay for later waits.
  json Next(std::string_view type, const std::function<bool(const json&)>& match = {}) {
    std::string problem;
    std::optional<json> m = NextEnvelope(h_->browser(), type, match, kRemoteDesktopDeadline, &problem);
    EXPECT_TRUE(m) << "no " << type << ": " << problem;
    return m ? *m : json();
  }

  // Every envelope of this type the device sent so far, in order.
  std::vector<json> All(std::string_view type) { return Envelopes(h_->browser(), type); }

  json Stats() { return VideoStats(h_->browser()); }

  // Waits until the shown track decodes more frames than it did, and the
  // condition holds; the last figures. The screen changes meanwhile: a still
  // screen sends no frames.
  json WaitForVideo(const std::function<bool(const json&)>& also = {}) {
    json start = Stats();
    json now;
    const bool ok = Eventually([&] {
      pattern_->Nudge();
      now = Stats();
      return now.value("track", "") != "" && now.value("framesDecoded", 0) >= 5 &&
             (now.value("track", "") != start.value("track", "") ||
              now.value("framesDecoded", 0) > start.value("framesDecoded", 0) + 3) &&
             (!also || also(now));
    });
    EXPECT_TRUE(ok) << "the video did not go on: " << now.dump();
    return now;
  }

  int TrackEvents() {
    int n = 0;
    for (const json& e : h_->browser().Events()) n += e.value("type", "") == "track";
    return n;
  }

  std::string display_;
  testing::test_support::ScopedEnv env_;
  std::unique_ptr<Pattern> pattern_;
  md::MediaDeviceInfo mirror_;
  std::shared_ptr<desktop::robot::Robot> robot_;
  // The cursor transport's tasks, as the process's joiner, and the quality
  // monitor's ticks, as the process's pool; both outlive the sessions.
  foundation::io_threads::ThreadJoiner threads_;
  foundation::io_threads::BoundedBlockingPool pool_{2, 64};
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

}  // namespace lumora::integration
