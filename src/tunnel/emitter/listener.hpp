#pragma once

#include <any>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"

// Event arguments and type-erased listeners of the event emitter.
//
// An emitted argument is an `Arg`: one value of any copyable type (a
// std::any). Texts are kept as std::string (a string literal or a
// std::string_view becomes a std::string), byte buffers as `Bytes`, errors as
// lumora::Error (or lumora::Status), JSON as nlohmann::json, records
// and shared objects as themselves. An empty Arg (also made from nullptr) is
// "no value".
//
// A listener is an ordinary function with typed parameters: a function
// pointer, a lambda without `auto` parameters, or a std::function. Its
// parameter types are taken once, when the `Listener` is made. At each call
// the emitted arguments are adapted to them:
//   - missing arguments become the zero value of the parameter's type (a
//     default-constructed value); extra arguments are dropped;
//   - an empty Arg becomes the zero value;
//   - a parameter of type `Arg` receives the argument as it is;
//   - an argument of the parameter's own type is passed as it is;
//   - a `Bytes` argument for a parameter that is not `Bytes` is decoded by
//     the listener's decoder into a JSON document, which is converted to the
//     parameter's type with its nlohmann from_json (nlohmann::json takes the
//     document itself);
//   - otherwise the value is converted when it converts: between numeric
//     types (not bool; a value out of the target's range fails), Error to
//     a failed Status and a Status to its error (an empty Error for a
//     success), std::string to Bytes and to std::string_view;
//   - anything else fails the call, naming both types.
// A listener whose only parameter is `Args` (by value or const reference)
// takes a variable number of arguments: it receives the emitted list
// unchanged. The listener's result is ignored; a failure is an exception it
// throws or a failed adaptation, reported as an Error by Listener::Call.
namespace lumora::tunnel::emitter {

// A byte sequence argument.
using Bytes = std::vector<std::uint8_t>;

// The demangled name of a type, for error texts.
std::string TypeName(const std::type_info& type);

// One emitted argument.
class Arg {
 public:
  // Numeric view of an argument of an arithmetic type other than bool.
  using Numeric = std::variant<std::monostate, long long, unsigned long long, long double>;

  Arg() = default;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Arg>) Arg(T&& v) {  // NOLINT(google-explicit-constructor)
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t>) {
      // no value
    } else if constexpr (std::is_array_v<std::remove_reference_t<T>> &&
                         (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)) {
      value_ = std::string(v);  // a string literal
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      if (v != nullptr) value_ = std::string(v);
    } else if constexpr (std::is_same_v<D, std::string_view>) {
      value_ = std::string(v);
    } else {
      static_assert(std::is_copy_constructible_v<D>, "an event argument must be copyable");
      value_ = D(std::forward<T>(v));
      if constexpr (std::is_arithmetic_v<D> && !std::is_same_v<D, bool>) {
        if constexpr (std::is_floating_point_v<D>) {
          numeric_ = static_cast<long double>(v);
        } else if constexpr (std::is_signed_v<D>) {
          numeric_ = static_cast<long long>(v);
        } else {
          numeric_ = static_cast<unsigned long long>(v);
        }
      }
    }
  }

  bool has_value() const { return value_.has_value(); }
  const std::type_info& type() const { return value_.type(); }
  // The held value when it is exactly of type T, else null.
  template <typename T>
  const T* get() const {
    return std::any_cast<T>(&value_);
  }
  const Numeric& numeric() const { return numeric_; }
  // The held value's type name, "none" for an empty Arg.
  std::string TypeName() const;

 private:
  std::any value_;
  Numeric numeric_;
};

// The emitted argument list.
using Args = std::vector<Arg>;

// Turns byte arguments into structured values.
class IDecoder {
 public:
  virtual ~IDecoder() = default;
  // Decodes `bytes` into `target`; an error when they do not decode.
  virtual Status Decode(std::span<const std::uint8_t> bytes, nlohmann::json& target) const = 0;
};

