// A remote-desktop session from end to end: the core's poller gets a
// cloud request with the remote-desktop rights, the real session manager
// starts a tunnel with the remote-desktop session, and headless Chromium
// joins it, starts the remote desktop, plays the Xvfb desktop, switches the
// screen, changes the quality, sends input that a test X client receives,
// stops the desktop and leaves. Runs in a private network namespace (needs
// root), with the shared Xvfb and the system Chromium; skipped otherwise.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/robot/robot.hpp"
#include "desktop/x11_capture/screen.hpp"
#include "desktop/x11_pointer/cursor.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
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
#include "testing/x11_input/x11_input.hpp"
#include "testing/xvfb/xvfb.hpp"

#include "screen_pattern.hpp"

// Xlib last: its macros (Status, None) would hide names of ours.
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#undef Status

namespace lumora {
namespace {

namespace md = mediadevices;
using json = nlohmann::json;
using testing::test_cloud::RecordedRequest;
using namespace std::chrono_literals;
using integration::kPattern;
using integration::Pattern;
using integration::SamplePoints;

constexpr auto kDeadline = 60s;
constexpr std::string_view kMirrorLabel = "MirrorScreen";

bool MatchesPattern(const json& colours) {
  if (!colours.is_array() || colours.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (std::abs(colours[i][c].get<int>() - kPattern[i].rgb[c]) > 48) return false;
    }
  }
  return true;
}

void ExpectPattern(const json& colours, const std::string& what) {
  ASSERT_TRUE(colours.is_array()) << what << ": " << colours.dump();
  ASSERT_EQ(colours.size(), kPattern.size()) << what;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(colours[i][c].get<int>(), kPattern[i].rgb[c], 48)
          << what << ": " << kPattern[i].name << " quadrant reads " << colours[i].dump();
    }
  }
}

bool Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A keyboard layout on the shared X server for a while; "us" comes back at
// the end of its life, also when the test fails.
class ScopedLayout {
 public:
  ScopedLayout(std::string display, const std::string& layout) : display_(std::move(display)) {
    ok_ = Run({"setxkbmap", "-display", display_, layout});
  }
  ~ScopedLayout() { Restore(); }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;
  bool ok() const { return ok_; }
  bool Restore() {
    if (!restored_) restored_ = Run({"setxkbmap", "-display", display_, "us"});
    return restored_;
  }

 private:
  std::string display_;
  bool ok_ = false;
  bool restored_ = false;
};

// The states of the capture drivers whose label is `label`.
std::vector<std::string> DriverStates(std::string_view label) {
  std::vector<std::string> states;
  for (const auto& d : md::driver::GetManager().Query({})) {
    if (d->Info().Label == label) states.push_back(d->Status());
  }
  return states;
}

bool AllClosed(std::string_view label) {
  for (const std::string& s : DriverStates(label)) {
    if (s != md::driver::kStateClosed) return false;
  }
  return true;
}

bool AnyRunning(std::string_view label) {
  for (const std::string& s : DriverStates(label)) {
    if (s == md::driver::kStateRunning) return true;
  }
  return false;
}

// Live threads of this process (the runtime's core with the test's own
// stand-ins): the entries of /proc/self/task. Printed, not asserted.
int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits (polling, at most `deadline`) until `done` holds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string() : it->second.front();
}

class RemoteDesktopSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    std::optional<std::string> display = lumora::testing::xvfb::XvfbDisplay(24);
    if (!display) GTEST_SKIP() << lumora::testing::xvfb::XvfbProblem(24);
    display_ = *display;
    env_.Set("DISPLAY", display_.c_str());
    env_.Unset("XDG_SESSION_TYPE");
    pattern_ = Pattern::Draw(display_);
    ASSERT_TRUE(pattern_) << "cannot open " << display_;

    // A second monitor that mirrors the first: its own capture driver over
    // the same X screen, offered after the X11 screens.
    ASSERT_TRUE(md::driver::GetManager().Register(
        std::make_shared<desktop::x11_capture::Screen>(0),
        {std::string(kMirrorLabel), std::string(md::driver::kDeviceTypeScreen), 0,
         md::frames::Rect(0, 0, 1920, 1080), ""}));
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label == kMirrorLabel) mirror_ = d;
    }
    ASSERT_FALSE(mirror_.DeviceID.empty());

    // The remote desktop of this build, with the mirror as a second screen
    // and input through the X11 paths of the shared Xvfb.
    robot_ = std::make_shared<desktop::robot::Robot>(
        std::make_shared<lumora::testing::virtual_input::RecordingVirtualInput>());
    remote_desktop::session::RemoteDesktopOptions rd;
    rd.screens.fallback = [mirror = mirror_]() -> Result<std::vector<md::MediaDeviceInfo>> {
      auto found = remote_desktop::screens::initializeFallbackRemoteDesktopScreens();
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

  bool Send(std::string_view type, const json& message) {
    Result<json> sent =
        h_->browser().Evaluate("sendControl(" + json{{"type", type}, {"message", message}}.dump() + ")");
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.has_value();
  }

  // The next envelope of this type (and, when given, matching `match`) the
  // device sent; the others stay for later waits.
  json Next(std::string_view type, const std::function<bool(const json&)>& match = {}) {
    auto m = h_->browser().WaitForEvent(
        [&](const json& e) {
          if (e.value("type", "") != "message" || !e.contains("envelope") || !e["envelope"].is_object())
            return false;
          const json& envelope = e["envelope"];
          return envelope.value("type", "") == type && (!match || match(envelope));
        },
        kDeadline);
    EXPECT_TRUE(m) << "no " << type << ": " << m.error().message();
    return m ? (*m)["envelope"] : json();
  }

  json Stats() {
    Result<json> s = h_->browser().Evaluate("videoStats()");
    return s ? *s : json::object();
  }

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
  lumora::testing::test_support::ScopedEnv env_;
  std::unique_ptr<Pattern> pattern_;
  md::MediaDeviceInfo mirror_;
  std::shared_ptr<desktop::robot::Robot> robot_;
  // The cursor transport's tasks; outlives the sessions.
  foundation::io_threads::ThreadJoiner threads_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(RemoteDesktopSessionTest, FromStartToTheBrowserLeaving) {
  std::printf("threads before the session: %d\n", ThreadCount());
  // The cloud asks for a session with both remote-desktop rights.
  h_->List({testing::session_harness::ConnectionRecord(
      31, "request", "webrtc",
      R"({"userCapabilities":{"remote-desktop":true,"remote-desktop-interaction":true}})")});
  h_->Poll();
  auto puts = h_->cloud().Requests("PUT", "/connections/31");
  ASSERT_EQ(puts.size(), 1u);
  const json room = json::parse(FormValue(puts[0], "data"), nullptr, false);
  ASSERT_TRUE(room.is_object() && room.contains("room") && room.contains("password"));

  ASSERT_TRUE(
      h_->OpenPage("remote_desktop.html", h_->JoinParams(room), {.deadline = std::chrono::minutes(4)}));
  ASSERT_TRUE(h_->browser().WaitForEvent("open", kDeadline)) << "the control channel did not open";

  // 1. Start: the screens (the X11 screen and the mirror), the quality, and
  // H.264 video of the desktop.
  ASSERT_TRUE(Send("start-remote-desktop", json::object()));
  EXPECT_EQ(Next("screens")["message"], json::parse(R"([{"index":0,"width":1920,"height":1080,"active":true},
                                                        {"index":1,"width":1920,"height":1080,"active":false}])"));
  const json quality = Next("remote-desktop-quality-active")["message"];
  EXPECT_EQ(quality.value("mode", ""), "auto");
  EXPECT_EQ(quality.value("profile", ""), "high");
  EXPECT_EQ(quality.value("width", 0), 1920);
  json video = WaitForVideo([](const json& s) { return s.value("width", 0) > 0; });
  EXPECT_EQ(video.value("codec", ""), "video/H264");
  EXPECT_EQ(video.value("width", 0), 1920);
  EXPECT_EQ(video.value("height", 0), 1080);
  EXPECT_TRUE(AnyRunning(desktop::x11_capture::ScreenLabel(0)));
  // The first pictures can be older than the pattern; it shows soon.
  json live;
  Eventually([&] {
    Result<json> sampled = h_->browser().Evaluate("sampleVideo(" + SamplePoints().dump() + ")");
    live = sampled ? *sampled : json();
    return MatchesPattern(live);
  });
  ExpectPattern(live, "video picture");
  std::printf("threads during the session: %d\n", ThreadCount());
  const std::filesystem::path png = h_->dir().File("video.png");
  ASSERT_TRUE(h_->browser().Screenshot("#v", png));
  Result<json> shot = h_->browser().Evaluate(
      "samplePng('" + foundation::crypto::Encode(lumora::testing::test_support::ReadFile(png)) + "', " +
      SamplePoints().dump() + ")");
  ASSERT_TRUE(shot) << shot.error().message();
  ExpectPattern(*shot, "screenshot of the video element");

  // 2. Switch to the mirror: the first screen's capture closes, a new track
  // shows the second one.
  const std::string first_track = video.value("track", "");
  ASSERT_TRUE(Send("screen", 1));
  EXPECT_EQ(Next("remote-desktop-screen-active")["message"], json({{"screen", 1}}));
  video = WaitForVideo([&](const json& s) { return s.value("track", "") != first_track; });
  EXPECT_TRUE(
      Eventually([] { return AnyRunning(kMirrorLabel) && AllClosed(desktop::x11_capture::ScreenLabel(0)); }));
  // A screen past the list leaves the mirror shown.
  ASSERT_TRUE(Send("screen", 5));
  EXPECT_EQ(Next("remote-desktop-screen-active")["message"], json({{"screen", 1}}));

  // 3. Quality changes swap the stream on the same receiver: no new track,
  // the same RTP stream whose packets keep coming without a gap, and the
  // picture size of each profile.
  const int tracks = TrackEvents();
  const std::string track = video.value("track", "");
  const std::string rtp = video.value("rtpId", "");
  struct Step {
    const char* mode;
    int level, width, height;
  };
  for (const Step& step :
       {Step{"low", 2, 960, 540}, Step{"medium", 1, 1440, 810}, Step{"high", 0, 1920, 1080}}) {
    SCOPED_TRACE(step.mode);
    const json before = Stats();
    ASSERT_TRUE(Send("remote-desktop-quality", step.mode));
    // The monitor of the "auto" mode may have sent reports of its own.
    const json active = Next("remote-desktop-quality-active", [&](const json& e) {
      return e["message"].value("mode", "") == step.mode;
    })["message"];
    EXPECT_EQ(active.value("mode", ""), step.mode);
    EXPECT_EQ(active.value("profile", ""), step.mode);
    EXPECT_EQ(active.value("level", -1), step.level);
    EXPECT_EQ(active.value("width", 0), step.width);
    EXPECT_EQ(active.value("height", 0), step.height);
    const json after = WaitForVideo([&](const json& s) {
      return s.value("width", 0) == step.width &&
             s.value("packetsReceived", 0) > before.value("packetsReceived", 0);
    });
    EXPECT_EQ(after.value("track", ""), track);
    EXPECT_EQ(after.value("rtpId", ""), rtp) << "the browser saw a new RTP stream";
    EXPECT_EQ(after.value("ssrc", 0), video.value("ssrc", 0));
    EXPECT_LT(after.value("packetsLost", 0), 50) << "the RTP sequence numbers jumped";
    EXPECT_EQ(after.value("receivers", 0), video.value("receivers", 0));
  }
  EXPECT_EQ(TrackEvents(), tracks) << "a quality change made a new track";

  // 4. Input reaches a test X client: pointer, typed text with Shift, and
  // AltGr on a German layout.
  {
    std::string problem;
    auto window = lumora::testing::x11_input::InputEventWindow::Open(display_, &problem);
    ASSERT_NE(window, nullptr) << problem;
    window->Events(0);
    ASSERT_TRUE(Send("robot", {{"type", "MoveMouse"}, {"x", 100}, {"y", 200}}));
    ASSERT_TRUE(Send("robot", {{"type", "MouseClick"}, {"button", "left"}}));
    EXPECT_EQ(window->Events(3),
              (std::vector<std::string>{"motion 100 200", "button-press 1", "button-release 1"}));
    ASSERT_TRUE(Send("robot", {{"type", "TypeString"}, {"string", "aB"}}));
    EXPECT_EQ(window->Events(6), (std::vector<std::string>{
                                     "key-press a", "key-release a", "key-press Shift_L", "key-press b+shift",
                                     "key-release b+shift", "key-release Shift_L+shift"}));
    // A bad command is dropped; the next one still arrives.
    ASSERT_TRUE(Send("robot", {{"type", "MoveMouse"}, {"x", "far"}}));
    ASSERT_TRUE(Send("robot", {{"type", "MoveMouse"}, {"x", 300}, {"y", 400}}));
    EXPECT_EQ(window->Events(1), std::vector<std::string>{"motion 300 400"});
    {
      ScopedLayout german(display_, "de");
      ASSERT_TRUE(german.ok()) << "setxkbmap failed";
      window->Events(0);
      ASSERT_TRUE(
          Send("robot", {{"type", "KeysymToggle"}, {"keysym", 0x40}, {"down", "down"}, {"code", "KeyQ"}}));
      ASSERT_TRUE(
          Send("robot", {{"type", "KeysymToggle"}, {"keysym", 0x40}, {"down", "up"}, {"code", "KeyQ"}}));
      std::vector<std::string> keys = window->Events(4);
      std::erase(keys, "mapping");
      EXPECT_EQ(keys, (std::vector<std::string>{"key-press Alt_R", "key-press q", "key-release q",
                                                "key-release Alt_R"}));
      ASSERT_TRUE(german.Restore()) << "setxkbmap could not restore the us layout";
    }
    EXPECT_EQ(window->HeldInput(), std::nullopt) << "input left held on the shared X server";
  }

  // 5. Stop: the stream is disabled and its capture closes; the video
  // stops while the session stays.
  ASSERT_TRUE(Send("stop-remote-desktop", json()));
  EXPECT_TRUE(Eventually([] {
    return AllClosed(kMirrorLabel) && AllClosed(desktop::x11_capture::ScreenLabel(0));
  })) << "a capture still runs after the stop";
  EXPECT_EQ(h_->sessions().Sessions().size(), 1u);

  // 6. A new start shows the desktop again; the browser leaving removes the
  // session, which releases the stream.
  ASSERT_TRUE(Send("start-remote-desktop", json::object()));
  Next("screens");
  WaitForVideo();
  EXPECT_TRUE(AnyRunning(desktop::x11_capture::ScreenLabel(0)));
  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  EXPECT_TRUE(Eventually([&] { return h_->sessions().Sessions().empty(); })) << "the session was not removed";
  EXPECT_TRUE(Eventually([] {
    return AllClosed(desktop::x11_capture::ScreenLabel(0)) && AllClosed(kMirrorLabel);
  })) << "the closed session kept its capture";
}

TEST_F(RemoteDesktopSessionTest, TheSeparateCursorAcknowledgesSequencedMoves) {
  h_->List({testing::session_harness::ConnectionRecord(
      32, "request", "webrtc",
      R"({"userCapabilities":{"remote-desktop":true,"remote-desktop-interaction":true}})")});
  h_->Poll();
  auto puts = h_->cloud().Requests("PUT", "/connections/32");
  ASSERT_EQ(puts.size(), 1u);
  const json room = json::parse(FormValue(puts[0], "data"), nullptr, false);
  ASSERT_TRUE(
      h_->OpenPage("remote_desktop.html", h_->JoinParams(room), {.deadline = std::chrono::minutes(4)}));
  ASSERT_TRUE(h_->browser().WaitForEvent("open", kDeadline)) << "the control channel did not open";

  // Asked before the cursor channel exists: embedded, with the states.
  ASSERT_TRUE(Send("start-remote-desktop", {{"cursorMode", " SEPARATE-v1 "}}));
  EXPECT_EQ(Next("remote-desktop-cursor-mode")["message"].value("mode", ""), "embedded");
  Next("remote-desktop-cursor-state");
  WaitForVideo();

  // The channel opens: the capture restarts separate, and once the
  // pointer is sampled in step with input the mode says so.
  ASSERT_TRUE(h_->browser().Evaluate("openCursor()"));
  const json mode = Next("remote-desktop-cursor-mode", [](const json& e) {
    return e["message"].value("mode", "") == "separate-v1" && e["message"].value("inputAck", false);
  })["message"];
  const std::uint64_t generation = mode.value("generation", std::uint64_t{0});
  ASSERT_NE(generation, 0u) << mode.dump();
  const json shape = Next("remote-desktop-cursor-shape")["message"];
  EXPECT_TRUE(shape.value("image", "").starts_with("data:image/png;base64,")) << shape.dump();
  // The shape is the X server's pointer image, and its PNG has its size.
  desktop::x11_pointer::Cursor pointer;
  ASSERT_TRUE(pointer.UpdateCursor());
  EXPECT_EQ(shape.value("shapeId", ""), pointer.Snapshot().first);
  EXPECT_EQ(shape.value("width", 0), pointer.Width);
  EXPECT_EQ(shape.value("height", 0), pointer.Height);
  Result<json> decoded = h_->browser().Evaluate(
      "new Promise((resolve) => { const i = new Image(); i.onload = () => resolve([i.naturalWidth, "
      "i.naturalHeight]); i.onerror = () => resolve([]); i.src = " +
      json(shape.value("image", "")).dump() + "; })");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, json::array({pointer.Width, pointer.Height}));

  auto position = [&](const std::function<bool(const json&)>& match) {
    auto e = h_->browser().WaitForEvent(
        [&](const json& ev) { return ev.value("type", "") == "cursor" && match(ev["position"]); }, kDeadline);
    EXPECT_TRUE(e) << "no such cursor position: " << e.error().message();
    return e ? (*e)["position"] : json();
  };
  position([&](const json& p) { return p.value("generation", std::uint64_t{0}) == generation; });

  // Moves 5, 7, 6: the last is out of date and dropped; positions carry 7.
  for (int seq : {5, 7, 6}) {
    ASSERT_TRUE(Send("robot", {{"type", "MoveMouse"},
                               {"x", 100 + seq * 10},
                               {"y", 300},
                               {"inputSeq", seq},
                               {"generation", generation}}));
  }
  const json acked = position([](const json& p) { return p.value("inputSeq", 0) == 7; });
  EXPECT_EQ(acked.value("x", 0), 170) << acked.dump();
  EXPECT_EQ(acked.value("y", 0), 300);
  EXPECT_EQ(acked.value("v", 0), 1);

  // The channel closes: embedded again, a restarted capture, its states.
  ASSERT_TRUE(h_->browser().Evaluate("closeCursor()"));
  EXPECT_EQ(Next("remote-desktop-cursor-mode",
                 [](const json& e) { return e["message"].value("mode", "") == "embedded"; })["message"]
                .value("mode", ""),
            "embedded");
  Next("remote-desktop-cursor-state");
  WaitForVideo();
  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  EXPECT_TRUE(Eventually([&] { return h_->sessions().Sessions().empty(); })) << "the session was not removed";
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
