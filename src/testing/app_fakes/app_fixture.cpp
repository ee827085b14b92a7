#include "testing/app_fakes/app_fixture.hpp"

#include <utility>

namespace lumora::testing::app_fakes {

app::Options TestOptions() {
  app::Options options;
  options.installLogCapture = false;
  return options;
}

Result<std::shared_ptr<app::App>> NewApp(test_context::TestContext& context, app::Components components,
                                         app::Options options) {
  return app::App::New(context.Context(), std::move(components), std::move(options));
}

}  // namespace lumora::testing::app_fakes
