#pragma once

#include <string>
#include <string_view>

namespace lumora::foundation::printable {

// Keeps only printable characters: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Tabs, line breaks, other spaces, control and
// format characters are dropped; each byte that does not start a valid UTF-8
// sequence becomes U+FFFD, which is kept.
std::string SanitizePrintable(std::string_view text);

}  // namespace lumora::foundation::printable
