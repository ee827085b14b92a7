#include "update/installpolicy/operation.hpp"

#include <utility>

#include <fmt/format.h>

#include "update/installpolicy/installpolicy.hpp"
#include "update/rollback/rollback.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// when a coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumora::update::installpolicy {

boost::asio::awaitable<SelfUpdateOutcome> runSelfUpdateOperation(selfupdate::SelfUpdate* updater,
                                                                 InstallOperation install,
                                                                 std::vector<PostInstallCheck> checks) {
  SelfUpdateOutcome outcome;
  if (Status valid = validateSelfUpdaterForInstall(updater); !valid) {
    outcome.status = std::move(valid);
    co_return outcome;
  }
  const std::string backup = updater->config().TmpOldPath.string();
  const rollback::updatePathState before = rollback::statUpdatePath(backup);

  Result<selfupdate::Info> installed = co_await install();
  if (installed) {
    outcome.release = std::move(installed).value();
    for (const PostInstallCheck& check : checks) {
      if (!check) continue;
      if (Status passed = check(); !passed) {
        outcome.status = std::move(passed);
        break;
      }
    }
  } else {
    outcome.status = Fail(std::move(installed).error());
  }

  if (!outcome.status && rollback::updatePathChanged(backup, before)) {
    if (Status restored = rollback::rollbackFailedUpdateInstall(*updater); !restored) {
      const Error& cause = outcome.status.error();
      Error combined(fmt::format("{}; rollback failed: {}", cause.message(), restored.error().message()),
                     cause.sys());
      if (!cause.code().empty()) combined.WithCode(cause.code());
      outcome.status = Fail(std::move(combined));
    }
  }
  co_return outcome;
}

boost::asio::awaitable<SelfUpdateOutcome> runSelfUpdate(selfupdate::SelfUpdate* updater, std::string channel,
                                                        std::vector<PostInstallCheck> checks) {
  InstallOperation install = [updater, channel = std::move(channel)] { return updater->Run(channel); };
  co_return co_await runSelfUpdateOperation(updater, std::move(install), std::move(checks));
}

boost::asio::awaitable<SelfUpdateOutcome> runSelfUpdateVersion(selfupdate::SelfUpdate* updater,
                                                               std::string channel, std::string version,
                                                               std::vector<PostInstallCheck> checks) {
  InstallOperation install = [updater, channel = std::move(channel), version = std::move(version)] {
    return updater->RunVersion(channel, version);
  };
  co_return co_await runSelfUpdateOperation(updater, std::move(install), std::move(checks));
}

}  // namespace lumora::update::installpolicy
