#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/base/error.hpp"

namespace lumora {

// The error side of a Result, as std::unexpected.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }
inline Unexpected Fail(std::string message) { return Unexpected(Error(std::move(message))); }

// A value or an Error, with std::expected's member names so that moving to
// C++23 is a rename.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}        // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Result> && !std::is_same_v<std::decay_t<U>, Unexpected> &&
           !std::is_same_v<std::decay_t<U>, Error>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}                     // NOLINT
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}               // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Unexpected u) : error_(std::move(u).error()), failed_(true) {}  // NOLINT
  Result(Error e) : error_(std::move(e)), failed_(true) {}               // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

// The one representation of "maybe an error" throughout the system: a field,
// member, parameter or return value that holds either nothing wrong or an
// error is a Status (true means success), never an std::optional<Error>.
using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace lumora

// Returns the error of a Result expression from the enclosing function.
#define LUMORA_TRY(expr)                                                   \
  do {                                                                     \
    auto&& lumora_try_result_ = (expr);                                    \
    if (!lumora_try_result_) return std::move(lumora_try_result_).error(); \
  } while (0)
