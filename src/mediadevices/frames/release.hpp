#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace lumora::mediadevices::frames {

// The function a reader hands out with an item: the consumer calls it once
// it no longer uses the item. An empty one does nothing when called, so a
// consumer may call whatever it was given.
class ReleaseFunc {
 public:
  ReleaseFunc() = default;
  template <typename F>
  requires(std::is_invocable_v<F&> && !std::is_same_v<std::decay_t<F>, ReleaseFunc>) ReleaseFunc(F&& f)
      : fn_(std::forward<F>(f)) {}  // NOLINT: implicit from any callable

  void operator()() const {
    if (fn_) fn_();
  }
  // True when calling it does something.
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void()> fn_;
};

}  // namespace lumora::mediadevices::frames
