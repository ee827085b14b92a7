// The remote pointer from end to end, in headless Chromium: a start that
// asks for the separate cursor before the page opened the cursor channel
// stays embedded (the pointer drawn into the video, one mode message) until
// the channel opens; then the capture restarts without the pointer, the
// mode, the shape and the positions come (following the pointer while it
// moves, about one a second while it rests), sequenced moves are
// acknowledged, and closing the channel brings the embedded pointer back.
// A start without the option sends only cursor states. Runs in a private
// network namespace (needs root), with an Xvfb of its own and the system
// Chromium; skipped otherwise.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/x11_geometry/x_error.hpp"
#include "desktop/x11_pointer/cursor.hpp"

#include "remote_desktop_browser.hpp"

// XTEST last: Xlib's macros (Status, None) would hide names of ours. The
// pattern's header took Xlib's Status back; XTEST's header needs it.
// clang-format off
#include <X11/Xlib.h>
#define Status int
#include <X11/extensions/XTest.h>
#undef Status
// clang-format on

namespace lumora {
namespace {

using integration::Eventually;
using integration::kPattern;
using integration::kRemoteDesktopDeadline;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Where the pointer rests: inside the red quadrant, away from the centre
// that the pattern checks sample.
constexpr int kRestX = 600;
constexpr int kRestY = 350;
// The radius of CircleMover's circle around the rest point.
constexpr double kCircleRadius = 40;

// The test's own connection to the X server, for XTEST pointer moves.
class XTestPointer {
 public:
  explicit XTestPointer(const std::string& display)
      : dpy_(desktop::x11_geometry::OpenDisplay(display.c_str())) {}
  ~XTestPointer() {
    if (dpy_ != nullptr) desktop::x11_geometry::CloseDisplay(dpy_);
  }
  XTestPointer(const XTestPointer&) = delete;
  XTestPointer& operator=(const XTestPointer&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// Moves the pointer on a small circle around the rest point, a step every
// 4 ms, on a thread of its own, until it goes; then back to the rest point.
class CircleMover {
 public:
  explicit CircleMover(const std::string& display)
      : thread_([display](std::stop_token stop) {
          XTestPointer pointer(display);
          if (!pointer.ok()) return;
          for (int step = 0; !stop.stop_requested(); ++step) {
            const double a = step * 0.05;
            pointer.MoveTo(kRestX + static_cast<int>(std::lround(kCircleRadius * std::cos(a))),
                           kRestY + static_cast<int>(std::lround(kCircleRadius * std::sin(a))));
            std::this_thread::sleep_for(4ms);
          }
          pointer.MoveTo(kRestX, kRestY);
        }) {}

 private:
  std::jthread thread_;
};

// Points of the screen where the X server's pointer image is opaque and far
// from the red quadrant's colour: where a pointer drawn into the video
// shows. At most 32, spread over the image.
std::vector<std::pair<int, int>> PointerPoints() {
  desktop::x11_pointer::Cursor pointer;
  if (!pointer.UpdateCursor() || !pointer.Img) return {};
  const auto& img = *pointer.Img;
  std::vector<std::pair<int, int>> all;
  for (int y = 0; y < pointer.Height; ++y) {
    for (int x = 0; x < pointer.Width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Stride) +
                            static_cast<std::size_t>(x) * 4;
      const int r = img.Pix[i], g = img.Pix[i + 1], b = img.Pix[i + 2], alpha = img.Pix[i + 3];
      const auto& red = kPattern[0].rgb;
      if (alpha == 255 && std::max({std::abs(r - red[0]), std::abs(g - red[1]), std::abs(b - red[2])}) > 128)
        all.emplace_back(pointer.X - pointer.HotspotX + x, pointer.Y - pointer.HotspotY + y);
    }
  }
  std::vector<std::pair<int, int>> picked;
  const std::size_t step = std::max<std::size_t>(1, all.size() / 32);
  for (std::size_t i = 0; i < all.size() && picked.size() < 32; i += step) picked.push_back(all[i]);
  return picked;
}

class RemoteDesktopCursorTest : public integration::RemoteDesktopBrowserTest {
 protected:
  void RestPointer() {
    XTestPointer pointer(display_);
    ASSERT_TRUE(pointer.ok());
    pointer.MoveTo(kRestX, kRestY);
  }

