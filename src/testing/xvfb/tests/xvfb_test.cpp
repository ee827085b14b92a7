#include "testing/xvfb/xvfb.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// GoogleTest before Xlib: Xlib defines macros such as None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace lumora::testing::xvfb {
namespace {

// Both fixture screens answer with the depth and size the x11 tests expect.
TEST(Xvfb, ScreensHaveTheirDepthAndSize) {
  for (int depth : {24, 16}) {
    const auto display = XvfbDisplay(depth);
    ASSERT_TRUE(display.has_value()) << XvfbProblem(depth);
    Display* dpy = XOpenDisplay(display->c_str());
    ASSERT_NE(dpy, nullptr) << *display;
    EXPECT_EQ(DefaultDepth(dpy, DefaultScreen(dpy)), depth);
    EXPECT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), 1920);
    EXPECT_EQ(DisplayHeight(dpy, DefaultScreen(dpy)), 1080);
    XCloseDisplay(dpy);
  }
}

// A program in a network namespace of its own (the browser tests) that
// starts a server of its own still reaches the shared one afterwards: the
// private server takes another display and leaves the shared display's
// socket file alone, also when it ends.
TEST(Xvfb, APrivateServerInAnotherNetworkNamespaceLeavesTheSharedDisplay) {
  const auto shared = XvfbDisplay(24);
  ASSERT_TRUE(shared.has_value()) << XvfbProblem(24);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: passed, 1: skipped (no right to a namespace), 2 and up: failed.
    auto finish = [&](char code) {
      (void)!write(result[1], &code, 1);
      _exit(0);
    };
    if (unshare(CLONE_NEWNET) != 0) finish(errno == EPERM ? 1 : 2);
    {
      PrivateXvfb own(24);
      if (!own.Display() || *own.Display() == *shared) finish(3);
      Display* dpy = XOpenDisplay(own.Display()->c_str());
      if (dpy == nullptr) finish(4);
      XCloseDisplay(dpy);
    }
    Display* dpy = XOpenDisplay(shared->c_str());
    if (dpy == nullptr) finish(5);
    XCloseDisplay(dpy);
    finish(0);
  }
  close(result[1]);
  char code = 9;
  const bool read_one = read(result[0], &code, 1) == 1;
  close(result[0]);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(read_one);
  if (code == 1) GTEST_SKIP() << "no network namespace without root";
  EXPECT_EQ(code, 0) << "3: no private display apart from " << *shared << ", 4: it does not answer, "
                     << "5: the shared display is gone from the namespace";
}

// A program that ends without its destructors (a crash, an abort, a kill by
// the test runner) takes its private server with it: no server is left
// holding the display.
TEST(Xvfb, APrivateServerEndsWithAProgramThatDiesWithoutItsDestructors) {
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* own = new PrivateXvfb(24);  // never destroyed
    const std::string display = own->Display().value_or("");
    (void)!write(result[1], display.data(), display.size());
    _exit(0);
  }
  close(result[1]);
  char buffer[32] = {};
  const ssize_t n = read(result[0], buffer, sizeof buffer - 1);
  close(result[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(n, 1) << "the child had no private server";
  const std::string display(buffer, static_cast<std::size_t>(n));

  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    Display* dpy = XOpenDisplay(display.c_str());
    gone = dpy == nullptr;
    if (dpy != nullptr) {
      XCloseDisplay(dpy);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!gone) {
    // Not left running by a failure: its pid is in the display's lock file.
    std::ifstream lock("/tmp/.X" + display.substr(1) + "-lock");
    pid_t pid = 0;
    if (lock >> pid && pid > 0) kill(pid, SIGKILL);
  }
  EXPECT_TRUE(gone) << display << " still answers after its program ended";
}

}  // namespace
}  // namespace lumora::testing::xvfb
