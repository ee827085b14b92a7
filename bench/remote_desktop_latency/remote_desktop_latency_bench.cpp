// One remote-desktop session at the "high" profile on a 1920x1080 Xvfb
// screen, played by headless Chromium: the glass-to-glass latency of screen
// changes and the device side's CPU and memory.
//
// The program plays the device: it starts its own Xvfb, opens the screen's
// stream as a tunnel does (the remote desktop's screen streams with their
// frame transforms, the quality controller's encoder configuration for the
// high profile) and sends it over a real peer to a page in headless
// Chromium, inside a private network namespace. It draws a frame marker on
// the screen (a row of blocks whose colours encode a counter, drawn in one
// copy request) 100 times, each time waiting for the page to read the new
// value from a decoded frame (requestVideoFrameCallback and a canvas read).
// The page's times are moved to this program's clock with the offset that
// the quickest of 20 round trips through the page measures.
//
// For each change it records when the encoder's source first handed out a
// frame showing it (the capture, after the pacer), when that frame's
// encoding ended, when the browser received its last packet, presented it
// for composition and expected it on the display (glass: the later of the
// last two); the breakdown shows where the time goes. CPU (getrusage of
// this process) and resident memory cover the steady part of the session,
// the 100 changes; the browser and the X server are other processes. After
// the changes the screen stays still for 10 s, and the device's CPU over
// that time is given too.
//
// Needs root (the namespace), Xvfb and Chromium; prints one line saying why
// and exits 0 when any is missing. The last line gives the figures and the
// goals: p50 < 50 ms, p95 < 90 ms; under one core and 120 MB; a still screen
// under 0.05 cores.
//
// Usage: bench_remote_desktop_latency [changes, default 100] [busy]
// "busy" adds motion over most of the screen (a 1600 x 640 area scrolling
// at 20 frames a second) for the encoder's worst steady case.
// With LUMORA_BENCH_VERBOSE set, the stages of every change are printed.
//
// Then a second session times the remote pointer (RunCursor below): XTEST
// moves to the position received on the cursor channel, against the same
// moves seen in the video with the pointer drawn in; its line of figures
// comes last. "cursor=N" sets the number of moves (default 200).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/x11_capture/screen.hpp"
#include "desktop/x11_geometry/x_error.hpp"
#include "desktop/x11_pointer/cursor.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "mediadevices/codec/codec.hpp"
#include "mediadevices/driver/manager.hpp"
#include "mediadevices/mediadevices/mediadevices.hpp"
#include "remote_desktop/cursor/cursor_transport.hpp"
#include "remote_desktop/quality/quality_controller.hpp"
#include "remote_desktop/screen_streams/screen_streams.hpp"
#include "remote_desktop/screens/remote_desktop_screens.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/xvfb/xvfb.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/peer_media/peer_media.hpp"
#include "tunnel/streams/streams.hpp"

// Xlib last: its macros (Status, None) would hide names of ours.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on
#undef Status

namespace {

namespace md = lumora::mediadevices;
namespace video = lumora::mediadevices::frames::video;
namespace quality = lumora::remote_desktop::quality;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kW = 1920;
constexpr int kH = 1080;

// The marker: 8 bits of the counter, then the same bits inverted, as
// blocks of kBlock pixels in a row at (kMarkerX, kMarkerY).
constexpr int kBits = 8;
constexpr int kBlock = 48;
constexpr int kMarkerX = 96;
constexpr int kMarkerY = 96;

// Milliseconds since the epoch on CLOCK_REALTIME.
double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// The counter shown by a frame, or -1 when the two halves disagree.
int ReadMarker(const md::frames::Image& img) {
  auto bit = [&](int j) {
    const md::frames::Color c = img.At(kMarkerX + j * kBlock + kBlock / 2, kMarkerY + kBlock / 2);
    return (c.R + c.G + c.B) / 3 > 0x8000 ? 1 : 0;
  };
  int value = 0;
  for (int j = 0; j < kBits; ++j) {
    const int b = bit(j);
    if (b == bit(j + kBits)) return -1;
    value |= b << j;
  }
  return value;
}

// What the device saw of each marker value: the first frame the encoder's
// source handed out showing it, and the end of that frame's encoding.
class DeviceTimes {
 public:
  struct Seen {
    double captured = 0;
    double encoded = 0;
    std::size_t bytes = 0;  // of the encoded frame
    bool key = false;       // an IDR frame
    // The biggest encoded frame of the previous second, in bytes.
    std::size_t recent_max = 0;
  };
  void Captured(int value, double t, double read_ms) {
    std::lock_guard lock(mu_);
    source_ms_ += read_ms;
    ++frames_;
    pending_ = -1;
    if (value >= 0 && value != last_) {
      last_ = value;
      pending_ = value;
      seen_[value] = Seen{t, 0};
    }
  }
  void Encoded(double t, double encode_ms, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mu_);
    encode_ms_ += encode_ms;
    if (pending_ >= 0) {
      Seen& s = seen_[pending_];
      s.encoded = t;
      s.bytes = data.size();
      s.key = IsKeyFrame(data);
      for (const auto& [when, size] : recent_) s.recent_max = std::max(s.recent_max, size);
    }
    pending_ = -1;
    recent_.emplace_back(t, data.size());
    if (last_encoded_ > 0) intervals_.push_back(t - last_encoded_);
    last_encoded_ = t;
    while (!recent_.empty() && recent_.front().first < t - 1000) recent_.pop_front();
  }
  std::optional<Seen> Of(int value) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(value);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  // Frames so far, and the summed source-read and encode times in ms.
  // The times between the ends of consecutive encodings, in ms, from the
  // `from`th on.
  std::vector<double> Intervals(std::size_t from) {
    std::lock_guard lock(mu_);
    return {intervals_.begin() + static_cast<std::ptrdiff_t>(std::min(from, intervals_.size())),
            intervals_.end()};
  }
  std::size_t IntervalCount() {
    std::lock_guard lock(mu_);
    return intervals_.size();
  }
  void Totals(long& frames, double& source_ms, double& encode_ms) {
    std::lock_guard lock(mu_);
    frames = frames_;
    source_ms = source_ms_;
    encode_ms = encode_ms_;
  }

 private:
  std::mutex mu_;
  int last_ = -1;
  int pending_ = -1;
  long frames_ = 0;
  double source_ms_ = 0;
  double encode_ms_ = 0;
  std::map<int, Seen> seen_;
  std::deque<std::pair<double, std::size_t>> recent_;
  double last_encoded_ = 0;
  std::vector<double> intervals_;

  // An H.264 byte stream with an IDR slice (NAL type 5).
  static bool IsKeyFrame(const std::vector<std::uint8_t>& d) {
    for (std::size_t i = 0; i + 3 < d.size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1f) == 5) return true;
    }
    return false;
  }
};

DeviceTimes& Times() {
  static DeviceTimes t;
  return t;
}

