#pragma once

// The composition root of zk-lumora-runtime: the one place where the
// components of every subsystem are chosen and handed to the application
// core, and where the privileged helper's operations are registered.
//
// To add a subsystem: build its component in its own area, taking the
// executors it needs (an io_context or executor, the blocking pool) by
// reference from its constructor; then fill its slot of app::Components in
// CoreComponents (composition.cpp) from `executors`, or register its
// privileged operations in RegisterPrivilegedOperations. Nothing else in
// entry or apps changes, and no subsystem starts threads of its own.

#include <functional>
#include <memory>
#include <string>

#include "app/app/ports.hpp"
#include "app/executors/executors.hpp"
#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::privileged::operations {
class ServiceManager;
}  // namespace lumora::privileged::operations

namespace lumora::app::composition {

// What a variant of the program adds on top of the production wiring (the
// test build's stand-ins). Unset members add nothing.
struct Extras {
  // Runs after the production components are set and before the core is
  // built.
  std::function<void(app::Components& core)> AddCoreComponents;
  // Marks a pending post-restart update healthy (data directory, running
  // version "major.minor.patch"); unset while the updater is not built.
  std::function<Status(const std::string& dataPath, const std::string& version)> MarkPostRestartUpdateHealthy;
  // The runtime's own system service, for the service commands of the core
  // and of the privileged helper; unset while this build has none, so that
  // they answer that the system service is not part of the build.
  std::shared_ptr<privileged::operations::ServiceManager> serviceManager;
};

// The components the application core of this build runs with, on the
// process's executors, which outlive the core.
app::Components CoreComponents(app::executors::Executors& executors, const Extras& extras = {});

// The privileged RPC helper's server: registers this build's operations
// (once, for the serving process the environment describes then) and serves
// them on the loopback port, on `io`, the helper's own io_context, which its
// owner joins after Stop; Stop ends the listener. An acknowledged helper
// shutdown ends the process through its own quit signal (SIGTERM).
Status StartPrivilegedRpcServer(boost::asio::io_context& io, const std::string& port,
                                const Extras& extras = {});
void StopPrivilegedRpcServer();

}  // namespace lumora::app::composition
