#include "remote_desktop/transforms/transforms.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/logger/logger.hpp"
#include "mediadevices/frames/eof.hpp"
#include "mediadevices/frames/ycbcr.hpp"

namespace lumora::remote_desktop::transforms {
namespace {

using mediadevices::frames::ImagePtr;
using mediadevices::frames::Rectangle;
using mediadevices::frames::RGBA;
using mediadevices::frames::video::ReaderFunc;
using mediadevices::frames::video::ReadResult;

class RecoveryGuard final : public Reader {
 public:
  RecoveryGuard(std::shared_ptr<Reader> source, std::shared_ptr<const RGBA> placeholder,
                std::shared_ptr<foundation::clock::Clock> clock)
      : source_(std::move(source)), placeholder_(std::move(placeholder)), clock_(std::move(clock)) {}

  ReadResult Read() override {
    ReadResult r = source_->Read();
    if (r.err.has_value() && r.img != nullptr) {
      if (recovering_.exchange(false)) foundation::logger::Info("Remote desktop capture resumed");
      return r;
    }
    if (!r.err.has_value() && mediadevices::frames::io::IsEOF(r.err.error())) return r;

    if (!recovering_.exchange(true)) {
      if (!r.err.has_value()) {
        foundation::logger::Info("Remote desktop capture temporarily unavailable", r.err.error());
      } else {
        foundation::logger::Info("Remote desktop capture temporarily returned an empty frame");
      }
    }
    // The failed read's frame, if any, is not passed on.
    r.release();
    clock_->SleepFor(kRecoveryRetryDelay);
    return ReadResult{placeholder_, {}, {}};
  }

 private:
  std::shared_ptr<Reader> source_;
  std::shared_ptr<const RGBA> placeholder_;
  std::shared_ptr<foundation::clock::Clock> clock_;
  std::atomic<bool> recovering_{false};
};

class FramePacer final : public Reader {
 public:
  FramePacer(std::shared_ptr<Reader> source, std::chrono::nanoseconds interval,
             std::shared_ptr<foundation::clock::Clock> clock)
      : source_(std::move(source)), interval_(interval), clock_(std::move(clock)) {}

  ReadResult Read() override {
    if (next_.has_value() && *next_ > clock_->Now()) clock_->SleepUntil(*next_);
    foundation::clock::SteadyTime before = clock_->Now();
    ReadResult r = source_->Read();
    foundation::clock::SteadyTime next = before + interval_;
    foundation::clock::SteadyTime after = clock_->Now();
    // A slow read is not made up for by a burst.
    next_ = next < after ? after : next;
    return r;
  }

 private:
  std::shared_ptr<Reader> source_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<foundation::clock::Clock> clock_;
  std::optional<foundation::clock::SteadyTime> next_;
};

// Nearest-neighbour source coordinate of each destination coordinate: the
// source pixel under the centre of the destination pixel.
void SampleTable(int from, int size, int to, std::vector<int>& table) {
  table.resize(static_cast<std::size_t>(to));
  for (int i = 0; i < to; ++i) {
    long long s = ((2LL * i + 1) * size) / (2LL * to);
    table[static_cast<std::size_t>(i)] = from + static_cast<int>(s);
  }
}

class Scaler final : public Reader {
 public:
  Scaler(std::shared_ptr<Reader> source, int width, int height)
      : source_(std::move(source)), width_(width), height_(height) {}

  ReadResult Read() override {
    ReadResult r = source_->Read();
    if (!r.err.has_value() || r.img == nullptr) return r;
    Rectangle b = r.img->Bounds();
    if (b.Dx() == width_ && b.Dy() == height_) return r;

    const Rectangle want = mediadevices::frames::Rect(0, 0, width_, height_);
    if (dst_ == nullptr || dst_->Rect != want) dst_ = std::make_shared<RGBA>(want);
    Scale(*r.img, b);
    r.release();
    // A new header over the shared destination array.
    auto out = std::make_shared<RGBA>(dst_->Pix, dst_->Stride, dst_->Rect);
    return ReadResult{std::move(out), {}, {}};
  }

 private:
  void Scale(const mediadevices::frames::Image& src, const Rectangle& b) {
    SampleTable(b.Min.X, b.Dx(), width_, xs_);
    SampleTable(b.Min.Y, b.Dy(), height_, ys_);
    std::uint8_t* out = dst_->Pix.data();
    const auto* rgba = dynamic_cast<const RGBA*>(&src);
    for (int y = 0; y < height_; ++y) {
      std::uint8_t* row = out + static_cast<std::ptrdiff_t>(y) * dst_->Stride;
      int sy = ys_[static_cast<std::size_t>(y)];
      if (rgba != nullptr && rgba->Pix.size() >= static_cast<std::size_t>(rgba->PixOffset(b.Max.X, sy))) {
        const std::uint8_t* srow = rgba->Pix.data() + rgba->PixOffset(b.Min.X, sy);
        for (int x = 0; x < width_; ++x) {
          std::memcpy(row + 4 * x, srow + 4 * (xs_[static_cast<std::size_t>(x)] - b.Min.X), 4);
        }
        continue;
      }
      for (int x = 0; x < width_; ++x) {
        mediadevices::frames::Color c = src.At(xs_[static_cast<std::size_t>(x)], sy);
        row[4 * x + 0] = static_cast<std::uint8_t>(c.R >> 8);
        row[4 * x + 1] = static_cast<std::uint8_t>(c.G >> 8);
        row[4 * x + 2] = static_cast<std::uint8_t>(c.B >> 8);
        row[4 * x + 3] = static_cast<std::uint8_t>(c.A >> 8);
      }
    }
  }

