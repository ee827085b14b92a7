// zk-lumora-runtime: the remote-access runtime.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "entry/data_paths/data_paths.hpp"
#include "entry/dispatch/dispatch.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/single_instance/single_instance.hpp"
#include "foundation/utils/runtime_mode.hpp"

namespace {

namespace dispatch = lumora::dispatch;
namespace logger = lumora::logger;

constexpr std::string_view kLockFileName = "app.lock";

// Stands in for the runtime body until that is built: the data directory,
// the single-instance lock and -v, in the body's order. Anything else is
// refused.
int InterimRuntimeBody() {
  dispatch::ProcessValues& pv = dispatch::Process();
  if (lumora::Status st =
          lumora::data_paths::prepareRuntimeDataPath(*pv.Setup, pv.currentRuntimeMode, pv.layout);
      !st) {
    logger::Error(st.error());
    return dispatch::kExitFailure;
  }
  std::optional<lumora::single_instance::LockFile> lock;
  if (!lumora::utils::IsUpdateHelperProcess()) {
    const std::string path =
        (std::filesystem::path(pv.Setup->DataPath) / std::string(kLockFileName)).string();
    auto taken = lumora::single_instance::CreateLockFile(path);
    if (!taken) {
      logger::Infof("App is already running ({}): {}", path, taken.error());
      return dispatch::kExitFailure;
    }
    lock = std::move(*taken);
  }
  if (pv.commandLine->values.v) {
    std::cout << pv.applicationData.version.String() << '\n' << std::flush;
    return dispatch::kExitOk;
  }
  std::cerr << "runtime body is not available in this build\n" << std::flush;
  return dispatch::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  dispatch::Hooks hooks;
  hooks.runtimeBody = InterimRuntimeBody;
  return dispatch::Main(argc, argv, hooks);
}
