#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace lumora::fuzz {

// The fuzzer's input as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message when a property of the code under test does
// not hold; libFuzzer records the input that led here as a crash.
[[noreturn]] inline void Violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

#define LUMORA_FUZZ_CHECK(cond)                   \
  do {                                            \
    if (!(cond)) ::lumora::fuzz::Violated(#cond); \
  } while (false)

// Makes the shared logger silent (and its files unwritable), so that inputs
// which are logged as bad cost no output and no disk.
void QuietLogger();

}  // namespace lumora::fuzz
