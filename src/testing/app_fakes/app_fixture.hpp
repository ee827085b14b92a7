#pragma once

// Test-only: the one way tests and benchmarks build an `App`: on a test
// context (testing/test_context: records of the test's own, the executors,
// the clock, the random source, the fake process launcher, the stop signal
// and the wait group), with the components and options the test chooses.

#include <memory>

#include "app/app/app.hpp"
#include "app/app/ports.hpp"
#include "foundation/base/result.hpp"
#include "testing/test_context/test_context.hpp"

namespace lumora::testing::app_fakes {

// The options of a test's App: the log capture is not installed (the
// test's logger stays where it is); everything else as in production.
app::Options TestOptions();

// Builds the App on `context` as it is now (its records, role, clock and
// so on); the context outlives the App.
Result<std::shared_ptr<app::App>> NewApp(test_context::TestContext& context, app::Components components,
                                         app::Options options = TestOptions());

}  // namespace lumora::testing::app_fakes