// An encoder that stamps each frame: the source read (the pacer's wait, the
// capture, the broadcaster) and the rest of its Read (I420 conversion and
// encoding).
class TimedEncoder final : public md::codec::ReadCloser {
 public:
  TimedEncoder(std::shared_ptr<md::codec::ReadCloser> inner, std::shared_ptr<double> source_ms)
      : inner_(std::move(inner)), source_ms_(std::move(source_ms)) {}
  lumora::Status Close() override { return inner_->Close(); }
  std::shared_ptr<md::codec::EncoderController> Controller() override { return inner_->Controller(); }
  md::codec::ReadResult Read() override {
    const double start = NowMs();
    *source_ms_ = 0;
    md::codec::ReadResult r = inner_->Read();
    const double end = NowMs();
    if (r.err) Times().Encoded(end, end - start - *source_ms_, r.data);
    return r;
  }

 private:
  std::shared_ptr<md::codec::ReadCloser> inner_;
  std::shared_ptr<double> source_ms_;
};

class TimedBuilder final : public md::codec::VideoEncoderBuilder {
 public:
  explicit TimedBuilder(std::shared_ptr<md::codec::VideoEncoderBuilder> inner) : inner_(std::move(inner)) {}
  lumora::Result<std::shared_ptr<md::codec::ReadCloser>> BuildVideoEncoder(
      std::shared_ptr<video::Reader> reader, const md::prop::Media& property) override {
    auto source_ms = std::make_shared<double>(0);
    auto timed = std::make_shared<video::ReaderFunc>([reader, source_ms] {
      const double start = NowMs();
      video::ReadResult r = reader->Read();
      const double end = NowMs();
      *source_ms = end - start;
      Times().Captured(r.err && r.img ? ReadMarker(*r.img) : -1, end, end - start);
      return r;
    });
    auto enc = inner_->BuildVideoEncoder(timed, property);
    if (!enc) return enc;
    return std::shared_ptr<md::codec::ReadCloser>(std::make_shared<TimedEncoder>(*enc, source_ms));
  }
  md::codec::RTPCodec RTPCodec() override { return inner_->RTPCodec(); }

 private:
  std::shared_ptr<md::codec::VideoEncoderBuilder> inner_;
};

// The encoder the session builds for the quality controller's parameters,
// timed.
std::shared_ptr<md::codec::VideoEncoderBuilder> BuildH264(const quality::H264EncoderParams& p) {
  lumora::tunnel::peer::H264Params h;
  h.BitRate = p.BitRate;
  h.KeyFrameInterval = p.KeyFrameInterval;
  h.UsageType = p.UsageType;
  h.RCMode = p.RCMode;
  h.EnableFrameSkip = p.EnableFrameSkip;
  h.MaxNalSize = static_cast<int>(p.MaxNalSize);
  h.IntraPeriod = static_cast<int>(p.IntraPeriod);
  h.MultipleThreadIdc = p.MultipleThreadIdc;
  h.SliceNum = static_cast<int>(p.SliceNum);
  h.SliceMode = static_cast<int>(p.SliceMode);
  h.SliceSizeConstraint = static_cast<int>(p.SliceSizeConstraint);
  return std::make_shared<TimedBuilder>(lumora::tunnel::peer_media::NewH264Builder(h));
}

// One tunnel's remote desktop as the screen streams and the quality code
// see it: a real peer, screen 0 of the X11 driver, the quality state.
class Tunnel : public lumora::remote_desktop::screen_streams::SessionHost,
               public lumora::remote_desktop::screen_streams::StreamQuality,
               public quality::QualityHost {
 public:
  Tunnel(std::shared_ptr<lumora::tunnel::peer::Peer> peer, const md::MediaDeviceInfo& screen)
      : peer_(std::move(peer)),
        screen_(screen),
        quality_(*this, BuildH264,
                 quality::NewIoMonitorTimer(lumora::testing::test_executors::TestExecutors::Get().io()),
                 lumora::testing::test_executors::TestExecutors::Get().blocking(),
                 lumora::foundation::clock::SystemClock()),
        streams_(*this, *this, screens_, std::make_shared<lumora::tunnel::streams::Streams>(),
                 lumora::foundation::clock::SystemClock()) {
    screens_.setRemoteDesktopDevices({screen_});
    screens_.setRemoteDesktopCurrentIndex(0);
    quality_.StartSession();
  }
  ~Tunnel() override { streams_.releaseRemoteDesktopStreams(); }

  lumora::Status Start() { return streams_.enableCurrentRemoteDesktopStream(); }
  const quality::QualityController& Quality() const { return quality_; }

  // SessionHost. The page needs no messages on "control".
  bool remoteDesktopAllowed() override { return true; }
  bool remoteDesktopInteractionAllowed() override { return true; }
  lumora::Status Send(std::string_view, const json&) override { return lumora::Ok(); }
  bool HasPeer() override { return true; }
  bool PeerConnected() override { return peer_->Connected(); }
  lumora::Status AddStream(const std::shared_ptr<lumora::tunnel::peer::MediaStream>& s) override {
    return peer_->AddStream(s);
  }
  lumora::Status RemoveStream(const std::shared_ptr<lumora::tunnel::peer::MediaStream>& s) override {
    return peer_->RemoveStream(s);
  }
  lumora::Status DetachTrackForReplacement(
      const std::shared_ptr<lumora::tunnel::peer::Track>& t,
      const std::shared_ptr<lumora::tunnel::peer::MediaStream>& s) override {
    return peer_->DetachTrackForReplacement(t, s);
  }
  lumora::Status ReplaceTrack(const std::shared_ptr<lumora::tunnel::peer::Track>& o,
                              const std::shared_ptr<lumora::tunnel::peer::Track>& n,
                              const std::shared_ptr<lumora::tunnel::peer::MediaStream>& os,
                              const std::shared_ptr<lumora::tunnel::peer::MediaStream>& ns) override {
    return peer_->ReplaceTrack(o, n, os, ns);
  }
  std::shared_ptr<const md::codec::CodecSelector> MediaCodecSelector() override {
    return lumora::tunnel::peer_media::MediaCodecSelector(*peer_);
  }

  // StreamQuality.
  void configureRemoteDesktopCodecSelector() override { quality_.configureRemoteDesktopCodecSelector(); }
  quality::remoteDesktopQualityProfile remoteDesktopQualityProfile() override {
    return quality_.remoteDesktopQualityProfile();
  }
  int remoteDesktopEncoderBitrate() override { return quality_.remoteDesktopEncoderBitrate(); }
  void setRemoteDesktopEncoderBitrate(int b) override { quality_.setRemoteDesktopEncoderBitrate(b); }
  void resetRemoteDesktopStats() override { quality_.resetRemoteDesktopStats(); }
  void CursorConstraints(int, md::MediaStreamConstraints& c) override {
    c.CursorCapturePolicy = std::string(video::kCursorCapturePolicyEmbedded);
  }

  // QualityHost, with the peer's operations above.
  bool RemoteDesktopActive() override { return true; }
  int CurrentScreenIndex() override { return 0; }
  quality::Size CurrentScreenSize() override { return {screen_.Bounds.Dx(), screen_.Bounds.Dy()}; }
  lumora::Status UpdateRemoteDesktopStreamQuality() override {
    return streams_.updateRemoteDesktopStreamQuality();
  }
  std::optional<quality::StatsReport> GetStats() override { return std::nullopt; }
  bool PeerHasCodecSelector() override { return peer_->CodecSelector() != nullptr; }
  void SetPeerCodecSelector(std::shared_ptr<md::codec::CodecSelector> selector) override {
    peer_->SetCodecSelector(lumora::tunnel::peer_media::ToPeerCodecSelector(*selector));
  }
  void SendQualityActive(const quality::QualityActiveReport&) override {}

 private:
  std::shared_ptr<lumora::tunnel::peer::Peer> peer_;
  md::MediaDeviceInfo screen_;
  lumora::remote_desktop::screens::RemoteDesktopScreens screens_{
      {.clock = lumora::foundation::clock::SystemClock()}};
  quality::QualityController quality_;
  lumora::remote_desktop::screen_streams::RemoteDesktopStreams streams_;
};

