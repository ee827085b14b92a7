#pragma once

#include <chrono>

namespace lumora::remote_desktop::cursor {

// How long the tests wait for what the cursor must send (before Scaled()).
inline constexpr std::chrono::milliseconds kDeadline{5000};

}  // namespace lumora::remote_desktop::cursor
