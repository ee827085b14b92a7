#pragma once

// Test-only: the process launcher of the tests (platform/process_launcher).
// It records every start it is asked for, in order, and either runs nothing
// and answers as scripted (by default: Launch fails with kNotExpected, a
// detached start succeeds) or hands each start on to a real launcher (the
// system's, say) and answers with its result. Safe for concurrent use.

#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::testing::fake_process_launcher {

inline constexpr std::string_view kNotExpected = "not expected";

class FakeProcessLauncher final : public platform::process_launcher::ProcessLauncher {
 public:
  // Runs nothing.
  FakeProcessLauncher() = default;
  // Runs every start with `real`, which outlives the fake.
  explicit FakeProcessLauncher(platform::process_launcher::ProcessLauncher& real) : real_(&real) {}

  Result<int> Launch(const platform::process_launcher::LaunchOptions& options) override;
  Status LaunchDetached(const platform::process_launcher::LaunchOptions& options) override;

  // What the next starts answer when the fake runs nothing.
  void SetLaunchResult(Result<int> result);
  void SetDetachedResult(Status result);

  // The options of every Launch, and of every LaunchDetached, in order.
  std::vector<platform::process_launcher::LaunchOptions> Launches() const;
  std::vector<platform::process_launcher::LaunchOptions> Detached() const;
  // Every start of either kind asked for, refused ones included.
  int Launched() const;

 private:
  platform::process_launcher::ProcessLauncher* const real_ = nullptr;
  mutable std::mutex mu_;
  Result<int> launchResult_ = Fail(std::string(kNotExpected));       // guarded by mu_
  Status detachedResult_;                                            // guarded by mu_
  std::vector<platform::process_launcher::LaunchOptions> launches_;  // guarded by mu_
  std::vector<platform::process_launcher::LaunchOptions> detached_;  // guarded by mu_
};

}  // namespace lumora::testing::fake_process_launcher
