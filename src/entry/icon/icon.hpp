#pragma once

#include <string_view>

// The icons compiled into the program.
namespace lumora::entry::icon {

// The application icon: a PNG file of 32 by 32 pixels, the bytes valid for
// the life of the program.
std::string_view ApplicationIcon();

}  // namespace lumora::entry::icon