  std::shared_ptr<Reader> source_;
  int width_;
  int height_;
  std::shared_ptr<RGBA> dst_;
  std::vector<int> xs_;
  std::vector<int> ys_;
};

template <typename Packed>
void QuantizePacked(Packed& m, std::uint8_t mask) {
  const Rectangle r = m.Rect;
  if (r.Empty()) return;
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    std::ptrdiff_t start = m.PixOffset(r.Min.X, y);
    std::ptrdiff_t end = start + static_cast<std::ptrdiff_t>(r.Dx()) * 4;
    if (start < 0 || static_cast<std::size_t>(end) > m.Pix.size()) break;
    std::uint8_t* p = m.Pix.data();
    for (std::ptrdiff_t i = start; i < end; i += 4) {
      p[i] &= mask;
      p[i + 1] &= mask;
      p[i + 2] &= mask;
    }
  }
}

}  // namespace

std::shared_ptr<RGBA> remoteDesktopPlaceholderFrame(int width, int height) {
  auto img =
      std::make_shared<RGBA>(mediadevices::frames::Rect(0, 0, std::max(width, 0), std::max(height, 0)));
  std::uint8_t* p = img->Pix.data();
  for (std::size_t i = 0; i + 3 < img->Pix.size(); i += 4) {
    p[i] = kPlaceholderLevel;
    p[i + 1] = kPlaceholderLevel;
    p[i + 2] = kPlaceholderLevel;
    p[i + 3] = 255;
  }
  return img;
}

TransformFunc videoCaptureRecoveryGuard(int width, int height,
                                        std::shared_ptr<foundation::clock::Clock> clock) {
  clock = foundation::clock::Required(std::move(clock), "the capture recovery guard");
  return
      [width, height, clock = std::move(clock)](std::shared_ptr<Reader> source) -> std::shared_ptr<Reader> {
        return std::make_shared<RecoveryGuard>(std::move(source),
                                               remoteDesktopPlaceholderFrame(width, height), clock);
      };
}

TransformFunc videoFramePacer(float fps, std::shared_ptr<foundation::clock::Clock> clock) {
  clock = foundation::clock::Required(std::move(clock), "the frame pacer");
  if (!(fps > 0)) return {};
  auto interval = std::chrono::nanoseconds(static_cast<long long>(1e9 / static_cast<double>(fps)));
  if (interval <= std::chrono::nanoseconds::zero()) return {};
  return [interval, clock = std::move(clock)](std::shared_ptr<Reader> source) -> std::shared_ptr<Reader> {
    return std::make_shared<FramePacer>(std::move(source), interval, clock);
  };
}

TransformFunc videoScaleToRGBA(int width, int height) {
  if (width < 1 || height < 1) return {};
  return [width, height](std::shared_ptr<Reader> source) -> std::shared_ptr<Reader> {
    return std::make_shared<Scaler>(std::move(source), width, height);
  };
}

void quantizeImage(mediadevices::frames::Image& img, std::uint8_t shift) {
  const auto mask = static_cast<std::uint8_t>(0xFF << std::min<int>(shift, 7));
  if (auto* rgba = dynamic_cast<RGBA*>(&img)) {
    QuantizePacked(*rgba, mask);
  } else if (auto* nrgba = dynamic_cast<mediadevices::frames::NRGBA*>(&img)) {
    QuantizePacked(*nrgba, mask);
  } else if (auto* ycbcr = dynamic_cast<mediadevices::frames::YCbCr*>(&img)) {
    for (std::uint8_t& v : ycbcr->Cb) v &= mask;
    for (std::uint8_t& v : ycbcr->Cr) v &= mask;
  }
}

TransformFunc videoColorQuantize(std::uint8_t shift) {
  if (shift == 0) return {};
  return [shift](std::shared_ptr<Reader> source) -> std::shared_ptr<Reader> {
    return std::make_shared<ReaderFunc>([source = std::move(source), shift] {
      ReadResult r = source->Read();
      if (!r.err.has_value() || r.img == nullptr) return r;
      // The frame belongs to this chain until it is handed on; every frame
      // kind the chain carries is made mutable and only viewed as const.
      quantizeImage(const_cast<mediadevices::frames::Image&>(*r.img), shift);
      return r;
    });
  };
}

bool remoteDesktopTransformsKeepPixels(const quality::remoteDesktopQualityProfile& profile, int width,
                                       int height) {
  if (width < 1 || height < 1) return true;
  const quality::Size target = quality::remoteDesktopTargetSize(width, height, &profile);
  const bool scaled =
      target.Width > 0 && target.Height > 0 && (target.Width != width || target.Height != height);
  return !scaled && profile.ColorShift == 0;
}

TransformFunc videoRemoteDesktopStableQuality(const quality::remoteDesktopQualityProfile& profile, int width,
                                              int height, std::shared_ptr<foundation::clock::Clock> clock) {
  clock = foundation::clock::Required(std::move(clock), "the remote desktop's quality transforms");
  std::vector<TransformFunc> list;
  if (profile.FPS > 0) list.push_back(videoFramePacer(profile.FPS, clock));
  quality::Size target = quality::remoteDesktopTargetSize(width, height, &profile);
  if (target.Width > 0 && target.Height > 0 && (target.Width != width || target.Height != height)) {
    list.push_back(videoScaleToRGBA(target.Width, target.Height));
  }
  if (profile.ColorShift != 0) list.push_back(videoColorQuantize(profile.ColorShift));
  std::erase_if(list, [](const TransformFunc& t) { return !t; });
  if (list.empty()) return [](std::shared_ptr<Reader> r) { return r; };
  return mediadevices::frames::video::Merge(std::move(list));
}

}  // namespace lumora::remote_desktop::transforms
