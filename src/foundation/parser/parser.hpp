#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/base/result.hpp"

// Settings files: filling a settings record from the process environment, a
// dotenv file and the record's own defaults, and writing it back atomically.
//
// A record describes itself with a member `parser::Fields Fields()` that
// binds pointers to its members in declaration order; the texts of a Field
// must outlive the walk (string literals or other static texts).
namespace lumora::foundation::parser {

struct Field {
  std::string_view envName;       // file key and environment name; empty = default-only field
  std::string_view defaultLinux;  // the "default-linux" attribute ("" = absent)
  std::string_view defaultValue;  // the "default" attribute
  std::variant<bool*, std::int32_t*, double*, std::string*, std::vector<std::string>*> target;
};
using Fields = std::vector<Field>;
using EnvTable = std::map<std::string, std::string>;
// Name -> value; nullopt when the name is not found.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Sets every field from `lookup`, or from its default when the name is not
// found or its value does not convert. A bad value is logged, never an error.
Status parse(const Fields& fields, const Lookup& lookup);

// Fills the fields from the environment, then the file `fileName`, then the
// defaults. An empty file name means no file; a missing file is no error.
// A file that cannot be read leaves every field untouched.
Status ParseEnv(const Fields& fields, const std::string& fileName);

// parse() with a lookup that consults only the process environment.
Status ParseStruct(const Fields& fields);

// Writes every field with an envName to `fileName` (atomically, mode 0660).
Status SaveEnv(const Fields& fields, const std::string& fileName);

// The text form of one field as it is stored in a settings file.
std::string formatEnvValue(const Field& field);

// The dotenv text of a table: one sorted line per key, a value written bare
// when it is the canonical decimal form of a 32-bit integer, otherwise
// double-quoted with escapes; the text ends with one newline.
std::string SerializeEnv(const EnvTable& data);

// Writes SerializeEnv(data) over `fileName` with WriteFileAtomic.
Status writeEnvFileAtomic(const EnvTable& data, const std::string& fileName);

// Replaces `fileName` whole or not at all: a temporary file
// ".<base>.tmp-<random>" in the same directory, mode 0660, the content
// written and synced, then renamed over the target. No temporary file
// remains on any way out. Does not log.
Status WriteFileAtomic(const std::string& fileName, std::string_view content);

// Reads a dotenv file. A missing file gives an error for which
// Is(std::errc::no_such_file_or_directory) holds; a rejected line gives an
// error naming its line number.
Result<EnvTable> ReadEnvFile(const std::string& fileName);

// Parses dotenv text; `source` names it in error texts. References to other
// variables resolve against keys earlier in the text, then the environment.
Result<EnvTable> ParseEnvText(std::string_view text, std::string_view source);

// A settings record: something with a member Fields().
template <class R>
concept Record = requires(R& r) {
  { r.Fields() } -> std::convertible_to<Fields>;
};

template <Record R>
Status ParseEnv(R& r, const std::string& f) {
  return ParseEnv(r.Fields(), f);
}
template <Record R>
Status SaveEnv(R& r, const std::string& f) {
  return SaveEnv(r.Fields(), f);
}
template <Record R>
Status ParseStruct(R& r) {
  return ParseStruct(r.Fields());
}

}  // namespace lumora::foundation::parser
