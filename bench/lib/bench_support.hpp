#pragma once

// Small pieces shared by the benchmark programs.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::bench {

// The value of "--<name>=<n>" among the arguments, `fallback` when it is not
// given.
inline long Option(int argc, char** argv, std::string_view name, long fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.starts_with(prefix)) return std::atol(argv[i] + prefix.size());
  }
  return fallback;
}

// The sample at fraction `p` (0 to 1) of the sorted samples, the nearest
// rank; 0 for no samples.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace lumora::bench
