#pragma once

#include <string>

namespace lumora::privileged::operations {

// The token the tests' servers are started with and their clients present.
inline const std::string kToken(64, 'e');

}  // namespace lumora::privileged::operations