// A desktop-like picture on the whole screen (a window above everything
// else) and the marker on it.
class Desktop {
 public:
  static std::unique_ptr<Desktop> Open(const std::string& display) {
    Display* dpy = lumora::desktop::x11_geometry::OpenDisplay(display.c_str());
    if (dpy == nullptr) return nullptr;
    auto d = std::unique_ptr<Desktop>(new Desktop(dpy));
    const int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x3a6ea5;
    d->win_ = XCreateWindow(dpy, root, 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, d->win_);
    d->gc_ = XCreateGC(dpy, d->win_, 0, nullptr);
    // Windows with title bars and lines of text-like marks.
    const int boxes[][4] = {{40, 260, 900, 700}, {700, 80, 1100, 560}, {1000, 600, 860, 440}};
    for (const auto& b : boxes) {
      XSetForeground(dpy, d->gc_, 0xf0f0f0);
      XFillRectangle(dpy, d->win_, d->gc_, b[0], b[1], static_cast<unsigned>(b[2]),
                     static_cast<unsigned>(b[3]));
      XSetForeground(dpy, d->gc_, 0x2b579a);
      XFillRectangle(dpy, d->win_, d->gc_, b[0], b[1], static_cast<unsigned>(b[2]), 28);
      XSetForeground(dpy, d->gc_, 0x202020);
      for (int y = b[1] + 44; y + 10 < b[1] + b[3]; y += 18) {
        for (int x = b[0] + 12; x + 8 < b[0] + b[2] - 12; x += 9 + (x * 7 + y) % 5) {
          if ((x * 13 + y * 7) % 11 < 8) XFillRectangle(dpy, d->win_, d->gc_, x, y, 6, 10);
        }
      }
    }
    d->strip_ = XCreatePixmap(dpy, d->win_, 2 * kBits * kBlock, kBlock,
                              static_cast<unsigned>(DefaultDepth(dpy, screen)));
    XWarpPointer(dpy, 0, root, 0, 0, 0, 0, kW - 200, kH - 200);
    d->Show(0);
    return d;
  }
  unsigned long WindowID() const { return win_; }
  ~Desktop() {
    XFreePixmap(dpy_, strip_);
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    lumora::desktop::x11_geometry::CloseDisplay(dpy_);
  }
  // Draws the marker of `value` (mod 256) in one copy request and returns
  // once the server has done it.
  void Show(int value) {
    for (int j = 0; j < 2 * kBits; ++j) {
      const int bit = (value >> (j % kBits)) & 1;
      const bool white = j < kBits ? bit == 1 : bit == 0;
      XSetForeground(dpy_, gc_, white ? 0xffffff : 0x000000);
      XFillRectangle(dpy_, strip_, gc_, j * kBlock, 0, kBlock, kBlock);
    }
    XSync(dpy_, False);
    XCopyArea(dpy_, strip_, win_, gc_, 0, 0, 2 * kBits * kBlock, kBlock, kMarkerX, kMarkerY);
    XSync(dpy_, False);
  }

 private:
  explicit Desktop(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
  Window win_ = 0;
  GC gc_ = nullptr;
  Pixmap strip_ = 0;
};

// Motion below the marker for a busy session: a 1600 x 640 area whose
// content scrolls by 8 pixels every 50 ms, drawn by a thread of its own on
// a connection of its own.
class Motion {
 public:
  static constexpr int kX = 160, kY = 300, kWidth = 1600, kHeight = 640;
  Motion(const std::string& display, unsigned long window)
      : thread_([display, window](std::stop_token stop) { Run(display, window, stop); }) {}

 private:
  static void Run(const std::string& display, unsigned long window, std::stop_token stop) {
    Display* dpy = lumora::desktop::x11_geometry::OpenDisplay(display.c_str());
    if (dpy == nullptr) return;
    const int screen = DefaultScreen(dpy);
    Pixmap pm =
        XCreatePixmap(dpy, window, 2 * kWidth, kHeight, static_cast<unsigned>(DefaultDepth(dpy, screen)));
    GC gc = XCreateGC(dpy, pm, 0, nullptr);
    for (int y = 0; y < kHeight; y += 16) {
      for (int x = 0; x < 2 * kWidth; x += 16) {
        XSetForeground(
            dpy, gc,
            (static_cast<unsigned long>(x) * 2654435761u ^ static_cast<unsigned long>(y) * 40503u) &
                0xFFFFFF);
        XFillRectangle(dpy, pm, gc, x, y, 16, 16);
      }
    }
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; !stop.stop_requested(); ++k) {
      XCopyArea(dpy, pm, window, gc, (k * 8) % kWidth, 0, kWidth, kHeight, kX, kY);
      XSync(dpy, False);
      next += 50ms;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pm);
    lumora::desktop::x11_geometry::CloseDisplay(dpy);
  }
  std::jthread thread_;
};

long ProcStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  }
  return 0;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = static_cast<std::size_t>(std::ceil(rank));
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

double Mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Skip(const std::string& why) {
  std::printf("remote_desktop_latency: skipped (%s)\n", why.c_str());
  return 0;
}

// The signalling between the device's peer and the page.
class Signalling {
 public:
  Signalling(lumora::testing::browser::Browser& browser, std::shared_ptr<lumora::tunnel::peer::Peer> peer)
      : browser_(browser), peer_(std::move(peer)) {
    (void)peer_->On(lumora::tunnel::peer::kEventSignal, [this](const lumora::tunnel::peer::Signal& s) {
      std::lock_guard lock(mu_);
      outgoing_.push_back(json(s));
    });
    (void)peer_->On(lumora::tunnel::peer::kEventError, [this](const lumora::Error& e) {
      std::lock_guard lock(mu_);
      error_ = e.message();
    });
  }
  // Carries the payloads both ways until `done` holds; an error text at the
  // deadline or on a failure.
  std::string Pump(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::deque<json> out;
      {
        std::lock_guard lock(mu_);
        out.swap(outgoing_);
        if (!error_.empty()) return "the device's peer failed: " + error_;
      }
      for (const json& s : out) {
        auto applied = browser_.Evaluate("lumoraSignal(" + s.dump() + ")");
        if (!applied) return applied.error().message();
      }
      auto event = browser_.WaitForEvent(
          [](const json& e) {
            const std::string type = e.value("type", "");
            return type == "signal" || type == "fail";
          },
          20ms);
      if (event) {
        if (event->value("type", "") == "fail") return "the page failed: " + event->dump();
        (void)peer_->Signal((*event)["signal"].get<lumora::tunnel::peer::Signal>());
        continue;
      }
      if (done()) return {};
    }
    return "timed out";
  }

 private:
  lumora::testing::browser::Browser& browser_;
  std::shared_ptr<lumora::tunnel::peer::Peer> peer_;
  std::mutex mu_;
  std::deque<json> outgoing_;
  std::string error_;
};

