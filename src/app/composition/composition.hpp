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
#include <string>

#include "app/app/ports.hpp"
#include "app/executors/executors.hpp"
#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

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
};

// The components the application core of this build runs with, on the
// process's executors, which outlive the core.
app::Components CoreComponents(app::executors::Executors& executors, const Extras& extras = {});

// The privileged RPC helper's server: registers this build's operations
// (once) and serves them on the loopback port, on `io`, the helper's own
// io_context, which its owner joins after Stop; Stop ends the listener.
Status StartPrivilegedRpcServer(boost::asio::io_context& io, const std::string& port);
void StopPrivilegedRpcServer();

}  // namespace lumora::app::composition
