#pragma once

// Reading the members of a JSON object into the fields of a record: the one
// rule every record reader of the system follows. A member that is absent
// or null is not given and leaves its field as it is; a member given with
// another type than its field's is refused. The typed reads only say which
// of the three happened: each family of records words its own errors (they
// are wire texts), so the wording stays with the caller.
//
// The functions are templates over nlohmann's basic_json, so that json and
// ordered_json documents are read alike.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::foundation::json_input {

// What a typed read did.
enum class Taken {
  kAbsent,     // not given (absent or null); the field is unchanged
  kTaken,      // read into the field
  kWrongType,  // given with another type; the field is unchanged
};

// The member `name` of `object` when it is given (present and not null);
// null when it is not, or when `object` is not an object.
template <class J>
const J* Member(const J& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// ---- one value ----

template <class J>
Taken Text(const J& v, std::string& out) {
  if (!v.is_string()) return Taken::kWrongType;
  out = v.template get<std::string>();
  return Taken::kTaken;
}

template <class J>
Taken Bool(const J& v, bool& out) {
  if (!v.is_boolean()) return Taken::kWrongType;
  out = v.template get<bool>();
  return Taken::kTaken;
}

// An integer that fits a signed 64-bit one; a fraction, or an unsigned
// number above its range, is the wrong type.
template <class J>
Taken Int64(const J& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Taken::kWrongType;
    out = static_cast<std::int64_t>(u);
    return Taken::kTaken;
  }
  if (!v.is_number_integer()) return Taken::kWrongType;
  out = v.template get<std::int64_t>();
  return Taken::kTaken;
}

// A non-negative integer.
template <class J>
Taken UInt64(const J& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.template get<std::uint64_t>();
    return Taken::kTaken;
  }
  if (!v.is_number_integer() || v.template get<std::int64_t>() < 0) return Taken::kWrongType;
  out = static_cast<std::uint64_t>(v.template get<std::int64_t>());
  return Taken::kTaken;
}

// A list of texts, taken whole or not at all. On kWrongType, `bad_item`
// (when given) is the index of the first item that is not a text, or npos
// when the value is not a list.
template <class J>
Taken TextList(const J& v, std::vector<std::string>& out, std::size_t* bad_item = nullptr) {
  if (bad_item != nullptr) *bad_item = std::string::npos;
  if (!v.is_array()) return Taken::kWrongType;
  std::vector<std::string> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      if (bad_item != nullptr) *bad_item = i;
      return Taken::kWrongType;
    }
    items.push_back(v[i].template get<std::string>());
  }
  out = std::move(items);
  return Taken::kTaken;
}

// ---- one member: kAbsent when it is not given, else the value's read ----

template <class J>
Taken Text(const J& object, std::string_view name, std::string& out) {
  const J* v = Member(object, name);
  return v == nullptr ? Taken::kAbsent : Text(*v, out);
}

template <class J>
Taken Bool(const J& object, std::string_view name, bool& out) {
  const J* v = Member(object, name);
  return v == nullptr ? Taken::kAbsent : Bool(*v, out);
}

template <class J>
Taken Int64(const J& object, std::string_view name, std::int64_t& out) {
  const J* v = Member(object, name);
  return v == nullptr ? Taken::kAbsent : Int64(*v, out);
}

template <class J>
Taken UInt64(const J& object, std::string_view name, std::uint64_t& out) {
  const J* v = Member(object, name);
  return v == nullptr ? Taken::kAbsent : UInt64(*v, out);
}

template <class J>
Taken TextList(const J& object, std::string_view name, std::vector<std::string>& out,
               std::size_t* bad_item = nullptr) {
  const J* v = Member(object, name);
  return v == nullptr ? Taken::kAbsent : TextList(*v, out, bad_item);
}

}  // namespace lumora::foundation::json_input