  // How many of `points` the shown video paints unlike the red quadrant
  // under them: the pointer drawn into the picture.
  int PointerPixelsShown(const std::vector<std::pair<int, int>>& points) {
    json fractions = json::array();
    for (const auto& [x, y] : points) fractions.push_back({(x + 0.5) / 1920.0, (y + 0.5) / 1080.0});
    Result<json> colours = h_->browser().Evaluate("sampleVideo(" + fractions.dump() + ")");
    if (!colours || !colours->is_array()) return -1;
    int shown = 0;
    const auto& red = kPattern[0].rgb;
    for (const json& c : *colours) {
      int diff = 0;
      for (std::size_t k = 0; k < 3; ++k) diff = std::max(diff, std::abs(c[k].get<int>() - red[k]));
      shown += diff > 64;
    }
    return shown;
  }

  // Waits until the video shows the pointer at its current place (in most
  // of its points), or until it shows none of it; the screen changes
  // meanwhile so that frames keep coming.
  void ExpectPointerInVideo(bool drawn, const std::string& what) {
    const std::vector<std::pair<int, int>> points = PointerPoints();
    ASSERT_GE(points.size(), 4u) << "the pointer image has too few opaque points";
    WaitForVideo();
    int shown = -1;
    const bool ok = Eventually([&] {
      pattern_->Nudge();
      shown = PointerPixelsShown(points);
      return drawn ? shown >= static_cast<int>(points.size()) / 2 : shown == 0;
    });
    std::printf("%s: %d of %zu points under the pointer show it in the video\n", what.c_str(), shown,
                points.size());
    EXPECT_TRUE(ok) << what << ": " << shown << " of " << points.size()
                    << " points under the pointer show it in the video";
  }

  double PageNow() {
    Result<json> now = h_->browser().Evaluate("pageNow()");
    return now && now->is_number() ? now->get<double>() : 0;
  }

  // Position messages per second that reached the page over the next
  // `window`.
  double PositionRate(std::chrono::milliseconds window) {
    const double from = PageNow();
    std::this_thread::sleep_for(window);
    const double to = PageNow();
    Result<json> count = h_->browser().Evaluate("cursorPositionsBetween(" + std::to_string(from) + ", " +
                                                std::to_string(to) + ")");
    if (!count || !count->is_number() || to <= from) return -1;
    return count->get<double>() * 1000.0 / (to - from);
  }

  json NextPosition(const std::function<bool(const json&)>& match) {
    auto e = h_->browser().WaitForEvent(
        [&](const json& ev) { return ev.value("type", "") == "cursor" && match(ev["position"]); },
        kRemoteDesktopDeadline);
    EXPECT_TRUE(e) << "no such cursor position: " << e.error().message();
    return e ? (*e)["position"] : json();
  }

  // The cursor positions the page received from its `from`th event on.
  std::vector<json> PositionsSince(std::size_t from) {
    std::vector<json> out;
    const std::vector<json> events = h_->browser().Events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].value("type", "") == "cursor" && events[i].contains("position"))
        out.push_back(events[i]["position"]);
    }
    return out;
  }

  static bool AtRest(const json& p) { return p.value("x", -1) == kRestX && p.value("y", -1) == kRestY; }

  // The positions that lie on CircleMover's circle (to the pixel).
  static std::vector<json> OnCircle(const std::vector<json>& positions) {
    std::vector<json> out;
    for (const json& p : positions) {
      const double r = std::hypot(p.value("x", 0) - kRestX, p.value("y", 0) - kRestY);
      if (std::abs(r - kCircleRadius) <= 1.5) out.push_back(p);
    }
    return out;
  }

  static std::size_t Distinct(const std::vector<json>& positions) {
    std::set<std::pair<int, int>> points;
    for (const json& p : positions) points.emplace(p.value("x", 0), p.value("y", 0));
    return points.size();
  }

