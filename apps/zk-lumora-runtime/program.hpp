#pragma once

// The roles and steps of zk-lumora-runtime wired to the components of this
// build. The executable's main hands them to the entry point; the test build
// of the program (tests/integration) uses the same wiring.

#include "entry/dispatch/dispatch.hpp"
#include "entry/runtime_body/runtime_body.hpp"

namespace lumora::program {

// The entry point's hooks: the runtime body (completed by `body`) and the
// privileged RPC helper's server.
dispatch::Hooks ProgramHooks(runtime_body::Components body = {});

}  // namespace lumora::program
