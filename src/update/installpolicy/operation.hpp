#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "foundation/base/result.hpp"
#include "update/selfupdate/release.hpp"
#include "update/selfupdate/selfupdate.hpp"

// One install of a release with the runtime's guarantees around it: a
// usable update key first, the checks after the install, and the install
// directory put back from its backup when the install or a check fails
// after the backup was taken.
namespace lumora::update::installpolicy {

// A check run after a successful install; an empty one is skipped.
using PostInstallCheck = std::function<Status()>;
// The install itself (Run, RunVersion or RunInfo of the updater).
using InstallOperation = std::function<boost::asio::awaitable<Result<selfupdate::Info>>()>;

// The release the operation installed (empty when the install itself
// failed or found nothing to do) and how the operation ended.
struct SelfUpdateOutcome {
  selfupdate::Info release;
  Status status = Ok();
};

// Checks the updater (validateSelfUpdaterForInstall), notes the state of
// its backup directory, runs `install`, then the checks in order until one
// fails. On a failure after the backup changed, the install directory is
// rolled back; a failed rollback gives "<error>; rollback failed: <its
// error>". A rejection by the before-install hook ends the install before
// the backup is taken, so it is returned as it is, with nothing rolled back.
boost::asio::awaitable<SelfUpdateOutcome> runSelfUpdateOperation(selfupdate::SelfUpdate* updater,
                                                                 InstallOperation install,
                                                                 std::vector<PostInstallCheck> checks);
// The operation with Run(channel).
boost::asio::awaitable<SelfUpdateOutcome> runSelfUpdate(selfupdate::SelfUpdate* updater, std::string channel,
                                                        std::vector<PostInstallCheck> checks);
// The operation with RunVersion(channel, version).
boost::asio::awaitable<SelfUpdateOutcome> runSelfUpdateVersion(selfupdate::SelfUpdate* updater,
                                                               std::string channel, std::string version,
                                                               std::vector<PostInstallCheck> checks);

}  // namespace lumora::update::installpolicy
