#include "tunnel/emitter/listener.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "foundation/json_input/json_input.hpp"

namespace lumora::tunnel::emitter {
namespace {

constexpr std::string_view kNoneTypeName = "none";
constexpr std::string_view kNotAFunction = "listener is not a function";
constexpr std::string_view kUnknownFailure = "listener threw a value that is not an exception";

const std::vector<std::type_index>& NoArgTypes() {
  static const std::vector<std::type_index> none;
  return none;
}

}  // namespace

std::string TypeName(const std::type_info& type) {
  if (type == typeid(std::string)) return "std::string";
  if (type == typeid(std::string_view)) return "std::string_view";
  if (type == typeid(Bytes)) return "lumora::tunnel::emitter::Bytes";
  if (type == typeid(nlohmann::json)) return "nlohmann::json";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || name == nullptr) return type.name();
  return name.get();
}

std::string Arg::TypeName() const {
  if (!has_value()) return std::string(kNoneTypeName);
  return emitter::TypeName(type());
}

Status JsonDecoder::Decode(std::span<const std::uint8_t> bytes, nlohmann::json& target) const {
  // The bytes come from a peer: the bounded parser refuses deep nesting
  // while it reads, so no later copy of the value recurses deeply.
  Result<nlohmann::json> doc = foundation::json_input::Parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc) return Fail(doc.error());
  target = *std::move(doc);
  return Ok();
}

namespace detail {

Error MismatchError(std::size_t index, const Arg& arg, const std::type_info& want) {
  return Error(
      fmt::format("argument {} of type {} cannot be used as {}", index, arg.TypeName(), TypeName(want)));
}

Error OutOfRangeError(std::size_t index, const Arg& arg, const std::type_info& want) {
  return Error(
      fmt::format("argument {} of type {} is out of range for {}", index, arg.TypeName(), TypeName(want)));
}

Error DecodeError(std::size_t index, const std::type_info& want, std::string_view reason) {
  return Error(fmt::format("argument {}: decoding bytes into {}: {}", index, TypeName(want), reason));
}

}  // namespace detail

const std::vector<std::type_index>& Listener::ArgTypes() const {
  return arg_types_ != nullptr ? *arg_types_ : NoArgTypes();
}

Status Listener::Call(const Args& args, const IDecoder& decoder) const {
  if (!call_) return Fail(std::string(kNotAFunction));
  try {
    return call_(args, decoder);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  } catch (...) {
    return Fail(std::string(kUnknownFailure));
  }
}

}  // namespace lumora::tunnel::emitter
