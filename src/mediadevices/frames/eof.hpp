#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.hpp"

namespace lumora::mediadevices::frames::io {

// The end-of-stream error of a reader: the reader will give no more items.
// EOFError carries the text and the code "EOF"; IsEOF recognises either, so
// a plain "EOF" error and a wrapped one both count.
inline constexpr std::string_view kErrEOF = "EOF";

inline Error EOFError() { return Error(std::string(kErrEOF), std::string(kErrEOF)); }
inline bool IsEOF(const Error& e) { return e.code() == kErrEOF || e.message() == kErrEOF; }

}  // namespace lumora::mediadevices::frames::io
