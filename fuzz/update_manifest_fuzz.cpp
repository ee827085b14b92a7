// The package manifest "update-manifest.json" of a staged release as the
// install policy reads it, and the checks of its paths and actions.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz_support.hpp"
#include "update/installpolicy/installpolicy.hpp"

namespace {

namespace ip = lumora::update::installpolicy;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = ip::decodeUpdatePackageManifest(lumora::fuzz::AsText(data, size));
  if (!manifest) return 0;
  for (const auto& file : manifest->files) {
    auto clean = ip::cleanUpdateManifestPath(file.path);
    if (!clean) continue;
    // A path that passes names a place strictly inside the package, never a
    // protected file.
    const std::string& path = *clean;
    LUMORA_FUZZ_CHECK(!path.empty() && path != "." && path != "..");
    LUMORA_FUZZ_CHECK(!path.starts_with("/") && !path.starts_with("../"));
    LUMORA_FUZZ_CHECK(path.find("/../") == std::string::npos && !path.ends_with("/.."));
    LUMORA_FUZZ_CHECK(path.find('\\') == std::string::npos && path.find(':') == std::string::npos);
    for (std::size_t start = 0; start <= path.size();) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      LUMORA_FUZZ_CHECK(!ip::updatePackagePathPartForbidden(std::string_view(path).substr(start, end - start)));
      start = end + 1;
    }
  }
  for (const auto* actions : {&manifest->preInstall, &manifest->postInstall}) {
    if (!ip::validateUpdatePackageActions("preInstall", *actions)) continue;
    for (const auto& action : *actions) {
      // An accepted mode is a plain permission, never set-id or sticky.
      if (action.mode.empty()) continue;
      auto mode = ip::parseUpdateActionMode(action.mode);
      if (mode && action.type == "chmod") LUMORA_FUZZ_CHECK((*mode & 07000) == 0);
    }
  }
  return 0;
}
