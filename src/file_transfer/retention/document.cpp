#include "file_transfer/retention/document.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"

namespace lumora::file_transfer::retention {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool LeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Reads `n` decimal digits at `at`.
bool Digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the one top-level object starting at `at` (after white space) ends,
// one past its closing brace; npos when the text holds no complete object.
std::size_t ObjectEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return std::string_view::npos;
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// True when every key of the object is one of `allowed`.
bool OnlyKeys(const nlohmann::json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return false;
  }
  return true;
}

bool ReadText(const nlohmann::json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;  // stays empty
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool DecodeFile(const nlohmann::json& value, uploadRetainedFile& out) {
  if (!value.is_object() || !OnlyKeys(value, {"id", "lastUsed", "active"})) return false;
  if (!ReadText(value, "id", out.ID)) return false;
  std::string lastUsed;
  if (!ReadText(value, "lastUsed", lastUsed)) return false;
  if (lastUsed.empty()) {
    out.LastUsed = kZeroUploadTime;
  } else {
    auto t = parseUploadTime(lastUsed);
    if (!t) return false;
    out.LastUsed = *t;
  }
  if (const auto it = value.find("active"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.Active = it->get<bool>();
  }
  return true;
}

bool DecodeDirectory(const nlohmann::json& value, uploadRetainedDirectory& out) {
  if (!value.is_object() || !OnlyKeys(value, {"id", "token", "files"})) return false;
  if (!ReadText(value, "id", out.ID) || !ReadText(value, "token", out.Token)) return false;
  const auto files = value.find("files");
  if (files == value.end() || !files->is_object()) return false;
  for (const auto& [name, file] : files->items()) {
    uploadRetainedFile record;
    if (!DecodeFile(file, record)) return false;
    out.Files[name] = std::move(record);
  }
  return true;
}

bool DecodeRegistry(const nlohmann::json& doc, uploadRegistry& out) {
  if (!doc.is_object() || !OnlyKeys(doc, {"schema", "directories"})) return false;
  const auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number_integer()) return false;
  out.Schema = schema->is_number_unsigned() && schema->get<std::uint64_t>() > INT64_MAX
                   ? 0
                   : schema->get<std::int64_t>();
  const auto directories = doc.find("directories");
  if (directories == doc.end() || !directories->is_object()) return false;
  for (const auto& [path, directory] : directories->items()) {
    uploadRetainedDirectory record;
    if (!DecodeDirectory(directory, record)) return false;
    out.Directories[path] = std::move(record);
  }
  return true;
}

}  // namespace

UploadTime uploadTimeFrom(foundation::clock::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return {seconds, static_cast<std::int32_t>(nanos)};
}

UploadTime uploadTimeBefore(UploadTime t, std::int64_t seconds) { return {t.seconds - seconds, t.nanos}; }

Result<UploadTime> parseUploadTime(std::string_view text) {
  const Error bad("invalid time");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' ||
      !Digits(text, 17, 2, second))
    return bad;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return bad;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++n > 9) return bad;
      nanos = nanos * 10 + (text[at] - '0');
      ++at;
    }
    if (n == 0) return bad;
    for (; n < 9; ++n) nanos *= 10;
  }
  if (at >= text.size()) return bad;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh = 0, om = 0;
    if (!Digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, om) || oh > 23 || om > 59)
      return bad;
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad;
  }
  if (at != text.size()) return bad;
  const std::int64_t seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  // Only years 0000 to 9999 in UTC can be written again.
  if (seconds < DaysFromCivil(0, 1, 1) * 86400 || seconds >= DaysFromCivil(10000, 1, 1) * 86400) return bad;
  return UploadTime{seconds, static_cast<std::int32_t>(nanos)};
}

std::string formatUploadTime(UploadTime t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rest = t.seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(c.y), c.m,
                c.d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  std::string out(buf);
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

bool validUploadToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!IsHex(c)) return false;
  return true;
}

bool validUploadName(std::string_view name) {
  return name.size() == kUploadFilePrefix.size() + 64 &&
         name.substr(0, kUploadFilePrefix.size()) == kUploadFilePrefix &&
         validUploadToken(name.substr(kUploadFilePrefix.size()));
}

bool cleanAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = end + 1;
  }
  return true;
}

bool validUploadDirectoryKey(std::string_view path) {
  if (path.size() > kMaxUploadDirectoryPathBytes || !cleanAbsolutePath(path)) return false;
  const std::size_t slash = path.rfind('/');
  return path.substr(slash + 1) == kUploadStagingName;
}

bool validUploadRegistry(const uploadRegistry& registry) {
  if (registry.Schema != 1 || registry.Directories.size() > kMaxUploadDirectories) return false;
  std::size_t files = 0;
  for (const auto& [path, directory] : registry.Directories) {
    if (!validUploadDirectoryKey(path) || directory.ID.empty() || !validUploadToken(directory.Token))
      return false;
    for (const auto& [name, file] : directory.Files) {
      if (!validUploadName(name) || file.ID.empty() || file.LastUsed == kZeroUploadTime) return false;
      if (++files > kMaxUploadFiles) return false;
    }
  }
  return true;
}

Result<uploadRegistry> decodeUploadRegistry(std::string_view bytes) {
  const Error invalid{std::string(kErrRegistryInvalid)};
  const std::size_t end = ObjectEnd(bytes);
  if (end == std::string_view::npos) return invalid;
  for (std::size_t i = end; i < bytes.size(); ++i)
    if (!IsJsonSpace(bytes[i])) return Error(std::string(kErrRegistryTrailing));
  auto doc = foundation::json_input::Parse(bytes.substr(0, end));
  if (!doc) return invalid;
  uploadRegistry registry;
  registry.Schema = 0;
  if (!DecodeRegistry(*doc, registry) || !validUploadRegistry(registry)) return invalid;
  return registry;
}

Result<std::string> encodeUploadRegistry(const uploadRegistry& registry) {
  if (!validUploadRegistry(registry)) return Error(std::string(kErrRegistryCapacity));
  nlohmann::json doc = nlohmann::json::object();
  doc["schema"] = registry.Schema;
  nlohmann::json& directories = doc["directories"] = nlohmann::json::object();
  for (const auto& [path, directory] : registry.Directories) {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [name, file] : directory.Files) {
      nlohmann::json record = {{"id", file.ID}, {"lastUsed", formatUploadTime(file.LastUsed)}};
      if (file.Active) record["active"] = true;
      files[name] = std::move(record);
    }
    directories[path] = {{"id", directory.ID}, {"token", directory.Token}, {"files", std::move(files)}};
  }
  std::string text;
  try {
    text = doc.dump();
  } catch (const std::exception&) {
    // A text that is not UTF-8 cannot be written.
    return Error(std::string(kErrRegistryTooLarge));
  }
  if (text.size() > kMaxUploadRegistryBytes) return Error(std::string(kErrRegistryTooLarge));
  return text;
}

}  // namespace lumora::file_transfer::retention
