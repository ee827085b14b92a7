#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base/result.hpp"

// Decoded records kept beside the exact bytes they were decoded from. A
// lookup hands back the kept record only when the bytes just read from the
// database equal the kept ones byte for byte; decoding is a function of the
// bytes alone, so the record is then exactly what decoding them again would
// give, and any change to a stored record is seen by the first read after
// it. Nothing here decides what is current: the caller reads the bytes in
// its own transaction.
namespace lumora::access_control::store::detail {

template <typename T>
class DecodeCache {
 public:
  using Decode = Result<T> (*)(std::string_view raw);

  // At most `capacity` records are kept; a new key beyond that empties the
  // cache first (records of deleted users and ended sessions go that way).
  DecodeCache(Decode decode, std::size_t capacity) : decode_(decode), capacity_(capacity) {}
  DecodeCache(const DecodeCache&) = delete;
  DecodeCache& operator=(const DecodeCache&) = delete;

  // The record stored under `key` whose stored form is `raw`. Bytes that do
  // not decode give the decoder's error and are not kept.
  Result<std::shared_ptr<const T>> Get(std::string_view key, std::string_view raw) {
    {
      std::shared_lock lock(mu_);
      if (const auto it = entries_.find(key); it != entries_.end() && it->second.raw == raw) {
        return it->second.value;
      }
    }
    // Decoded outside the lock; two threads that miss together both decode
    // and the later one's entry stays, which is as correct as the other.
    auto decoded = decode_(raw);
    if (!decoded) return std::move(decoded).error();
    auto value = std::make_shared<const T>(std::move(*decoded));
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= capacity_) entries_.clear();
      entries_.emplace(std::string(key), Entry{std::string(raw), value});
    } else {
      it->second = Entry{std::string(raw), value};
    }
    return value;
  }

  std::size_t size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string raw;
    std::shared_ptr<const T> value;
  };

  Decode decode_;
  std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace lumora::access_control::store::detail