struct Change {
  double drawn = 0;
  double captured = 0, encoded = 0;  // 0 when the device did not see it
  std::size_t bytes = 0, recent_max = 0;
  bool key = false;
  // From the page: RTP time (ms) and frames presented since the frame it
  // presented before this one.
  double rtp_gap = 0;
  int presented_since = 0;
  // The RTP timestamp of the first frame showing the change; none when the
  // page does not have it.
  std::optional<std::uint32_t> rtp;
  double received = 0, presented = 0, expected = 0, callback = 0;
};

int Run(int changes, bool busy) {
  if (!lumora::testing::netns::InTestNetwork()) return Skip(lumora::testing::netns::TestNetworkProblem());
  if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) return Skip(why);
  const std::optional<std::string> display = lumora::testing::xvfb::XvfbDisplay(24);
  if (!display) return Skip(lumora::testing::xvfb::XvfbProblem(24));
  setenv("DISPLAY", display->c_str(), 1);
  std::unique_ptr<Desktop> desktop = Desktop::Open(*display);
  if (!desktop) return Skip("cannot draw on " + *display);

  lumora::desktop::x11_capture::Initialize(lumora::foundation::clock::SystemClock());
  std::optional<md::MediaDeviceInfo> screen;
  for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
    if (d.Label == lumora::desktop::x11_capture::ScreenLabel(0) && d.DeviceType == "screen") screen = d;
  }
  if (!screen) return Skip("the X11 driver registered no screen on " + *display);

  auto browser = lumora::testing::browser::Browser::Launch({.deadline = std::chrono::minutes(4)});
  if (!browser) return Skip("the browser does not start: " + browser.error().message());
  const std::string page = ReadFile(std::filesystem::path(LUMORA_BROWSER_PAGES) / "latency_peer.html");
  const json marker = {{"x", kMarkerX}, {"y", kMarkerY}, {"size", kBlock}, {"bits", kBits}};
  if (auto opened = (*browser)->OpenHtml(page, marker); !opened) {
    std::printf("remote_desktop_latency: the page does not open: %s\n", opened.error().message().c_str());
    return 1;
  }

  lumora::tunnel::peer::Config config;
  config.Initiator = true;
  config.ChannelName = "control";
  config.WebrtcConfig = lumora::tunnel::webrtc_stack::Configuration{};  // host candidates only
  config.Executor = lumora::testing::test_executors::TestExecutors::Get().executor();
  config.Media = &lumora::testing::test_executors::TestExecutors::Get().media();
  auto created = lumora::tunnel::peer::Peer::New(config);
  if (!created) {
    std::printf("remote_desktop_latency: no peer: %s\n", created.error().message().c_str());
    return 1;
  }
  std::shared_ptr<lumora::tunnel::peer::Peer> peer = *created;
  Signalling signalling(**browser, peer);
  auto fail = [&](const std::string& what) {
    std::printf("remote_desktop_latency: %s\n", what.c_str());
    peer->Destroy();
    (*browser)->Close();
    return 1;
  };

  peer->Init();
  if (std::string e = signalling.Pump([&] { return peer->Connected(); }); !e.empty())
    return fail("the browser did not connect: " + e);

  const double rss_before_kb = static_cast<double>(ProcStatusKb("VmRSS:"));
  auto tunnel = std::make_unique<Tunnel>(peer, *screen);
  if (auto started = tunnel->Start(); !started)
    return fail("the stream does not open: " + started.error().message());
  const auto& profile = tunnel->Quality().remoteDesktopQualityProfile();
  const int bitrate = tunnel->Quality().remoteDesktopEncoderBitrate();

  // Until the page has read the first marker.
  std::optional<json> first;
  if (std::string e = signalling.Pump([&] {
        auto ev = (*browser)->WaitForEvent(
            [](const json& m) { return m.value("type", "") == "marker" && m.value("value", -1) == 0; }, 1ms);
        if (ev) first = *ev;
        return first.has_value();
      });
      !e.empty()) {
    auto stats = (*browser)->Evaluate("videoStats()");
    return fail("the page read no marker: " + e + " " + (stats ? stats->dump() : ""));
  }
  std::optional<Motion> motion;
  if (busy) motion.emplace(*display, desktop->WindowID());
  std::this_thread::sleep_for(1s);  // past the first key frames

  // The page's clock against ours: the quickest round trip of 20.
  double offset = 0, best_rtt = 1e9;
  for (int i = 0; i < 20; ++i) {
    const double t0 = NowMs();
    auto page_now = (*browser)->Evaluate("pageClock()");
    const double t1 = NowMs();
    if (!page_now) return fail("the page's clock: " + page_now.error().message());
    if (t1 - t0 < best_rtt) {
      best_rtt = t1 - t0;
      offset = page_now->get<double>() - (t0 + t1) / 2;
    }
  }

  // The steady session: `changes` marker changes at random intervals.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_ms(100, 200);
  std::vector<Change> seen;
  int missed = 0;
  long rss_max_kb = 0;
  double rss_sum_kb = 0;
  long frames0 = 0;
  double src0 = 0, enc0 = 0;
  Times().Totals(frames0, src0, enc0);
  const std::size_t intervals0 = Times().IntervalCount();
  const double cpu0 = CPUSeconds();
  const double wall0 = NowMs();
  for (int i = 1; i <= changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const int value = i % 256;
    desktop->Show(value);
    Change c;
    c.drawn = NowMs();
    auto ev = (*browser)->WaitForEvent(
        [value](const json& e) { return e.value("type", "") == "marker" && e.value("value", -1) == value; },
        3s);
    const long rss = ProcStatusKb("VmRSS:");
    rss_max_kb = std::max(rss_max_kb, rss);
    rss_sum_kb += static_cast<double>(rss);
    if (!ev) {
      ++missed;
      continue;
    }
    auto at = [&](const char* k) { return (*ev)[k].is_number() ? (*ev)[k].get<double>() - offset : 0.0; };
    c.callback = at("now");
    c.presented = at("presented");
    c.expected = at("expected");
    c.received = at("received");
    c.rtp_gap = (*ev)["rtpGap"].is_number() ? (*ev)["rtpGap"].get<double>() : 0;
    c.presented_since = (*ev)["presentedSince"].is_number() ? (*ev)["presentedSince"].get<int>() : 0;
    if ((*ev)["rtp"].is_number()) c.rtp = static_cast<std::uint32_t>((*ev)["rtp"].get<double>());
    if (auto d = Times().Of(value)) {
      c.captured = d->captured;
      c.encoded = d->encoded;
      c.bytes = d->bytes;
      c.recent_max = d->recent_max;
      c.key = d->key;
    }
    seen.push_back(c);
  }
  const double wall = (NowMs() - wall0) / 1e3;
  const double cpu = CPUSeconds() - cpu0;
  long frames1 = 0;
  double src1 = 0, enc1 = 0;
  Times().Totals(frames1, src1, enc1);
  // Then the screen stays still for 10 s: what the device spends on a
  // screen that does not change (the capture, the encoder and the peer).
  double still_cpu = NAN;
  long still_frames = 0;
  if (!busy) {
    long f0 = 0, f1 = 0;
    double s0 = 0, e0 = 0;
    Times().Totals(f0, s0, e0);
    const double c0 = CPUSeconds();
    const double w0 = NowMs();
    std::this_thread::sleep_for(10s);
    still_cpu = (CPUSeconds() - c0) / ((NowMs() - w0) / 1e3);
    Times().Totals(f1, s0, e0);
    still_frames = f1 - f0;
  }
  const long hwm_kb = ProcStatusKb("VmHWM:");
  const long anon_kb = ProcStatusKb("RssAnon:"), file_kb = ProcStatusKb("RssFile:"),
             shmem_kb = ProcStatusKb("RssShmem:");
  motion.reset();
  auto stats = (*browser)->Evaluate("videoStats()");

  peer->Destroy();
  tunnel.reset();
  (*browser)->Close();
  for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
    if (d.Label.rfind("X11Screen", 0) == 0) md::driver::GetManager().Delete(d.DeviceID);
  }

  // The stages of each change, in ms.
  std::vector<double> total, shown, to_capture, to_encoded, to_received, to_presented, to_expected;
  for (const Change& c : seen) {
    total.push_back(std::max(c.expected, c.presented) - c.drawn);
    shown.push_back(c.presented - c.drawn);
    if (c.captured > 0) to_capture.push_back(c.captured - c.drawn);
    if (c.captured > 0 && c.encoded > 0) to_encoded.push_back(c.encoded - c.captured);
    if (c.encoded > 0 && c.received > 0) to_received.push_back(c.received - c.encoded);
    if (c.received > 0) to_presented.push_back(c.presented - c.received);
    to_expected.push_back(std::max(c.expected, c.presented) - c.presented);
  }
  // Which frame the page first showed each change in: RTP timestamps count
  // 90 kHz ticks of the device's steady clock at the end of each encoding,
  // so against the change's own frame, a later frame shows as the RTP time
  // running ahead of the encoding time. Taken relative to the 10th
  // percentile over the changes (most are shown in their own frame).
  std::vector<double> later(seen.size(), NAN);
  {
    std::optional<std::size_t> ref;
    std::vector<double> d(seen.size(), NAN);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const Change& c = seen[i];
      if (!c.rtp || c.encoded <= 0) continue;
      if (!ref) ref = i;
      const auto ticks = static_cast<std::uint32_t>(*c.rtp - *seen[*ref].rtp);
      d[i] = static_cast<double>(ticks) / 90.0 - (c.encoded - seen[*ref].encoded);
    }
    std::vector<double> known;
    for (double x : d) {
      if (!std::isnan(x)) known.push_back(x);
    }
    const double own = Percentile(known, 10);
    for (std::size_t i = 0; i < seen.size(); ++i) later[i] = d[i] - own;
  }
  int shown_later = 0, shown_later_missed_callback = 0, missed_callback = 0;
  std::vector<double> total_own, total_later;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Change& c = seen[i];
    const double glass = std::max(c.expected, c.presented) - c.drawn;
    if (c.presented_since >= 2) ++missed_callback;
    if (later[i] > 25) {
      ++shown_later;
      if (c.presented_since >= 2) ++shown_later_missed_callback;
      total_later.push_back(glass);
    } else if (!std::isnan(later[i])) {
      total_own.push_back(glass);
    }
  }
  if (std::getenv("LUMORA_BENCH_VERBOSE") != nullptr) {
    std::printf(
        "change: capture encode send browser display total (ms), frame kB, biggest frame of the second "
        "before kB, RTP ms and frames presented since the frame presented before, ms by which the frame "
        "shown "
        "is later than the change's own, end of its encoding (s since the epoch)\n");
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const Change& c = seen[i];
      std::printf("%3zu: %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %7.1f%s %7.1f %6.1f %d %6.1f %.6f\n", i + 1,
                  c.captured - c.drawn, c.encoded - c.captured, c.received - c.encoded,
                  c.presented - c.received, std::max(c.expected, c.presented) - c.presented,
                  std::max(c.expected, c.presented) - c.drawn, static_cast<double>(c.bytes) / 1e3,
                  c.key ? " IDR" : "    ", static_cast<double>(c.recent_max) / 1e3, c.rtp_gap,
                  c.presented_since, later[i], c.encoded / 1e3);
    }
  }
  auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-58s p50 %6.1f  p95 %6.1f  mean %6.1f ms (%zu)\n", what, Percentile(v, 50),
                Percentile(v, 95), Mean(v), v.size());
  };
  const long frames = frames1 - frames0;
  std::printf(
      "session: %s %dx%d%s, profile \"%.*s\" (%.0f fps, %.2f Mbit/s), %d changes over %.1f s, "
      "clock offset page-ours %.2f ms (round trip %.2f ms), load %s\n",
      display->c_str(), kW, kH, busy ? " with motion" : "", static_cast<int>(profile.Name.size()),
      profile.Name.data(), static_cast<double>(profile.FPS), bitrate / 1e6, changes, wall, offset, best_rtt,
      LoadAverage().c_str());
  std::printf("where the time goes, from the draw on the X server:\n");
  row("draw -> encoder's source hands out the frame (pacer+capture)", to_capture);
  row("-> its encoding ends (I420 + H.264)", to_encoded);
  row("-> browser has its last packet (RTP send, network)", to_received);
  row("-> presented for composition (jitter buffer, decode)", to_presented);
  row("-> expected on the display (when later)", to_expected);
  row("draw -> presented", shown);
  row("draw -> expected on the display (glass to glass)", total);
  if (frames > 0) {
    std::printf(
        "device per frame: %ld frames (%.1f/s), source read %.1f ms (pacer wait included), "
        "I420 + encode %.1f ms\n",
        frames, static_cast<double>(frames) / wall, (src1 - src0) / static_cast<double>(frames),
        (enc1 - enc0) / static_cast<double>(frames));
    const std::vector<double> spacing = Times().Intervals(intervals0);
    std::printf(
        "device frame spacing (end of one encoding to the next): p5 %.1f  p50 %.1f  p95 %.1f  max %.1f ms\n",
        Percentile(spacing, 5), Percentile(spacing, 50), Percentile(spacing, 95),
        spacing.empty() ? NAN : *std::max_element(spacing.begin(), spacing.end()));
  }
  if (stats) {
    const json& s = *stats;
    auto per = [&](const char* sum, const char* count) {
      const double n = s.value(count, 0.0);
      return n > 0 ? 1e3 * s.value(sum, 0.0) / n : NAN;
    };
    std::printf(
        "browser: %s, %d frames received, %d decoded, %d dropped, decode %.1f ms, jitter buffer %.1f ms "
        "(target %.1f ms), assembly+decode+render %.1f ms per frame, %d NACKs, %d PLIs, %d frames without "
        "a readable marker; playout-delay extension %s\n",
        s.value("decoderImplementation", std::string("?")).c_str(), s.value("framesReceived", 0),
        s.value("framesDecoded", 0), s.value("framesDropped", 0), per("totalDecodeTime", "framesDecoded"),
        per("jitterBufferDelay", "jitterBufferEmittedCount"),
        per("jitterBufferTargetDelay", "jitterBufferEmittedCount"),
        per("totalProcessingDelay", "framesDecoded"), s.value("nackCount", 0), s.value("pliCount", 0),
        s.value("unreadable", 0), s.value("playoutDelay", false) ? "negotiated" : "not negotiated");
  }
  const double cores = wall > 0 ? cpu / wall : NAN;
  const double rss_mb = rss_sum_kb / std::max(1, changes) / 1024.0;
  std::printf(
      "device process: CPU %.2f s over %.1f s = %.2f cores; resident %.1f MB before the stream, "
      "%.1f MB mean and %.1f MB max during the session, peak %.1f MB (VmHWM); at the end %.1f MB anonymous, "
      "%.1f MB file, %.1f MB shared memory\n",
      cpu, wall, cores, rss_before_kb / 1024.0, rss_mb, static_cast<double>(rss_max_kb) / 1024.0,
      static_cast<double>(hwm_kb) / 1024.0, static_cast<double>(anon_kb) / 1024.0,
      static_cast<double>(file_kb) / 1024.0, static_cast<double>(shmem_kb) / 1024.0);
  std::printf(
      "frames: %d of %zu changes were first shown by a later frame than their own (%d of them right after a "
      "frame presented without a frame callback; %d such callback gaps in all): glass to glass mean %.1f ms "
      "for those, %.1f ms for the others\n",
      shown_later, seen.size(), shown_later_missed_callback, missed_callback, Mean(total_later),
      Mean(total_own));
  if (missed > 0) std::printf("%d of %d changes never reached the page within 3 s\n", missed, changes);
  if (!busy) {
    std::printf(
        "still screen for 10 s after the changes: device CPU %.3f cores (getrusage of this process), %ld "
        "frames encoded\n",
        still_cpu, still_frames);
  }
  const double p50 = Percentile(total, 50), p95 = Percentile(total, 95);
  const double peak_mb = static_cast<double>(hwm_kb) / 1024.0;
  std::printf(
      "remote_desktop_latency: 1920x1080 high profile, %s, %zu/%d changes: glass to glass p50 %.1f ms "
      "(goal < 50: %s), p95 %.1f ms (goal < 90: %s); device CPU %.2f cores (goal < 1: %s), peak RSS "
      "%.1f MB (goal < 120: %s); still screen CPU %.3f cores (goal < 0.05: %s)\n",
      busy ? "busy screen (1600x640 in motion)" : "still screen", total.size(), changes, p50,
      p50 < 50 ? "met" : "missed", p95, p95 < 90 ? "met" : "missed", cores, cores < 1 ? "met" : "missed",
      peak_mb, peak_mb < 120 ? "met" : "missed", still_cpu, still_cpu < 0.05 ? "met" : "missed");
  return missed > changes / 10 ? 1 : 0;
}