  // The turn from one point of the circle to the next, in (-pi, pi]:
  // positive the way CircleMover goes.
  static double AngleStep(const json& from, const json& to) {
    const double a = std::atan2(from.value("y", 0) - kRestY, from.value("x", 0) - kRestX);
    const double b = std::atan2(to.value("y", 0) - kRestY, to.value("x", 0) - kRestX);
    double step = b - a;
    while (step <= -std::numbers::pi) step += 2 * std::numbers::pi;
    while (step > std::numbers::pi) step -= 2 * std::numbers::pi;
    return step;
  }

  // The capture generation of the last position the page received.
  std::uint64_t LatestPositionGeneration() {
    const std::vector<json> events = h_->browser().Events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->value("type", "") == "cursor" && it->contains("position"))
        return (*it)["position"].value("generation", std::uint64_t{0});
    }
    return 0;
  }

  // The index in the page's events of the first one matching `match`.
  std::optional<std::size_t> FirstEvent(const std::function<bool(const json&)>& match) {
    const std::vector<json> events = h_->browser().Events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (match(events[i])) return i;
    }
    return std::nullopt;
  }
};

TEST_F(RemoteDesktopCursorTest, TheSeparateCursorFromTheRequestToTheFallBack) {
  ASSERT_NO_FATAL_FAILURE(JoinSession(32));
  ASSERT_NO_FATAL_FAILURE(RestPointer());

  // 1. Asked (trimmed, in any case) before the cursor channel exists: one
  // mode message, embedded, then the states, and the pointer in the video.
  ASSERT_TRUE(Send("start-remote-desktop", {{"cursorMode", " SEPARATE-v1 "}}));
  const json embedded = Next("remote-desktop-cursor-mode")["message"];
  EXPECT_EQ(embedded, json({{"version", 1}, {"mode", "embedded"}, {"screen", 0}}));
  Next("remote-desktop-cursor-state");
  ExpectPointerInVideo(true, "embedded before the channel opened");
  EXPECT_EQ(All("remote-desktop-cursor-mode").size(), 1u);

  // 2. The channel opens: the capture restarts separate (a later capture's
  // generation), and once the pointer is sampled in step with input the
  // mode says so.
  ASSERT_TRUE(h_->browser().Evaluate("openCursor()"));
  const json mode = Next("remote-desktop-cursor-mode", [](const json& e) {
    return e["message"].value("mode", "") == "separate-v1" && e["message"].value("inputAck", false);
  })["message"];
  const std::uint64_t generation = mode.value("generation", std::uint64_t{0});
  EXPECT_GE(generation, 2u) << "no new capture: " << mode.dump();
  const std::vector<json> modes = All("remote-desktop-cursor-mode");
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes[1]["message"].value("mode", ""), "separate-v1") << "a second embedded mode message";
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
  const json first = NextPosition([&](const json& p) { return p.value("generation", 0u) == generation; });
  EXPECT_EQ(first.value("x", -1), kRestX) << first.dump();
  EXPECT_EQ(first.value("y", -1), kRestY);
  // The position carries the generation the separate mode message gave.
  // The two travel on different channels, whose order of arrival is not
  // the order of sending, so that order is not checked here.
  // The pointer is gone from the video.
  ExpectPointerInVideo(false, "separate");

  // 3. While XTEST moves the pointer, positions follow it: each a point of
  // its circle, going one way round as it does (the sampler takes the
  // pointer as it is, at most about 60 times a second: never one position
  // per move). Back at rest its position comes, and comes again while it
  // rests, about once a second and no more. The rates depend on the
  // machine's load: only their upper bounds are checked (the figures are
  // printed for the log).
  std::size_t mark = h_->browser().Events().size();
  std::vector<json> onCircle;
  double moving = 0;
  {
    CircleMover mover(display_);
    const bool followed = Eventually([&] {
      onCircle = OnCircle(PositionsSince(mark));
      return Distinct(onCircle) >= 10;
    });
    EXPECT_TRUE(followed) << Distinct(onCircle) << " points of the circle arrived while the pointer moved";
    moving = PositionRate(2s);
    onCircle = OnCircle(PositionsSince(mark));
  }
  for (std::size_t i = 1; i < onCircle.size(); ++i) {
    EXPECT_GT(AngleStep(onCircle[i - 1], onCircle[i]), -0.1)
        << "position " << i << " went back: " << onCircle[i - 1].dump() << " then " << onCircle[i].dump();
  }
  // The mover is back at the rest point: positions since it got there are
  // the rest point, and one comes again while nothing changes.
  mark = h_->browser().Events().size();
  std::vector<json> since;
  const bool resent = Eventually([&] {
    since = PositionsSince(mark);
    return std::count_if(since.begin(), since.end(), AtRest) >= 2;
  });
  EXPECT_TRUE(resent) << "the resting pointer's position did not come again: " << json(since).dump();
  const auto firstAtRest = std::find_if(since.begin(), since.end(), AtRest);
  EXPECT_TRUE(std::all_of(firstAtRest, since.end(), AtRest)) << json(since).dump();
  std::this_thread::sleep_for(700ms);  // past the fast sampling after the last move
  const double resting = PositionRate(5s);
  std::printf("cursor positions: %.1f/s while moving, %.2f/s at rest\n", moving, resting);
  EXPECT_LE(moving, 75) << "positions while the pointer moves";
  EXPECT_LE(resting, 1.6) << "positions while the pointer rests";

  // 4. Moves 5, 7, 6: the last is out of date and dropped; positions carry 7.
  // A busy machine makes the automatic quality swap the stream, which
  // restarts the capture under a new generation: moves of the old one are
  // dropped without a word, so they go again with the generation of the
  // positions arriving now.
  json acked;
  for (int attempt = 0; attempt < 3 && acked.is_null(); ++attempt) {
    const std::uint64_t current = attempt == 0 ? generation : LatestPositionGeneration();
    for (int seq : {5, 7, 6}) {
      ASSERT_TRUE(Send("robot", {{"type", "MoveMouse"},
                                 {"x", 100 + seq * 10},
                                 {"y", 300},
                                 {"inputSeq", seq},
                                 {"generation", current}}));
    }
    auto e = h_->browser().WaitForEvent(
        [&](const json& ev) {
          return ev.value("type", "") == "cursor" && ev["position"].value("inputSeq", 0) == 7 &&
                 ev["position"].value("generation", std::uint64_t{0}) == current;
        },
        kRemoteDesktopDeadline / 3);
    if (e) acked = (*e)["position"];
  }
  ASSERT_FALSE(acked.is_null()) << "no position acknowledged move 7";
  EXPECT_EQ(acked.value("x", 0), 170) << acked.dump();
  EXPECT_EQ(acked.value("y", 0), 300);
  EXPECT_EQ(acked.value("v", 0), 1);

  // 5. The channel closes: embedded again, a restarted capture with the
  // pointer drawn in, its states.
  ASSERT_TRUE(h_->browser().Evaluate("closeCursor()"));
  EXPECT_EQ(Next("remote-desktop-cursor-mode",
                 [](const json& e) { return e["message"].value("mode", "") == "embedded"; })["message"]
                .value("mode", ""),
            "embedded");
  Next("remote-desktop-cursor-state");
  ExpectPointerInVideo(true, "embedded after the channel closed");
  ASSERT_TRUE(h_->browser().Evaluate("leave()"));
  EXPECT_TRUE(Eventually([&] { return h_->sessions().Sessions().empty(); })) << "the session was not removed";
}

TEST_F(RemoteDesktopCursorTest, WithoutCursorModeOnlyStatesGoOut) {
  ASSERT_NO_FATAL_FAILURE(JoinSession(33));
  ASSERT_NO_FATAL_FAILURE(RestPointer());
  ASSERT_TRUE(Send("start-remote-desktop", json::object()));
  Next("remote-desktop-cursor-state");
  // Even an open cursor channel changes nothing.
  ASSERT_TRUE(h_->browser().Evaluate("openCursor()"));
  ASSERT_TRUE(h_->browser().WaitForEvent("cursor-open", kRemoteDesktopDeadline));
  ExpectPointerInVideo(true, "embedded");
  WaitForVideo();
  EXPECT_TRUE(All("remote-desktop-cursor-mode").empty());
  EXPECT_TRUE(All("remote-desktop-cursor-shape").empty());
  EXPECT_FALSE(FirstEvent([](const json& e) { return e.value("type", "") == "cursor"; }))
      << "a position on the cursor channel";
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
