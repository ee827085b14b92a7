// The dotenv reader and the settings records built from it (setup,
// preferences, device, features), and the preferences' JSON form.
//
// Properties: no crash; a table written by SerializeEnv reads back to
// itself; a record filled from the text and saved in its file form reads
// back to the same values.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/json_input/json_input.hpp"
#include "foundation/parser/parser.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"

namespace {

namespace parser = lumora::foundation::parser;

// No file: every record reads from the fuzzer's table only.
constexpr const char* kNoFile = "/nonexistent-lumora-fuzz/settings.env";

parser::Lookup TableLookup(const parser::EnvTable& table) {
  return [&table](std::string_view name) -> std::optional<std::string> {
    auto it = table.find(std::string(name));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// Fills `first` from the table, writes it as a settings file would hold it,
// reads that into `second` and checks both hold the same values.
template <class R>
void RoundTrip(R& first, R& second, const parser::EnvTable& table) {
  const parser::Fields fields = first.Fields();
  (void)parser::parse(fields, TableLookup(table));
  parser::EnvTable saved;
  for (const auto& field : fields) {
    if (!field.envName.empty()) saved[std::string(field.envName)] = parser::formatEnvValue(field);
  }
  auto reread = parser::ParseEnvText(parser::SerializeEnv(saved), "saved");
  LUMORA_FUZZ_CHECK(reread.has_value());
  const parser::Fields again = second.Fields();
  (void)parser::parse(again, TableLookup(*reread));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].envName.empty()) continue;  // default-only: not in the file
    LUMORA_FUZZ_CHECK(parser::formatEnvValue(fields[i]) == parser::formatEnvValue(again[i]));
  }
}

void PreferencesJson(std::string_view text) {
  auto doc = lumora::foundation::json_input::Parse(text);
  if (!doc) return;
  lumora::foundation::preferences::Preferences p;
  try {
    doc->get_to(p);
  } catch (const nlohmann::json::exception&) {
    return;  // documented: a member of the wrong type throws
  }
  const nlohmann::json written = p;
  lumora::foundation::preferences::Preferences back;
  written.get_to(back);
  LUMORA_FUZZ_CHECK(back == p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  PreferencesJson(text);

  auto table = parser::ParseEnvText(text, "fuzz");
  if (!table) return 0;
  auto reread = parser::ParseEnvText(parser::SerializeEnv(*table), "serialized");
  LUMORA_FUZZ_CHECK(reread.has_value());
  LUMORA_FUZZ_CHECK(*reread == *table);

  {
    lumora::foundation::setup::Setup a(kNoFile, "/nonexistent-lumora-fuzz");
    lumora::foundation::setup::Setup b(kNoFile, "/nonexistent-lumora-fuzz");
    RoundTrip(a, b, *table);
  }
  {
    lumora::foundation::preferences::Preferences a;
    lumora::foundation::preferences::Preferences b;
    RoundTrip(a, b, *table);
    LUMORA_FUZZ_CHECK(a == b);
  }
  {
    lumora::foundation::device::Device a(kNoFile);
    lumora::foundation::device::Device b(kNoFile);
    RoundTrip(a, b, *table);
  }
  {
    lumora::foundation::features::Features a(kNoFile);
    lumora::foundation::features::Features b(kNoFile);
    RoundTrip(a, b, *table);
  }
  return 0;
}
