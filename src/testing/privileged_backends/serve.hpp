#pragma once

#include "privileged/operations/operations.hpp"

// Test-only: the serving part of the programs that offer the privileged
// operations to a test in another process.
namespace lumora::testing::privileged_backends {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts later, so that ServeUntilQuit takes them. Call it first in main(),
// before any thread exists.
void BlockQuitSignals();

// Registers the operations of `config`, serves them on 127.0.0.1 at a free
// port with this process's token (rpc::CurrentAuthToken), prints
// "port <n>" on standard output once it serves, and returns 0 after SIGTERM
// or SIGINT (blocked with BlockQuitSignals beforehand). Returns 1, having
// said why on standard error, when the operations cannot be registered or
// served.
int ServeUntilQuit(privileged::operations::OperationsConfig config);

}  // namespace lumora::testing::privileged_backends
