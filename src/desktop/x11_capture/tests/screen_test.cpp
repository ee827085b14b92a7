#include "desktop/x11_capture/screen.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// GoogleTest before Xlib: Xlib defines macros such as None.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
// Xlib's Status macro would hide ours.
#undef Status

#include "desktop/x11_capture/cursor_state_reader.hpp"
#include "desktop/x11_capture/detail/shm_reader.hpp"
#include "desktop/x11_capture/detail/ticker.hpp"
#include "desktop/x11_geometry/x_error.hpp"
#include "desktop/x11_pointer/cursor.hpp"
#include "mediadevices/conversion/kernels.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/frames/capture_control.hpp"
#include "mediadevices/frames/ycbcr.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/x11_input/x11_input.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::desktop::x11_capture {
namespace {

namespace video = mediadevices::frames::video;
namespace driver = mediadevices::driver;
using mediadevices::frames::Rect;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Pixel = std::vector<std::uint8_t>;

Pixel PixelAt(const RGBA& img, int x, int y) {
  const auto* p = img.Pix.data() + img.PixOffset(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// A connection of the test's own to one fixture screen, with DISPLAY
// pointing at it for the code under test.
class XTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const auto name = testing::xvfb::XvfbDisplay(GetParam());
    ASSERT_TRUE(name.has_value()) << testing::xvfb::XvfbProblem(GetParam());
    // The tests move the shared server's pointer: not while another test
    // watches the input it injects.
    input_lock_ = std::make_unique<testing::x11_input::X11InputLock>(*name);
    env_.Set("DISPLAY", name->c_str());
    x11_geometry::InitializeX11();
    dpy_ = x11_geometry::OpenDisplay(name->c_str());
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
    Window r = 0, c = 0;
    int wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(dpy_, root_, &r, &c, &pointer_x_, &pointer_y_, &wx, &wy, &mask);
  }
  void TearDown() override {
    if (dpy_ == nullptr) return;
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, pointer_x_, pointer_y_);
    XSync(dpy_, False);
    x11_geometry::CloseDisplay(dpy_);
  }

  // A mapped override-redirect window at (x, y) showing vertical bands of
  // the given X pixel values, each `band` pixels wide.
  Window Bands(int x, int y, int band, int h, const std::vector<unsigned long>& pixels) {  // NOLINT
    const int w = band * static_cast<int>(pixels.size());
    const int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    Pixmap pm = XCreatePixmap(dpy_, root_, w, h, depth);
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      XSetForeground(dpy_, gc, pixels[i]);
      XFillRectangle(dpy_, pm, gc, band * static_cast<int>(i), 0, band, h);
    }
    XFreeGC(dpy_, gc);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = pm;
    Window win = XCreateWindow(dpy_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixmap, &attrs);
    XFreePixmap(dpy_, pm);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    windows_.push_back(win);
    return win;
  }

  void Warp(int x, int y) {
    XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }
  mediadevices::frames::Point Pointer() {
    Window r = 0, c = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(dpy_, root_, &r, &c, &x, &y, &wx, &wy, &mask);
    return mediadevices::frames::Pt(x, y);
  }

  // Moves the test to an X server of its own (of the same depth), for tests
  // that time frames of a screen nobody else draws on or covers.
  bool UseOwnServer() {
    own_ = std::make_unique<testing::xvfb::PrivateXvfb>(GetParam());
    if (!own_->Display()) {
      ADD_FAILURE() << own_->Problem();
      return false;
    }
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    windows_.clear();
    x11_geometry::CloseDisplay(dpy_);
    env_.Set("DISPLAY", own_->Display()->c_str());
    dpy_ = x11_geometry::OpenDisplay(own_->Display()->c_str());
    if (dpy_ == nullptr) return false;
    root_ = DefaultRootWindow(dpy_);
    input_lock_.reset();  // nothing more happens on the shared server
    return true;
  }

  // An open X11Screen0 recording at a high rate.
  std::shared_ptr<video::Reader> Record(Screen& screen, float fps = 100) {
    EXPECT_TRUE(screen.Open().has_value());
    mediadevices::prop::Media media;
    media.FrameRate = fps;
    auto reader = screen.VideoRecord(media);
    EXPECT_TRUE(reader.has_value());
    return reader ? *reader : nullptr;
  }

  std::unique_ptr<testing::x11_input::X11InputLock> input_lock_;  // while on the shared server
  std::unique_ptr<testing::xvfb::PrivateXvfb> own_;               // stopped after TearDown
  testing::test_support::ScopedEnv env_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  int pointer_x_ = 0;
  int pointer_y_ = 0;
  std::vector<Window> windows_;
};