// ---- the remote pointer: positions on the cursor channel against the
// pointer drawn into the video ----
//
// A session of its own after the video's, on the same X server, with the
// cursor transport of the remote desktop: first embedded (the pointer drawn
// into the video, read by the page from each decoded frame), then separate
// (the page opens the cursor channel, the capture restarts without the
// pointer and the positions come as small texts). In each mode XTEST moves
// the pointer between two spots of a plain part of the screen `moves`
// times, 100 to 200 ms apart (a pointer in use: the transport samples it
// every 1/60 s while it moved in the last 500 ms), and the time from the
// move to the page is taken: to the page's receipt of the position with the
// new place, and to the display of the first frame showing the pointer
// there (glass to glass, as for the screen changes). Goal: positions p50 <
// 25 ms and at most a third of the video's p50.

namespace cursor = lumora::remote_desktop::cursor;

constexpr int kCursorMoves = 200;
// The two spots: on the desktop's background colour below the windows.
constexpr std::array<std::array<int, 2>, 2> kCursorSpots = {{{200, 1000}, {600, 1000}}};
constexpr std::array<int, 3> kDesktopBackground = {0x3a, 0x6e, 0xa5};

// The tunnel as the remote desktop's cursor transport sees it: the capture
// begun in the mode in force, restarted by a switch.
class CursorTunnel final : public Tunnel {
 public:
  CursorTunnel(std::shared_ptr<lumora::tunnel::peer::Peer> peer, const md::MediaDeviceInfo& screen,
               std::function<void(int, md::MediaStreamConstraints&)> cursor)
      : Tunnel(std::move(peer), screen), cursor_(std::move(cursor)) {}
  void CursorConstraints(int index, md::MediaStreamConstraints& c) override { cursor_(index, c); }

