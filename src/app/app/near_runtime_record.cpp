// This runtime's answer to another runtime's discovery search.

#include <unistd.h>

#include <climits>
#include <utility>

#include "app/app/app.hpp"
#include "foundation/setup/setup.hpp"
#include "webserver/webserver/webserver.hpp"

namespace lumora::app {
namespace {

// The system host name; empty when it cannot be read.
std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) return "";
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

}  // namespace

Result<NearRuntime> App::NearRuntimeRecord() {
  Result<DeviceInfo> info = GetDeviceInfo();
  if (!info) return std::move(info).error();
  NearRuntime record;
  record.macAddress = info->macAddress.value_or(std::vector<std::string>());
  record.systemInfo = info->systemInfo;
  record.version = info->version;
  record.id = DeviceId();
  record.hostname = HostName();
  for (const auto& [name, subnets] : info->networkInterfaces) {
    auto& byAddress = record.networkInterfaces[name];
    for (const auto& subnet : subnets) byAddress[subnet.Ip] = VerifiedSubnet{subnet, false};
  }
  record.webServerPort = webServer_ ? webServer_->RealPort() : 0;
  record.sslEnabled = Setup_->SslEnabled;
  return record;
}

}  // namespace lumora::app
