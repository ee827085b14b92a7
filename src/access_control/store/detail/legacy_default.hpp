#pragma once

#include <string_view>

namespace lumora::access_control::store::detail {

// The factory-default administrator password of older databases (a build
// setting beside the deployment values, see cmake/Deployment.cmake). While
// the built-in administrator still has it, it must change it.
extern const std::string_view kLegacyDefaultPassword;

}  // namespace lumora::access_control::store::detail
