#include "mediadevices/conversion/conversion.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "mediadevices/conversion/kernels.hpp"

namespace lumora::mediadevices::conversion {
namespace {

[[noreturn]] void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

std::size_t Area(int w, int h) {
  return w > 0 && h > 0 ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0;
}

// True when a plane of `len` bytes holds `h` rows of `w` samples, `stride`
// bytes apart.
bool PlaneHolds(std::size_t len, int w, int h, int stride) {
  if (w <= 0 || h <= 0) return true;
  if (stride < w) return false;
  return static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(w) <=
         len;
}

// True when the RGBA array holds the rectangle at its stride.
bool PackedHolds(const frames::RGBA& img) {
  return PlaneHolds(img.Pix.size(), 4 * img.Rect.Dx(), img.Rect.Dy(), img.Stride);
}

// Makes `dst`'s planes packed 4:4:4 planes of w x h, reusing its arrays when
// each plane is long enough.
void LayOut444(frames::YCbCr* dst, int w, int h) {
  const std::size_t n = Area(w, h);
  if (dst->Y.size() < n || dst->Cb.size() < n || dst->Cr.size() < n) {
    frames::Bytes array = dst->Y.capacity() >= 3 * n ? dst->Y.Slice(0, 3 * n) : frames::Bytes(3 * n);
    dst->Y = array.Slice(0, n, n);
    dst->Cb = array.Slice(n, 2 * n, 2 * n);
    dst->Cr = array.Slice(2 * n, 3 * n, 3 * n);
  }
  dst->SubsampleRatio = frames::YCbCrSubsampleRatio::k444;
  dst->YStride = w;
  dst->CStride = w;
}

// Down-samples `image`'s chroma into `dst` with one of the two kernels.
template <typename Kernel>
Result<frames::YCbCr> DownSample(const frames::YCbCr& image, const frames::Bytes& dst, int cw_in, int cw_out,
                                 int dst_stride, Kernel kernel) {
  const int w = image.Rect.Dx();
  const int h = image.Rect.Dy();
  const std::size_t c_len =
      static_cast<std::size_t>(dst_stride) * static_cast<std::size_t>(ChromaHeight420(h));
  if (w <= 0 || h <= 0) {
    frames::YCbCr out = image;
    out.SubsampleRatio = frames::YCbCrSubsampleRatio::k420;
    out.CStride = 0;
    out.Cb = frames::Bytes();
    out.Cr = frames::Bytes();
    return out;
  }
  if (dst.size() < 2 * c_len || dst_stride < cw_out ||
      !PlaneHolds(image.Cb.size(), cw_in, h, image.CStride) ||
      !PlaneHolds(image.Cr.size(), cw_in, h, image.CStride)) {
    return Fail(std::string(kErrInvalidImageLayout));
  }
  frames::YCbCr out = image;
  out.Cb = dst.Slice(0, c_len, c_len);
  out.Cr = dst.Slice(c_len, 2 * c_len, 2 * c_len);
  kernel(out.Cb.data(), out.Cr.data(), dst_stride, image.Cb.data(), image.Cr.data(), image.CStride, cw_in, h);
  out.CStride = dst_stride;
  out.SubsampleRatio = frames::YCbCrSubsampleRatio::k420;
  return out;
}

// The chroma width of a 4:2:2 image: half the width, rounded up.
int ChromaWidth422(const frames::YCbCr& image) { return ChromaWidth420(image.Rect.Dx()); }

// The I420 transform.
class I420Reader final : public frames::video::Reader {
 public:
  explicit I420Reader(std::shared_ptr<frames::video::Reader> inner)
      : inner_(std::move(inner)),
        work_(std::make_shared<frames::YCbCr>()),
        out_(std::make_shared<frames::YCbCr>()) {}
  ~I420Reader() override { ReleasePending(); }

  frames::video::ReadResult Read() override {
    ReleasePending();
    frames::video::ReadResult r = inner_->Read();
    if (!r.err) return {nullptr, frames::ReleaseFunc(), std::move(r.err)};
    if (!r.img) return {nullptr, frames::ReleaseFunc(), Status(Error(std::string(kErrNoImage)))};
    inner_release_ = std::move(r.release);
    source_ = std::move(r.img);
    Status s = Convert(*source_);
    if (!s) {
      ReleasePending();
      return {nullptr, frames::ReleaseFunc(), std::move(s)};
    }
    const std::uint64_t seq = ++seq_;
    return {out_, frames::ReleaseFunc([this, seq] {
              if (seq == seq_) ReleasePending();
            }),
            Ok()};
  }

