#pragma once

#include <chrono>
#include <string>

namespace lumora::mediadevices::prop::detail {

// The default text of a duration: "0s", "250ns", "1.5µs", "33ms", "1.5s",
// "1m30s", "2h0m0s"; a negative duration starts with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// The default text of a 32-bit float: the shortest digits that read back as
// the same float, in exponent form ("1e+06", "1.5e-05") when the decimal
// exponent is below -4 or at least 6, else in plain form ("30", "29.97");
// "NaN", "+Inf", "-Inf".
std::string FormatFloat(float f);

}  // namespace lumora::mediadevices::prop::detail
