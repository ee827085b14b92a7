#include "foundation/clock/clock.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lumora::foundation::clock {
namespace {

class SystemClockImpl final : public Clock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  bool SleepUntil(SteadyTime deadline, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Wakes only on a stop request (or when the deadline comes).
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

// Parses exactly `n` decimal digits at `at`.
bool Digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::shared_ptr<Clock> Required(std::shared_ptr<Clock> clock, std::string_view who) {
  if (!clock) {
    std::fprintf(stderr, "%.*s made without a clock\n", static_cast<int>(who.size()), who.data());
    std::abort();
  }
  return clock;
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

std::string FormatRFC3339(WallTime t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ns - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (const long long frac = hms.subseconds().count(); frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  const auto invalid = [] { return Fail(std::string(kErrInvalidRFC3339)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters.
  if (text.size() < 20 || !Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, h) || text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' ||
      !Digits(text, 17, 2, s))
    return invalid();
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return invalid();

  std::size_t at = 19;
  nanoseconds fraction{0};
  if (text[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::int64_t ns = 0;
    std::size_t kept = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (kept < 9) {
        ns = ns * 10 + (text[at] - '0');
        ++kept;
      }
      ++at;
    }
    if (at == first) return invalid();
    for (; kept < 9; ++kept) ns *= 10;
    fraction = nanoseconds{ns};
  }
  if (at >= text.size()) return invalid();
  minutes offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh = 0, om = 0;
    if (!Digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, om) || oh > 23 || om > 59)
      return invalid();
    offset = hours{oh} + minutes{om};
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return invalid();
  }
  if (at != text.size()) return invalid();
  // In whole seconds first: the clock's own type spans only a few hundred
  // years around 1970, and a time outside it is refused, not wrapped.
  const sys_seconds utc = sys_days{date} + hours{h} + minutes{mi} + seconds{s} - offset;
  if (utc < floor<seconds>(WallTime::min()) + seconds{1} ||
      utc > floor<seconds>(WallTime::max()) - seconds{1})
    return Fail(std::string(kErrTimeOutOfRange));
  return WallTime{utc} + duration_cast<WallTime::duration>(fraction);
}

}  // namespace lumora::foundation::clock
