#pragma once

#include <string_view>

// Values fixed when the program is built (generated build_info.cpp).
namespace lumora::foundation::application::detail {

extern const std::string_view kBuildMajor;
extern const std::string_view kBuildMinor;
extern const std::string_view kBuildPatch;
extern const std::string_view kBuildGitCommit;
extern const std::string_view kBuildGitBranch;
extern const std::string_view kBuildDate;
extern const std::string_view kBuildPackage;

}  // namespace lumora::foundation::application::detail
