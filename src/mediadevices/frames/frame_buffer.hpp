#pragma once

#include <cstddef>
#include <memory>

#include "mediadevices/frames/bytes.hpp"
#include "mediadevices/frames/image.hpp"

namespace lumora::mediadevices::frames::video {

// Reusable storage for copies of frames: one byte array that holds the
// planes of the last copied image, reused from copy to copy. A copy is valid
// until the next StoreCopy on the same frame buffer. Not guarded: one task
// at a time.
class FrameBuffer {
 public:
  // A frame buffer whose byte array has `initialSize` bytes of capacity.
  explicit FrameBuffer(std::size_t initialSize = 0);

  // Copies the image: its header (rectangle, strides, subsample ratio) into
  // the stored record, reused when the last stored image is of the same
  // kind, and its planes end to end into the byte array. The array grows
  // within its capacity, or is replaced by one of exactly the needed size;
  // it never shrinks. A kind outside the image library is stored as an RGBA
  // copy of its colours.
  void StoreCopy(const Image& image);
  // The last stored copy; empty before the first StoreCopy.
  ImagePtr Load() const { return tmp; }

  // The byte array's current length and capacity.
  std::size_t BufferSize() const { return buffer.size(); }
  std::size_t BufferCapacity() const { return buffer.capacity(); }

 private:
  template <typename Kind>
  bool StorePacked(const Image& image);
  template <typename Kind>
  bool StorePlanar(const Image& image);
  void StoreColours(const Image& image);
  // Makes the byte array at least `needed` bytes long.
  void Grow(std::size_t needed);

  Bytes buffer;
  std::shared_ptr<Image> tmp;
};

FrameBuffer NewFrameBuffer(std::size_t initialSize);

}  // namespace lumora::mediadevices::frames::video
