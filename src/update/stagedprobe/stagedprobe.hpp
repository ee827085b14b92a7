#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "foundation/build_tags/build_tags.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "update/selfupdate/compatibility.hpp"

// The staged compatibility probe: before a downloaded release replaces the
// running program, every ELF file of the staged tree must find its shared
// libraries (the staged "lib" directory first), and the staged executable,
// started in its probe mode, must print a probe record naming this
// program's update platform. The probe mode itself (the body of the
// executable's "-update-compatibility-probe" role) is here too.
//
// Every check blocks the calling thread (the blocking pool): up to the probe
// limit for the probe run and as long as ldd takes for each ELF file.
// Nothing is retried and the staged files are left as they are.
namespace lumora::update::stagedprobe {

// The probe mode's flag, the one argument the staged executable gets.
inline constexpr std::string_view kProbeFlag = "-update-compatibility-probe";
// The directory of a release's own shared libraries, beside its executable.
inline constexpr std::string_view kLibraryDirName = "lib";
// How long the staged executable may take to print its record.
inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(30);
inline constexpr std::int64_t kProbeSchema = 1;

// Members of the probe record.
inline constexpr std::string_view kKeySchema = "schema";
inline constexpr std::string_view kKeyVersion = "version";
inline constexpr std::string_view kKeyPlatform = "platform";
inline constexpr std::string_view kKeyCapabilities = "capabilities";
inline constexpr std::string_view kKeyFeatures = "features";

// The failure texts. The update results file every failure containing
// "compatibility probe" or "does not match host update platform" as an
// incompatible update: these texts stay as they are.
inline constexpr std::string_view kErrProbeTimedOut = "staged runtime compatibility probe timed out";
inline constexpr std::string_view kErrProbeFailed = "staged runtime compatibility probe failed";
inline constexpr std::string_view kErrProbeInvalidData =
    "staged runtime compatibility probe returned invalid data";
inline constexpr std::string_view kErrProbeIncomplete =
    "staged runtime compatibility probe returned an incomplete result";
inline constexpr std::string_view kErrNativeDependencies = "staged runtime native dependency check failed";
inline constexpr std::string_view kErrLibraryProbe = "runtime native library probe failed";

// The record the probe mode prints: one JSON object and a newline.
struct compatibilityProbeResult {
  std::int64_t Schema = kProbeSchema;
  std::string Version;   // major, minor and patch joined by dots
  std::string Platform;  // the program's update platform
  selfupdate::HostCapabilities Capabilities;
  foundation::build_tags::BuildTags Features;
};

// {"schema", "version", "platform", "capabilities" (the members of
// HostCapabilitiesJson), "features" {"remoteDesktop", "systray",
// "service"}}, in this order, on one line without the newline.
std::string compatibilityProbeJson(const compatibilityProbeResult& record);

// The record as the updater reads it back; other members are ignored.
struct stagedRuntimeProbeResult {
  std::int64_t Schema = 0;
  std::string Version;
  std::string Platform;
};

// Decodes the probe's whole output as one JSON object: a member that is
// null or absent stays unset, one of another type fails, and so does any
// text around the object (a warning line on standard error among them).
Result<stagedRuntimeProbeResult> decodeStagedRuntimeProbeResult(std::string_view output);

// The probe's environment: this process's, in its order, without the
// entries beginning with "LD_LIBRARY_PATH=" or "LC_ALL=", followed by
// "LD_LIBRARY_PATH=<libraryPath>" and "LC_ALL=C". (The launcher still takes
// the device's secrets out.)
std::vector<std::string> updateProbeEnvironment(const std::filesystem::path& libraryPath);

// Whether the platform needs the capture library beside the executable:
// the platform, trimmed and lower-cased, is "linux-amd64", "linux-arm64" or
// "linux-arm64-yocto-desktop", and the build has the remote desktop.
bool platformRequiresDRMTap(std::string_view platform);
// The same for a build with or without the remote desktop.
bool platformRequiresDRMTap(std::string_view platform, bool remoteDesktop);

// The shared-library test of a staging tree. Without an "ldd" in PATH (an
// absolute directory of it) the test passes. Every file of the tree whose
// first four bytes are "\x7fELF" (directories in lexical order, links not
// followed) is given to ldd with updateProbeEnvironment of the staged "lib":
//   - output with "not found": "<name> has missing shared libraries: <output>";
//   - ldd failed and said neither "not a dynamic executable" nor "statically
//     linked": "unable to resolve shared libraries for <name>: <failure>:
//     <output>" (name: the file's last path element; output trimmed).
// An entry that cannot be listed or opened ends the test with its error.
Status validateStagedNativeDependencies(platform::process_launcher::ProcessLauncher& launcher,
                                        const std::filesystem::path& stagingPath);

// Both tests on a staging directory: the dependency test (its failure as
// "staged runtime native dependency check failed: <cause>"), then the
// staged executable (the staging directory joined with the last element of
// `executablePath`) is run with kProbeFlag alone, in the staging directory,
// with updateProbeEnvironment of its "lib" as its whole environment,
// standard output and error captured together, and killed after `limit`:
//   - "staged runtime compatibility probe timed out";
//   - not started or not exit status 0: "staged runtime compatibility probe
//     failed: <failure>: <output>";
//   - output that does not decode: "staged runtime compatibility probe
//     returned invalid data: <cause>";
//   - schema other than 1, or a blank version or platform: "staged runtime
//     compatibility probe returned an incomplete result";
//   - a platform other than this program's update platform: "staged runtime
//     platform "<staged>" does not match host update platform "<ours>"".
Status validateStagedRuntimeCompatibility(platform::process_launcher::ProcessLauncher& launcher,
                                          const std::filesystem::path& executablePath,
                                          const std::filesystem::path& stagingPath,
                                          std::chrono::milliseconds limit = kProbeTimeout);

// The probe mode's body, for the running executable and standard output:
// where the platform needs it, the capture library "lib/libdrmtap.so.0.5.4"
// beside the executable must load (else "runtime native library probe
// failed: <cause>"); then the record of this program is written. Sets up
// no logger, settings or lock, and writes nothing else.
Status runUpdateCompatibilityProbe();
// The same for the executable at `executable`, writing to `out_fd`.
Status runUpdateCompatibilityProbe(const std::filesystem::path& executable, int out_fd);

}  // namespace lumora::update::stagedprobe
