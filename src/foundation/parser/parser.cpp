#include "foundation/parser/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/paths.hpp"

namespace lumora::foundation::parser {
namespace {

constexpr std::string_view kErrorLoading = "Error loading";
constexpr std::string_view kFileWord = "file";
constexpr std::string_view kErrorSaving = "Error saving";
constexpr std::string_view kSpacedFileWord = " file";
constexpr std::string_view kTempInfix = ".tmp-";
constexpr mode_t kFileMode = 0660;

// ---- conversions ----------------------------------------------------------

std::string SyntaxError(std::string_view value) {
  return fmt::format("parsing \"{}\": invalid syntax", value);
}
std::string RangeError(std::string_view value) {
  return fmt::format("parsing \"{}\": value out of range", value);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") return false;
  return Fail(SyntaxError(s));
}

Result<std::int32_t> ParseInt32(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(SyntaxError(s));
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return Fail(RangeError(s));
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return Fail(RangeError(s));
  }
  return static_cast<std::int32_t>(value);
}

Result<double> ParseDouble(std::string_view s) {
  std::string_view rest = s;
  // from_chars takes no leading "+"; a sign after it is not allowed either.
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '-') return Fail(SyntaxError(s));
  }
  if (rest.empty()) return Fail(SyntaxError(s));
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(RangeError(s));
  if (ec != std::errc() || end != rest.data() + rest.size()) return Fail(SyntaxError(s));
  return value;
}

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(' ', start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exponent = 0;
  std::size_t e = text.find('e');
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// ---- the walk ---------------------------------------------------------------

template <typename T>
struct KindInfo;
template <>
struct KindInfo<bool> {
  static constexpr std::string_view kName = "bool";
  static constexpr std::string_view kZero = "false";
  static Result<bool> Convert(std::string_view s) { return ParseBool(s); }
};
template <>
struct KindInfo<std::int32_t> {
  static constexpr std::string_view kName = "int";
  static constexpr std::string_view kZero = "0";
  static Result<std::int32_t> Convert(std::string_view s) { return ParseInt32(s); }
};
template <>
struct KindInfo<double> {
  static constexpr std::string_view kName = "float";
  static constexpr std::string_view kZero = "0";
  static Result<double> Convert(std::string_view s) { return ParseDouble(s); }
};

template <typename T>
void SetConverted(T* target, std::string_view name, std::string_view def,
                  const std::optional<std::string>& found) {
  using Kind = KindInfo<T>;
  if (found) {
    auto value = Kind::Convert(*found);
    if (value) {
      *target = *value;
      return;
    }
    logger::Info(fmt::format("Error converting '{}' as {}, using defaultValue[{}]", name, Kind::kName, def));
    logger::Error(value.error());
  }
  auto value = Kind::Convert(def);
  if (value) {
    *target = *value;
    return;
  }
  logger::Info(
      fmt::format("Error converting defaultValue of '{}' as {}, using {}", name, Kind::kName, Kind::kZero));
  logger::Error(value.error());
  *target = T{};
}

std::optional<std::string> EnvLookup(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ---- the dotenv reader -------------------------------------------------------

bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool IsVarStart(char c) { return IsKeyStart(c); }
bool IsVarChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Blanks and the carriage return of a CRLF line end.
constexpr std::string_view kLineBlanks = " \t\r";

std::string_view TrimBlanks(std::string_view s) { return text::Trim(s, kLineBlanks); }

// Looks a referenced variable up: keys earlier in the file, then the
// environment; an unknown name stands for an empty text.
std::string Resolve(std::string_view name, const EnvTable& earlier) {
  auto it = earlier.find(std::string(name));
  if (it != earlier.end()) return it->second;
  return EnvLookup(name).value_or("");
}

// Expands the "$" reference that starts at s[i]; advances i past it.
void ExpandAt(std::string_view s, std::size_t& i, const EnvTable& earlier, std::string& out) {
  if (i + 1 < s.size() && s[i + 1] == '{') {
    std::size_t close = s.find('}', i + 2);
    if (close != std::string_view::npos) {
      std::string_view name = s.substr(i + 2, close - i - 2);
      if (!name.empty() && IsVarStart(name.front()) && std::all_of(name.begin(), name.end(), IsVarChar)) {
        out += Resolve(name, earlier);
        i = close + 1;
        return;
      }
    }
  } else if (i + 1 < s.size() && IsVarStart(s[i + 1])) {
    std::size_t end = i + 1;
    while (end < s.size() && IsVarChar(s[end])) ++end;
    out += Resolve(s.substr(i + 1, end - i - 1), earlier);
    i = end;
    return;
  }
  out += '$';  // not a reference: a plain dollar sign
  ++i;
}

std::string ExpandUnquoted(std::string_view s, const EnvTable& earlier) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      i += 2;
    } else if (s[i] == '$') {
      ExpandAt(s, i, earlier, out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The body of a double-quoted value (without the quotes): escapes undone and
// references expanded in one pass, so an escaped "$" stays a dollar sign.
std::string UnquoteDouble(std::string_view s, const EnvTable& earlier) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char next = s[i + 1];
      switch (next) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
        case '"':
        case '!':
        case '$':
        case '`':
          out += next;
          break;
        default:  // not one of ours: kept as written
          out += '\\';
          out += next;
      }
      i += 2;
    } else if (s[i] == '$') {
      ExpandAt(s, i, earlier, out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Position of the closing double quote of a value starting after the opening
// one, skipping escaped characters; npos when there is none.
std::size_t FindClosingDoubleQuote(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// What may follow a quoted value: blanks and an optional comment.
bool OnlyCommentLeft(std::string_view rest) {
  rest = TrimBlanks(rest);
  return rest.empty() || rest.front() == '#';
}

Status ParseLine(std::string_view line, EnvTable& table) {
  std::string_view s = TrimBlanks(line);
  if (s.empty() || s.front() == '#') return Ok();
  constexpr std::string_view kExport = "export";
  if (s.starts_with(kExport) && s.size() > kExport.size() && IsBlank(s[kExport.size()])) {
    s = TrimBlanks(s.substr(kExport.size()));
  }
  std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) return Fail("missing \"=\"");
  std::string_view key = TrimBlanks(s.substr(0, eq));
  if (key.empty() || !IsKeyStart(key.front()) || !std::all_of(key.begin(), key.end(), IsKeyChar)) {
    return Fail("invalid key");  // the text itself is not repeated: it may be a secret
  }
  std::string_view raw = s.substr(eq + 1);
  std::string_view value = TrimBlanks(raw);
  std::string result;
  if (!value.empty() && value.front() == '\'') {
    std::size_t close = value.find('\'', 1);
    if (close == std::string_view::npos) return Fail("unterminated single-quoted value");
    if (!OnlyCommentLeft(value.substr(close + 1))) return Fail("unexpected text after quoted value");
    result = std::string(value.substr(1, close - 1));
  } else if (!value.empty() && value.front() == '"') {
    std::size_t close = FindClosingDoubleQuote(value.substr(1));
    if (close == std::string_view::npos) return Fail("unterminated double-quoted value");
    if (!OnlyCommentLeft(value.substr(close + 2))) return Fail("unexpected text after quoted value");
    result = UnquoteDouble(value.substr(1, close), table);
  } else {
    // Unquoted: cut at a comment that follows a blank, then trimmed.
    for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
      if (IsBlank(raw[i]) && raw[i + 1] == '#') {
        raw = raw.substr(0, i);
        break;
      }
    }
    result = ExpandUnquoted(TrimBlanks(raw), table);
  }
  table[std::string(key)] = std::move(result);
  return Ok();
}

// ---- files ---------------------------------------------------------------------

// Creates the temporary file exclusively; returns its descriptor and name.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, const std::string& base) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name =
        fmt::format("{}/.{}{}{}", dir == "/" ? "" : dir, base, kTempInfix, static_cast<std::uint32_t>(rng()));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return Error::FromErrno("open " + name, errno);
  }
  return Fail(fmt::format("open {}/.{}{}*: could not create a unique temporary file", dir, base, kTempInfix));
}

}  // namespace

