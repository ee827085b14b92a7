#pragma once

// The runtime context: what every part of a runtime process shares and
// nothing reaches for on its own. It is made once, in the composition root
// (app/composition), from the values the entry point hands over, and passed
// by reference to the `App` and to each component that needs one of its
// members. It lives in src/app beside the executors (app/executors) because
// it bundles them with the rest of the process's shared state:
//   - the executors (app::executors::Executors): the io_context and its
//     threads, the one bounded blocking pool, the media loop (the GLib
//     thread of the WebRTC stack) and the joiner of the threads whose owner
//     cannot join them;
//   - the clock (foundation/clock) every wait, deadline and time stamp of
//     the process is read from;
//   - the process launcher (platform/process_launcher) every child is
//     started with;
//   - the cryptographic random source;
//   - the settings records the process reads (application data, setup,
//     preferences, device, features, the embedded static files);
//   - what the process is (ProcessRole);
//   - the process's one stop signal, and the wait group its shutdown is
//     waited for on.
//
// A RuntimeContext holds no state of its own: it refers to what its maker
// owns (the composition's runtime in production, the test context of
// src/testing in tests), which outlives every object given the context, and
// it may be copied freely as a view of the same members. Components of the
// lower areas cannot include app: they take only the members they need, by
// reference, from the component that builds them here.
//
// Thread contract: the accessors may be called from any thread; the members
// keep their own contracts (the records their locks, the executors theirs).

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/runtime_context/wait_group.hpp"
#include "foundation/application/application.hpp"
#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio
namespace lumora::app::executors {
class Executors;
}  // namespace lumora::app::executors
namespace lumora::foundation::clock {
class Clock;
}  // namespace lumora::foundation::clock
namespace lumora::foundation::device {
class Device;
}  // namespace lumora::foundation::device
namespace lumora::foundation::features {
class Features;
}  // namespace lumora::foundation::features
namespace lumora::foundation::io_threads {
class BlockingPool;
class ThreadJoiner;
}  // namespace lumora::foundation::io_threads
namespace lumora::foundation::preferences {
class Preferences;
}  // namespace lumora::foundation::preferences
namespace lumora::foundation::setup {
class Setup;
}  // namespace lumora::foundation::setup
namespace lumora::foundation::utils {
class EmbedFS;
class StopSignal;
}  // namespace lumora::foundation::utils
namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher
namespace lumora::tunnel::webrtc_stack {
class MediaLoop;
}  // namespace lumora::tunnel::webrtc_stack

namespace lumora::app::runtime_context {

// The settings records of the process, loaded once before the core is
// built. Shared: the core and the components that keep a record hold it as
// long as they live; every record keeps its own lock.
struct Records {
  foundation::application::Application application;
  std::shared_ptr<foundation::setup::Setup> setup;
  std::shared_ptr<foundation::preferences::Preferences> preferences;
  std::shared_ptr<foundation::device::Device> device;
  std::shared_ptr<foundation::features::Features> features;
  // The embedded web interface and tools; null when this build has none.
  std::shared_ptr<const foundation::utils::EmbedFS> staticFiles;
};

// What the process is, as the entry point found it.
struct ProcessRole {
  // The runtime's system service is installed on this machine.
  bool serviceInstalled = false;
  // This process was started by the service's supervisor.
  bool fromService = false;
  // This process serves (web routes, discovery, network rules, the stop
  // task); false for a one-shot run such as an update.
  bool serving = false;
};

// n bytes of a cryptographic random source.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;

class RuntimeContext {
 public:
  // Every member given is required and outlives the context and whatever it
  // is handed to; `clock` and `random` must be set.
  struct Members {
    executors::Executors* executors = nullptr;
    std::shared_ptr<foundation::clock::Clock> clock;
    platform::process_launcher::ProcessLauncher* launcher = nullptr;
    RandomSource random;
    Records records;
    ProcessRole role;
    foundation::utils::StopSignal* stop = nullptr;
    WaitGroup* waitGroup = nullptr;
  };

  // Asserts that every member is set.
  explicit RuntimeContext(Members members);

  // The executors, and each of them.
  executors::Executors& executors() const { return *m_.executors; }
  boost::asio::io_context& io() const;
  foundation::io_threads::BlockingPool& blocking() const;
  foundation::io_threads::ThreadJoiner& threads() const;
  tunnel::webrtc_stack::MediaLoop& media() const;

  // The clock, and the same shared for the components that keep it.
  foundation::clock::Clock& clock() const { return *m_.clock; }
  const std::shared_ptr<foundation::clock::Clock>& sharedClock() const { return m_.clock; }
  platform::process_launcher::ProcessLauncher& launcher() const { return *m_.launcher; }
  const RandomSource& random() const { return m_.random; }

  const Records& records() const { return m_.records; }
  const foundation::application::Application& application() const { return m_.records.application; }
  const std::shared_ptr<foundation::setup::Setup>& setup() const { return m_.records.setup; }
  const std::shared_ptr<foundation::preferences::Preferences>& preferences() const {
    return m_.records.preferences;
  }
  const std::shared_ptr<foundation::device::Device>& device() const { return m_.records.device; }
  const std::shared_ptr<foundation::features::Features>& features() const { return m_.records.features; }
  const std::shared_ptr<const foundation::utils::EmbedFS>& staticFiles() const {
    return m_.records.staticFiles;
  }
  const ProcessRole& role() const { return m_.role; }

  // The process's one stop signal (closed once, from anywhere) and its
  // token.
  foundation::utils::StopSignal& stopSignal() const { return *m_.stop; }
  std::stop_token stopToken() const;
  WaitGroup& waitGroup() const { return *m_.waitGroup; }

 private:
  Members m_;
};

}  // namespace lumora::app::runtime_context
