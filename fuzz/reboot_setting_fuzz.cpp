// The reboot setting as the daily reboot service reads it from the
// runtime's preferences file: the file's text, then AUTO_REBOOT_ENABLED and
// AUTO_REBOOT_TIME from it.
//
// Properties: no crash; a time that reads has hours 0 to 23 and minutes 0
// to 59 and reads back the same from its "%d:%d" form; a refused time names
// the part as written; a loaded setting schedules a valid daily entry or
// nothing, and never a reboot.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/fuzz_support.hpp"
#include "foundation/parser/parser.hpp"
#include "nightwarden/service/program.hpp"

namespace {

namespace service = lumora::nightwarden::service;

std::string& PreferencesFile() {
  static std::string file;
  return file;
}

void CheckTime(std::string_view text) {
  const auto time = service::parseTime24h(text);
  if (time) {
    LUMORA_FUZZ_CHECK(time->hours >= 0 && time->hours <= 23);
    LUMORA_FUZZ_CHECK(time->minutes >= 0 && time->minutes <= 59);
    const auto back = service::parseTime24h(fmt::format("{}:{}", time->hours, time->minutes));
    LUMORA_FUZZ_CHECK(back.has_value() && *back == *time);
    return;
  }
  const std::string& message = time.error().message();
  const auto colon = text.find(':');
  if (message == service::kErrTimeFormat) {
    LUMORA_FUZZ_CHECK(colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos);
  } else if (message.starts_with("invalid hours: ")) {
    LUMORA_FUZZ_CHECK(message == fmt::format(service::kErrInvalidHours, text.substr(0, colon)));
  } else {
    LUMORA_FUZZ_CHECK(message == fmt::format(service::kErrInvalidMinutes, text.substr(colon + 1)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  lumora::fuzz::QuietLogger();
  char dir[] = "/tmp/lumora-fuzz-reboot-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  PreferencesFile() = std::string(dir) + "/" + std::string(service::kPreferencesFileName);
  std::atexit([] { std::filesystem::remove_all(std::filesystem::path(PreferencesFile()).parent_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  CheckTime(text);
  (void)service::ParseEnabled(text);

  if (!lumora::foundation::parser::WriteFileAtomic(PreferencesFile(), text)) return 0;
  service::program p(service::program::Options{
      .preferencesFileName = PreferencesFile(),
      .reboot = [] { return lumora::Status(lumora::Fail("a reboot was asked for")); },
      .standardErrorLog = [](std::string_view) {},
      .clock = nullptr});
  if (p.loadAndSchedule()) {
    if (const auto entry = p.Schedule()) {
      int minute = -1;
      int hour = -1;
      LUMORA_FUZZ_CHECK(std::sscanf(entry->c_str(), "%d %d * * *", &minute, &hour) == 2);
      LUMORA_FUZZ_CHECK(hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59);
    }
  }
  return 0;
}