const RGBA& AsRGBA(const video::ReadResult& r) {
  const auto* img = dynamic_cast<const RGBA*>(r.img.get());
  EXPECT_NE(img, nullptr);
  static const RGBA empty;
  return img != nullptr ? *img : empty;
}

// Reads until `done` holds for a frame or the deadline passes.
template <typename F>
bool ReadUntil(video::Reader& reader, F done, milliseconds limit = milliseconds(10000)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    video::ReadResult r = reader.Read();
    if (r.err.has_value() && r.img && done(AsRGBA(r))) return true;
  }
  return false;
}

TEST_P(XTest, RegistersOneDriverPerXScreen) {
  driver::Manager manager;
  Initialize(manager, foundation::clock::SystemClock());
  auto drivers =
      manager.Query(driver::FilterAnd(driver::FilterVideoRecorder(), driver::FilterDeviceType("screen")));
  ASSERT_EQ(drivers.size(), 1u);
  const auto d = drivers[0];
  EXPECT_EQ(d->Info().Label, "X11Screen0");
  EXPECT_EQ(d->Info().Bounds, Rect(0, 0, 1920, 1080));
  ASSERT_TRUE(d->Open().has_value());
  const auto props = d->Properties();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].DeviceID, d->ID());
  EXPECT_EQ(props[0].Width, 1920);
  EXPECT_EQ(props[0].Height, 1080);
  EXPECT_EQ(props[0].FrameFormat, "RGBA");
  auto* recorder = dynamic_cast<driver::VideoRecorder*>(d.get());
  ASSERT_NE(recorder, nullptr);
  auto reader = recorder->VideoRecord(props[0]);
  ASSERT_TRUE(reader.has_value());
  EXPECT_NE(dynamic_cast<video::CursorFrameReporter*>(reader->get()), nullptr);
  const video::ReadResult r = (*reader)->Read();
  ASSERT_TRUE(r.err.has_value()) << r.err.error().message();
  EXPECT_EQ(r.img->Bounds(), Rect(0, 0, 1920, 1080));
  EXPECT_TRUE(d->Close().has_value());

  // A second call registers a fresh set.
  Initialize(manager, foundation::clock::SystemClock());
  EXPECT_EQ(manager.Query(driver::FilterAnd()).size(), 2u);
}

TEST_P(XTest, FramesShowWhatIsOnTheScreen) {
  const bool deep = GetParam() == 24;
  // Red, green, blue, white and a mixed colour, as X pixels and as the RGBA
  // the frames must show.
  const std::vector<unsigned long> pixels =  // NOLINT(google-runtime-int)
      deep ? std::vector<unsigned long>{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x123456}
           : std::vector<unsigned long>{0xF800, 0x07E0, 0x001F, 0xFFFF, 0x1234};
  const std::vector<Pixel> want = deep ? std::vector<Pixel>{{255, 0, 0, 255},
                                                            {0, 255, 0, 255},
                                                            {0, 0, 255, 255},
                                                            {255, 255, 255, 255},
                                                            {0x12, 0x34, 0x56, 255}}
                                       : std::vector<Pixel>{{248, 0, 0, 255},
                                                            {0, 252, 0, 255},
                                                            {0, 0, 248, 255},
                                                            {248, 252, 248, 255},
                                                            {0x10, 0x44, 0xA0, 255}};
  const int x0 = 1337, y0 = 777, band = 40, h = 30;
  Bands(x0, y0, band, h, pixels);

  Screen screen(0, foundation::clock::SystemClock());
  auto reader = Record(screen);
  ASSERT_NE(reader, nullptr);
  dynamic_cast<video::CursorCapturePolicySetter&>(*reader).SetCursorCapturePolicy("separate");
  const bool seen = ReadUntil(*reader, [&](const RGBA& f) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      for (int dx : {0, band / 2, band - 1}) {
        for (int dy : {0, h - 1}) {
          if (PixelAt(f, x0 + band * static_cast<int>(i) + dx, y0 + dy) != want[i]) return false;
        }
      }
    }
    return f.Stride == 4 * 1920 && f.Rect == Rect(0, 0, 1920, 1080);
  });
  EXPECT_TRUE(seen);
  EXPECT_TRUE(screen.Close().has_value());
}

