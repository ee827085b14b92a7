#include "testing/fake_service_manager/fake_service_manager.hpp"

#include <utility>

#include <fmt/format.h>

namespace lumora::testing::fake_service_manager {

namespace sm = platform::service_manager;

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kInstall:
      return "install";
    case Op::kUninstall:
      return "uninstall";
    case Op::kStart:
      return "start";
    case Op::kStop:
      return "stop";
    case Op::kRestart:
      return "restart";
    case Op::kStatus:
      return "status";
  }
  return "?";
}

Status FakeServiceManager::Begin(Op op, std::string_view name, const Definition* definition) {
  Call call{op, std::string(name), std::nullopt};
  if (definition != nullptr) call.definition = *definition;
  calls_.push_back(std::move(call));
  const auto found = failures_.find(op);
  if (found == failures_.end()) return Ok();
  Error error = found->second.error;
  if (found->second.times > 0 && --found->second.times == 0) failures_.erase(found);
  return Fail(std::move(error));
}

Result<FakeServiceManager::Service*> FakeServiceManager::Find(std::string_view name) {
  const auto found = services_.find(name);
  if (found == services_.end() || !found->second.definition) {
    return Fail(Error(std::string(sm::kErrNotInstalled), std::string(sm::kCodeNotInstalled)));
  }
  return &found->second;
}

Status FakeServiceManager::Install(const Definition& definition) {
  std::lock_guard lock(mu_);
  LUMORA_TRY(Begin(Op::kInstall, definition.Name, &definition));
  Service& service = services_[definition.Name];
  service.definition = definition;
  return Ok();
}

Status FakeServiceManager::Uninstall(std::string_view name) {
  std::lock_guard lock(mu_);
  LUMORA_TRY(Begin(Op::kUninstall, name, nullptr));
  Result<Service*> service = Find(name);
  if (!service) return std::move(service).error();
  (*service)->definition.reset();
  return Ok();
}

Status FakeServiceManager::Start(std::string_view name) {
  std::lock_guard lock(mu_);
  LUMORA_TRY(Begin(Op::kStart, name, nullptr));
  Result<Service*> service = Find(name);
  if (!service) return std::move(service).error();
  (*service)->state = FakeState::kRunning;
  return Ok();
}

Status FakeServiceManager::Stop(std::string_view name) {
  std::lock_guard lock(mu_);
  LUMORA_TRY(Begin(Op::kStop, name, nullptr));
  Result<Service*> service = Find(name);
  if (!service) return std::move(service).error();
  (*service)->state = FakeState::kStopped;
  return Ok();
}

Status FakeServiceManager::Restart(std::string_view name) {
  std::lock_guard lock(mu_);
  LUMORA_TRY(Begin(Op::kRestart, name, nullptr));
  Result<Service*> service = Find(name);
  if (!service) return std::move(service).error();
  (*service)->state = FakeState::kRunning;
  return Ok();
}

Result<sm::State> FakeServiceManager::Status(std::string_view name) {
  std::lock_guard lock(mu_);
  LUMORA_TRY(Begin(Op::kStatus, name, nullptr));
  Result<Service*> service = Find(name);
  if (!service) return std::move(service).error();
  switch ((*service)->state) {
    case FakeState::kRunning:
      return sm::State::kRunning;
    case FakeState::kFailed:
      return Fail(Error(std::string(sm::kErrFailedState), std::string(sm::kCodeFailedState)));
    case FakeState::kStopped:
      break;
  }
  return sm::State::kStopped;
}

void FakeServiceManager::SetInstalled(const Definition& definition, FakeState state) {
  std::lock_guard lock(mu_);
  services_[definition.Name] = Service{definition, state};
}

void FakeServiceManager::SetState(std::string_view name, FakeState state) {
  std::lock_guard lock(mu_);
  const auto found = services_.find(name);
  if (found != services_.end()) {
    found->second.state = state;
  } else {
    services_.emplace(std::string(name), Service{std::nullopt, state});
  }
}

void FakeServiceManager::FailOn(Op op, Error error, int times) {
  std::lock_guard lock(mu_);
  if (times == 0) return;
  failures_[op] = Failure{std::move(error), times};
}

void FakeServiceManager::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

std::vector<Call> FakeServiceManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeServiceManager::CallLog() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> log;
  log.reserve(calls_.size());
  for (const Call& call : calls_) log.push_back(fmt::format("{} {}", OpName(call.op), call.name));
  return log;
}

void FakeServiceManager::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::optional<Definition> FakeServiceManager::Installed(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto found = services_.find(name);
  if (found == services_.end()) return std::nullopt;
  return found->second.definition;
}

std::optional<FakeState> FakeServiceManager::StateOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto found = services_.find(name);
  if (found == services_.end()) return std::nullopt;
  return found->second.state;
}

}  // namespace lumora::testing::fake_service_manager
