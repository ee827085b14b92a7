#pragma once

#include <optional>
#include <string>

// Test-only: the X server an x11 test talks to. Under ctest the servers are
// the fixture's (scripts/xvfb_fixture, found through LUMORA_XVFB_DIR); a test
// program started by hand gets a private Xvfb of its own instead, stopped
// when the program ends.
namespace lumora::testing {

// The display name (":N") of a 1920x1080 Xvfb screen of the given depth (24
// or 16), or nothing when none can be had; XvfbProblem() then says why.
std::optional<std::string> XvfbDisplay(int depth = 24);
std::string XvfbProblem(int depth = 24);

}  // namespace lumora::testing
