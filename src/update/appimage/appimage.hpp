#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::update::selfupdate {
class SelfUpdate;
}  // namespace lumora::update::selfupdate

// The runtime run as an AppImage: one self-mounting executable file, which
// an update replaces by renames beside it instead of a directory.
namespace lumora::update::appimage {

inline constexpr std::string_view kErrNotRegular = "AppImage update path must be a regular file";
inline constexpr std::string_view kErrUnexpectedBackup = "refusing unexpected AppImage backup path";

// The AppImage this process runs from, when the environment says so
// consistently: APPIMAGE a regular file, and this executable inside APPDIR
// (all links resolved). Empty otherwise.
std::filesystem::path detectedAppImagePath();
std::filesystem::path validateAppImageEnvironment(std::string_view appImage, std::string_view appDir,
                                                  std::string_view executable);
// The updater's executable is the detected AppImage.
bool isAppImageUpdateTarget(const selfupdate::SelfUpdate& updater);

// A regular file, not a link.
Status requireRegularAppImageTarget(const std::filesystem::path& path);
// Removes a regular file; a missing one is fine, a link or anything else
// is refused with kErrUnexpectedBackup.
Status removeRegularUpdateFile(const std::filesystem::path& path);
// Flushes the directory's entries to storage.
Status syncDirectory(const std::filesystem::path& directory);

}  // namespace lumora::update::appimage