TEST_P(XTest, PointerIsEmbeddedAtItsHotspotOrReportedSeparately) {
  // A black window under the pointer, so that the pointer's pixels stand out.
  const int x0 = 300, y0 = 300;
  Bands(x0, y0, 100, 100, {BlackPixel(dpy_, DefaultScreen(dpy_))});
  const int px = x0 + 50, py = y0 + 50;

  // Every read captures: the test reads frames of a screen that need not
  // change.
  Screen screen(0, foundation::clock::SystemClock(), CaptureTiming::kEveryTick);
  auto reader = Record(screen);
  ASSERT_NE(reader, nullptr);
  std::vector<video::CursorCaptureState> states;
  std::vector<video::CursorCaptureFrame> frames;
  dynamic_cast<video::CursorStateReporter&>(*reader).SetCursorStateHandler(
      [&](const video::CursorCaptureState& s) { states.push_back(s); });
  dynamic_cast<video::CursorFrameReporter&>(*reader).SetCursorFrameHandler(
      [&](const video::CursorCaptureFrame& f) { frames.push_back(f); });

  // Embedded: the frame equals the pointer drawn over black at its hotspot.
  // Another test may move the pointer: retry until it stayed put.
  bool embedded = false;
  const auto deadline = Clock::now() + milliseconds(10000);
  while (!embedded && Clock::now() < deadline) {
    Warp(px, py);
    x11_pointer::Cursor cursor;
    ASSERT_TRUE(cursor.UpdateCursor().has_value());
    const video::ReadResult r = reader->Read();
    ASSERT_TRUE(r.err.has_value()) << r.err.error().message();
    if (Pointer() != mediadevices::frames::Pt(px, py) || cursor.X != px || cursor.Y != py) continue;
    RGBA expected(Rect(0, 0, 1920, 1080));
    for (int y = y0; y < y0 + 100; ++y) {
      for (int x = x0; x < x0 + 100; ++x) expected.Pix[expected.PixOffset(x, y) + 3] = 255;
    }
    ASSERT_TRUE(cursor.Composite(expected, Rect(0, 0, 1920, 1080)).has_value());
    const RGBA& f = AsRGBA(r);
    embedded = true;
    int differing = 0;
    for (int y = py - cursor.HotspotY; y < py - cursor.HotspotY + cursor.Height; ++y) {
      for (int x = px - cursor.HotspotX; x < px - cursor.HotspotX + cursor.Width; ++x) {
        if (PixelAt(f, x, y) != PixelAt(expected, x, y)) ++differing;
      }
    }
    embedded = differing == 0;
    EXPECT_GT(cursor.Width, 0);
  }
  EXPECT_TRUE(embedded);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), (video::CursorCaptureState{"native", true}));
  EXPECT_TRUE(frames.empty()) << "embedded reports no pointer frames";

  // Separate: no pointer in the frame; position and shape reported, the
  // shape's image only the first time.
  dynamic_cast<video::CursorCapturePolicySetter&>(*reader).SetCursorCapturePolicy("separate");
  bool separate = false;
  const auto deadline2 = Clock::now() + milliseconds(10000);
  while (!separate && Clock::now() < deadline2) {
    Warp(px, py);
    frames.clear();
    const video::ReadResult r1 = reader->Read();
    const video::ReadResult r2 = reader->Read();
    ASSERT_TRUE(r1.err.has_value() && r2.err.has_value());
    if (Pointer() != mediadevices::frames::Pt(px, py) || frames.size() != 2 || frames[0].X != px ||
        frames[1].X != px)
      continue;
    const RGBA& f = AsRGBA(r2);
    bool black = true;
    for (int y = y0; y < y0 + 100; ++y) {
      for (int x = x0; x < x0 + 100; ++x) black = black && PixelAt(f, x, y) == Pixel{0, 0, 0, 255};
    }
    EXPECT_TRUE(black) << "a separate pointer is not drawn";
    separate = true;
  }
  ASSERT_TRUE(separate);
  EXPECT_EQ(frames[0].Mode, "native");
  EXPECT_TRUE(frames[0].Visible);
  EXPECT_EQ(frames[0].Y, py);
  EXPECT_EQ(frames[0].ShapeID.size(), 24u);
  EXPECT_EQ(frames[1].ShapeID, frames[0].ShapeID);
  EXPECT_FALSE(frames[1].Image) << "a repeated shape carries no image";
  EXPECT_TRUE(screen.Close().has_value());
}

