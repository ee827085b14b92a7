#include "testing/fake_clock/fake_clock.hpp"

namespace lumora::testing::fake_clock {

namespace {

// 2026-01-01T00:00:00Z: a fixed date, so that runs do not depend on the day.
constexpr std::chrono::seconds kWallStart{1767225600};

}  // namespace

FakeClock::FakeClock(Mode mode)
    : mode_(mode),
      start_(foundation::clock::SteadyTime{} + std::chrono::hours(1)),
      now_(start_),
      wall_at_start_(foundation::clock::WallTime{} + kWallStart) {}

foundation::clock::SteadyTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

foundation::clock::WallTime FakeClock::WallNow() {
  std::lock_guard lock(mu_);
  return wall_at_start_ + std::chrono::duration_cast<foundation::clock::WallTime::duration>(now_ - start_);
}

void FakeClock::SetWallNow(foundation::clock::WallTime when) {
  std::lock_guard lock(mu_);
  wall_at_start_ = when - std::chrono::duration_cast<foundation::clock::WallTime::duration>(now_ - start_);
}

std::chrono::nanoseconds FakeClock::Elapsed() {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

bool FakeClock::SleepUntil(foundation::clock::SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(deadline > now_ ? deadline - now_ : std::chrono::nanoseconds::zero());
  if (mode_ == Mode::kAutoAdvance) {
    if (deadline > now_) now_ = deadline;
    cv_.notify_all();
    return !stop.stop_requested();
  }
  ++waiting_;
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  --waiting_;
  cv_.notify_all();
  return reached && !stop.stop_requested();
}

int FakeClock::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::WaitForSleep(std::size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline,
                      [&] { return sleeps_.size() >= n && (mode_ == Mode::kAutoAdvance || waiting_ > 0); });
}

}  // namespace lumora::testing::fake_clock
