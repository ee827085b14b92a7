#include "mediadevices/frames/frame_buffer.hpp"

#include <cstring>
#include <utility>

#include "mediadevices/frames/ycbcr.hpp"

namespace lumora::mediadevices::frames::video {
namespace {

// The stored record to fill: the last one when it is of this kind.
template <typename Kind>
std::shared_ptr<Kind> Reuse(const std::shared_ptr<Image>& tmp) {
  std::shared_ptr<Kind> dst = std::dynamic_pointer_cast<Kind>(tmp);
  if (dst == nullptr) dst = std::make_shared<Kind>();
  return dst;
}

// Copies `src` to bytes [offset, offset + src.size()) of `buffer` and returns
// that part, its capacity limited to its length. `src` may itself view
// `buffer` (a copy of a copy), hence memmove.
Bytes Place(const Bytes& buffer, std::size_t offset, const Bytes& src) {
  std::size_t end = offset + src.size();
  Bytes part = buffer.Slice(offset, end, end);
  if (!src.empty()) std::memmove(part.data(), src.data(), src.size());
  return part;
}

}  // namespace

FrameBuffer::FrameBuffer(std::size_t initialSize) : buffer(0, initialSize) {}

FrameBuffer NewFrameBuffer(std::size_t initialSize) { return FrameBuffer(initialSize); }

void FrameBuffer::Grow(std::size_t needed) {
  if (buffer.size() >= needed) return;
  if (buffer.capacity() >= needed) {
    buffer = buffer.Slice(0, needed);
  } else {
    buffer = Bytes::Uninitialized(needed);
  }
}

template <typename Kind>
bool FrameBuffer::StorePacked(const Image& image) {
  const auto* src = dynamic_cast<const Kind*>(&image);
  if (src == nullptr) return false;
  // Hold the source's planes: growing may replace the array they view.
  Bytes pix = src->Pix;
  std::shared_ptr<Kind> dst = Reuse<Kind>(tmp);
  dst->Stride = src->Stride;
  dst->Rect = src->Rect;
  Grow(pix.size());
  dst->Pix = Place(buffer, 0, pix);
  tmp = std::move(dst);
  return true;
}

template <>
bool FrameBuffer::StorePlanar<YCbCr>(const Image& image) {
  const auto* src = dynamic_cast<const YCbCr*>(&image);
  if (src == nullptr) return false;
  Bytes y = src->Y, cb = src->Cb, cr = src->Cr;
  std::shared_ptr<YCbCr> dst = Reuse<YCbCr>(tmp);
  dst->YStride = src->YStride;
  dst->CStride = src->CStride;
  dst->SubsampleRatio = src->SubsampleRatio;
  dst->Rect = src->Rect;
  Grow(y.size() + cb.size() + cr.size());
  dst->Y = Place(buffer, 0, y);
  dst->Cb = Place(buffer, y.size(), cb);
  dst->Cr = Place(buffer, y.size() + cb.size(), cr);
  tmp = std::move(dst);
  return true;
}

template <>
bool FrameBuffer::StorePlanar<NYCbCrA>(const Image& image) {
  const auto* src = dynamic_cast<const NYCbCrA*>(&image);
  if (src == nullptr) return false;
  Bytes y = src->Y, cb = src->Cb, cr = src->Cr, a = src->A;
  std::shared_ptr<NYCbCrA> dst = Reuse<NYCbCrA>(tmp);
  dst->YStride = src->YStride;
  dst->CStride = src->CStride;
  dst->AStride = src->AStride;
  dst->SubsampleRatio = src->SubsampleRatio;
  dst->Rect = src->Rect;
  Grow(y.size() + cb.size() + cr.size() + a.size());
  dst->Y = Place(buffer, 0, y);
  dst->Cb = Place(buffer, y.size(), cb);
  dst->Cr = Place(buffer, y.size() + cb.size(), cr);
  dst->A = Place(buffer, y.size() + cb.size() + cr.size(), a);
  tmp = std::move(dst);
  return true;
}

void FrameBuffer::StoreColours(const Image& image) {
  // Any other kind: an RGBA copy of its 16-bit premultiplied colours, high
  // byte of each component, rows packed end to end.
  Rectangle r = image.Bounds();
  std::size_t n = PixelArrayLength(r, RGBA::kBytesPerPixel);
  std::shared_ptr<RGBA> dst = Reuse<RGBA>(tmp);
  dst->Stride = r.Dx() * RGBA::kBytesPerPixel;
  dst->Rect = r;
  Grow(n);
  dst->Pix = buffer.Slice(0, n, n);
  std::uint8_t* p = dst->Pix.data();
  for (int y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int x = r.Min.X; x < r.Max.X; ++x) {
      Color c = image.At(x, y);
      *p++ = static_cast<std::uint8_t>(c.R >> 8);
      *p++ = static_cast<std::uint8_t>(c.G >> 8);
      *p++ = static_cast<std::uint8_t>(c.B >> 8);
      *p++ = static_cast<std::uint8_t>(c.A >> 8);
    }
  }
  tmp = std::move(dst);
}

void FrameBuffer::StoreCopy(const Image& image) {
  if (StorePacked<RGBA>(image) || StorePlanar<YCbCr>(image) || StorePacked<RGBA64>(image) ||
      StorePacked<NRGBA64>(image) || StorePlanar<NYCbCrA>(image) || StorePacked<Gray16>(image) ||
      StorePacked<CMYK>(image) || StorePacked<NRGBA>(image) || StorePacked<Alpha16>(image) ||
      StorePacked<Alpha>(image) || StorePacked<Gray>(image)) {
    return;
  }
  StoreColours(image);
}

}  // namespace lumora::mediadevices::frames::video