// The shared image follows the root window's size, and a grab the server
// refuses is an error of the read, not the end of the process.
TEST_P(XTest, SharedImageIsMadeAgainWhenTheRootSizeDiffers) {
  auto reader = detail::ShmReader::Open(0);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  detail::ShmReader& shm = **reader;
  EXPECT_EQ(shm.Width(), 1920);
  EXPECT_EQ(shm.Format(), GetParam() == 24 ? PixelFormat::kBGR24 : PixelFormat::kBGR16);

  // An image larger than the root cannot be grabbed.
  ASSERT_TRUE(shm.RecreateImage(2000, 1200).has_value());
  const Status refused = shm.Grab();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("failed to capture screen: X error BadMatch", 0), 0u)
      << refused.error().message();

  // One of another size than the root is made again at the root's size.
  for (auto [w, h] : {std::pair{2000, 1200}, std::pair{640, 480}}) {
    ASSERT_TRUE(shm.RecreateImage(w, h).has_value());
    ASSERT_TRUE(shm.FollowRootSize().has_value());
    EXPECT_EQ(shm.Width(), 1920);
    EXPECT_EQ(shm.Height(), 1080);
    EXPECT_TRUE(shm.Grab().has_value());
  }
  EXPECT_GE(shm.Stride(), static_cast<std::size_t>(1920 * BytesPerPixel(shm.Format())));
}

TEST_P(XTest, RecordsAtTheFrameRateItIsAskedFor) {
  // 2 frames per second: reads come 500 ms apart, not at a fixed 10.
  Screen screen(0, foundation::clock::SystemClock(), CaptureTiming::kEveryTick);
  auto reader = Record(screen, 2);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->Read().err.has_value());  // the first frame also sets up
  // Three more frames hold three ticks, the last at least two intervals after
  // the first, which came no earlier than now. Timed over whole ticks rather
  // than from one read's end to the next, so that how long one grab takes
  // against another (much longer in a slow build) does not count.
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->Read().err.has_value());
  EXPECT_GE(Clock::now() - t0, milliseconds(1000));

  // Closing wakes a read that waits for its tick, and later reads fail. A
  // grab slow enough to miss a tick (as in a slow build) makes the next tick
  // due at once, so the reads go on until one fails: with ticks 500 ms
  // apart, that one waits for its tick when the close comes.
  std::atomic<bool> done{false};
  Status result;
  std::thread t([&] {
    for (int i = 0; i < 10 && result.has_value(); ++i) result = reader->Read().err;
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(20));  // let the read start waiting
  ASSERT_TRUE(screen.Close().has_value());
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), kErrClosed);
  EXPECT_FALSE(reader->Read().err.has_value());
}

