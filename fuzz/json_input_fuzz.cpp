// The shared parser of outside JSON: bounded depth, never a crash, and the
// same answer as nlohmann's own parser wherever the depth allows.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "foundation/json_input/json_input.hpp"

namespace {

using lumora::fuzz::AsText;

// Nesting depth of a document already limited to kMaxDepth, so the
// recursion here is shallow.
std::size_t Depth(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, Depth(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  auto parsed = lumora::foundation::json_input::Parse(text);
  auto ordered = lumora::foundation::json_input::ParseOrdered(text);
  LUMORA_FUZZ_CHECK(parsed.has_value() == ordered.has_value());
  if (!parsed) {
    const std::string& message = parsed.error().message();
    // The error names a byte position, never the received text.
    LUMORA_FUZZ_CHECK(message == lumora::foundation::json_input::kErrTooDeep ||
                      message.starts_with(lumora::foundation::json_input::kErrSyntax));
    if (message.starts_with(lumora::foundation::json_input::kErrSyntax)) {
      LUMORA_FUZZ_CHECK(!nlohmann::json::accept(text));
    }
    return 0;
  }
  LUMORA_FUZZ_CHECK(Depth(*parsed) <= lumora::foundation::json_input::kMaxDepth);
  // Within the limit the result is what nlohmann's parser gives.
  const auto plain = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  LUMORA_FUZZ_CHECK(!plain.is_discarded());
  LUMORA_FUZZ_CHECK(plain == *parsed);
  // Its text form reads back to a value of the same text form (numbers too
  // large for a double are written as null, so the value itself may differ).
  const std::string dumped = parsed->dump();
  auto again = lumora::foundation::json_input::Parse(dumped);
  LUMORA_FUZZ_CHECK(again.has_value() && again->dump() == dumped);
  return 0;
}
