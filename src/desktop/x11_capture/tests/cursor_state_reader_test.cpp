#include "desktop/x11_capture/cursor_state_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::desktop::x11_capture {
namespace {

namespace video = mediadevices::frames::video;
using mediadevices::frames::Pt;
using mediadevices::frames::Rect;

// A pointer source with a scripted answer: a shape from XFixes, or none.
class FakePointer final : public PointerSource {
 public:
  Status UpdateCursor() override {
    if (!has_image) return Fail("no cursor image");
    cursor.Apply(image);
    return Ok();
  }
  x11_pointer::Cursor& Cursor() override { return cursor; }
  Result<Point> Location() override {
    if (!location) return Fail("no display");
    return *location;
  }

  void SetShape(int x, int y, unsigned long argb, std::uint64_t serial) {  // NOLINT(google-runtime-int)
    pixels.assign(4 * 4, argb);
    image = x11_pointer::CursorImage{
        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 4, 4, 1, 1, serial, pixels};
    has_image = true;
  }

  bool has_image = false;
  std::vector<unsigned long> pixels;  // NOLINT(google-runtime-int)
  x11_pointer::CursorImage image;
  x11_pointer::Cursor cursor;
  std::optional<Point> location;
};

struct Recorder {
  std::vector<video::CursorCaptureState> states;
  std::vector<video::CursorCaptureFrame> frames;

