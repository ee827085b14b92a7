// Lines per second that the logger writes to its files, from one and from
// several threads. Standard output is silenced so that only the file path
// is measured.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/logger/logger.hpp"

namespace {
namespace fs = std::filesystem;

lumora::foundation::logger::Logger* g_logger = nullptr;
fs::path g_dir;
std::atomic<double> g_rate_4_threads{0};

void BM_InfoToFile(benchmark::State& state) {
  for (auto _ : state) {
    g_logger->Infof("request {} served in {} ms from {}", state.iterations(), 12, "192.0.2.10");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoToFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.threads == 4) {
        auto it = r.counters.find("items_per_second");
        if (it != r.counters.end()) g_rate_4_threads = it->second.value;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "bench-logger-XXXXXX").string();
  g_dir = ::mkdtemp(tmpl.data());
  lumora::foundation::logger::Logger logger(
      lumora::foundation::logger::Config{.LogsPath = g_dir.string(), .Silent = true});
  g_logger = &logger;

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  std::printf("logger: %.0f lines/s to combine.log from 4 threads\n", g_rate_4_threads.load());
  return 0;
}
