// A change on a still screen reaches the browser at once. A cloud-requested
// remote-desktop session (the core's poller, the real session manager and
// tunnel, headless Chromium as the web client) shows an X screen of the
// test's own that nothing else draws on. Once the screen has been still for
// a while, the device sends no frames, so the browser's frame count stays
// put; then one rectangle is drawn, and the first frame the browser
// receives after that shows it, and no stream of frames follows. How long
// the change takes to reach the browser against the capture interval is
// printed; it depends on the machine's load, so it is the figure of the
// remote-desktop latency benchmark, and the capture's own tests check that
// a change does not wait for a tick. Runs in a private network namespace
// (needs root), with a private Xvfb and the system Chromium; skipped
// otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/x11_geometry/x_error.hpp"
#include "foundation/logger/logger.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "mediadevices/rtp/packetizer.hpp"
#include "remote_desktop/session/tunnel_session_host.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"

#include "session_page.hpp"

// Xlib last: its macros (Status, None) would hide names of ours.
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#undef Status

namespace lumora {
namespace {

namespace md = mediadevices;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// The rectangle that changes, in screen pixels, on a grey desktop.
constexpr int kBoxX = 800, kBoxY = 400, kBoxSize = 240;
constexpr unsigned long kGrey = 0x808080;
struct Colour {
  const char* name;
  unsigned long pixel;
  std::array<int, 3> rgb;
};
// Five changes, so that a change that meets a busy moment of a loaded
// machine does not decide the medians.
constexpr std::array<Colour, 5> kChanges = {{
    {"red", 0xff0000, {255, 0, 0}},
    {"green", 0x00ff00, {0, 255, 0}},
    {"blue", 0x0000ff, {0, 0, 255}},
    {"red", 0xff0000, {255, 0, 0}},
    {"green", 0x00ff00, {0, 255, 0}},
}};

// Milliseconds since the epoch, as the page's clock counts them.
double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

bool Near(const json& colour, const std::array<int, 3>& rgb) {
  if (!colour.is_array() || colour.size() != 3) return false;
  for (std::size_t c = 0; c < 3; ++c) {
    // The low profile keeps 3 bits of each colour byte; the coding loses a
    // little more.
    if (std::abs(colour[c].get<int>() - rgb[c]) > 64) return false;
  }
  return true;
}

// A grey window over the whole screen with the rectangle in it, on a
// connection of the test's own.
class Desktop {
 public:
  static std::unique_ptr<Desktop> Open(const std::string& display) {
    Display* dpy = desktop::x11_geometry::OpenDisplay(display.c_str());
    if (dpy == nullptr) return nullptr;
    auto d = std::unique_ptr<Desktop>(new Desktop(dpy));
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes a{};
    a.background_pixel = kGrey;
    a.override_redirect = True;
    d->win_ =
        XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(DisplayWidth(dpy, screen)),
                      static_cast<unsigned>(DisplayHeight(dpy, screen)), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(dpy, d->win_);
    d->gc_ = XCreateGC(dpy, d->win_, 0, nullptr);
    XWarpPointer(dpy, 0, RootWindow(dpy, screen), 0, 0, 0, 0, 10, 10);
    XSync(dpy, False);
    return d;
  }
  ~Desktop() {
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    desktop::x11_geometry::CloseDisplay(dpy_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Fills the rectangle in one request; returns once the server has done it.
  void Fill(unsigned long pixel) {
    XSetForeground(dpy_, gc_, pixel);
    XFillRectangle(dpy_, win_, gc_, kBoxX, kBoxY, kBoxSize, kBoxSize);
    XSync(dpy_, False);
  }
  // A small change away from the rectangle, to make frames while the test
  // waits for video.
  void Nudge() {
    XSetForeground(dpy_, gc_, (nudges_++ % 2) == 0 ? 0x000000 : kGrey);
    XFillRectangle(dpy_, win_, gc_, 0, 0, 4, 4);
    XSync(dpy_, False);
  }

 private:
  explicit Desktop(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
  Window win_ = 0;
  GC gc_ = nullptr;
  unsigned nudges_ = 0;
};

// The test's own X server (see main).
testing::xvfb::PrivateXvfb* g_xvfb = nullptr;

class StillScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::netns::InTestNetwork()) GTEST_SKIP() << testing::netns::TestNetworkProblem();
    if (std::string why = testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // A server of its own: the shared ones get drawn on by other tests,
    // and this screen has to stay still.
    if (g_xvfb == nullptr || !g_xvfb->Display()) GTEST_SKIP() << (g_xvfb ? g_xvfb->Problem() : "no Xvfb");
    const std::string display = *g_xvfb->Display();
    env_.Set("DISPLAY", display.c_str());
    env_.Unset("XDG_SESSION_TYPE");
    desktop_ = Desktop::Open(display);
    ASSERT_TRUE(desktop_) << "cannot open " << display;

    testing::session_harness::SessionHarnessOptions options;
    remote_desktop::session::InstallRemoteDesktop(
        options.features, {.pool = &lumora::testing::test_executors::TestExecutors::Get().blocking(),
                           .clock = foundation::clock::SystemClock()});
    auto harness = testing::session_harness::SessionHarness::Start(std::move(options));
    ASSERT_TRUE(harness) << harness.error().message();
    h_ = std::move(harness).value();
  }

  void TearDown() override {
    h_.reset();
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label.rfind("X11Screen", 0) == 0) md::driver::GetManager().Delete(d.DeviceID);
    }
    desktop_.reset();
  }

