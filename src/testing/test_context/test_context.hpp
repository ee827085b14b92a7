#pragma once

// Test-only: the runtime context of a test (app/runtime_context), in the
// shape the composition root gives the process. Every member is public and
// may be replaced before Context() is called: the records (kept in a
// directory of the test's own), the process role, the clock (the system's;
// a test that paces time sets a FakeClock), the random source (the
// system's), the process launcher (a FakeProcessLauncher that hands every
// start on to the system's; a test that runs no child points
// `processLauncher` elsewhere), the stop signal and the wait group, and the
// executors (its own, stopped by the destructor once everything built on
// them is gone; a test that sizes them gives its own with UseExecutors).
//
// The objects built on the context are released before the TestContext
// (declare it first in a fixture).

#include <filesystem>
#include <memory>
#include <optional>

#include "app/executors/executors.hpp"
#include "app/runtime_context/runtime_context.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/utils/process.hpp"
#include "testing/fake_process_launcher/fake_process_launcher.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::testing::test_context {

class TestContext {
 public:
  // The executors' sizes of a test: two io threads, the process's pool.
  static app::executors::Executors::Sizes TestSizes() {
    return {.ioThreads = 2, .blockingThreads = 8, .blockingQueue = 256};
  }

  // The records live in `dataDir`, or in a temporary directory of the
  // context's own (removed with it) when it is empty: the setup
  // (".setup.env", DataPath the directory, TLS off), the preferences
  // (".preferences.env", the defaults, not read), the device (".device.env")
  // and the features (".features.env"); the application is "T1", "ZK Lumora
  // Runtime".
  explicit TestContext(std::filesystem::path dataDir = {},
                       app::executors::Executors::Sizes sizes = TestSizes());
  ~TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  // The directory of the records.
  const std::filesystem::path& dir() const { return dir_; }
  std::string File(std::string_view name) const { return (dir_ / name).string(); }

  // The executors the context hands out: its own (made at the first use,
  // so that a context given others starts no thread of its own) unless
  // UseExecutors gave others, which then outlive every object built on the
  // context; null goes back to its own.
  app::executors::Executors& executors();
  void UseExecutors(app::executors::Executors* executors) { executors_ = executors; }

  // The system's random source, the context's unless a test sets another.
  static app::runtime_context::RandomSource SystemRandom();

  // A context of the members as they are now.
  app::runtime_context::RuntimeContext Context();

  app::runtime_context::Records records;
  app::runtime_context::ProcessRole role;
  std::shared_ptr<foundation::clock::Clock> clock = foundation::clock::SystemClock();
  app::runtime_context::RandomSource random = SystemRandom();
  fake_process_launcher::FakeProcessLauncher launcher;
  platform::process_launcher::ProcessLauncher* processLauncher = &launcher;
  foundation::utils::StopSignal stop;
  app::runtime_context::WaitGroup waitGroup;

 private:
  std::optional<test_support::TempDir> ownDir_;
  std::filesystem::path dir_;
  const app::executors::Executors::Sizes sizes_;
  std::optional<app::executors::Executors> ownExecutors_;
  app::executors::Executors* executors_ = nullptr;
};

}  // namespace lumora::testing::test_context