 private:
  Status Convert(const frames::Image& img) {
    if (const auto* ycc = dynamic_cast<const frames::YCbCr*>(&img)) return FromYCbCr(*ycc);
    if (const auto* rgba = dynamic_cast<const frames::RGBA*>(&img); rgba != nullptr && PackedHolds(*rgba)) {
      return FromRGBA(*rgba);
    }
    imageToYCbCr(work_.get(), img);
    return FromYCbCr(*work_);
  }

  Status FromYCbCr(const frames::YCbCr& img) {
    switch (img.SubsampleRatio) {
      case frames::YCbCrSubsampleRatio::k420:
        *out_ = img;
        return Ok();
      case frames::YCbCrSubsampleRatio::k444: {
        auto r = i444ToI420(img, TakeChroma(I420ChromaLength444(img)));
        if (!r) return std::move(r).error();
        *out_ = std::move(r).value();
        return Ok();
      }
      case frames::YCbCrSubsampleRatio::k422: {
        auto r = i422ToI420(img, TakeChroma(I420ChromaLength422(img)));
        if (!r) return std::move(r).error();
        *out_ = std::move(r).value();
        return Ok();
      }
      default:
        return Fail(std::string(kErrUnsupportedPixelFormat) +
                    std::string(frames::ToString(img.SubsampleRatio)));
    }
  }

  Status FromRGBA(const frames::RGBA& img) {
    const int w = img.Rect.Dx();
    const int h = img.Rect.Dy();
    const int cw = ChromaWidth420(w);
    const std::size_t y_len = Area(w, h);
    const std::size_t c_len = Area(cw, ChromaHeight420(h));
    frames::YCbCr& o = *out_;
    // The luma plane lives in the working record's array, never in a
    // source's.
    if (work_->Y.capacity() < y_len) work_->Y = frames::Bytes(y_len);
    o.Y = work_->Y.Slice(0, y_len, y_len);
    frames::Bytes chroma = TakeChroma(c_len);
    o.Cb = chroma.Slice(0, c_len, c_len);
    o.Cr = chroma.Slice(c_len, 2 * c_len, 2 * c_len);
    o.YStride = w;
    o.CStride = cw;
    o.SubsampleRatio = frames::YCbCrSubsampleRatio::k420;
    o.Rect = img.Rect;
    if (y_len > 0) {
      RGBAToI420(o.Y.data(), w, o.Cb.data(), o.Cr.data(), cw, img.Pix.data(), img.Stride, w, h);
    }
    return Ok();
  }

  // A chroma array of 2 x c_len bytes from the pool, held until release.
  frames::Bytes TakeChroma(std::size_t c_len) {
    frames::Bytes a = ChromaPool::Shared().Get();
    if (a.capacity() < 2 * c_len) {
      a = frames::Bytes(2 * c_len);
    } else {
      a = a.Slice(0, 2 * c_len);
    }
    chroma_ = a;
    return a;
  }

  // Gives back what the last frame holds: the chroma array to the pool and
  // the inner frame through its release function.
  void ReleasePending() {
    ++seq_;
    if (chroma_.capacity() > 0) ChromaPool::Shared().Put(std::exchange(chroma_, frames::Bytes()));
    source_.reset();
    frames::ReleaseFunc inner = std::exchange(inner_release_, frames::ReleaseFunc());
    inner();
  }

  std::shared_ptr<frames::video::Reader> inner_;
  std::shared_ptr<frames::YCbCr> work_;  // arrays owned by this reader only
  std::shared_ptr<frames::YCbCr> out_;   // the record handed out
  frames::ImagePtr source_;              // the frame behind out_ until release
  frames::Bytes chroma_;                 // the pooled chroma array behind out_
  frames::ReleaseFunc inner_release_;
  std::uint64_t seq_ = 0;  // number of the frame whose release is still due
};

}  // namespace

ChromaPool::ChromaPool() { spare_.reserve(kMaxSpare); }

ChromaPool& ChromaPool::Shared() {
  static ChromaPool* pool = new ChromaPool();  // never destroyed: used until exit
  return *pool;
}

frames::Bytes ChromaPool::Get() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return frames::Bytes();
  frames::Bytes b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void ChromaPool::Put(frames::Bytes array) {
  if (array.capacity() == 0) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(array));
}

std::size_t ChromaPool::Size() {
  std::lock_guard lock(mu_);
  return spare_.size();
}

void ChromaPool::Clear() {
  std::vector<frames::Bytes> dropped;
  dropped.reserve(kMaxSpare);
  {
    std::lock_guard lock(mu_);
    dropped.swap(spare_);
    spare_.reserve(kMaxSpare);
  }
}

std::shared_ptr<frames::video::Reader> ToI420(std::shared_ptr<frames::video::Reader> reader) {
  return std::make_shared<I420Reader>(std::move(reader));
}

