#pragma once

// The clock now lives in foundation; this header forwards to it for code
// still written against the old place.
#include "foundation/clock/clock.hpp"  // IWYU pragma: export
