#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/base/result.hpp"
#include "mediadevices/driver/driver.hpp"

namespace lumora::mediadevices::driver {

// The driver registry: a map from driver id to driver under one mutex. The
// process has one, reached with GetManager(); separate instances serve
// tests.
class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Wraps the adapter in a driver with a new random (version 4 UUID) id and
  // the state "closed", and stores it. An adapter that is a VideoRecorder
  // (tested first) gives a driver that offers VideoRecord, else one that is
  // an AudioRecorder one that offers AudioRecord; any other adapter is
  // refused with kErrNotRecorder. Fails only then, or when no random id can
  // be drawn.
  Status Register(std::shared_ptr<Adapter> adapter, Info info);

  // Every registered driver for which `filter` is true (an empty filter:
  // every driver), in no fixed order. The filter runs under the mutex.
  std::vector<std::shared_ptr<Driver>> Query(const FilterFn& filter) const;

  // Removes the driver with that id; an unknown id is ignored.
  void Delete(std::string_view id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Driver>> drivers_;
};

// The process-wide registry, created empty on first use.
Manager& GetManager();

}  // namespace lumora::mediadevices::driver
