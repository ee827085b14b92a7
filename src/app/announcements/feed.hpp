#pragma once

// The announcements feed of the cloud service as the relay reads and
// writes it: {"serverTime": RFC 3339 time, "nextChangeAt": RFC 3339 time or
// null, "items": [...]}. The items are passed on exactly as received (only
// white space between tokens is dropped and HTML characters in their
// strings are escaped, which leaves every value as it was).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::app::announcements {

// The largest feed body the relay takes (1 MiB).
inline constexpr std::size_t kMaxFeedBytes = 1'048'576;

inline constexpr std::string_view kErrInvalidResponse = "invalid announcement response";

// A point in time as an RFC 3339 text gives it: the instant and the UTC
// offset it was written with, kept so that it is written back the same way.
struct Timestamp {
  std::int64_t unixSeconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;        // 0..999999999
  std::int32_t offsetSeconds = 0;

  // 0001-01-01T00:00:00Z, whatever the offset: the "no time" value.
  bool IsZero() const;
  // Moved by `d` (the offset stays).
  Timestamp Add(std::chrono::nanoseconds d) const;
  // this - other, held to the range of nanoseconds.
  std::chrono::nanoseconds Sub(const Timestamp& other) const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// "2006-01-02T15:04:05Z" or with a fraction ("…05.123") and an offset
// ("…05+02:00"): upper-case "T" and "Z", every field in range (no leap
// second), a fraction of any length (digits past the ninth are dropped).
Result<Timestamp> ParseRFC3339(std::string_view text);
// The text with the fraction's trailing zeros dropped (no fraction when it
// is zero) and "Z" for a zero offset. Fails for a year outside 0..9999.
Result<std::string> FormatRFC3339(const Timestamp& t);

struct Feed {
  Timestamp serverTime;
  std::optional<Timestamp> nextChangeAt;
  // The items' JSON array as received, compacted (see the top of the file).
  std::string items;
};

// Reads a feed body: one JSON object (nested at most
// foundation::json_input::kMaxDepth deep) whose "serverTime" is a time that
// is not zero, whose "nextChangeAt" is absent, null or a time and whose
// "items" is an array; other members are ignored, and of a member given
// twice the last counts. Anything else fails with kErrInvalidResponse.
Result<Feed> DecodeFeed(std::string_view body);

// The feed as the relay answers it, without the line end:
// {"serverTime":…,"nextChangeAt":…|null,"items":[…]}. Fails when a time
// cannot be written (FormatRFC3339).
Result<std::string> EncodeFeed(const Feed& feed);

}  // namespace lumora::app::announcements
