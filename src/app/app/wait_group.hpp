#pragma once

#include "app/runtime_context/wait_group.hpp"

namespace lumora::app {

// The process's shutdown wait group (see app/runtime_context/wait_group.hpp).
using runtime_context::WaitGroup;

}  // namespace lumora::app
