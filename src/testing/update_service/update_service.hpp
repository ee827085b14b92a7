#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "testing/stand_ins/systemctl.hpp"
#include "testing/test_cloud/test_cloud.hpp"

// Test-only: the pieces of an update of the runtime installed as a system
// service, shared by its end-to-end test and its downtime benchmark. A
// release is a zip of the install's files with their manifest, signed with
// the build's update key and published on the test cloud's HTTPS server
// under the catalogue root the test build reads; the install is a
// directory with the runtime and the daily reboot program (the guard)
// beside it; the service is the systemctl stand-in playing the runtime's
// unit.
namespace lumora::testing::update_service {

// The runtime's service unit (the update guard stops and starts it).
inline constexpr std::string_view kRuntimeUnit = "V48817.63.service";
// The installed program's name and the guard program beside it.
inline constexpr std::string_view kRuntimeName = "zk-lumora-runtime";
inline constexpr std::string_view kGuardName = "nightwarden";
// The DRM capture library the runtime of this platform loads from "lib".
inline constexpr std::string_view kDrmLibraryName = "libdrmtap.so.0.5.4";
// The guard's state and the update result in the data directory.
inline constexpr std::string_view kGuardTransaction = "update-guard/.update-guard.json";
inline constexpr std::string_view kResultFile = ".last-update-result.json";
inline constexpr std::string_view kManifestName = "update-manifest.json";

struct ReleaseFile {
  std::string name;
  std::string data;
  unsigned mode = 0644;
};

// The release's manifest "update-manifest.json": each of the files with its
// digest and size.
ReleaseFile Manifest(const std::vector<ReleaseFile>& files);
// A zip archive of the files, in order, and their manifest.
std::string PackRelease(const std::vector<ReleaseFile>& files);

// Publishes `artifact` as release `version` of `channel` for this host's
// update platform, below `root` (the path of the catalogue root): the
// channel's "latest.json" and "versions/<version>.json" carry its record,
// signed with the RSA key of the PEM file `privateKey`, with this host's
// compatibility block, and the archive is served beside them.
Status PublishRelease(test_cloud::TestCloud& cloud, std::string_view root, std::string_view channel,
                      std::string_view version, const std::string& artifact,
                      const std::filesystem::path& privateKey);

// The program's bytes as a type-2 AppImage: "AI" 2 at bytes 8 to 10.
std::string AsAppImage(std::string program);
// Publishes the AppImage `image` as release `version` of `channel` as
// PublishRelease does, the channel's "latest.json" naming the release and
// "versions/<version>.json" carrying the AppImage artifact, its digest
// signed with the key of `privateKey`.
Status PublishAppImageRelease(test_cloud::TestCloud& cloud, std::string_view root, std::string_view channel,
                              std::string_view version, const std::string& image,
                              const std::filesystem::path& privateKey);

// A digest of the whole tree under `root` (every entry's relative path,
// type, permission bits, and a regular file's content or a link's target),
// leaving out the top-level entries named in `skip`.
std::string TreeDigest(const std::filesystem::path& root, const std::vector<std::string>& skip = {});
// The entries the digest is made of, one line each ("<path> <mode in octal>
// <content digest or link target>"), sorted.
std::vector<std::string> TreeEntries(const std::filesystem::path& root,
                                     const std::vector<std::string>& skip = {});

// The files of an install: the runtime `runtime` as "zk-lumora-runtime"
// and the guard program `guard` beside it (mode 0755), and the DRM capture
// library `drmLibrary` in "lib" (its probe mode loads it).
std::vector<ReleaseFile> RuntimeFiles(const std::filesystem::path& runtime,
                                      const std::filesystem::path& guard,
                                      const std::filesystem::path& drmLibrary);
// Writes the files below `install` with their modes, and their manifest, as
// the install of a release holds them; the runtime's path.
std::filesystem::path Install(const std::filesystem::path& install, std::vector<ReleaseFile> files);

// The environment of the runtime as its service runs it: ZK_LUMORA_FROM_SERVICE,
// the data and logs directories, free web ports (unless `extra` names
// them), a home inside `home`, this process's PATH (the stand-ins first)
// and the variables in `extra` ("NAME=value").
std::vector<std::string> ServiceEnvironment(const std::filesystem::path& data,
                                            const std::filesystem::path& logs,
                                            const std::filesystem::path& home,
                                            const std::vector<std::string>& extra = {});

}  // namespace lumora::testing::update_service