// The frames of a recording read on a thread of their own: when each came
// and the pixel at a probe point, until the recording is closed.
class FrameLog {
 public:
  struct Entry {
    Clock::time_point at;
    Pixel probe;
  };
  // Closes `screen` when it ends, which ends the reading.
  FrameLog(Screen& screen, std::shared_ptr<video::Reader> reader, mediadevices::frames::Point probe)
      : screen_(screen), reader_(std::move(reader)), probe_(probe), thread_([this] { Run(); }) {}
  ~FrameLog() {
    (void)screen_.Close();
    thread_.join();
  }

  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Waits until a frame came after `t`; the first such one.
  std::optional<Entry> FrameAfter(Clock::time_point t, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const Entry& e : Entries()) {
        if (e.at > t) return e;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    return std::nullopt;
  }
  // Waits until no frame has come for `gap`; false when that does not happen
  // within `limit`.
  bool Quiet(milliseconds gap, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const std::vector<Entry> e = Entries();
      if (!e.empty() && Clock::now() - e.back().at >= gap) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

 private:
  void Run() {
    for (;;) {
      video::ReadResult r = reader_->Read();
      if (!r.err.has_value()) return;
      const auto* rgba = dynamic_cast<const RGBA*>(r.img.get());
      Entry e{Clock::now(), rgba != nullptr ? PixelAt(*rgba, probe_.X, probe_.Y) : Pixel{}};
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
  }

  Screen& screen_;
  std::shared_ptr<video::Reader> reader_;
  const mediadevices::frames::Point probe_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::thread thread_;
};

// On change: the first frame at once, then nothing while the screen stays
// still; a change, a pointer move or a request is captured at once, without
// waiting for a tick of the frame rate. The rate is one frame in 2 s, so
// that "at once" (within half an interval) leaves a loaded machine time for
// the X server and the grab while a wait for a tick would still show.
TEST_P(XTest, OnChangeAStillScreenIsCapturedOnlyWhenItChanges) {
  ASSERT_TRUE(UseOwnServer());
  constexpr milliseconds kInterval(2000);
  constexpr milliseconds kAtOnce = kInterval / 2;
  const milliseconds settled = kInterval + milliseconds(100);
  const int x0 = 1500, y0 = 100;
  const unsigned long colours[2] = {BlackPixel(dpy_, DefaultScreen(dpy_)),  // NOLINT(google-runtime-int)
                                    WhitePixel(dpy_, DefaultScreen(dpy_))};
  Bands(x0, y0, 60, 60, {colours[0]});
  Screen screen(0, foundation::clock::SystemClock());
  auto reader = Record(screen, 1000.0F / static_cast<float>(kInterval.count()));
  ASSERT_NE(reader, nullptr);
  auto log = std::make_unique<FrameLog>(screen, reader, mediadevices::frames::Pt(x0 + 30, y0 + 30));
  ASSERT_TRUE(log->FrameAfter(Clock::time_point{}, milliseconds(5000)).has_value()) << "the first frame";
  // A tick would capture every interval; a still screen gives nothing.
  EXPECT_TRUE(log->Quiet(2 * kInterval + milliseconds(500), milliseconds(30000)));

  // A change: the frame showing it comes well before the next tick would.
  // Twice, so that a capture that waits for a tick cannot pass by being
  // lucky once; a stray change just before moves the earliest capture one
  // interval on, hence a few tries.
  int prompt = 0;
  for (int attempt = 0; attempt < 5 && prompt < 2; ++attempt) {
    ASSERT_TRUE(log->Quiet(settled, milliseconds(30000)));
    const int colour = (attempt + 1) % 2;
    const auto t = Clock::now();
    Bands(x0, y0, 60, 60, {colours[colour]});
    const std::optional<FrameLog::Entry> e = log->FrameAfter(t, 3 * kInterval);
    ASSERT_TRUE(e.has_value());
    const Pixel white = GetParam() == 24 ? Pixel{255, 255, 255, 255} : Pixel{248, 252, 248, 255};
    if (e->at - t < kAtOnce && e->probe == (colour == 0 ? Pixel{0, 0, 0, 255} : white)) ++prompt;
  }
  EXPECT_EQ(prompt, 2) << "a change on a still screen is captured at once";

  // A frame asked for comes at once on a still screen.
  ASSERT_TRUE(log->Quiet(settled, milliseconds(30000)));
  auto t = Clock::now();
  dynamic_cast<video::FrameRequester&>(*reader).RequestFrame();
  std::optional<FrameLog::Entry> e = log->FrameAfter(t, 3 * kInterval);
  ASSERT_TRUE(e.has_value());
  EXPECT_LT(e->at - t, kAtOnce);

  // So does a pointer move (the pointer is drawn into the frames), looked
  // at once an interval.
  ASSERT_TRUE(log->Quiet(settled, milliseconds(30000)));
  t = Clock::now();
  const mediadevices::frames::Point p = Pointer();
  Warp(p.X == 700 ? 701 : 700, 400);
  e = log->FrameAfter(t, 3 * kInterval);
  ASSERT_TRUE(e.has_value()) << "the pointer's move was not captured";
  EXPECT_LT(e->at - t, kInterval + kAtOnce) << "the pointer is looked at once an interval";

  EXPECT_TRUE(screen.Close().has_value());
  log.reset();
}

// Fills the window's 60x60 corner white and black in turn while `more`
// says so, pausing `pause` after each fill (with no pause, each fill waits
// for the server); returns once the server has drawn the last.
void Flicker(Display* dpy, Window w, const std::function<bool()>& more, milliseconds pause) {
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  for (int i = 0; more(); ++i) {
    XSetForeground(dpy, gc,
                   static_cast<unsigned long>(i % 2 == 0 ? WhitePixel(dpy, DefaultScreen(dpy))  // NOLINT
                                                         : BlackPixel(dpy, DefaultScreen(dpy))));
    XFillRectangle(dpy, w, gc, 0, 0, 60, 60);
    if (pause > milliseconds(0)) {
      XFlush(dpy);
      std::this_thread::sleep_for(pause);
    } else {
      XSync(dpy, False);
    }
  }
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

// Continuous change is captured at the frame rate, no faster.
TEST_P(XTest, OnChangeContinuousMotionRunsAtTheFrameRate) {
  ASSERT_TRUE(UseOwnServer());
  const int x0 = 1500, y0 = 300;
  Bands(x0, y0, 60, 60, {BlackPixel(dpy_, DefaultScreen(dpy_))});
  Screen screen(0, foundation::clock::SystemClock());
  auto reader = Record(screen, 10);
  ASSERT_NE(reader, nullptr);
  auto log = std::make_unique<FrameLog>(screen, reader, mediadevices::frames::Pt(x0, y0));
  ASSERT_TRUE(log->FrameAfter(Clock::time_point{}, milliseconds(5000)).has_value());
  // Draw every 5 ms for 2.5 s (500 changes), and on until three frames of
  // the drawing came: a loaded machine can hold the X server or the capture
  // back for a while, but the motion is captured.
  const auto t0 = Clock::now();
  const auto drawn = [&] {
    int while_drawing = 0;
    for (const FrameLog::Entry& e : log->Entries()) while_drawing += e.at > t0 ? 1 : 0;
    return while_drawing;
  };
  Flicker(
      dpy_, windows_.back(),
      [&] {
        const auto now = Clock::now();
        return now < t0 + milliseconds(2500) || (drawn() < 3 && now < t0 + milliseconds(30000));
      },
      milliseconds(5));
  EXPECT_GE(drawn(), 3) << "motion is captured";
  // Never faster than the rate: over the second in the middle of the
  // drawing, captures begin at least 100 ms apart, so at most 10 frames end
  // in it, plus one or two whose capture began before it opened (a grab
  // takes longer on a loaded machine).
  int in_window = 0;
  for (const FrameLog::Entry& e : log->Entries()) {
    if (e.at >= t0 + milliseconds(1000) && e.at < t0 + milliseconds(2000)) ++in_window;
  }
  EXPECT_LE(in_window, 12);
  EXPECT_TRUE(screen.Close().has_value());
  log.reset();
}

// Motion without a pause keeps being captured. The server reports a change
// once and then nothing until the reports are cleared, so a change that it
// reports while the capture clears them must not be dropped: the capture
// would wait for ever on a screen that keeps changing.
TEST_P(XTest, OnChangeUnbrokenMotionNeverStallsTheCapture) {
  ASSERT_TRUE(UseOwnServer());
  const int x0 = 1500, y0 = 500;
  Bands(x0, y0, 60, 60, {BlackPixel(dpy_, DefaultScreen(dpy_))});
  Screen screen(0, foundation::clock::SystemClock());
  auto reader = Record(screen, 100);
  ASSERT_NE(reader, nullptr);
  auto log = std::make_unique<FrameLog>(screen, reader, mediadevices::frames::Pt(x0, y0));
  ASSERT_TRUE(log->FrameAfter(Clock::time_point{}, milliseconds(5000)).has_value());
  // A stalled capture never captures again: after 4 s of drawing, the
  // drawing goes on until a frame comes (within a deadline a loaded machine
  // keeps easily).
  const auto t1 = Clock::now() + milliseconds(4000);
  const auto after = [&] {
    const std::vector<FrameLog::Entry> e = log->Entries();
    return !e.empty() && e.back().at > t1;
  };
  Flicker(
      dpy_, windows_.back(),
      [&] {
        const auto now = Clock::now();
        return now < t1 || (!after() && now < t1 + milliseconds(20000));
      },
      milliseconds(0));
  EXPECT_TRUE(after()) << "the capture stopped while the screen kept changing";
  EXPECT_TRUE(screen.Close().has_value());
  log.reset();
}

// Frames asked for as I420 hold exactly the samples of the encoder's
// conversion of the RGBA frames of the same screen, pointer drawn in.
TEST_P(XTest, I420FramesEqualTheConversionOfTheRGBAFrames) {
  // Nobody else may move the pointer away and back between the frames.
  ASSERT_TRUE(UseOwnServer());
  Bands(200, 700, 50, 80, {BlackPixel(dpy_, DefaultScreen(dpy_)), WhitePixel(dpy_, DefaultScreen(dpy_))});
  Warp(225, 730);
  Screen screen(0, foundation::clock::SystemClock(), CaptureTiming::kEveryTick);
  auto reader = Record(screen);
  ASSERT_NE(reader, nullptr);
  auto& setter = dynamic_cast<video::I420FrameSetter&>(*reader);
  bool same = false;
  const auto deadline = Clock::now() + milliseconds(10000);
  while (!same && Clock::now() < deadline) {
    const video::ReadResult a = reader->Read();
    ASSERT_TRUE(a.err.has_value());
    const RGBA before = AsRGBA(a);
    const std::vector<std::uint8_t> pix(before.Pix.begin(), before.Pix.end());
    setter.SetI420Frames(true);
    const video::ReadResult b = reader->Read();
    setter.SetI420Frames(false);
    ASSERT_TRUE(b.err.has_value());
    const auto* ycc = dynamic_cast<const mediadevices::frames::YCbCr*>(b.img.get());
    ASSERT_NE(ycc, nullptr);
    const video::ReadResult c = reader->Read();
    ASSERT_TRUE(c.err.has_value());
    const RGBA& after = AsRGBA(c);
    // The screen or the pointer changed in between: again.
    if (!std::equal(pix.begin(), pix.end(), after.Pix.begin(), after.Pix.end())) continue;
    EXPECT_EQ(ycc->SubsampleRatio, mediadevices::frames::YCbCrSubsampleRatio::k420);
    EXPECT_EQ(ycc->Rect, Rect(0, 0, 1920, 1080));
    EXPECT_EQ(ycc->YStride, 1920);
    EXPECT_EQ(ycc->CStride, 960);
    std::vector<std::uint8_t> y(1920 * 1080), cb(960 * 540), cr(960 * 540);
    mediadevices::conversion::RGBAToI420(y.data(), 1920, cb.data(), cr.data(), 960, pix.data(), 4 * 1920,
                                         1920, 1080);
    EXPECT_TRUE(std::equal(y.begin(), y.end(), ycc->Y.begin(), ycc->Y.end()));
    EXPECT_TRUE(std::equal(cb.begin(), cb.end(), ycc->Cb.begin(), ycc->Cb.end()));
    EXPECT_TRUE(std::equal(cr.begin(), cr.end(), ycc->Cr.begin(), ycc->Cr.end()));
    same = true;
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(screen.Close().has_value());
}

TEST_P(XTest, NoDisplayNoDriver) {
  testing::test_support::ScopedEnv env("DISPLAY", ":9999");
  driver::Manager manager;
  Initialize(manager, foundation::clock::SystemClock());
  EXPECT_TRUE(manager.Query(driver::FilterAnd()).empty());
  Screen screen(0, foundation::clock::SystemClock());
  const Status s = screen.Open();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to open display");
  EXPECT_TRUE(screen.Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Depth, XTest, ::testing::Values(24, 16),
                         [](const auto& param_info) { return "Depth" + std::to_string(param_info.param); });

// The X server of a running recording goes away: the recording ends with
// the lost-display error while the process keeps running, and the adapter
// opened again on a new server records again.
TEST(LostDisplay, EndsTheRecordingOnlyAndANewServerWorks) {
  testing::xvfb::PrivateXvfb first;
  ASSERT_TRUE(first.Display().has_value()) << first.Problem();
  testing::test_support::ScopedEnv env("DISPLAY", first.Display()->c_str());
  mediadevices::prop::Media media;
  media.FrameRate = 100;

  Screen screen(0, foundation::clock::SystemClock());
  ASSERT_TRUE(screen.Open().has_value());
  auto reader = screen.VideoRecord(media);
  ASSERT_TRUE(reader.has_value());
  const video::ReadResult before = (*reader)->Read();
  ASSERT_TRUE(before.err.has_value()) << before.err.error().message();

  first.Kill();
  Status error;
  for (int i = 0; i < 100 && error; ++i) {
    video::ReadResult r = (*reader)->Read();
    if (!r.err.has_value()) error = r.err;
  }
  ASSERT_FALSE(error.has_value()) << "reads still succeed without a server";
  EXPECT_NE(error.error().message().find(x11_geometry::kErrDisplayLost), std::string::npos)
      << error.error().message();
  const video::ReadResult later = (*reader)->Read();
  ASSERT_FALSE(later.err.has_value());
  EXPECT_EQ(later.err.error().message(), x11_geometry::kErrDisplayLost);
  EXPECT_TRUE(screen.Close().has_value());

  testing::xvfb::PrivateXvfb second;
  ASSERT_TRUE(second.Display().has_value()) << second.Problem();
  env.Set("DISPLAY", second.Display()->c_str());
  ASSERT_TRUE(screen.Open().has_value());
  reader = screen.VideoRecord(media);
  ASSERT_TRUE(reader.has_value());
  const video::ReadResult after = (*reader)->Read();
  ASSERT_TRUE(after.err.has_value()) << after.err.error().message();
  EXPECT_EQ(after.img->Bounds(), Rect(0, 0, 1920, 1080));
  EXPECT_TRUE(screen.Close().has_value());
}

TEST(Ticker, IntervalFollowsTheRate) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(detail::Ticker::Interval(0), nanoseconds(100000000));
  EXPECT_EQ(detail::Ticker::Interval(20), nanoseconds(50000000));
  EXPECT_EQ(detail::Ticker::Interval(30), nanoseconds(33333334));  // single precision, truncated
  EXPECT_EQ(detail::Ticker::Interval(-1), nanoseconds(100000000));
}

// The ticker tests run on a fake clock whose waits move the time to their
// deadline at once: the times below are exact.
TEST(Ticker, ALateReaderGetsOneTickAtOnce) {
  auto clock = std::make_shared<testing::fake_clock::FakeClock>();
  detail::Ticker ticker(milliseconds(300), clock);
  ASSERT_TRUE(ticker.Wait());
  clock->Advance(milliseconds(1050));  // misses three ticks
  auto t0 = clock->Now();
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(clock->Now() - t0, milliseconds(0)) << "one missed tick waited";
  t0 = clock->Now();
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(clock->Now() - t0, milliseconds(300)) << "the others were dropped";
  ticker.Stop();
  EXPECT_FALSE(ticker.Wait());
}

TEST(Ticker, StopWakesAWaitingReader) {
  auto clock =
      std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  detail::Ticker ticker(std::chrono::hours(1), clock);
  auto waiting = std::async(std::launch::async, [&] { return ticker.Wait(); });
  ASSERT_TRUE(clock->WaitForSleep(1, milliseconds(5000)));
  ticker.Stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST(Ticker, AfterALateFrameTheRateIsKept) {
  // The reader works this many intervals on one frame, then reads fast: the
  // late tick comes at once, and the ticks after it follow a whole interval
  // apart from it instead of catching up on the missed ones.
  constexpr milliseconds kInterval(200);
  const struct {
    const char* name;
    double work;
  } cases[] = {{"a little late", 1.3}, {"nearly a tick late", 1.9}, {"misses a tick", 2.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<testing::fake_clock::FakeClock>();
    detail::Ticker ticker(kInterval, clock);
    ASSERT_TRUE(ticker.Wait());
    clock->Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(kInterval * c.work));
    const auto before = clock->Now();
    ASSERT_TRUE(ticker.Wait());
    EXPECT_EQ(clock->Now() - before, milliseconds(0)) << "the late tick waited";
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(ticker.Wait());
      EXPECT_EQ(clock->Now() - before, kInterval * k) << "tick " << k << " after the late one";
    }
  }
}

}  // namespace
}  // namespace lumora::desktop::x11_capture
