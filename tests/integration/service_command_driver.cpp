// The runtime side of the privileged service-helper test: an App (built as
// the test build's runtime would be, without serving) that runs the service
// installation as the unprivileged user this program is started as. Its
// helper starter is the real one, pointed at the test's elevation tool and
// at the test build of the runtime as the helper.
//
//   service_command_driver <rpc port> <helper executable> <tool directory> <work directory>
//
// Prints "result: ok" or "result: <error>" and ends with 0 or 1. The
// in-process fallback, should it run, appends "fallback <action>" to
// <work directory>/fallback.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/app/app.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "privileged/helper/helper.hpp"
#include "privileged/operations/service_manager.hpp"
#include "privileged/rpc/rpc.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumora::Status;

class FallbackRecord final : public lumora::privileged::operations::ServiceManager {
 public:
  explicit FallbackRecord(fs::path path) : path_(std::move(path)) {}
  Status Install() override { return Record("install"); }
  Status Uninstall() override { return Record("uninstall"); }
  Status Start() override { return Record("start"); }
  Status Stop() override { return Record("stop"); }

 private:
  Status Record(const std::string& action) {
    const std::string line = "fallback " + action + "\n";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return lumora::Fail("unable to open " + path_.string());
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    return lumora::Ok();
  }
  fs::path path_;
};

// The real starter with the test's helper executable and elevation tool.
class TestStarter final : public lumora::privileged::helper::Starter {
 public:
  TestStarter(std::string executable, std::string tools)
      : executable_(std::move(executable)), tools_(std::move(tools)) {}
  lumora::Result<lumora::privileged::helper::TokenFile> Start(
      std::string_view scope, const lumora::privileged::helper::StartConfig& config) override {
    lumora::privileged::helper::StartConfig c = config;
    c.executable = executable_;
    c.searchPath = tools_;
    return lumora::privileged::helper::Start(lumora::platform::process_launcher::SystemLauncher(), scope, c);
  }

 private:
  std::string executable_;
  std::string tools_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr
        << "usage: service_command_driver <rpc port> <helper executable> <tool directory> <work directory>\n";
    return 2;
  }
  const fs::path work = argv[4];
  lumora::testing::test_support::InitLogger();
  lumora::privileged::rpc::SetPort(argv[1]);

  lumora::app::Components c;
  c.serviceManager = std::make_shared<FallbackRecord>(work / "fallback");
  c.privilegedHelperStarter = std::make_shared<TestStarter>(argv[2], argv[3]);

  auto setup =
      std::make_shared<lumora::foundation::setup::Setup>((work / ".setup.env").string(), work.string());
  setup->DataPath = (work / "data").string();
  setup->SslEnabled = false;
  fs::create_directories(setup->DataPath);
  auto preferences = std::make_shared<lumora::foundation::preferences::Preferences>();
  preferences->fileName = (work / "data" / ".preferences.env").string();
  lumora::testing::test_context::TestContext context;
  lumora::app::Options options;
  options.installLogCapture = false;
  context.records = {
      .application = lumora::foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"}),
      .setup = setup,
      .preferences = preferences,
      .device =
          std::make_shared<lumora::foundation::device::Device>((work / "data" / ".device.env").string()),
      .features = std::make_shared<lumora::foundation::features::Features>(
          (work / "data" / ".features.env").string()),
      .staticFiles = nullptr};
  context.role = {.serviceInstalled = false, .fromService = false, .serving = false};
  auto made = lumora::testing::app_fakes::NewApp(context, std::move(c), options);
  if (!made) {
    std::cout << "result: " << made.error().message() << std::endl;
    return 1;
  }
  std::shared_ptr<lumora::app::App> app = std::move(made).value();
  const Status done =
      app->runServiceCommandWithElevation("install", [&app] { return app->installServiceLocally(); });
  std::cout << "result: " << (done ? std::string("ok") : done.error().message()) << std::endl;
  app->Destroy();
  app.reset();
  return done ? 0 : 1;
}
