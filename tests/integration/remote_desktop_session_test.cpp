// A remote-desktop session from end to end: the core's poller gets a
// cloud request with the remote-desktop rights, the real session manager
// starts a tunnel with the remote-desktop session, and headless Chromium
// joins it, starts the remote desktop, plays the Xvfb desktop, switches the
// screen, changes the quality, sends input that a test X client receives,
// stops the desktop and leaves. Runs in a private network namespace (needs
// root), with an Xvfb of its own and the system Chromium; skipped otherwise.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/x11_capture/screen.hpp"
#include "foundation/crypto/crypto.hpp"
#include "testing/x11_input/x11_input.hpp"

#include "remote_desktop_browser.hpp"

namespace lumora {
namespace {

using integration::Eventually;
using integration::ExpectPattern;
using integration::kMirrorLabel;
using integration::kRemoteDesktopDeadline;
using integration::MatchesPattern;
using integration::SamplePoints;
using json = nlohmann::json;
namespace md = mediadevices;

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

// A keyboard layout on the X server for a while; "us" comes back at the end
// of its life, also when the test fails.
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

using RemoteDesktopSessionTest = integration::RemoteDesktopBrowserTest;

TEST_F(RemoteDesktopSessionTest, FromStartToTheBrowserLeaving) {
  std::printf("threads before the session: %d\n", ThreadCount());
  // The cloud asks for a session with both remote-desktop rights.
  ASSERT_NO_FATAL_FAILURE(JoinSession(31));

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

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