  bool Send(std::string_view type, const json& message) {
    Result<json> sent = integration::SendControl(h_->browser(), type, message);
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.has_value();
  }

  json Next(std::string_view type, const std::function<bool(const json&)>& match = {}) {
    std::string problem;
    std::optional<json> m = integration::NextEnvelope(h_->browser(), type, match, kDeadline, &problem);
    EXPECT_TRUE(m) << "no " << type << ": " << problem;
    return m ? *m : json();
  }

  json Stats() { return integration::VideoStats(h_->browser()); }

  json Frames() {
    Result<json> f = h_->browser().Evaluate("framesSeen()");
    return f && f->is_array() ? *f : json::array();
  }

  // The page's clock minus ours, from the quickest of 20 round trips.
  std::optional<double> ClockOffset() {
    std::optional<double> offset;
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
      const double t0 = NowMs();
      Result<json> page = h_->browser().Evaluate("pageClock()");
      const double t1 = NowMs();
      if (!page || !page->is_number()) return std::nullopt;
      if (t1 - t0 < best) {
        best = t1 - t0;
        offset = page->get<double>() - (t0 + t1) / 2;
      }
    }
    return offset;
  }

  testing::test_support::ScopedEnv env_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<testing::session_harness::SessionHarness> h_;
};

TEST_F(StillScreenTest, AChangeOnAStillScreenArrivesAsOneFrame) {
  const json room = integration::RequestRoom(*h_, 41, R"({"userCapabilities":{"remote-desktop":true}})");
  ASSERT_TRUE(room.is_object()) << "no room for the session";
  ASSERT_TRUE(
      h_->OpenPage("remote_desktop.html", h_->JoinParams(room), {.deadline = std::chrono::minutes(4)}));
  ASSERT_TRUE(h_->browser().WaitForEvent("open", kDeadline)) << "the control channel did not open";

  // The low profile: the longest capture interval, and pictures small
  // enough that a loaded machine codes them quickly.
  ASSERT_TRUE(Send("start-remote-desktop", json::object()));
  Next("screens");
  ASSERT_TRUE(Send("remote-desktop-quality", "low"));
  const json active = Next("remote-desktop-quality-active",
                           [](const json& e) { return e["message"].value("mode", "") == "low"; })["message"];
  const double fps = active.value("fps", 0.0);
  ASSERT_GT(fps, 0) << active.dump();
  const double tick_ms = 1e3 / fps;
  const auto tick = std::chrono::milliseconds(static_cast<int>(tick_ms));
  const int width = active.value("width", 0);
  json stats;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    desktop_->Nudge();
    stats = Stats();
    if (stats.value("width", 0) == width && stats.value("framesDecoded", 0) >= 5) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(stats.value("width", 0), width) << "no video of the low profile: " << stats.dump();

  // The browser takes the device up on its offer to say how long a frame
  // may be held before it is shown.
  Result<json> answer = h_->browser().Evaluate("pc.currentLocalDescription.sdp");
  ASSERT_TRUE(answer && answer->is_string());
  EXPECT_NE(answer->get<std::string>().find(" " + std::string(md::rtp::kPlayoutDelayURI)), std::string::npos)
      << "the browser's answer has no playout-delay extension";

  const std::optional<double> offset = ClockOffset();
  ASSERT_TRUE(offset) << "the page's clock cannot be read";
  const double fx = (kBoxX + kBoxSize / 2.0) / 1920.0, fy = (kBoxY + kBoxSize / 2.0) / 1080.0;
  ASSERT_TRUE(h_->browser().Evaluate("watchFrames(" + json::array({fx, fy}).dump() + ")"));

  std::vector<double> arrived, presented;
  for (const Colour& change : kChanges) {
    SCOPED_TRACE(change.name);
    // Still: no frame decoded over three intervals.
    bool still = false;
    int decoded = 0;
    const auto still_until = std::chrono::steady_clock::now() + kDeadline;
    while (!still && std::chrono::steady_clock::now() < still_until) {
      decoded = Stats().value("framesDecoded", 0);
      std::this_thread::sleep_for(3 * tick);
      still = Stats().value("framesDecoded", 0) == decoded;
    }
    ASSERT_TRUE(still) << "the device kept sending frames of a screen that does not change";
    const std::size_t seen = Frames().size();

    const double drawn = NowMs();
    desktop_->Fill(change.pixel);
    // The first frame presented since the draw.
    json first;
    const auto shown_until = std::chrono::steady_clock::now() + kDeadline;
    while (first.is_null() && std::chrono::steady_clock::now() < shown_until) {
      const json frames = Frames();
      if (frames.size() > seen)
        first = frames[seen];
      else
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(first.is_null()) << "no frame reached the page after the change";
    EXPECT_TRUE(Near(first["colour"], change.rgb))
        << "the first frame after the change does not show it: " << first.dump();
    const double shown = first["presented"].get<double>() - *offset - drawn;
    // Without the arrival time, the presentation bounds it.
    const double arrival =
        first["received"].is_number() ? first["received"].get<double>() - *offset - drawn : shown;
    std::printf("%s: draw -> last packet %.1f ms, -> presented %.1f ms (capture interval %.0f ms)\n",
                change.name, arrival, shown, tick_ms);
    arrived.push_back(arrival);
    presented.push_back(shown);
    // One change, one frame: none follows once it is shown.
    std::this_thread::sleep_for(2 * tick);
    EXPECT_LE(Stats().value("framesDecoded", 0), decoded + 2) << "a single change made a stream of frames";
  }
  // A capture that waited for its tick would arrive half an interval late
  // on average (for the log: the figures are the benchmark's).
  std::printf("median: draw -> last packet %.1f ms, -> presented %.1f ms (capture interval %.0f ms)\n",
              Median(arrived), Median(presented), tick_ms);

  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  EXPECT_TRUE([&] {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      if (h_->sessions().Sessions().empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }()) << "the session was not removed";
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  std::unique_ptr<lumora::testing::xvfb::PrivateXvfb> xvfb;
  if (!lumora::testing::netns::OnlyListing(argc, argv)) {
    // Started before the network namespace: an X server takes the first
    // display whose sockets are free, and one started inside the namespace
    // would not see the abstract sockets of the servers outside it, such as
    // the shared ones of the other tests. Clients in the namespace reach it
    // through its socket file.
    xvfb = std::make_unique<lumora::testing::xvfb::PrivateXvfb>(24);
    lumora::g_xvfb = xvfb.get();
    lumora::testing::netns::EnterTestNetwork();
  }
  lumora::testing::test_support::InitLogger();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  lumora::g_xvfb = nullptr;
  return result;
}