 private:
  std::function<void(int, md::MediaStreamConstraints&)> cursor_;
};

// What the cursor transport needs of the session: a screen at the origin,
// the running remote desktop, its locks, and the stream to restart. The
// messages on "control" are not needed by the page.
class CursorBenchHost final : public cursor::CursorHost {
 public:
  explicit CursorBenchHost(const md::MediaDeviceInfo& screen) : screen_(screen) {}
  lumora::Status Send(std::string_view, const json&) override { return lumora::Ok(); }
  bool RemoteDesktopAllowed() override { return true; }
  bool RemoteDesktopActive() override { return true; }
  int CurrentScreenIndex() override { return 0; }
  std::optional<lumora::remote_desktop::screens::MediaDeviceInfo> CurrentEntry() override { return screen_; }
  lumora::Status RestartCapture() override {
    std::lock_guard lock(mu_);
    return tunnel_ != nullptr ? tunnel_->UpdateRemoteDesktopStreamQuality() : lumora::Ok();
  }
  std::mutex& InputLock() override { return input_; }
  lumora::remote_desktop::session::CursorSequence& Sequence() override { return sequence_; }
  void SetTunnel(Tunnel* tunnel) {
    std::lock_guard lock(mu_);
    tunnel_ = tunnel;
  }

 private:
  md::MediaDeviceInfo screen_;
  std::mutex mu_;
  Tunnel* tunnel_ = nullptr;  // guarded by mu_
  std::mutex input_;
  lumora::remote_desktop::session::CursorSequence sequence_;
};