// Parses the bytes as JSON into the target.
class JsonDecoder final : public IDecoder {
 public:
  Status Decode(std::span<const std::uint8_t> bytes, nlohmann::json& target) const override;
};

// What identifies a listener's function for removal: two callables made
// from the same function body (the same closure type, whatever it
// captured) or the same function pointer count as the same function.
struct ListenerKey {
  std::type_index type = typeid(void);
  void (*function)() = nullptr;  // set for function pointers only

  friend bool operator==(const ListenerKey&, const ListenerKey&) = default;
};

namespace detail {

template <typename... T>
struct TypeList {};

// The parameter list of a callable with one fixed signature.
template <typename F>
struct FnTraits {};
template <typename R, typename... A>
struct FnTraits<R(A...)> {
  using Params = TypeList<A...>;
};
template <typename R, typename... A>
struct FnTraits<R(A...) noexcept> : FnTraits<R(A...)> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> : FnTraits<R(A...)> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R(A...)> {};
template <typename F>
requires requires { &F::operator(); }
struct FnTraits<F> : FnTraits<decltype(&F::operator())> {};

template <typename F>
concept ListenerFunction = requires {
  typename FnTraits<F>::Params;
};

template <typename F>
struct IsStdFunction : std::false_type {};
template <typename R, typename... A>
struct IsStdFunction<std::function<R(A...)>> : std::true_type {
  using Pointer = R (*)(A...);
};

template <typename F>
constexpr bool kIsFunctionPointer = std::is_pointer_v<F>&& std::is_function_v<std::remove_pointer_t<F>>;

// The key of a callable, or nothing when it is a null function.
template <typename D>
std::optional<ListenerKey> KeyOf(const D& f) {
  if constexpr (kIsFunctionPointer<D>) {
    if (f == nullptr) return std::nullopt;
    return ListenerKey{typeid(D), reinterpret_cast<void (*)()>(f)};
  } else if constexpr (IsStdFunction<D>::value) {
    if (!f) return std::nullopt;
    ListenerKey key{f.target_type(), nullptr};
    if (const auto* p = f.template target<typename IsStdFunction<D>::Pointer>()) {
      key.function = reinterpret_cast<void (*)()>(*p);
    }
    return key;
  } else {
    return ListenerKey{typeid(D), nullptr};
  }
}

enum class Conversion { kNone, kDone, kOutOfRange };

template <typename P, typename V>
Conversion NumericTo(V v, std::optional<P>& out) {
  if constexpr (std::is_same_v<V, std::monostate>) {
    return Conversion::kNone;
  } else {
    if constexpr (std::is_floating_point_v<V> && std::is_integral_v<P>) {
      // Only values whose integer part fits convert; the bounds are powers
      // of two and exact in every floating type.
      if (std::isnan(v)) return Conversion::kOutOfRange;
      const long double t = std::trunc(v);
      const long double upper = std::ldexp(1.0L, std::numeric_limits<P>::digits);
      const long double lower = std::is_signed_v<P> ? -upper : 0.0L;
      if (t < lower || t >= upper) return Conversion::kOutOfRange;
    } else if constexpr (std::is_floating_point_v<V> && std::is_floating_point_v<P>) {
      if (std::isfinite(v) && std::fabs(v) > static_cast<long double>(std::numeric_limits<P>::max())) {
        return Conversion::kOutOfRange;
      }
    }
    out.emplace(static_cast<P>(v));
    return Conversion::kDone;
  }
}

// Converts an argument that is not of type P, when it converts.
template <typename P>
Conversion ConvertArg(const Arg& arg, std::optional<P>& out) {
  if constexpr (std::is_arithmetic_v<P> && !std::is_same_v<P, bool>) {
    return std::visit([&out](auto v) { return NumericTo<P>(v, out); }, arg.numeric());
  } else if constexpr (std::is_same_v<P, Status>) {
    if (const auto* e = arg.get<Error>()) {
      out.emplace(*e);
      return Conversion::kDone;
    }
  } else if constexpr (std::is_same_v<P, Error>) {
    if (const auto* s = arg.get<Status>()) {
      out.emplace(*s ? Error() : s->error());
      return Conversion::kDone;
    }
  } else if constexpr (std::is_same_v<P, Bytes>) {
    if (const auto* s = arg.get<std::string>()) {
      out.emplace(s->begin(), s->end());
      return Conversion::kDone;
    }
  } else if constexpr (std::is_same_v<P, std::string_view>) {
    if (const auto* s = arg.get<std::string>()) {
      out.emplace(*s);
      return Conversion::kDone;
    }
  }
  return Conversion::kNone;
}

Error MismatchError(std::size_t index, const Arg& arg, const std::type_info& want);
Error OutOfRangeError(std::size_t index, const Arg& arg, const std::type_info& want);
Error DecodeError(std::size_t index, const std::type_info& want, std::string_view reason);

template <typename P>
Status DecodeArg(const Bytes& bytes, const IDecoder& decoder, std::size_t index, std::optional<P>& out) {
  if constexpr (std::is_same_v<P, std::string_view>) {
    // A view into a temporary document would dangle.
    return DecodeError(index, typeid(P), "the type cannot hold decoded values");
  } else {
    nlohmann::json doc;
    if (Status st = decoder.Decode(bytes, doc); !st)
      return DecodeError(index, typeid(P), st.error().message());
    if constexpr (std::is_same_v<P, nlohmann::json>) {
      out.emplace(std::move(doc));
      return Ok();
    } else if constexpr (requires(const nlohmann::json& j, P& p) { j.get_to(p); }) {
      try {
        P value{};
        doc.get_to(value);
        out.emplace(std::move(value));
        return Ok();
      } catch (const std::exception& e) {
        return DecodeError(index, typeid(P), e.what());
      }
    } else {
      return DecodeError(index, typeid(P), "the type has no JSON conversion");
    }
  }
}

// The value given to one parameter of decayed type P.
template <typename P>
class Slot {
 public:
  static_assert(std::is_default_constructible_v<P>,
                "a listener parameter type needs a zero value (default constructor)");
  static_assert(std::is_copy_constructible_v<P>, "a listener parameter type must be copyable");

