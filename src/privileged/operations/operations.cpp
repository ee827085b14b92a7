#include "privileged/operations/operations.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/text/text.hpp"
#include "privileged/rpc/registry.hpp"

namespace lumora::privileged::operations {
namespace {

// The end of the helper, kept apart from the reply: the first acknowledged
// shutdown starts one wait, after which the process is ended. Destroying it
// cancels a wait still running and joins its thread.
class PendingShutdown {
 public:
  PendingShutdown(std::function<void()> end, std::chrono::milliseconds delay)
      : end_(std::move(end)), delay_(delay) {}
  PendingShutdown(const PendingShutdown&) = delete;
  PendingShutdown& operator=(const PendingShutdown&) = delete;

  void Schedule() {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || !end_) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      {
        std::unique_lock wait_lock(mu_);
        if (cv_.wait_for(wait_lock, stop, delay_, [] { return false; }) || stop.stop_requested()) return;
      }
      end_();
    });
  }

 private:
  const std::function<void()> end_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Declared last: joined before the members its thread uses go away.
  std::jthread thread_;  // guarded by mu_
};

Result<std::string> ActionOf(const nlohmann::json& params) {
  if (!params.is_object()) return Fail(std::string(kErrServiceCommandArgument));
  const auto it = params.find(kArgAction);
  if (it == params.end() || !it->is_string()) return Fail(std::string(kErrServiceCommandArgument));
  return it->get<std::string>();
}

}  // namespace

Result<bool> ServiceCommand(const ServingProcess& process, ServiceManager* services,
                            std::string_view action) {
  LUMORA_TRY(denyOnDemandPrivilegedHelperExcept(process, kWordsServiceCommand, kScopeService));
  const std::string lowered = foundation::text::ToLower(foundation::text::TrimSpace(action));
  Status (ServiceManager::*run)() = nullptr;
  if (lowered == kActionStart) {
    run = &ServiceManager::Start;
  } else if (lowered == kActionStop) {
    run = &ServiceManager::Stop;
  } else if (lowered == kActionInstall) {
    run = &ServiceManager::Install;
  } else if (lowered == kActionUninstall) {
    run = &ServiceManager::Uninstall;
  }
  auditPrivilegedOperation(process, run != nullptr ? std::string(kLabelServicePrefix) + lowered
                                                   : std::string(kLabelServiceUnsupported));
  if (run == nullptr) {
    return Fail(
        fmt::format(fmt::runtime(kErrUnsupportedServiceCommand), foundation::text::QuoteText(action)));
  }
  if (services == nullptr) return Fail(std::string(kErrNoServiceManager));
  LUMORA_TRY((services->*run)());
  return true;
}

Status RegisterServiceOperations(rpc::Registry& registry, ServiceOperationsConfig config) {
  const ServingProcess process = config.process;
  std::shared_ptr<ServiceManager> services = std::move(config.services);
  auto shutdown = std::make_shared<PendingShutdown>(std::move(config.endProcess), config.shutdownDelay);

  auto ping = [](const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json(true); };
  auto scope = [process](const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json(process.ScopeLabel());
  };
  auto service = [process, services](const nlohmann::json& params) -> Result<nlohmann::json> {
    // A helper of another scope refuses before it reads the argument.
    LUMORA_TRY(denyOnDemandPrivilegedHelperExcept(process, kWordsServiceCommand, kScopeService));
    auto action = ActionOf(params);
    if (!action) return std::move(action).error();
    auto done = ServiceCommand(process, services.get(), *action);
    if (!done) return std::move(done).error();
    return nlohmann::json(*done);
  };
  auto end = [process, shutdown](const nlohmann::json&) -> Result<nlohmann::json> {
    if (!process.helper) return Fail(std::string(kErrShutdownDenied));
    auditPrivilegedOperation(process, kLabelHelperShutdown);
    shutdown->Schedule();
    return nlohmann::json(true);
  };
  LUMORA_TRY(registry.Register(kOperationPing, std::move(ping)));
  LUMORA_TRY(registry.Register(kOperationHelperScope, std::move(scope)));
  LUMORA_TRY(registry.Register(kOperationServiceCommand, std::move(service)));
  return registry.Register(kOperationShutdownPrivilegedHelper, std::move(end));
}

}  // namespace lumora::privileged::operations