// The browser's cursor channel, noting when each position went out.
class TimedCursorChannel final : public cursor::CursorChannel {
 public:
  explicit TimedCursorChannel(std::shared_ptr<cursor::CursorChannel> inner) : inner_(std::move(inner)) {}
  std::string Label() const override { return inner_->Label(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  std::uint64_t BufferedAmount() const override { return inner_->BufferedAmount(); }
  lumora::Status SendText(std::string_view text) override {
    const double at = NowMs();
    const json p = json::parse(text, nullptr, false);
    {
      std::lock_guard lock(mu_);
      sent_.push_back({p.value("x", -1), p.value("y", -1), at});
    }
    return inner_->SendText(text);
  }
  void Close() override { inner_->Close(); }
  // When the first position (x, y) after `after` went out.
  std::optional<double> SentAfter(int x, int y, double after) {
    std::lock_guard lock(mu_);
    for (const Sent& s : sent_) {
      if (s.x == x && s.y == y && s.at > after) return s.at;
    }
    return std::nullopt;
  }

 private:
  struct Sent {
    int x, y;
    double at;
  };
  std::shared_ptr<cursor::CursorChannel> inner_;
  std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
};

// Offsets from the hotspot of the pointer image's opaque pixels that stand
// out from the background, at most 24, spread over the image; the pointer
// is at the first spot.
json PointerOffsets() {
  lumora::desktop::x11_pointer::Cursor pointer;
  if (!pointer.UpdateCursor() || !pointer.Img) return json::array();
  const auto& img = *pointer.Img;
  std::vector<std::array<int, 2>> all;
  for (int y = 0; y < pointer.Height; ++y) {
    for (int x = 0; x < pointer.Width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Stride) +
                            static_cast<std::size_t>(x) * 4;
      int diff = 0;
      for (std::size_t k = 0; k < 3; ++k)
        diff = std::max(diff, std::abs(img.Pix[i + k] - kDesktopBackground[k]));
      if (img.Pix[i + 3] == 255 && diff > 128) all.push_back({x - pointer.HotspotX, y - pointer.HotspotY});
    }
  }
  json out = json::array();
  const std::size_t step = std::max<std::size_t>(1, all.size() / 24);
  for (std::size_t i = 0; i < all.size() && out.size() < 24; i += step) out.push_back(all[i]);
  return out;
}

// The page's clock minus ours (ms): the quickest of 20 round trips.
std::optional<double> PageClockOffset(lumora::testing::browser::Browser& browser) {
  double offset = 0, best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const double t0 = NowMs();
    auto page_now = browser.Evaluate("pageClock()");
    const double t1 = NowMs();
    if (!page_now || !page_now->is_number()) return std::nullopt;
    if (t1 - t0 < best) {
      best = t1 - t0;
      offset = page_now->get<double>() - (t0 + t1) / 2;
    }
  }
  return offset;
}

// Moves the pointer between the spots `moves` times; for each, the time
// from the move to the page's event for it that `arrival` finds (ms on our
// clock, or none when the page did not see it within 3 s).
std::vector<double> TimeMoves(Display* dpy, int moves,
                              const std::function<std::optional<double>(int spot, double after)>& arrival,
                              int& missed) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> pause_ms(100, 200);
  std::vector<double> latencies;
  missed = 0;
  for (int i = 1; i <= moves; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const int spot = i % 2;
    XTestFakeMotionEvent(dpy, -1, kCursorSpots[spot][0], kCursorSpots[spot][1], 0);
    XSync(dpy, False);
    const double moved = NowMs();
    if (std::optional<double> at = arrival(spot, moved)) {
      latencies.push_back(*at - moved);
    } else {
      ++missed;
    }
  }
  return latencies;
}

