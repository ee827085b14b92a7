// The release catalogue's documents as the updater reads them: a record
// ("latest.json", "versions/<v>.json") or a list of records
// ("releases.json"), with their compatibility blocks and version texts.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "foundation/json_input/json_input.hpp"
#include "update/selfupdate/compatibility.hpp"
#include "update/selfupdate/release.hpp"

namespace {

namespace su = lumora::update::selfupdate;

void CheckRecord(const nlohmann::json& doc) {
  auto info = su::InfoFromJson(doc);
  if (!info) return;
  // What is read back from its own encoding is the same record.
  nlohmann::json again;
  su::InfoToJson(*info, again);
  auto round = su::InfoFromJson(again);
  LUMORA_FUZZ_CHECK(round.has_value());
  LUMORA_FUZZ_CHECK(round->version == info->version && round->path == info->path &&
                    round->sha256 == info->sha256 && round->signature == info->signature &&
                    round->size == info->size);
  if (su::validateInfo(*info) && !info->version.empty()) LUMORA_FUZZ_CHECK(info->sha256.size() == su::kSha256Size);

  // Every block, whatever it asks of the host, is answered with a verdict.
  const su::CompatibilityPolicy policy{
      .Host = {.OS = "linux", .Arch = "arm", .LibcFamily = "glibc", .LibcVersion = "2.36", .OSVersion = "12"},
      .RequireMetadata = true};
  if (lumora::Status st = info->CheckCompatibility(&policy); !st) LUMORA_FUZZ_CHECK(!st.error().message().empty());

  // Versions compare as an order: reflexive and antisymmetric.
  LUMORA_FUZZ_CHECK(su::compareVersion(info->version, info->version) == 0);
  LUMORA_FUZZ_CHECK(su::compareVersion(info->version, "1.2.3") == -su::compareVersion("1.2.3", info->version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = lumora::foundation::json_input::Parse(lumora::fuzz::AsText(data, size));
  if (!doc) return 0;
  if (doc->is_array()) {
    for (const auto& item : *doc) CheckRecord(item);
  } else {
    CheckRecord(*doc);
  }
  return 0;
}