Status parse(const Fields& fields, const Lookup& lookup) {
  for (const Field& field : fields) {
    std::string_view name = field.envName;
    std::string_view def = field.defaultLinux.empty() ? field.defaultValue : field.defaultLinux;
    if (name.empty() && def.empty()) continue;
    std::optional<std::string> found;
    if (!name.empty() && lookup) found = lookup(name);
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if (target == nullptr) return;
          if constexpr (std::is_same_v<T, std::string>) {
            *target = found ? *found : std::string(def);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            *target = SplitBlanks(found ? std::string_view(*found) : def);
          } else {
            SetConverted(target, name, def, found);
          }
        },
        field.target);
  }
  return Ok();
}

Status ParseEnv(const Fields& fields, const std::string& fileName) {
  EnvTable file_values;
  if (!fileName.empty()) {
    auto read = ReadEnvFile(fileName);
    if (read) {
      file_values = std::move(*read);
    } else if (!read.error().Is(std::errc::no_such_file_or_directory)) {
      logger::Info(kErrorLoading, fileName, kFileWord);
      logger::Error(read.error());
      return read.error();
    }
  }
  return parse(fields, [&file_values](std::string_view name) -> std::optional<std::string> {
    if (name.empty()) return std::nullopt;
    if (auto env = EnvLookup(name)) return env;
    auto it = file_values.find(std::string(name));
    if (it != file_values.end()) return it->second;
    return std::nullopt;
  });
}

