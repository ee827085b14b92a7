#include "app/announcements/feed.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"

namespace lumora::app::announcements {
namespace {

constexpr std::string_view kServerTime = "serverTime";
constexpr std::string_view kNextChangeAt = "nextChangeAt";
constexpr std::string_view kItems = "items";

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 0001-01-01T00:00:00Z.
constexpr std::int64_t kZeroUnixSeconds = -62'135'596'800;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// `n` decimal digits at `pos`; false when any is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error Invalid() { return Error(std::string(kErrInvalidResponse)); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ------------------------------------------------------------ raw spans
// The scanner below walks a document that the JSON parser has accepted, so
// it only finds the ends of tokens; it still never reads past the text.

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// From the opening quote to just past the closing one.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i;
      }
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The decoded text of a member name (its raw form with the quotes).
std::optional<std::string> MemberName(std::string_view raw) {
  if (raw.size() < 2) return std::nullopt;
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  const auto decoded = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_string()) return std::nullopt;
  return decoded.get<std::string>();
}

// The raw text of the last top-level member called `name` of an object
// document.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view name) {
  std::optional<std::string_view> found;
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t keyEnd = SkipString(s, i);
    const auto key = MemberName(s.substr(i, keyEnd - i));
    i = SkipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = SkipSpace(s, i + 1);
    const std::size_t valueEnd = SkipValue(s, i);
    if (key && *key == name) found = s.substr(i, valueEnd - i);
    i = SkipSpace(s, valueEnd);
    if (i >= s.size() || s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  return found;
}

// The value's text without white space between tokens, with "<", ">",
// "&", U+2028 and U+2029 escaped in its strings.
std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      if (IsSpace(c)) continue;
      out += c;
      inString = c == '"';
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < s.size()) out += s[++i];
        break;
      case '"':
        out += c;
        inString = false;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
            static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

Result<Timestamp> TimeMember(const nlohmann::json& j) {
  if (!j.is_string()) return Invalid();
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Invalid();
  return t;
}

}  // namespace

// ---------------------------------------------------------------- times

bool Timestamp::IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }

Timestamp Timestamp::Add(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  std::int64_t seconds = FloorDiv(n, kNanosPerSecond);
  std::int64_t nano = nanos + (n - seconds * kNanosPerSecond);
  if (nano >= kNanosPerSecond) {
    nano -= kNanosPerSecond;
    ++seconds;
  }
  Timestamp out = *this;
  out.unixSeconds += seconds;
  out.nanos = static_cast<std::int32_t>(nano);
  return out;
}

std::chrono::nanoseconds Timestamp::Sub(const Timestamp& other) const {
  // Every time of the text form lies within about 3.2e11 s of another, so
  // the seconds never overflow; their nanoseconds may.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  const std::int64_t seconds = unixSeconds - other.unixSeconds;
  if (seconds > kLimit) return std::chrono::nanoseconds::max();
  if (seconds < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(seconds * kNanosPerSecond + (nanos - other.nanos));
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  const auto bad = [] { return Fail("invalid RFC 3339 time"); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::int64_t scale = kNanosPerSecond;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (scale > 1) {
        scale /= 10;
        nanos += (s[i] - '0') * scale;
      }
    }
    if (i == start) return bad();
  }

  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();

  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  Timestamp t;
  t.unixSeconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<std::int32_t>(nanos);
  t.offsetSeconds = offset;
  return t;
}

Result<std::string> FormatRFC3339(const Timestamp& t) {
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t inDay = local - days * kSecondsPerDay;
  // Beyond any year of four digits: not a calendar date to compute.
  if (days < -800'000 || days > 3'000'000) return Fail("time outside the years 0 to 9999");
  const std::chrono::year_month_day date{
      std::chrono::sys_days(std::chrono::days(static_cast<std::chrono::days::rep>(days)))};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return Fail("time outside the years 0 to 9999");

  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), inDay / 3600, inDay % 3600 / 60, inDay % 60);
  if (t.nanos != 0) {
    std::string fraction = fmt::format("{:09d}", t.nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int minutes = (t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 60;
    out += fmt::format("{}{:02d}:{:02d}", t.offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

// ----------------------------------------------------------------- feed

Result<Feed> DecodeFeed(std::string_view body) {
  auto parsed = foundation::json_input::Parse(body);
  if (!parsed || !parsed->is_object()) return Invalid();
  const nlohmann::json& doc = *parsed;

  Feed feed;
  const auto serverTime = doc.find(kServerTime);
  if (serverTime == doc.end() || serverTime->is_null()) return Invalid();
  auto st = TimeMember(*serverTime);
  if (!st || st->IsZero()) return Invalid();
  feed.serverTime = *st;

  if (const auto next = doc.find(kNextChangeAt); next != doc.end() && !next->is_null()) {
    auto t = TimeMember(*next);
    if (!t) return Invalid();
    feed.nextChangeAt = *t;
  }

  const auto items = doc.find(kItems);
  if (items == doc.end() || !items->is_array()) return Invalid();
  const auto raw = RawMember(body, kItems);
  if (!raw || raw->empty() || raw->front() != '[') return Invalid();
  feed.items = Compact(*raw);
  return feed;
}

Result<std::string> EncodeFeed(const Feed& feed) {
  auto serverTime = FormatRFC3339(feed.serverTime);
  if (!serverTime) return std::move(serverTime).error();
  std::string next = "null";
  if (feed.nextChangeAt) {
    auto t = FormatRFC3339(*feed.nextChangeAt);
    if (!t) return std::move(t).error();
    next = "\"" + *t + "\"";
  }
  std::string out;
  out.reserve(feed.items.size() + 96);
  out += R"({"serverTime":")";
  out += *serverTime;
  out += R"(","nextChangeAt":)";
  out += next;
  out += R"(,"items":)";
  out += feed.items;
  out += '}';
  return out;
}

}  // namespace lumora::app::announcements
