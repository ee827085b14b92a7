#include "common/fuzz_support.hpp"

#include "foundation/logger/logger.hpp"

namespace lumora::fuzz {

void QuietLogger() {
  foundation::logger::Config config;
  // A path below a regular file: the log files can never be created, so the
  // lines logged while fuzzing leave nothing behind.
  config.LogsPath = "/dev/null/lumora-fuzz-logs";
  config.Silent = true;
  foundation::logger::Init(std::move(config));
}

}  // namespace lumora::fuzz
