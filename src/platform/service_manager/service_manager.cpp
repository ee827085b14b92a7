#include "platform/service_manager/service_manager.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace lumora::platform::service_manager {

bool IsNotInstalled(const Error& error) { return error.code() == kCodeNotInstalled; }

bool IsFailedState(const Error& error) { return error.code() == kCodeFailedState; }

Status Control(ServiceManager& manager, const Definition& definition, std::string_view action) {
  if (action == kActionStart) return manager.Start(definition.Name);
  if (action == kActionStop) return manager.Stop(definition.Name);
  if (action == kActionRestart) return manager.Restart(definition.Name);
  if (action == kActionInstall) return manager.Install(definition);
  if (action == kActionUninstall) return manager.Uninstall(definition.Name);
  return Fail(fmt::format(fmt::runtime(kErrUnknownAction), action));
}

namespace {

// Blocks SIGTERM and SIGINT for the calling thread (and the threads it
// starts from now on) and gives the mask back at the end of its life, after
// taking the signals of the two that are still pending, so that a second
// stop request that came during Stop does not end the process with the
// default action once the mask is back.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    ok_ = ::pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
  }
  ~BlockedStopSignals() {
    if (!ok_) return;
    const timespec zero{};
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

  bool ok() const { return ok_; }
  const sigset_t& set() const { return set_; }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  bool ok_ = false;
};

}  // namespace

Status RunService(Program& program) {
  BlockedStopSignals blocked;
  if (!blocked.ok()) return Fail("block the stop signals: failed");
  LUMORA_TRY(program.Start());
  for (;;) {
    int signal = 0;
    const int rc = ::sigwait(&blocked.set(), &signal);
    if (rc == 0) break;
    if (rc != EINTR) {
      // Nothing will stop the service now; stop it rather than leave it
      // running behind a failed call.
      Error error = Error::FromErrno("wait for a stop signal", rc);
      (void)program.Stop();
      return Fail(std::move(error));
    }
  }
  return program.Stop();
}

}  // namespace lumora::platform::service_manager
