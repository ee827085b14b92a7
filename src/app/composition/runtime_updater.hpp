#pragma once

#include <memory>

#include "app/app/ports.hpp"
#include "app/composition/composition.hpp"
#include "app/runtime_context/runtime_context.hpp"
#include "foundation/base/result.hpp"
#include "privileged/operations/service_manager.hpp"

// The application core's updater port on the runtime's self-update
// (app/updates): the factory the composition gives the core.
namespace lumora::app::composition {

// Builds the process's updater for the core: the release server (or the
// catalogue root `settings` names) and key of this build, the running executable, the context's executors,
// clock and launcher, and the hooks the core hands over in `config`. `context` and the stop signal in it
// outlive the updater. An error: the update key does not load.
Result<std::shared_ptr<app::Updater>> NewRuntimeUpdater(
    const runtime_context::RuntimeContext& context, const app::UpdaterConfig& config,
    std::shared_ptr<privileged::operations::ServiceManager> services,
    std::vector<std::string> restartArguments, const UpdateSettings& settings = {});

}  // namespace lumora::app::composition
