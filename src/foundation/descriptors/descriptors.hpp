#pragma once

#include <cstddef>
#include <optional>

#include "foundation/base/result.hpp"

// The process's file descriptors: its open-file limit and how many it may
// still open. Whatever makes the process hold many descriptors at a
// request's bidding checks here first and refuses while fewer than its
// reserve are left, so that running out never reaches a library that
// aborts on it.
namespace lumora::foundation::descriptors {

// Raises the soft open-file limit to the hard one; done once at start-up,
// before any thread is started. Returns the soft limit in force afterwards.
Result<std::size_t> RaiseOpenFileLimit();

// The descriptors the process has open now.
Result<std::size_t> OpenDescriptors();

// How many more descriptors the process may open under its soft limit (0
// when it is at or over it); nothing when either cannot be read.
std::optional<std::size_t> FreeDescriptors();

}  // namespace lumora::foundation::descriptors
