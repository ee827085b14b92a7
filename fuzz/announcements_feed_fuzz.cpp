// The announcements feed of the cloud service as the relay reads it: never a
// crash, and a feed it takes is passed on with the same items and times.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/announcements/feed.hpp"
#include "common/fuzz_support.hpp"
#include "foundation/json_input/json_input.hpp"

namespace {

using lumora::fuzz::AsText;
namespace announcements = lumora::app::announcements;

// A time that reads is written so that it reads back the same.
void CheckTime(std::string_view text) {
  auto t = announcements::ParseRFC3339(text);
  if (!t) return;
  auto written = announcements::FormatRFC3339(*t);
  LUMORA_FUZZ_CHECK(written.has_value());
  auto again = announcements::ParseRFC3339(*written);
  LUMORA_FUZZ_CHECK(again.has_value() && *again == *t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  if (size <= 40) CheckTime(text);

  auto feed = announcements::DecodeFeed(text);
  if (!feed) {
    LUMORA_FUZZ_CHECK(feed.error().message() == announcements::kErrInvalidResponse);
    return 0;
  }
  LUMORA_FUZZ_CHECK(!feed->serverTime.IsZero());
  // A feed that was taken is JSON, and its items are the items received.
  const auto received = lumora::foundation::json_input::Parse(text);
  LUMORA_FUZZ_CHECK(received.has_value() && received->is_object());
  const auto items = nlohmann::json::parse(feed->items, nullptr, /*allow_exceptions=*/false);
  LUMORA_FUZZ_CHECK(!items.is_discarded() && items == received->at("items"));

  auto encoded = announcements::EncodeFeed(*feed);
  if (!encoded) return 0;  // a time moved out of the years 0 to 9999
  const auto sent = lumora::foundation::json_input::Parse(*encoded);
  LUMORA_FUZZ_CHECK(sent.has_value() && sent->at("items") == received->at("items"));
  // No HTML character is written as itself.
  LUMORA_FUZZ_CHECK(encoded->find_first_of("<>&") == std::string::npos);
  auto again = announcements::DecodeFeed(*encoded);
  LUMORA_FUZZ_CHECK(again.has_value() && again->serverTime == feed->serverTime &&
                    again->nextChangeAt == feed->nextChangeAt && again->items == feed->items);
  return 0;
}
