#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

// Generic helpers over lists. Each takes the list by reference and returns a
// new list (or a value); the argument is never changed.
namespace lumora::foundation::utils {

// The function's results, in order.
template <typename T, typename F>
auto Map(const std::vector<T>& list, F&& fn) {
  using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
  std::vector<R> out;
  out.reserve(list.size());
  for (const T& v : list) out.push_back(std::invoke(fn, v));
  return out;
}

// The elements that pass the test, in order.
template <typename T, typename Pred>
std::vector<T> Filter(const std::vector<T>& list, Pred&& test) {
  std::vector<T> out;
  for (const T& v : list) {
    if (std::invoke(test, v)) out.push_back(v);
  }
  return out;
}

// The accumulator after fn(accumulator, element) has been applied to every
// element in order.
template <typename T, typename Acc, typename F>
Acc Reduce(const std::vector<T>& list, F&& fn, Acc initial) {
  Acc acc = std::move(initial);
  for (const T& v : list) acc = std::invoke(fn, std::move(acc), v);
  return acc;
}

// Index of the first element equal to value, or -1.
template <typename T, typename U>
std::ptrdiff_t Find(const std::vector<T>& list, const U& value) {
  const auto it = std::find(list.begin(), list.end(), value);
  return it == list.end() ? -1 : it - list.begin();
}

// The first element that passes the test, or a value-initialised T.
template <typename T, typename Pred>
T FindObject(const std::vector<T>& list, Pred&& test) {
  for (const T& v : list) {
    if (std::invoke(test, v)) return v;
  }
  return T{};
}

// Whether any element passes the test.
template <typename T, typename Pred>
bool Some(const std::vector<T>& list, Pred&& test) {
  return std::any_of(list.begin(), list.end(),
                     [&](const T& v) { return static_cast<bool>(std::invoke(test, v)); });
}

// The list without the element at index, order kept. An index outside the
// list leaves it unchanged.
template <typename T>
std::vector<T> DeleteIndex(const std::vector<T>& list, std::ptrdiff_t index) {
  std::vector<T> out = list;
  if (index >= 0 && static_cast<std::size_t>(index) < out.size()) out.erase(out.begin() + index);
  return out;
}

// The list without the first element equal to value, order kept; unchanged
// when absent.
template <typename T, typename U>
std::vector<T> Delete(const std::vector<T>& list, const U& value) {
  return DeleteIndex(list, Find(list, value));
}

// A list with value first.
template <typename T>
std::vector<T> Prepend(const std::vector<T>& list, T value) {
  std::vector<T> out;
  out.reserve(list.size() + 1);
  out.push_back(std::move(value));
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

namespace detail {
template <typename T>
concept Hashable = requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<std::size_t>;
};
}  // namespace detail

// The elements without repeats, in first-seen order.
template <typename T>
std::vector<T> UniqueArray(const std::vector<T>& list) {
  std::vector<T> out;
  if constexpr (detail::Hashable<T>) {
    std::unordered_set<T> seen;
    for (const T& v : list) {
      if (seen.insert(v).second) out.push_back(v);
    }
  } else {
    for (const T& v : list) {
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  return out;
}

}  // namespace lumora::foundation::utils
