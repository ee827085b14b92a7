#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lumora::mediadevices::frames {

// A window onto a shared byte array, the way image planes are held: several
// images (or planes of one image) may view parts of one array, and copying a
// Bytes copies the view, never the bytes. The array lives as long as any view
// of it.
//
// A view has a size (the bytes it shows) and a capacity (the bytes from its
// start up to the end of the part of the array it may grow into), as a
// slice: Slice(from, to) may reach up to capacity(), and Slice(from, to, max)
// also limits the capacity of the result to max - from.
class Bytes {
 public:
  Bytes() = default;
  // A new array of exactly `size` zero bytes.
  explicit Bytes(std::size_t size) : Bytes(size, size) {}
  // A new zeroed array of `capacity` bytes, viewed as its first `size` bytes.
  Bytes(std::size_t size, std::size_t capacity);

  // A new array of exactly `size` bytes whose content is not initialised
  // (for arrays that are overwritten at once).
  static Bytes Uninitialized(std::size_t size);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

  // Bytes `from` to `to` of this view's capacity; 0 <= from <= to <=
  // capacity(). The result may grow up to the end of this view's capacity.
  Bytes Slice(std::size_t from, std::size_t to) const { return Slice(from, to, cap_); }
  // The same with the result's capacity limited to `max` - `from`; from <= to
  // <= max <= capacity(). A bound outside these limits is a programming
  // error and stops the process.
  Bytes Slice(std::size_t from, std::size_t to, std::size_t max) const;

  // True when both views look into the same array.
  bool SharesArrayWith(const Bytes& other) const { return array_ != nullptr && array_ == other.array_; }

 private:
  std::shared_ptr<std::uint8_t[]> array_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace lumora::mediadevices::frames
