// The built-in scripts, in a file of their own: a program that runs only
// plain programs (the reboot program) links neither the embedded scripts'
// copies nor the crypto library that names them.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/process.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::platform::process_launcher {
namespace fs = std::filesystem;

Result<std::string> RunBuiltinScript(std::string_view fileName, const std::vector<std::string>& args) {
  auto path = foundation::utils::PrepareExecutable(fileName);
  if (!path) return std::move(path).error();

  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.emplace_back(foundation::utils::kScriptShell);
  argv.push_back(path->string());
  argv.insert(argv.end(), args.begin(), args.end());
  // The scripts have no use for any of the device's secrets.
  auto run = RunProcess(argv);

  std::error_code ec;
  if (!fs::remove(*path, ec) && ec) foundation::logger::Debugf("remove {}: {}", path->string(), ec.message());

  if (!run) return std::move(run).error();
  if (!run->Success()) {
    const std::string_view text = foundation::text::TrimSpace(run->output);
    return Fail(text.empty() ? run->StatusText() : std::string(text));
  }
  return std::move(run->output);
}

}  // namespace lumora::platform::process_launcher
