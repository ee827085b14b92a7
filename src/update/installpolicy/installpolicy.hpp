#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "update/selfupdate/selfupdate.hpp"

// The runtime's policy around a directory install: the staged package is
// checked against its manifest "update-manifest.json" (every file listed
// with its size and SHA-256, no links, no protected names), its pre-install
// actions run before the backup is taken and its post-install actions after
// the install.
namespace lumora::update::installpolicy {

inline constexpr std::string_view kManifestName = "update-manifest.json";
inline constexpr int updateManifestSchemaVersion = 2;
inline constexpr std::string_view kLegacyPackageVariable = "ZK_LUMORA_ALLOW_LEGACY_UPDATE_PACKAGE";
// Build setting: the staged program must pass the compatibility probe.
inline constexpr std::string_view requireStagedCompatibilityProbe = "true";

struct updatePackageManifestFile {
  std::string path;
  std::string sha256;
  std::optional<std::int64_t> size;  // absent or null: unset
};

struct updatePackageAction {
  std::string type;
  std::string path;
  std::string mode;
};

struct updatePackageManifest {
  std::int64_t schemaVersion = 0;
  std::vector<updatePackageManifestFile> files;
  std::vector<updatePackageAction> preInstall;
  std::vector<updatePackageAction> postInstall;
};

// The staged compatibility probe: (executable path, staging path).
using StagedProbe = std::function<Status(const std::filesystem::path&, const std::filesystem::path&)>;

// True when a path component is protected: after trimming blanks and
// lowering the case it is empty, a secret or state file of the runtime, or
// ends in ".key" or ".pem".
bool updatePackagePathPartForbidden(std::string_view part);
// The variable's value, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool envFlagEnabled(const char* name);
bool stagedCompatibilityProbeRequired();

// A manifest path cleaned with "/" separators; refused when empty, with "\"
// or ":", escaping the package or holding a protected component.
Result<std::string> cleanUpdateManifestPath(std::string_view path);
// Octal permission bits below 01000.
Result<mode_t> parseUpdateActionMode(std::string_view text);

struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};
Result<FileDigest> hashUpdateManifestFile(const std::filesystem::path& path);

Status validateUpdatePackagePath(std::string_view relative, const std::filesystem::path& entry);
// The manifest document in `text`: a JSON object (at most the outside-JSON
// nesting depth, else "malformed JSON") whose members have their types;
// nothing is checked against the staged files here.
Result<updatePackageManifest> decodeUpdatePackageManifest(std::string_view text);
// No manifest (nullopt) only when the legacy variable allows it.
Result<std::optional<updatePackageManifest>> readUpdatePackageManifest(const std::filesystem::path& staging);
Status validateUpdatePackageManifest(const std::filesystem::path& staging);
Status validateUpdatePackageManifestData(const std::filesystem::path& staging,
                                         const updatePackageManifest& manifest);
Status validateUpdatePackageActions(std::string_view kind, const std::vector<updatePackageAction>& actions);
Status validateUpdatePackageAction(std::string_view type, std::string_view path, std::string_view mode);

Status ensureUpdateActionCanRemove(const std::filesystem::path& target);
Status runUpdatePackageAction(const std::filesystem::path& base, std::string_view executable_name,
                              std::string_view type, std::string_view path, std::string_view mode);
// Actions in order; the first failure stops them (those that ran stay).
Status runUpdatePackageActions(const std::filesystem::path& executable,
                               const std::vector<updatePackageAction>& actions);

// The staging directory ".new" beside the executable: a directory holding
// the executable, with no links or protected names, matching its manifest,
// and passing `probe` when the probe is required (a required probe that is
// not given fails).
Status validateUpdateStagingForInstall(const std::filesystem::path& executable,
                                       const std::filesystem::path& staging, const StagedProbe& probe);

Status validateSelfUpdaterForInstall(const selfupdate::SelfUpdate* updater);
// Validates the staged package of `updater`, keeps its post-install actions
// for the update target and runs its pre-install actions.
Status prepareUpdateInstall(selfupdate::SelfUpdate* updater, const StagedProbe& probe);
// The same, handing a failure to the updater's install rejection: the
// before-install hook calls this.
void mustPrepareUpdateInstall(selfupdate::SelfUpdate* updater, const StagedProbe& probe);
// Runs, once, the post-install actions kept for the updater's target.
Status runPreparedUpdatePostInstallActions(selfupdate::SelfUpdate* updater);

}  // namespace lumora::update::installpolicy