  Status Fill(const Arg* arg, const IDecoder& decoder, std::size_t index) {
    if (arg == nullptr || (!arg->has_value() && !std::is_same_v<P, Arg>)) {
      own_.emplace();
      return Ok();
    }
    if constexpr (std::is_same_v<P, Arg>) {
      ref_ = arg;
      return Ok();
    } else {
      if (const P* p = arg->get<P>()) {
        ref_ = p;
        return Ok();
      }
      if constexpr (!std::is_same_v<P, Bytes>) {
        if (const Bytes* b = arg->get<Bytes>()) return DecodeArg<P>(*b, decoder, index, own_);
      }
      switch (ConvertArg<P>(*arg, own_)) {
        case Conversion::kDone:
          return Ok();
        case Conversion::kOutOfRange:
          return OutOfRangeError(index, *arg, typeid(P));
        case Conversion::kNone:
          break;
      }
      return MismatchError(index, *arg, typeid(P));
    }
  }

  // The value in the form the parameter Q (P, const P&, P& or P&&) takes.
  template <typename Q>
  Q Pass() {
    if constexpr (std::is_lvalue_reference_v<Q> && std::is_const_v<std::remove_reference_t<Q>>) {
      return ref_ != nullptr ? *ref_ : *own_;
    } else {
      if (!own_) own_.emplace(*ref_);
      if constexpr (std::is_lvalue_reference_v<Q>) {
        return *own_;
      } else {
        return std::move(*own_);
      }
    }
  }

