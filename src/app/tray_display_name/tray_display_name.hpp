#pragma once

#include <string>
#include <string_view>

namespace lumora::app::tray_display_name {

// A name from outside as the tray shows it: control characters (C0, DEL,
// C1) and format characters (Unicode category Cf) become spaces, runs of
// white space one space, no space at either end, at most 80 code points.
// Bytes that are not UTF-8 show as U+FFFD.
std::string trayDisplayName(std::string_view name);

}  // namespace lumora::app::tray_display_name