  void Attach(CursorStateReader& r) {
    r.SetCursorStateHandler([this](const video::CursorCaptureState& s) { states.push_back(s); });
    r.SetCursorFrameHandler([this](const video::CursorCaptureFrame& f) { frames.push_back(f); });
  }
};

CursorStateReader NewReader() {
  return CursorStateReader([](CursorStateReader&) { return video::ReadResult{}; });
}

int OpaquePixels(const RGBA& img) {
  int n = 0;
  for (std::size_t i = 3; i < img.Pix.size(); i += 4) n += img.Pix[i] != 0 ? 1 : 0;
  return n;
}

TEST(CursorStateReader, PolicyIsSeparateOnlyWhenExactlySeparate) {
  for (const char* policy : {"SEPARATE", "", "embedded", "other"}) {
    CursorStateReader r = NewReader();
    r.SetCursorCapturePolicy(policy);
    FakePointer p;
    p.SetShape(5, 5, 0xff00ff00UL, 1);
    Recorder rec;
    rec.Attach(r);
    RGBA frame(Rect(0, 0, 20, 20));
    r.CaptureCursor(frame, Rect(0, 0, 20, 20), p);
    EXPECT_TRUE(rec.frames.empty()) << policy;
    EXPECT_EQ(OpaquePixels(frame), 16) << "drawn into the frame with policy " << policy;
  }
}

TEST(CursorStateReader, StatesAreDeduplicatedAndReplayedToNewHandlers) {
  CursorStateReader r = NewReader();
  std::vector<video::CursorCaptureState> early;
  r.ReportCursorState("native", true);
  r.ReportCursorState("native", true);
  r.SetCursorStateHandler([&](const video::CursorCaptureState& s) { early.push_back(s); });
  ASSERT_EQ(early.size(), 1u) << "the last state is delivered at once";
  EXPECT_EQ(early[0], (video::CursorCaptureState{"native", true}));
  r.ReportCursorState("native", true);
  EXPECT_EQ(early.size(), 1u) << "the same state again calls nobody";
  r.ReportCursorState("native", false);
  r.ReportCursorState("unavailable", false);
  ASSERT_EQ(early.size(), 3u);
  EXPECT_EQ(early[2], (video::CursorCaptureState{"unavailable", false}));

  // A handler that calls back into the reader does not dead-lock.
  r.SetCursorStateHandler([&](const video::CursorCaptureState&) { r.SetCursorCapturePolicy("separate"); });
  r.ReportCursorState("synthetic", true);
}

TEST(CursorStateReader, SeparateFramesCarryEachShapeOnce) {
  CursorStateReader r = NewReader();
  r.SetCursorCapturePolicy("separate");
  Recorder rec;
  rec.Attach(r);
  FakePointer p;
  p.SetShape(110, 60, 0xffffffffUL, 7);
  RGBA frame(Rect(0, 0, 200, 100));
  const Rectangle bounds = Rect(100, 50, 300, 150);
  r.CaptureCursor(frame, bounds, p);
  p.SetShape(120, 70, 0xffffffffUL, 7);
  r.CaptureCursor(frame, bounds, p);
  EXPECT_EQ(OpaquePixels(frame), 0) << "separate frames carry no pointer";
  ASSERT_EQ(rec.frames.size(), 2u);
  const auto& first = rec.frames[0];
  EXPECT_EQ(first.Mode, "native");
  EXPECT_TRUE(first.Visible);
  EXPECT_EQ(first.X, 10);
  EXPECT_EQ(first.Y, 10);
  EXPECT_EQ(first.Width, 4);
  EXPECT_EQ(first.HotspotX, 1);
  EXPECT_EQ(first.ShapeID.size(), 24u);
  ASSERT_TRUE(first.Image);
  const auto& second = rec.frames[1];
  EXPECT_EQ(second.ShapeID, first.ShapeID);
  EXPECT_FALSE(second.Image) << "a repeated shape is sent without its image";
  EXPECT_EQ(second.X, 20);

  // After a frame without shape, the next shaped frame carries its image.
  r.ReportCursorFrame(video::CursorCaptureFrame{"synthetic", true, 0, 0});
  p.SetShape(120, 70, 0xffffffffUL, 7);
  r.CaptureCursor(frame, bounds, p);
  ASSERT_EQ(rec.frames.size(), 4u);
  EXPECT_TRUE(rec.frames[3].Image);

  // A pointer outside the frame is reported invisible.
  p.SetShape(10, 10, 0xffffffffUL, 7);
  r.CaptureCursor(frame, bounds, p);
  EXPECT_FALSE(rec.frames.back().Visible);
  EXPECT_EQ(rec.states.back(), (video::CursorCaptureState{"native", false}));
}

TEST(CursorStateReader, SyntheticArrowWhenTheServerGivesNoImage) {
  struct Case {
    const char* name;
    Point pointer;  // root pixels; bounds start at (100, 50)
    int drawn;      // arrow pixels set
    bool visible;
  };
  // The arrow has 48 black or white pixels.
  const std::vector<Case> cases = {
      {"at the origin", Pt(100, 50), 48, true},
      {"just outside top-left", Pt(88, 38), 0, false},
      {"partly outside left", Pt(96, 50), 14, true},
      {"far away", Pt(1000, 1000), 0, false},
  };
  for (const auto& c : cases) {
    CursorStateReader r = NewReader();
    Recorder rec;
    rec.Attach(r);
    FakePointer p;
    p.location = c.pointer;
    RGBA frame(Rect(0, 0, 64, 32));
    r.CaptureCursor(frame, Rect(100, 50, 164, 82), p);
    EXPECT_EQ(OpaquePixels(frame), c.drawn) << c.name;
    ASSERT_EQ(rec.states.size(), 1u) << c.name;
    EXPECT_EQ(rec.states[0], (video::CursorCaptureState{"synthetic", c.visible})) << c.name;
  }

  // Tip black, inside white, as the pattern says.
  RGBA frame(Rect(0, 0, 16, 16));
  ASSERT_TRUE(drawFallbackCursor(frame, Pt(0, 0)));
  auto px = [&](int x, int y) {
    return std::vector<std::uint8_t>(frame.Pix.begin() + frame.PixOffset(x, y),
                                     frame.Pix.begin() + frame.PixOffset(x, y) + 4);
  };
  EXPECT_EQ(px(0, 0), (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(px(1, 2), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(px(1, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(CursorStateReader, SyntheticSeparateFrameAndUnknownPosition) {
  CursorStateReader r = NewReader();
  r.SetCursorCapturePolicy("separate");
  Recorder rec;
  rec.Attach(r);
  FakePointer p;
  p.location = Pt(130, 60);
  RGBA frame(Rect(0, 0, 64, 32));
  r.CaptureCursor(frame, Rect(100, 50, 164, 82), p);
  EXPECT_EQ(OpaquePixels(frame), 0);
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0].Mode, "synthetic");
  EXPECT_TRUE(rec.frames[0].Visible);
  EXPECT_EQ(rec.frames[0].X, 30);
  EXPECT_EQ(rec.frames[0].Y, 10);
  EXPECT_EQ(rec.frames[0].ShapeID, "");
  EXPECT_FALSE(rec.frames[0].Image);

  // No image and no position either: nothing to show.
  p.location.reset();
  r.CaptureCursor(frame, Rect(100, 50, 164, 82), p);
  EXPECT_EQ(rec.states.back(), (video::CursorCaptureState{"unavailable", false}));
}

}  // namespace
}  // namespace lumora::desktop::x11_capture
