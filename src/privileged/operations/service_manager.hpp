#pragma once

#include "foundation/base/result.hpp"

// The runtime's own system service as the service commands act on it.
namespace lumora::privileged::operations {

// Installs, removes, starts and stops the system service of this program.
// Each call runs one action to its end and returns its error. An
// implementation used by a process that is not root asks for elevation
// itself; one used by the privileged helper runs as root.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Status Install() = 0;
  virtual Status Uninstall() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

}  // namespace lumora::privileged::operations
