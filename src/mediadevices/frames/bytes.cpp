#include "mediadevices/frames/bytes.hpp"

#include <cstdio>
#include <cstdlib>

namespace lumora::mediadevices::frames {

Bytes::Bytes(std::size_t size, std::size_t capacity) {
  if (size > capacity) capacity = size;
  if (capacity == 0) return;
  array_ = std::make_shared<std::uint8_t[]>(capacity);
  data_ = array_.get();
  size_ = size;
  cap_ = capacity;
}

Bytes Bytes::Uninitialized(std::size_t size) {
  Bytes b;
  if (size == 0) return b;
  b.array_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  b.data_ = b.array_.get();
  b.size_ = size;
  b.cap_ = size;
  return b;
}

Bytes Bytes::Slice(std::size_t from, std::size_t to, std::size_t max) const {
  if (from > to || to > max || max > cap_) {
    std::fprintf(stderr, "Bytes::Slice: bounds [%zu:%zu:%zu] out of range with capacity %zu\n", from, to, max,
                 cap_);
    std::abort();
  }
  Bytes b;
  b.array_ = array_;
  b.data_ = data_ == nullptr ? nullptr : data_ + from;
  b.size_ = to - from;
  b.cap_ = max - from;
  return b;
}

}  // namespace lumora::mediadevices::frames