 private:
  const P* ref_ = nullptr;
  std::optional<P> own_;
};

template <typename... P, typename Fn, std::size_t... I>
Status CallAdapted(Fn& fn, const Args& args, const IDecoder& decoder, std::index_sequence<I...>) {
  (void)args;
  (void)decoder;
  std::tuple<Slot<std::decay_t<P>>...> slots;
  Status st;
  const bool filled =
      (... && (st = std::get<I>(slots).Fill(I < args.size() ? &args[I] : nullptr, decoder, I)).has_value());
  if (!filled) return st;
  std::invoke(fn, std::get<I>(slots).template Pass<P>()...);
  return Ok();
}

using Invoker = std::function<Status(const Args&, const IDecoder&)>;

// Takes the function by rvalue reference: a by-value closure parameter whose
// captures end up in the returned wrapper is miscompiled by GCC 12 at -O1
// (its captured references are treated as not escaping).
template <typename D, typename... P>
requires(!std::is_reference_v<D>) Invoker MakeInvoker(D&& fn, TypeList<P...> /*params*/) {
  if constexpr (sizeof...(P) == 1 && (std::is_same_v<std::remove_cvref_t<P>, Args> && ...)) {
    return [fn = std::move(fn)](const Args& args, const IDecoder& /*decoder*/) mutable -> Status {
      if constexpr ((std::is_const_v<std::remove_reference_t<P>> && ...) &&
                    (std::is_lvalue_reference_v<P> && ...)) {
        std::invoke(fn, args);
      } else {
        Args copy = args;
        if constexpr ((std::is_lvalue_reference_v<P> && ...)) {
          std::invoke(fn, copy);
        } else {
          std::invoke(fn, std::move(copy));
        }
      }
      return Ok();
    };
  } else {
    return [fn = std::move(fn)](const Args& args, const IDecoder& decoder) mutable -> Status {
      return CallAdapted<P...>(fn, args, decoder, std::index_sequence_for<P...>{});
    };
  }
}

template <typename... P>
const std::vector<std::type_index>& ArgTypesOf(TypeList<P...> /*params*/) {
  static const std::vector<std::type_index> types{std::type_index(typeid(std::decay_t<P>))...};
  return types;
}

template <typename... P>
constexpr bool IsVariadic(TypeList<P...> /*params*/) {
  return sizeof...(P) == 1 && (std::is_same_v<std::remove_cvref_t<P>, Args> && ...);
}

}  // namespace detail

// A listener function with its parameter types, erased. Made implicitly from
// any function with fixed parameter types; a null function pointer or an
// empty std::function gives a Listener that is not a function.
class Listener {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Listener>) Listener(F&& f)  // NOLINT
      : given_type_(&typeid(std::decay_t<F>)) {
    using D = std::decay_t<F>;
    static_assert(detail::ListenerFunction<D>,
                  "a listener must be a function: a function pointer, a lambda without auto parameters or "
                  "a std::function");
    static_assert(std::is_copy_constructible_v<D>, "a listener function must be copyable");
    using Params = typename detail::FnTraits<D>::Params;
    std::optional<ListenerKey> key = detail::KeyOf<D>(f);
    if (!key) return;
    key_ = *key;
    arg_types_ = &detail::ArgTypesOf(Params{});
    variadic_ = detail::IsVariadic(Params{});
    call_ = detail::MakeInvoker(D(std::forward<F>(f)), Params{});
  }

  // False for a null function.
  bool IsFunction() const { return static_cast<bool>(call_); }
  // The name of the type the listener was made from.
  std::string GivenTypeName() const { return TypeName(*given_type_); }
  const ListenerKey& Key() const { return key_; }
  // The decayed parameter types, in order (empty for a null function).
  const std::vector<std::type_index>& ArgTypes() const;
  bool Variadic() const { return variadic_; }

  // Calls the function with the adapted arguments. Returns the failure: a
  // failed adaptation, or the text of what the function threw.
  Status Call(const Args& args, const IDecoder& decoder) const;

 private:
  const std::type_info* given_type_;
  ListenerKey key_;
  const std::vector<std::type_index>* arg_types_ = nullptr;
  bool variadic_ = false;
  detail::Invoker call_;
};

}  // namespace lumora::tunnel::emitter