Status ParseStruct(const Fields& fields) { return parse(fields, EnvLookup); }

std::string formatEnvValue(const Field& field) {
  return std::visit(
      [](auto* target) -> std::string {
        using T = std::remove_pointer_t<decltype(target)>;
        if (target == nullptr) return {};
        if constexpr (std::is_same_v<T, std::string>) {
          return *target;
        } else if constexpr (std::is_same_v<T, bool>) {
          return *target ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return std::to_string(*target);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatDouble(*target);
        } else {
          return fmt::format("{}", fmt::join(*target, " "));
        }
      },
      field.target);
}

Status SaveEnv(const Fields& fields, const std::string& fileName) {
  EnvTable data;
  for (const Field& field : fields) {
    if (!field.envName.empty()) data[std::string(field.envName)] = formatEnvValue(field);
  }
  // The new file got its mode on its descriptor before the rename; nothing
  // is changed by name afterwards, where a link put in its place meanwhile
  // would pass the change on to whatever file it names.
  if (auto written = writeEnvFileAtomic(data, fileName); !written) {
    logger::Info(kErrorSaving, fileName, kSpacedFileWord);
    logger::Error(written.error());
    return written;
  }
  return Ok();
}

std::string SerializeEnv(const EnvTable& data) {
  std::vector<std::string> lines;
  lines.reserve(data.size());
  for (const auto& [key, value] : data) {
    auto as_int = ParseInt32(value);
    if (as_int && std::to_string(*as_int) == value) {
      lines.push_back(fmt::format("{}={}", key, value));
      continue;
    }
    std::string escaped;
    escaped.reserve(value.size() + 2);
    for (char c : value) {
      switch (c) {
        case '\\':
          escaped += "\\\\";
          break;
        case '\n':
          escaped += "\\n";
          break;
        case '\r':
          escaped += "\\r";
          break;
        case '"':
        case '!':
        case '$':
        case '`':
          escaped += '\\';
          escaped += c;
          break;
        default:
          escaped += c;
      }
    }
    lines.push_back(fmt::format("{}=\"{}\"", key, escaped));
  }
  std::sort(lines.begin(), lines.end());
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

Status writeEnvFileAtomic(const EnvTable& data, const std::string& fileName) {
  return WriteFileAtomic(fileName, SerializeEnv(data));
}

Status WriteFileAtomic(const std::string& fileName, std::string_view content) {
  const std::string dir = utils::DirName(fileName);
  auto created = CreateTemp(dir, utils::BaseName(fileName));
  if (!created) return std::move(created).error();
  auto [fd, temp] = *created;
  auto fail = [&, fd = fd, temp = temp](Error e, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  if (::fchmod(fd, kFileMode) != 0) return fail(Error::FromErrno("chmod " + temp, errno), true);
  if (auto w = utils::WriteAll(fd, content, temp); !w) return fail(std::move(w).error(), true);
  if (::fsync(fd) != 0) return fail(Error::FromErrno("sync " + temp, errno), true);
  if (::close(fd) != 0) return fail(Error::FromErrno("close " + temp, errno), false);
  if (::rename(temp.c_str(), fileName.c_str()) != 0) {
    return fail(Error::FromErrno(fmt::format("rename {} {}", temp, fileName), errno), false);
  }
  // Make the rename itself durable. The file is in place already, so a
  // failure here does not undo the save and is not reported.
  utils::SyncDirectory(dir);
  return Ok();
}

Result<EnvTable> ReadEnvFile(const std::string& fileName) {
  utils::UniqueFd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno("open " + fileName, errno);
  Result<std::string> text = utils::ReadAll(fd.get(), fileName);
  if (!text) return std::move(text).error();
  return ParseEnvText(*text, fileName);
}

Result<EnvTable> ParseEnvText(std::string_view text, std::string_view source) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  EnvTable table;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto parsed = ParseLine(line, table); !parsed) {
      return Fail(fmt::format("{}: line {}: {}", source, line_no, parsed.error().message()));
    }
  }
  return table;
}

}  // namespace lumora::foundation::parser
