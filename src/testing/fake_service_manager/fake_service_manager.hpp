#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager/service_manager.hpp"

// Test-only: a service manager in memory. It keeps, per service name, the
// installed definition and a state, records every call in order and fails
// the operations a test scripts to fail.
namespace lumora::testing::fake_service_manager {

using platform::service_manager::Definition;

enum class Op { kInstall, kUninstall, kStart, kStop, kRestart, kStatus };

// "install", "uninstall", "start", "stop", "restart", "status".
std::string_view OpName(Op op);

enum class FakeState { kStopped, kRunning, kFailed };

struct Call {
  Op op = Op::kStatus;
  std::string name;
  // The definition given to Install.
  std::optional<Definition> definition;
};

// Behaves as a service manager would: Install keeps the definition;
// Uninstall forgets it but not the state, as removing a unit does not end
// its process: a service removed while running shows kRunning once
// installed again (a name never seen starts as kStopped). Start and Restart
// make it kRunning, Stop kStopped; Status reports kFailed as the
// failed-state error. Every operation but Install on a name that is not
// installed fails with the not-installed error. A failing operation changes
// nothing. Safe to use from several threads.
class FakeServiceManager final : public platform::service_manager::ServiceManager {
 public:
  lumora::Status Install(const Definition& definition) override;
  lumora::Status Uninstall(std::string_view name) override;
  lumora::Status Start(std::string_view name) override;
  lumora::Status Stop(std::string_view name) override;
  lumora::Status Restart(std::string_view name) override;
  Result<platform::service_manager::State> Status(std::string_view name) override;

  // Puts a service in place without recording a call.
  void SetInstalled(const Definition& definition, FakeState state = FakeState::kStopped);
  // Changes the state of a service.
  void SetState(std::string_view name, FakeState state);
  // The next `times` calls of `op` (every one when `times` is negative)
  // fail with `error`, on any name.
  void FailOn(Op op, Error error, int times = -1);
  void ClearFailures();

  std::vector<Call> Calls() const;
  // The calls as "<op> <name>" texts, oldest first.
  std::vector<std::string> CallLog() const;
  void ClearCalls();
  // The installed definition; none when not installed.
  std::optional<Definition> Installed(std::string_view name) const;
  // The state, also of a service removed; none for a name never seen.
  std::optional<FakeState> StateOf(std::string_view name) const;

 private:
  struct Service {
    // None while not installed.
    std::optional<Definition> definition;
    FakeState state = FakeState::kStopped;
  };
  struct Failure {
    Error error;
    int times = -1;
  };

  // Records the call and gives the scripted failure, if any.
  lumora::Status Begin(Op op, std::string_view name, const Definition* definition);
  // The installed service, or the not-installed error.
  Result<Service*> Find(std::string_view name);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, Service, std::less<>> services_;
  std::map<Op, Failure> failures_;
};

}  // namespace lumora::testing::fake_service_manager
