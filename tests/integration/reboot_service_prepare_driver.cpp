// A privileged RPC server of supervisor scope whose daily-reboot preparation
// is the real installer over an in-memory service manager, for the test
// that asks it from another process:
//
//   reboot_service_prepare_driver <work directory>
//
// The reboot service is installed and running with the executable
// <work directory>/nightwarden. After each preparation the manager's calls
// so far are written to <work directory>/calls.txt, one "<op> <name>" a
// line. It prints "port <n>" once it serves, then its log lines, on standard
// output, and ends on SIGTERM or SIGINT.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "nightwarden/installer/installer.hpp"
#include "platform/service_manager/reboot_service.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/operations/policy.hpp"
#include "testing/fake_service_manager/fake_service_manager.hpp"
#include "testing/privileged_backends/serve.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = lumora::privileged::operations;
namespace installer = lumora::nightwarden::installer;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: reboot_service_prepare_driver <work directory>\n";
    return 2;
  }
  const fs::path work = argv[1];
  lumora::testing::privileged_backends::BlockQuitSignals();
  lumora::testing::test_support::InitLogger();

  auto manager = std::make_shared<lumora::testing::fake_service_manager::FakeServiceManager>();
  lumora::platform::service_manager::Definition definition =
      lumora::platform::service_manager::ServiceConfig(work.string());
  manager->SetInstalled(definition, lumora::testing::fake_service_manager::FakeState::kRunning);
  auto reboot =
      std::make_shared<installer::Installer>(manager, definition, lumora::foundation::clock::SystemClock());

  ops::OperationsConfig config;
  config.process = ops::ServingProcess::Supervisor();
  config.nightWardenPrepareForUpdate = [reboot, manager, work] {
    lumora::Status st = reboot->stopAndUninstall();
    std::string log;
    for (const std::string& call : manager->CallLog()) log += call + "\n";
    lumora::testing::test_support::WriteFile(work / "calls.txt", log);
    return st;
  };
  return lumora::testing::privileged_backends::ServeUntilQuit(std::move(config));
}
