#pragma once

#include <chrono>

namespace lumora::foundation::io_threads {

// How long the tests wait for what the threads must do.
inline constexpr auto kDeadline = std::chrono::seconds(10);

}  // namespace lumora::foundation::io_threads
