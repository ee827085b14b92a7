#include "entry/service/own_service.hpp"

#include <string>
#include <utility>

#include "foundation/utils/process.hpp"
#include "platform/service_manager/service_manager.hpp"

namespace lumora::entry::service {

namespace sm = platform::service_manager;

OwnServiceManager::OwnServiceManager(platform::service_control::Host host) : host_(std::move(host)) {}

Status OwnServiceManager::Install() { return Run(sm::kActionInstall); }
Status OwnServiceManager::Uninstall() { return Run(sm::kActionUninstall); }
Status OwnServiceManager::Start() { return Run(sm::kActionStart); }
Status OwnServiceManager::Stop() { return Run(sm::kActionStop); }

Status OwnServiceManager::Run(std::string_view action) {
  std::string exe;
  if (host_.executable) {
    Result<std::string> found = host_.executable();
    if (!found) return std::move(found).error();
    exe = *found;
  } else {
    Result<std::filesystem::path> found = foundation::utils::GetExecutable();
    if (!found) return std::move(found).error();
    exe = found->string();
  }
  return platform::service_control::runServiceCommand(exe, action, host_);
}

}  // namespace lumora::entry::service
