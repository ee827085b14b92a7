#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Lexical path operations on "/"-separated paths. None of them touches the
// file system.
namespace lumora::foundation::utils {

// The shortest equivalent path: repeated separators collapsed, "." elements
// dropped, each ".." removed with the element before it (at the root it is
// dropped, in a relative path it is kept when nothing precedes it), no
// trailing separator except for "/" itself; "" gives ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// What precedes the last "/", as written: "/a/b" gives "/a", "/a" gives "/"
// and a path without "/" gives ".". A clean path gives a clean path.
std::string DirName(std::string_view path);

// What follows the last "/", as written; the whole path when it has none.
std::string BaseName(std::string_view path);

}  // namespace lumora::foundation::utils