int RunCursor(int moves) {
  auto skip = [](const std::string& why) {
    std::printf("remote_desktop_latency: cursor skipped (%s)\n", why.c_str());
    return 0;
  };
  if (!lumora::testing::netns::InTestNetwork()) return skip(lumora::testing::netns::TestNetworkProblem());
  if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) return skip(why);
  const std::optional<std::string> display = lumora::testing::xvfb::XvfbDisplay(24);
  if (!display) return skip(lumora::testing::xvfb::XvfbProblem(24));
  setenv("DISPLAY", display->c_str(), 1);
  std::unique_ptr<Desktop> desktop = Desktop::Open(*display);
  if (!desktop) return skip("cannot draw on " + *display);
  Display* dpy = lumora::desktop::x11_geometry::OpenDisplay(display->c_str());
  if (dpy == nullptr) return skip("cannot open " + *display);
  XTestFakeMotionEvent(dpy, -1, kCursorSpots[0][0], kCursorSpots[0][1], 0);
  XSync(dpy, False);
  const json points = PointerOffsets();

  lumora::desktop::x11_capture::Initialize(lumora::foundation::clock::SystemClock());
  std::optional<md::MediaDeviceInfo> screen;
  for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
    if (d.Label == lumora::desktop::x11_capture::ScreenLabel(0) && d.DeviceType == "screen") screen = d;
  }
  auto fail = [&](const std::string& what) {
    std::printf("remote_desktop_latency: cursor: %s\n", what.c_str());
    return 1;
  };
  if (!screen) return fail("the X11 driver registered no screen on " + *display);
  if (points.size() < 4) return fail("the pointer image has too few opaque pixels");

  auto browser = lumora::testing::browser::Browser::Launch({.deadline = std::chrono::minutes(6)});
  if (!browser) return skip("the browser does not start: " + browser.error().message());
  const std::string page = ReadFile(std::filesystem::path(LUMORA_BROWSER_PAGES) / "cursor_latency_peer.html");
  const json params = {{"spots", kCursorSpots}, {"points", points}, {"background", kDesktopBackground}};
  if (auto opened = (*browser)->OpenHtml(page, params); !opened)
    return fail("the page does not open: " + opened.error().message());

  lumora::tunnel::peer::Config config;
  config.Initiator = true;
  config.ChannelName = "control";
  config.WebrtcConfig = lumora::tunnel::webrtc_stack::Configuration{};  // host candidates only
  config.Executor = lumora::testing::test_executors::TestExecutors::Get().executor();
  config.Media = &lumora::testing::test_executors::TestExecutors::Get().media();
  auto created = lumora::tunnel::peer::Peer::New(config);
  if (!created) return fail("no peer: " + created.error().message());
  std::shared_ptr<lumora::tunnel::peer::Peer> peer = *created;
  Signalling signalling(**browser, peer);

  // The transport as a tunnel holds it, on a joiner as the process's.
  lumora::foundation::io_threads::ThreadJoiner threads;
  CursorBenchHost host(*screen);
  std::shared_ptr<cursor::CursorTransport> transport = cursor::CursorTransport::Start(host, threads, {});
  auto timed = std::make_shared<std::shared_ptr<TimedCursorChannel>>();
  auto timedMu = std::make_shared<std::mutex>();
  (void)peer->On(
      lumora::tunnel::peer::kEventDataChannel,
      [transport, timed, timedMu](const std::shared_ptr<lumora::tunnel::webrtc_stack::DataChannel>& c) {
        auto channel = std::make_shared<TimedCursorChannel>(cursor::DataChannelCursor(c));
        {
          std::lock_guard lock(*timedMu);
          *timed = channel;
        }
        transport->attachRemoteDesktopCursorChannel(channel);
      });
  (void)peer->On(lumora::tunnel::peer::kEventDataChannelOpen, [transport](const std::string& label) {
    transport->remoteDesktopCursorChannelOpened(label);
  });
  std::unique_ptr<CursorTunnel> tunnel;
  auto end = [&] {
    transport->Shutdown();
    peer->Destroy();
    host.SetTunnel(nullptr);
    tunnel.reset();
    threads.Stop();
    (*browser)->Close();
    lumora::desktop::x11_geometry::CloseDisplay(dpy);
    for (const md::MediaDeviceInfo& d : md::EnumerateDevices()) {
      if (d.Label.rfind("X11Screen", 0) == 0) md::driver::GetManager().Delete(d.DeviceID);
    }
  };

  peer->Init();
  if (std::string e = signalling.Pump([&] { return peer->Connected(); }); !e.empty()) {
    end();
    return fail("the browser did not connect: " + e);
  }
  tunnel = std::make_unique<CursorTunnel>(
      peer, *screen,
      [transport](int index, md::MediaStreamConstraints& c) { transport->CursorConstraints(index, c); });
  host.SetTunnel(tunnel.get());
  if (auto started = tunnel->Start(); !started) {
    end();
    return fail("the stream does not open: " + started.error().message());
  }
  // Until the page sees the pointer at the first spot.
  if (std::string e = signalling.Pump([&] {
        return (*browser)
            ->WaitForEvent(
                [](const json& m) { return m.value("type", "") == "pointer" && m.value("spot", -1) == 0; },
                1ms)
            .has_value();
      });
      !e.empty()) {
    end();
    return fail("the page never saw the pointer in the video: " + e);
  }
  std::this_thread::sleep_for(1s);  // past the first key frames
  const std::optional<double> offset = PageClockOffset(**browser);
  if (!offset) {
    end();
    return fail("the page's clock does not answer");
  }
  auto pageTime = [&](const json& e, const char* key) {
    return e[key].is_number() ? e[key].get<double>() - *offset : 0.0;
  };

  // Embedded: until the display of the first frame with the pointer at
  // the new spot.
  int missedVideo = 0;
  const std::vector<double> video = TimeMoves(
      dpy, moves,
      [&](int spot, double after) -> std::optional<double> {
        auto ev = (*browser)->WaitForEvent(
            [&](const json& e) {
              return e.value("type", "") == "pointer" && e.value("spot", -1) == spot &&
                     pageTime(e, "presented") > after;
            },
            3s);
        if (!ev) return std::nullopt;
        return std::max(pageTime(*ev, "expected"), pageTime(*ev, "presented"));
      },
      missedVideo);

  // Separate: the page opens the cursor channel, the capture restarts
  // without the pointer; until the page has the position of the new spot.
  transport->configureRemoteDesktopCursorMode(json{{"cursorMode", std::string(cursor::kModeSeparate)}});
  if (auto opened = (*browser)->Evaluate("openCursor()"); !opened) {
    end();
    return fail("the cursor channel does not open: " + opened.error().message());
  }
  if (!(*browser)->WaitForEvent([](const json& e) { return e.value("type", "") == "cursor"; }, 20s)) {
    end();
    return fail("no position on the cursor channel");
  }
  std::this_thread::sleep_for(1s);  // past the capture's restart
  std::shared_ptr<TimedCursorChannel> channel;
  {
    std::lock_guard lock(*timedMu);
    channel = *timed;
  }
  int missedPositions = 0;
  std::vector<double> toSent, toReceived;
  const std::vector<double> positions = TimeMoves(
      dpy, moves,
      [&](int spot, double after) -> std::optional<double> {
        auto ev = (*browser)->WaitForEvent(
            [&](const json& e) {
              return e.value("type", "") == "cursor" && e.value("x", -1) == kCursorSpots[spot][0] &&
                     e.value("y", -1) == kCursorSpots[spot][1] && pageTime(e, "at") > after;
            },
            3s);
        if (!ev) return std::nullopt;
        const double received = pageTime(*ev, "at");
        std::optional<double> sent;
        if (channel) sent = channel->SentAfter(kCursorSpots[spot][0], kCursorSpots[spot][1], after);
        if (sent) {
          toSent.push_back(*sent - after);
          toReceived.push_back(received - *sent);
        }
        return received;
      },
      missedPositions);
  end();

  const double pos50 = Percentile(positions, 50), pos95 = Percentile(positions, 95);
  const double vid50 = Percentile(video, 50), vid95 = Percentile(video, 95);
  auto row = [](const char* what, const std::vector<double>& v, const std::string& more) {
    std::printf("  %-58s p50 %6.1f  p95 %6.1f  mean %6.1f ms (%zu%s)\n", what, Percentile(v, 50),
                Percentile(v, 95), Mean(v), v.size(), more.c_str());
  };
  std::printf("cursor: %d XTEST moves each way, clock offset page-ours %.2f ms, load %s\n", moves, *offset,
              LoadAverage().c_str());
  row("move -> position received on the cursor channel", positions,
      ", " + std::to_string(missedPositions) + " missed");
  row("  move -> sent by the device (sampling, queue)", toSent, "");
  row("  -> received on the page (data channel)", toReceived, "");
  if (std::getenv("LUMORA_BENCH_VERBOSE") != nullptr) {
    std::printf("cursor moves: to sent, to received on the page (ms)\n");
    for (std::size_t i = 0; i < toSent.size(); ++i)
      std::printf("%3zu: %6.1f %6.1f\n", i + 1, toSent[i], toReceived[i]);
  }
  row("move -> pointer in the video on the display (embedded)", video,
      ", " + std::to_string(missedVideo) + " missed");
  const bool fast = pos50 < 25;
  const bool third = pos50 * 3 <= vid50;
  std::printf(
      "remote_desktop_latency: cursor, %zu/%d moves: position p50 %.1f ms, p95 %.1f ms (goal p50 < 25: %s); "
      "pointer in the embedded video p50 %.1f ms, p95 %.1f ms; position/video p50 %.2f, p95 %.2f (goal "
      "<= 0.33: %s)\n",
      positions.size(), moves, pos50, pos95, fast ? "met" : "missed", vid50, vid95, pos50 / vid50,
      pos95 / vid95, third ? "met" : "missed");
  return missedPositions > moves / 10 || missedVideo > moves / 10 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The X server first, outside the namespace: a server started inside it
  // takes a display number whose socket a server outside already has (its
  // abstract socket is not seen from inside), and the drawing then fails.
  (void)lumora::testing::xvfb::XvfbDisplay(24);
  // Before any thread exists: the namespace reaches only threads started
  // afterwards.
  lumora::testing::netns::EnterTestNetwork();
  // Other arguments (scripts/bench hands every benchmark the same ones) are
  // left alone.
  int changes = 100;
  bool busy = false;
  int cursor_moves = kCursorMoves;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "busy") {
      busy = true;
    } else if (arg.rfind("cursor=", 0) == 0) {
      cursor_moves = std::max(2, std::atoi(arg.c_str() + 7));
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      changes = std::max(1, std::atoi(arg.c_str()));
    }
  }
  const int video = Run(changes, busy);
  const int pointer = RunCursor(cursor_moves);
  return video != 0 ? video : pointer;
}
