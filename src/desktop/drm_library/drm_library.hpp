#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/base/result.hpp"

// The DRM capture library, which is not part of this program: it is loaded
// at run time from a path, never linked. This component holds what checks
// a copy of it; the C loader stays inside its source.
namespace lumora::desktop::drm_library {

// The file name of the accepted library, as shipped in a release's "lib"
// directory.
inline constexpr std::string_view kLibraryFileName = "libdrmtap.so.0.5.4";
// The only accepted value of drmtap_version(): ABI 0.5.4, encoded as
// major * 65536 + minor * 256 + patch.
inline constexpr int drmtapVersion = 1284;

// Loads the library at `path` (every symbol resolved at once), requires all
// thirteen functions the program calls and the ABI 0.5.4, and unloads it
// again; it has no other effect. The errors:
//   "libdrmtap path is empty";
//   "load libdrmtap: <loader text>";
//   "missing libdrmtap symbol <name>: <loader text>";
//   "unsupported libdrmtap ABI <major>.<minor>.<patch>; expected 0.5.4".
// Loading runs the library's initialisers, so only a copy that belongs to
// this program's release is given here. Blocks while the library loads.
Status ProbeRuntimeLibrary(const std::filesystem::path& path);

}  // namespace lumora::desktop::drm_library
