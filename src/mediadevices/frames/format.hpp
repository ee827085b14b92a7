#pragma once

#include <string>

namespace lumora::mediadevices::frames::frame {

// The name of a pixel format (such as "RGBA"); empty when unknown.
using Format = std::string;

}  // namespace lumora::mediadevices::frames::frame
