#include "testing/fake_process_launcher/fake_process_launcher.hpp"

#include <utility>

namespace lumora::testing::fake_process_launcher {

namespace launcher = platform::process_launcher;

Result<int> FakeProcessLauncher::Launch(const launcher::LaunchOptions& options) {
  {
    std::lock_guard lock(mu_);
    launches_.push_back(options);
    if (real_ == nullptr) return launchResult_;
  }
  // Outside the lock: the real start may take a while.
  return real_->Launch(options);
}

Status FakeProcessLauncher::LaunchDetached(const launcher::LaunchOptions& options) {
  {
    std::lock_guard lock(mu_);
    detached_.push_back(options);
    if (real_ == nullptr) return detachedResult_;
  }
  return real_->LaunchDetached(options);
}

void FakeProcessLauncher::SetLaunchResult(Result<int> result) {
  std::lock_guard lock(mu_);
  launchResult_ = std::move(result);
}

void FakeProcessLauncher::SetDetachedResult(Status result) {
  std::lock_guard lock(mu_);
  detachedResult_ = std::move(result);
}

std::vector<launcher::LaunchOptions> FakeProcessLauncher::Launches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

std::vector<launcher::LaunchOptions> FakeProcessLauncher::Detached() const {
  std::lock_guard lock(mu_);
  return detached_;
}

int FakeProcessLauncher::Launched() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(launches_.size() + detached_.size());
}

}  // namespace lumora::testing::fake_process_launcher
