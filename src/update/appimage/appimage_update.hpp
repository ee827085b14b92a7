#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/base/result.hpp"
#include "update/selfupdate/compatibility.hpp"
#include "update/selfupdate/release.hpp"

namespace lumora::platform::process_launcher {
class ProcessLauncher;
}  // namespace lumora::platform::process_launcher
namespace lumora::update::selfupdate {
class SelfUpdate;
}  // namespace lumora::update::selfupdate

// The update of an AppImage: the release's AppImage artifact is found in
// the catalogue ("versions/<version>.json" of the channel), downloaded
// beside the running file with its size, SHA-256 and signature checked in
// one pass, checked to be a type-2 AppImage for this processor, probed, and
// swapped in by two renames with a backup ".<name>.old" that a failed
// post-install check puts back.
namespace lumora::update::appimage {

inline constexpr std::int64_t appImageMetadataLimit = 1048576;
inline constexpr std::int64_t appImageDownloadLimit = 1073741824;
inline constexpr std::chrono::seconds stagedRuntimeProbeTimeout{30};

// The AppImage artifact of a release.
struct appImageArtifact {
  std::string path;       // a file name under the channel's base address
  std::string sha256;     // raw, 32 bytes
  std::string signature;  // raw RSA PKCS #1 v1.5 signature over the digest
  std::int64_t size = 0;
  std::string modTime;
  std::optional<selfupdate::Compatibility> compatibility;
};

struct appImageReleaseMetadata {
  std::string version;
  std::optional<selfupdate::Compatibility> compatibility;
  std::optional<appImageArtifact> appImage;  // "artifacts"."appImage"
};

// The artifact's compatibility block, else the release's.
const std::optional<selfupdate::Compatibility>& appImageCompatibility(
    const appImageReleaseMetadata& metadata);

// The base, "/" and the platform (each a path segment), and "/" + channel
// for every channel but "stable".
Result<std::string> appImageReleaseBaseURL(std::string_view base, std::string_view platform,
                                           std::string_view channel);
// Reads the metadata at `url` (at most appImageMetadataLimit bytes), which
// must name `expectedVersion` and an acceptable artifact.
boost::asio::awaitable<Result<appImageReleaseMetadata>> fetchAppImageReleaseMetadata(
    std::string url, std::string expectedVersion, std::string caFile, std::stop_token stop);
// Trims the path in place; refuses a path with a directory part, "..", or
// not ending in ".appimage", a digest that is not 32 bytes, no signature, a
// size outside 1 byte to 1 GiB.
Status validateAppImageArtifact(appImageArtifact* artifact);
// Downloads the artifact beside `target` as ".<name>.update-*", hashing it
// as it is written; the verified file (mode 0755) is returned. Nothing is
// left behind on a failure.
boost::asio::awaitable<Result<std::filesystem::path>> downloadAndVerifyAppImage(
    std::string channelBase, appImageArtifact artifact, std::string publicKey, std::filesystem::path target,
    std::string caFile, std::stop_token stop);
// An ELF file with "AI" 2 at bytes 8 to 10, built for this processor.
Status validateAppImageFile(const std::filesystem::path& path);
// Runs the staged file's probe mode and checks its record against the
// platform (blocking, at most `timeout`).
Status validateStagedAppImageCompatibility(platform::process_launcher::ProcessLauncher& launcher,
                                           const std::filesystem::path& staged,
                                           std::string_view expectedPlatform,
                                           std::chrono::milliseconds timeout = stagedRuntimeProbeTimeout);
// Swaps the staged file in, keeping the old one as ".<name>.old" (removed
// after the checks unless `keepBackup`); a failed step or check puts the old
// one back.
Status replaceAppImageAtomicallyWithBackup(const std::filesystem::path& staged,
                                           const std::filesystem::path& target, bool keepBackup,
                                           const std::vector<std::function<Status()>>& checks);

// What the update runs with.
struct AppImageUpdateEnvironment {
  platform::process_launcher::ProcessLauncher& launcher;
  // Runs blocking work (the probe, the swap and the checks) off the
  // caller's thread and resumes with its outcome.
  std::function<boost::asio::awaitable<Status>(std::function<Status()>)> runBlocking;
  std::stop_token stop;
  // Extra trusted CA certificates for the release server; empty for the
  // system's alone.
  std::string caFile;
};

// The whole AppImage update of `version` on `channel`; the release carries
// the installed version.
boost::asio::awaitable<Result<selfupdate::Info>> runAppImageUpdateWithBackup(
    const AppImageUpdateEnvironment& env, const selfupdate::SelfUpdate* updater, std::string channel,
    std::string version, bool keepBackup, std::vector<std::function<Status()>> checks);

}  // namespace lumora::update::appimage
