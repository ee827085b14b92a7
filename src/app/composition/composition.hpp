#pragma once

// The composition root of zk-lumora-runtime: the one place where the
// process's runtime context is made (app/runtime_context: the executors,
// the clock, the process launcher, the random source, the settings records,
// the stop signal and the wait group), where the components of every
// subsystem are chosen on it and handed to the application core, and where
// the privileged helper's operations are registered. The entry point hands
// over the process values (ProcessValues) and gets back a Runtime to start,
// wait for and stop.
//
// To add a subsystem: build its component in its own area, taking what it
// needs of the context by reference from its constructor (an io_context or
// executor, the blocking pool, the joiner, the clock, the process launcher;
// a lower area cannot include app and takes only these members, never the
// context); then fill its slot of app::Components in CoreComponents
// (composition.cpp) from `context`, or register its privileged operations in
// RegisterPrivilegedOperations. A component of src/app may take the
// RuntimeContext itself. Nothing else in entry or apps changes, no subsystem
// starts threads of its own, and none reaches for the system's clock or
// launcher.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app/ports.hpp"
#include "app/executors/executors.hpp"
#include "app/runtime_context/runtime_context.hpp"
#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumora::app {
class App;
}  // namespace lumora::app

namespace lumora::privileged::operations {
class ServiceManager;
}  // namespace lumora::privileged::operations

namespace lumora::app::composition {

// The updater's settings a variant of the program may change: the
// catalogue root (empty: this build's release server) and the guard's time
// limit in seconds (0: 120).
struct UpdateSettings {
  std::string apiURL;
  std::int64_t guardTimeoutSeconds = 0;
};

// What a variant of the program adds on top of the production wiring (the
// test build's stand-ins). Unset members add nothing.
struct Extras {
  // Runs after the production components are set and before the core is
  // built.
  std::function<void(app::Components& core)> AddCoreComponents;
  // Marks a pending post-restart update healthy (data directory, running
  // version "major.minor.patch"); unset: app::entry_ports::update's
  // MarkUpdateHealthy.
  std::function<Status(const std::string& dataPath, const std::string& version)> MarkPostRestartUpdateHealthy;
  // The serving process's runtime data directory (the service's), where
  // the update guard's state lies.
  std::string dataPath;
  // The runtime's own system service, for the service commands of the core
  // and of the privileged helper; unset while this build has none, so that
  // they answer that the system service is not part of the build.
  std::shared_ptr<privileged::operations::ServiceManager> serviceManager;
  // The argument list (program name first) the runtime re-executes with
  // after an update installed outside the system service; the process's own
  // when empty.
  std::vector<std::string> restartArguments;
  // Where this variant's updater finds its releases and how long the
  // post-restart guard waits for the new version; this build's release
  // server and the guard's 120 s where left unset.
  UpdateSettings updates;
};

// The components the application core of this build runs with, on the
// process's runtime context, whose members outlive the core.
app::Components CoreComponents(const runtime_context::RuntimeContext& context, const Extras& extras = {});

// What the entry point hands over to run a runtime process.
struct ProcessValues {
  foundation::application::Application application;
  // The setup record the entry point read (it outlives the runtime).
  std::shared_ptr<foundation::setup::Setup> setup;
  // The built-in shell scripts; null when this build has none.
  std::shared_ptr<const foundation::utils::EmbedFS> staticFiles;
  runtime_context::ProcessRole role;
  // The process's one stop signal (it outlives the runtime).
  foundation::utils::StopSignal* stop = nullptr;
  // Applied to the preferences once they are read (the command line's
  // overrides); a failure ends the build with its error.
  std::function<Status(foundation::preferences::Preferences&)> overridePreferences;
};

// One runtime process: the executors, the records and the runtime context
// made of them, and the application core built on it with this build's
// components. The core's shutdown starts when the stop signal closes (a
// serving process); Wait blocks until it has run, Stop then releases the
// core and joins the executors' threads (the destructor does the same).
// Every call but Wait and Stop returns at once. Wait and Stop must be
// called from a thread that is none of the executors' (the entry point's).
class Runtime {
 public:
  // Reads the preferences, the device and the features from the setup's
  // data directory, applies the overrides, makes the context and builds the
  // core. Fails when the overrides fail or the core cannot be built.
  static Result<std::unique_ptr<Runtime>> New(ProcessValues values, const Extras& extras = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  app::App& core() { return *core_; }
  const runtime_context::RuntimeContext& context() const { return *context_; }

  // Starts both web servers when the preferences enable them (binding and a
  // first certificate run on the blocking pool).
  void StartWebServers();
  // Blocks until the core's shutdown has run.
  void Wait();
  // Releases the core, then stops the executors; only the first call acts.
  void Stop();

 private:
  Runtime() = default;

  app::executors::Executors executors_;
  runtime_context::WaitGroup waitGroup_;
  std::optional<runtime_context::RuntimeContext> context_;
  std::shared_ptr<app::App> core_;
  bool stopped_ = false;
};

// The privileged RPC helper's server: registers this build's operations
// (once, for the serving process the environment describes then) and serves
// them on the loopback port, on `io`, the helper's own io_context, which its
// owner joins after Stop; Stop ends the listener. An acknowledged helper
// shutdown ends the process through its own quit signal (SIGTERM).
Status StartPrivilegedRpcServer(boost::asio::io_context& io, const std::string& port,
                                const Extras& extras = {});
void StopPrivilegedRpcServer();

}  // namespace lumora::app::composition
