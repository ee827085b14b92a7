#pragma once

#include <memory>
#include <string_view>

#include "app/entry_ports/entry_ports.hpp"
#include "foundation/base/result.hpp"
#include "platform/service_control/service_control.hpp"

namespace lumora::entry::service {

// The runtime's own system service as the service commands of the core and
// of the privileged helper act on it: each action runs this executable with
// "-service <action>" (the own-service control), which goes through the
// service definition above; a process that is not root is elevated once.
class OwnServiceManager final : public app::entry_ports::operations::ServiceManager {
 public:
  explicit OwnServiceManager(
      platform::service_control::Host host = platform::service_control::Host::System());

  Status Install() override;
  Status Uninstall() override;
  Status Start() override;
  Status Stop() override;

 private:
  Status Run(std::string_view action);

  platform::service_control::Host host_;
};

}  // namespace lumora::entry::service
