// Frames per second of capturing a 1920x1080 X screen and converting each
// frame to I420, on one processor core: our X11 capture driver (shared
// memory, RGBA frames with the pointer drawn in, then ToI420) against
// GStreamer's "ximagesrc ! videoconvert" to I420 on the same display in the
// same run. The X server runs on the other cores for both. The last line
// gives the ratio (ours / GStreamer's frame rate).
//
// Usage: bench_x11_capture [seconds per measurement, default 5]
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#if defined(LUMORA_HAVE_GSTREAMER)
#include <gst/gst.h>
#endif

// clang-format off
#include <X11/Xlib.h>
// clang-format on
#undef Status

#include "desktop/x11_capture/screen.hpp"
#include "desktop/x11_geometry/x_error.hpp"
#include "mediadevices/conversion/conversion.hpp"
#include "mediadevices/frames/ycbcr.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace video = lumora::mediadevices::conversion;

// Pins the process (and the threads it starts later) to one core: the last
// one it may run on. Returns the core, or -1.
int PinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  int core = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) core = i;
  }
  if (core < 0) return -1;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? core : -1;
}

// A full-screen window showing a colourful pattern, so that neither side
// captures a blank screen.
class Pattern {
 public:
  explicit Pattern(const std::string& display)
      : dpy_(lumora::desktop::x11_geometry::OpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    const int screen = DefaultScreen(dpy_);
    const int w = DisplayWidth(dpy_, screen);
    const int h = DisplayHeight(dpy_, screen);
    Window root = RootWindow(dpy_, screen);
    Pixmap pm = XCreatePixmap(dpy_, root, w, h, DefaultDepth(dpy_, screen));
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    for (int y = 0; y < h; y += 8) {
      for (int x = 0; x < w; x += 8) {
        XSetForeground(dpy_, gc, static_cast<unsigned long>((x * 2654435761u) ^ (y * 40503u)) & 0xFFFFFF);
        XFillRectangle(dpy_, pm, gc, x, y, 8, 8);
      }
    }
    XFreeGC(dpy_, gc);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = pm;
    win_ = XCreateWindow(dpy_, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixmap, &attrs);
    XFreePixmap(dpy_, pm);
    XMapRaised(dpy_, win_);
    XWarpPointer(dpy_, 0, root, 0, 0, 0, 0, w / 2, h / 2);
    XSync(dpy_, False);
  }
  ~Pattern() {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, win_);
    lumora::desktop::x11_geometry::CloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_;
  Window win_ = 0;
};

// Our driver: VideoRecord asked for far more frames than can be made, so
// that every Read captures at once, then ToI420.
std::optional<double> Ours(double seconds) {
  lumora::desktop::x11_capture::Screen screen(0, lumora::foundation::clock::SystemClock());
  if (auto s = screen.Open(); !s) {
    std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
    return std::nullopt;
  }
  lumora::mediadevices::prop::Media media;
  media.FrameRate = 10000;
  auto rec = screen.VideoRecord(media);
  if (!rec) return std::nullopt;
  auto i420 = video::ToI420(*rec);
  auto read = [&] {
    lumora::mediadevices::frames::video::ReadResult r = i420->Read();
    const bool ok = r.err.has_value() && r.img &&
                    dynamic_cast<const lumora::mediadevices::frames::YCbCr*>(r.img.get()) != nullptr;
    r.release();
    return ok;
  };
  for (int i = 0; i < 10; ++i) {
    if (!read()) return std::nullopt;
  }
  long frames = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (!read()) return std::nullopt;
    ++frames;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)screen.Close();
  return frames / elapsed;
}

#if defined(LUMORA_HAVE_GSTREAMER)
GstPadProbeReturn CountBuffer(GstPad*, GstPadProbeInfo*, gpointer counter) {
  static_cast<std::atomic<long>*>(counter)->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// GStreamer's pipeline at an unreachable frame rate, as fast as it goes.
std::optional<double> Reference(const std::string& display, bool use_damage, double seconds) {
  const std::string desc = "ximagesrc display-name=" + display +
                           " use-damage=" + (use_damage ? "true" : "false") +
                           " ! video/x-raw,framerate=10000/1 ! videoconvert ! video/x-raw,format=I420 "
                           "! fakesink name=sink sync=false";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
  if (pipeline == nullptr) {
    std::fprintf(stderr, "gstreamer: %s\n", err != nullptr ? err->message : "no pipeline");
    if (err != nullptr) g_error_free(err);
    return std::nullopt;
  }
  if (err != nullptr) g_error_free(err);
  std::atomic<long> count{0};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountBuffer, &count, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  std::optional<double> fps;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    // Warm up until frames flow, then measure.
    const auto warm = Clock::now() + std::chrono::seconds(10);
    while (count.load() < 10 && Clock::now() < warm) usleep(1000);
    if (count.load() >= 10) {
      const long c0 = count.load();
      const auto start = Clock::now();
      usleep(static_cast<useconds_t>(seconds * 1e6));
      const long c1 = count.load();
      fps = (c1 - c0) / std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR); msg != nullptr) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    std::fprintf(stderr, "gstreamer: %s\n", e != nullptr ? e->message : "error");
    if (e != nullptr) g_error_free(e);
    gst_message_unref(msg);
    fps.reset();
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return fps;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  // The X server starts before the pinning, so that it keeps every core.
  const auto display = lumora::testing::xvfb::XvfbDisplay(24);
  if (!display) {
    std::fprintf(stderr, "no X server: %s\n", lumora::testing::xvfb::XvfbProblem(24).c_str());
    return 1;
  }
  setenv("DISPLAY", display->c_str(), 1);
  Pattern pattern(*display);
  if (!pattern.ok()) return 1;
  const int core = PinToOneCore();
  std::printf("display %s 1920x1080x24, capture + I420 pinned to core %d, %.0f s each\n", display->c_str(),
              core, seconds);
  const std::optional<double> ours = Ours(seconds);
  if (!ours) {
    std::printf("ours: failed\n");
    return 1;
  }
  std::printf("ours (XShm -> RGBA + pointer -> ToI420): %.1f fps\n", *ours);
#if defined(LUMORA_HAVE_GSTREAMER)
  gst_init(&argc, &argv);
  const std::optional<double> ref = Reference(*display, false, seconds);
  const std::optional<double> ref_damage = Reference(*display, true, seconds);
  if (ref_damage)
    std::printf("GStreamer ximagesrc ! videoconvert (defaults, use-damage=true): %.1f fps\n", *ref_damage);
  if (ref) std::printf("GStreamer ximagesrc use-damage=false ! videoconvert: %.1f fps\n", *ref);
  double best = 0;
  if (ref) best = *ref;
  if (ref_damage && *ref_damage > best) best = *ref_damage;
  if (best <= 0) {
    std::printf("x11 capture + I420: ours %.1f fps, GStreamer failed\n", *ours);
    return 1;
  }
  std::printf(
      "x11 capture + I420 1920x1080, one core: ours %.1f fps, GStreamer %.1f fps (faster variant), ratio "
      "%.2fx\n",
      *ours, best, *ours / best);
#else
  std::printf("x11 capture + I420 1920x1080, one core: ours %.1f fps (GStreamer not built in)\n", *ours);
#endif
  return 0;
}
