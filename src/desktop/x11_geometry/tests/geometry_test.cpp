#include "desktop/x11_geometry/geometry.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// GoogleTest before Xlib: Xlib defines macros such as None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xinerama.h>
// clang-format on
// Xlib's Status macro would hide ours.
#undef Status

#include "desktop/x11_geometry/x_error.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/x11_input/x11_input.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::desktop::x11_geometry {
namespace {

using mediadevices::frames::Rect;

struct ShiftCase {
  const char* name;
  std::vector<XineramaMonitor> monitors;
  std::vector<Rectangle> want;
};

TEST(ShiftMonitors, ShiftsTheDesktopToTheOrigin) {
  const std::vector<ShiftCase> cases = {
      {"none", {}, {}},
      {"side by side",
       {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
       {Rect(0, 0, 1920, 1080), Rect(1920, 0, 3200, 1024)}},
      {"left of the origin",
       {{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}},
       {Rect(0, 0, 1280, 1024), Rect(1280, 0, 3200, 1080)}},
      {"above and left",
       {{100, -50, 800, 600}, {-20, 10, 640, 480}},
       {Rect(120, 0, 920, 600), Rect(0, 60, 640, 540)}},
      {"largest unsigned size", {{0, 0, 65535, 65535}}, {Rect(0, 0, 65535, 65535)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShiftMonitors(c.monitors), c.want) << c.name;
  }
}

TEST(ScreenBounds, OneScreenOverSeveralMonitorsIsShownWhole) {
  const Rectangle root = Rect(0, 0, 3200, 1080);
  const DisplayLayout two_monitors{1, root, {Rect(0, 0, 1920, 1080), Rect(1920, 0, 3200, 1024)}};
  EXPECT_EQ(ScreenBounds(two_monitors, 0), root);
  EXPECT_EQ(ScreenBounds(two_monitors, 1), Rectangle{});

  const DisplayLayout one_monitor{1, Rect(0, 0, 1920, 1080), {Rect(0, 0, 1920, 1080)}};
  EXPECT_EQ(ScreenBounds(one_monitor, 0), Rect(0, 0, 1920, 1080));

  // Two X screens keep their own monitors.
  const DisplayLayout two_screens{
      2, Rect(0, 0, 1920, 1080), {Rect(0, 0, 1920, 1080), Rect(1920, 0, 3200, 1024)}};
  EXPECT_EQ(ScreenBounds(two_screens, 1), Rect(1920, 0, 3200, 1024));
  EXPECT_EQ(ScreenBounds(two_screens, -1), Rectangle{});
  EXPECT_EQ(ScreenBounds(two_screens, 2), Rectangle{});
}

// Xvfb runs without Xinerama: one monitor, the whole root window.
TEST(Geometry, WithoutXineramaTheRootIsTheOnlyMonitor) {
  for (int depth : {24, 16}) {
    const auto display = testing::xvfb::XvfbDisplay(depth);
    ASSERT_TRUE(display.has_value()) << testing::xvfb::XvfbProblem(depth);
    testing::test_support::ScopedEnv env("DISPLAY", display->c_str());
    EXPECT_EQ(NumActiveDisplays(), 1);
    EXPECT_EQ(GetDisplayBounds(0), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(GetDisplayBounds(-1), Rectangle{});
    EXPECT_EQ(GetDisplayBounds(1), Rectangle{});
    EXPECT_EQ(GetScreenBounds(0), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(GetAllScreenBounds(), std::vector<Rectangle>{Rect(0, 0, 1920, 1080)});
    const auto layout = QueryDisplayLayout();
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->screen_count, 1);
  }
}

TEST(Geometry, NoDisplayGivesNoMonitor) {
  testing::test_support::ScopedEnv env("DISPLAY", ":9999");
  EXPECT_EQ(NumActiveDisplays(), 0);
  EXPECT_EQ(GetDisplayBounds(0), Rectangle{});
  EXPECT_EQ(GetScreenBounds(0), Rectangle{});
  EXPECT_TRUE(GetAllScreenBounds().empty());
  EXPECT_FALSE(QueryDisplayLayout().has_value());
}

// X errors are values: a trap reports them, and an error nobody traps is
// logged instead of ending the process.
TEST(ErrorTrap, RecordsErrorsInsteadOfEndingTheProcess) {
  const auto display = testing::xvfb::XvfbDisplay(24);
  ASSERT_TRUE(display.has_value()) << testing::xvfb::XvfbProblem(24);
  InitializeX11();
  Display* dpy = XOpenDisplay(display->c_str());
  ASSERT_NE(dpy, nullptr);
  const Window bogus = 0x7ffffff0;
  {
    ErrorTrap outer(dpy);
    {
      ErrorTrap inner(dpy);
      XMapWindow(dpy, bogus);
      const Status s = inner.Check();
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().message().find("BadWindow"), std::string::npos) << s.error().message();
      EXPECT_NE(s.error().message().find("(request 8.0)"), std::string::npos) << s.error().message();
      EXPECT_TRUE(inner.Check().has_value()) << "an error is answered once";
    }
    EXPECT_FALSE(outer.Check().has_value()) << "the outer trap saw the error too";
    XSync(dpy, False);
    EXPECT_TRUE(outer.Check().has_value());
  }
  testing::test_support::LogCapture log;
  XUnmapWindow(dpy, bogus);
  XSync(dpy, False);
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("Unexpected X11 error:"), std::string::npos) << logged;
  XCloseDisplay(dpy);
}

// Threads that each open, use and close connections of their own at the
// same time, through the shared-memory, XTEST and Xinerama extensions
// (whose libraries keep process-wide records of their connections) and the
// monitor query: without OpenDisplay's care this corrupts the heap within a
// few rounds and the process dies.
TEST(Connections, ManyThreadsOpenUseAndCloseTheirOwn) {
  const auto display = testing::xvfb::XvfbDisplay(24);
  ASSERT_TRUE(display.has_value()) << testing::xvfb::XvfbProblem(24);
  // Some threads move the shared server's pointer.
  testing::x11_input::X11InputLock input(*display);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> used{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<Display, DisplayCloser> dpy(OpenDisplay(display->c_str()));
        if (!dpy) continue;
        switch ((t + round) % 4) {
          case 0:
            XShmQueryExtension(dpy.get());
            break;
          case 1:
            XTestFakeMotionEvent(dpy.get(), -1, 100 + round, 100 + t, 0);
            break;
          case 2:
            XineramaIsActive(dpy.get());
            break;
          default:
            QueryDisplayLayout(dpy.get());
            break;
        }
        XSync(dpy.get(), False);
        ++used;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(used.load(), kThreads * kRounds);
}

// The server of one connection goes away: that connection is marked lost
// and fails cleanly from then on, the process carries on, a connection to
// another server is untouched and a new server can be used at once.
TEST(LostDisplay, EndsOnlyTheConnectionsToThatServer) {
  const auto shared = testing::xvfb::XvfbDisplay(24);
  ASSERT_TRUE(shared.has_value()) << testing::xvfb::XvfbProblem(24);
  testing::xvfb::PrivateXvfb doomed;
  ASSERT_TRUE(doomed.Display().has_value()) << doomed.Problem();

  std::unique_ptr<Display, DisplayCloser> other(OpenDisplay(shared->c_str()));
  std::unique_ptr<Display, DisplayCloser> lost(OpenDisplay(doomed.Display()->c_str()));
  ASSERT_NE(other, nullptr);
  ASSERT_NE(lost, nullptr);
  {
    ErrorTrap trap(lost.get());
    EXPECT_TRUE(trap.Check().has_value());
  }
  EXPECT_FALSE(DisplayLost(lost.get()));

  testing::test_support::LogCapture log;
  doomed.Kill();
  {
    ErrorTrap trap(lost.get());
    XNoOp(lost.get());
    const Status s = trap.Check();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), kErrDisplayLost);
    EXPECT_FALSE(trap.Take().has_value()) << "every later use fails too";
  }
  EXPECT_TRUE(DisplayLost(lost.get()));
  EXPECT_NE(log.Text().find(std::string(kErrDisplayLost) + " (" + *doomed.Display() + ")"), std::string::npos)
      << log.Text();
  // Calls on the dead connection return without a server.
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  EXPECT_FALSE(
      XQueryPointer(lost.get(), DefaultRootWindow(lost.get()), &root, &child, &x, &y, &wx, &wy, &mask));
  const DisplayLayout layout = QueryDisplayLayout(lost.get());
  EXPECT_FALSE(layout.xinerama);
  lost.reset();

  {
    ErrorTrap trap(other.get());
    XNoOp(other.get());
    EXPECT_TRUE(trap.Check().has_value()) << "the other server's connection still works";
    EXPECT_FALSE(DisplayLost(other.get()));
  }
  testing::xvfb::PrivateXvfb next;
  ASSERT_TRUE(next.Display().has_value()) << next.Problem();
  std::unique_ptr<Display, DisplayCloser> fresh(OpenDisplay(next.Display()->c_str()));
  ASSERT_NE(fresh, nullptr);
  ErrorTrap trap(fresh.get());
  EXPECT_EQ(XDisplayWidth(fresh.get(), 0), 1920);
  EXPECT_TRUE(trap.Check().has_value());
  EXPECT_FALSE(DisplayLost(fresh.get()));
}

}  // namespace
}  // namespace lumora::desktop::x11_geometry
