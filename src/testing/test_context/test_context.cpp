#include "testing/test_context/test_context.hpp"

#include <utility>

#include "foundation/crypto/crypto.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "platform/process_launcher/process_launcher.hpp"

namespace lumora::testing::test_context {

TestContext::TestContext(std::filesystem::path dataDir, app::executors::Executors::Sizes sizes)
    : launcher(platform::process_launcher::SystemLauncher()), sizes_(sizes) {
  if (dataDir.empty()) {
    ownDir_.emplace("lumora-context-");
    dir_ = ownDir_->path();
  } else {
    dir_ = std::move(dataDir);
  }
  records.application = foundation::application::New({.Code = "T1", .Name = "ZK Lumora Runtime"});
  records.setup = std::make_shared<foundation::setup::Setup>(File(".setup.env"), dir_.string());
  records.setup->DataPath = dir_.string();
  records.setup->SslEnabled = false;
  records.preferences = std::make_shared<foundation::preferences::Preferences>();
  records.preferences->fileName = File(".preferences.env");
  records.device = std::make_shared<foundation::device::Device>(File(".device.env"));
  records.features = std::make_shared<foundation::features::Features>(File(".features.env"));
}

TestContext::~TestContext() {
  if (ownExecutors_) ownExecutors_->Stop();
}

app::executors::Executors& TestContext::executors() {
  if (executors_ != nullptr) return *executors_;
  if (!ownExecutors_) ownExecutors_.emplace(sizes_);
  return *ownExecutors_;
}

app::runtime_context::RandomSource TestContext::SystemRandom() {
  return [](std::size_t n) { return foundation::crypto::GenerateRandomBytes(n); };
}

app::runtime_context::RuntimeContext TestContext::Context() {
  return app::runtime_context::RuntimeContext({
      .executors = &executors(),
      .clock = clock,
      .launcher = processLauncher,
      .random = random,
      .records = records,
      .role = role,
      .stop = &stop,
      .waitGroup = &waitGroup,
  });
}

}  // namespace lumora::testing::test_context