void imageToYCbCr(frames::YCbCr* dst, const frames::Image& src) {
  if (dst == nullptr) Fatal("dst can't be nil");
  if (const auto* ycc = dynamic_cast<const frames::YCbCr*>(&src)) {
    *dst = *ycc;
    return;
  }
  const frames::Rectangle r = src.Bounds();
  const int w = r.Dx();
  const int h = r.Dy();
  LayOut444(dst, w, h);
  dst->Rect = r;
  if (Area(w, h) == 0) return;
  const auto* rgba = dynamic_cast<const frames::RGBA*>(&src);
  if (rgba != nullptr && PackedHolds(*rgba)) {
    rgbaToI444(dst->Y.data(), dst->Cb.data(), dst->Cr.data(), rgba->Pix.data(), rgba->Stride, w, h);
    return;
  }
  std::size_t i = 0;
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int x = r.Min.X; x < r.Max.X; ++x, ++i) {
      const frames::Color c = src.At(x, y);
      const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
      // An RGBA whose array does not hold its rectangle keeps its own
      // formula; every other kind takes the JFIF conversion.
      const frames::YCbCrTriple t = rgba != nullptr ? rgbToYCbCrCGO(hi(c.R), hi(c.G), hi(c.B))
                                                    : frames::RGBToYCbCr(hi(c.R), hi(c.G), hi(c.B));
      dst->Y[i] = t.Y;
      dst->Cb[i] = t.Cb;
      dst->Cr[i] = t.Cr;
    }
  }
}

void imageToRGBA(frames::RGBA* dst, const frames::Image& src) {
  if (dst == nullptr) Fatal("dst can't be nil");
  if (const auto* rgba = dynamic_cast<const frames::RGBA*>(&src)) {
    *dst = *rgba;
    return;
  }
  const frames::Rectangle r = src.Bounds();
  const int w = r.Dx();
  const int h = r.Dy();
  const std::size_t n = 4 * Area(w, h);
  if (dst->Pix.size() < n) dst->Pix = frames::Bytes(n);
  dst->Stride = 4 * (w > 0 ? w : 0);
  dst->Rect = r;
  if (n == 0) return;
  if (const auto* ycc = dynamic_cast<const frames::YCbCr*>(&src);
      ycc != nullptr && ycc->SubsampleRatio == frames::YCbCrSubsampleRatio::k444 &&
      PlaneHolds(ycc->Y.size(), w, h, ycc->YStride) && PlaneHolds(ycc->Cb.size(), w, h, ycc->CStride) &&
      PlaneHolds(ycc->Cr.size(), w, h, ycc->CStride)) {
    if (ycc->YStride == w && ycc->CStride == w) {
      i444ToRGBACGO(dst->Pix.data(), ycc->Y.data(), ycc->Cb.data(), ycc->Cr.data(), w, h);
    } else {
      for (int row = 0; row < h; ++row) {
        i444ToRGBACGO(dst->Pix.data() + static_cast<std::size_t>(row) * dst->Stride,
                      ycc->Y.data() + static_cast<std::size_t>(row) * ycc->YStride,
                      ycc->Cb.data() + static_cast<std::size_t>(row) * ycc->CStride,
                      ycc->Cr.data() + static_cast<std::size_t>(row) * ycc->CStride, w, 1);
      }
    }
    return;
  }
  std::uint8_t* p = dst->Pix.data();
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int x = r.Min.X; x < r.Max.X; ++x, p += 4) {
      const frames::Color c = src.At(x, y);
      p[0] = static_cast<std::uint8_t>(c.R >> 8);
      p[1] = static_cast<std::uint8_t>(c.G >> 8);
      p[2] = static_cast<std::uint8_t>(c.B >> 8);
      p[3] = static_cast<std::uint8_t>(c.A >> 8);
    }
  }
}

std::size_t I420ChromaLength444(const frames::YCbCr& image) {
  return Area(ChromaWidth420(image.Rect.Dx()), ChromaHeight420(image.Rect.Dy()));
}

std::size_t I420ChromaLength422(const frames::YCbCr& image) {
  return Area(image.CStride, ChromaHeight420(image.Rect.Dy()));
}

Result<frames::YCbCr> i444ToI420(const frames::YCbCr& image, const frames::Bytes& dst) {
  const int w = image.Rect.Dx();
  const int cw = ChromaWidth420(w);
  return DownSample(image, dst, w, cw, cw, i444ToI420CGO);
}

Result<frames::YCbCr> i422ToI420(const frames::YCbCr& image, const frames::Bytes& dst) {
  const int cw = ChromaWidth422(image);
  return DownSample(image, dst, cw, cw, image.CStride, i422ToI420CGO);
}

}  // namespace lumora::mediadevices::conversion
