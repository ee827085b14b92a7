// Installing and removing the runtime's system service from a runtime that
// may not be root: through a privileged endpoint of a service scope (the
// service supervisor, or an on-demand "service" helper started for the one
// command), else in-process with the service manager's own elevation.

#include <fmt/format.h>

#include "app/app/app.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/runtime_mode.hpp"
#include "privileged/helper/helper.hpp"
#include "privileged/operations/client.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/operations/policy.hpp"
#include "privileged/operations/service_manager.hpp"
#include "privileged/rpc/token.hpp"

namespace lumora::app {
namespace {

namespace ops = privileged::operations;
using namespace std::chrono_literals;

// How long a started helper is waited for, and how often it is asked.
constexpr std::chrono::milliseconds kHelperWait = 20s;
constexpr std::chrono::milliseconds kHelperPoll = 300ms;
// How long an endpoint of another scope is given to stop, and how often it
// is asked.
constexpr std::chrono::milliseconds kIncompatibleStopWait = 5s;
constexpr std::chrono::milliseconds kStopPoll = 150ms;
// Limit of a ping, scope or shutdown call after its handshake: an endpoint
// that takes longer counts as not answering. The service command itself has
// none, since an installation may take a while.
constexpr std::chrono::milliseconds kQuickCallLimit = 5s;

constexpr std::string_view kHelperUnavailable = "Privileged service helper unavailable: {}";
constexpr std::string_view kFallingBack =
    "Privileged service command unavailable, falling back to local {}: {}";
constexpr std::string_view kStoppingIncompatible =
    "Stopping privileged RPC helper with incompatible scope {} before starting service helper";
constexpr std::string_view kErrorStoppingHelper = "Error stopping service privileged helper: {}";
constexpr std::string_view kErrWrongScope = "privileged RPC endpoint has scope {}, want service";
constexpr std::string_view kErrHelperUnavailable = "service privileged helper unavailable";
constexpr std::string_view kErrNoRpcExecutor = "the privileged RPC has no io_context in this process";

bool IsServiceScope(std::string_view scope) {
  return scope == ops::kScopeService || scope == ops::kScopeServiceSupervisor;
}

}  // namespace

bool App::processElevatedForServiceCommands() const {
  if (components_.processElevated) return components_.processElevated();
  return foundation::utils::IsCurrentProcessElevated();
}

Status App::runServiceCommandWithElevation(std::string_view action,
                                           const std::function<Status()>& localFallback) {
  boost::asio::io_context* io = &context_.io();
  Status current = Fail(std::string(kErrNoRpcExecutor));
  if (io != nullptr) current = ops::PrivilegedServiceCommand(*io, action);
  if (current) return Ok();

  auto [started, ensured] = ensurePrivilegedRPCForServiceCommand();
  bool done = false;
  if (!ensured) {
    foundation::logger::Infof(kHelperUnavailable, ensured.error().message());
  } else if (Status again = ops::PrivilegedServiceCommand(*io, action); again) {
    done = true;
  } else {
    current = std::move(again);
  }
  // A helper started for this command lives only for it; it is stopped
  // before a fallback, which may itself ask the user for elevation.
  if (started) {
    if (Status st = ops::PrivilegedShutdownHelper(*io, kQuickCallLimit); !st) {
      foundation::logger::Debugf(kErrorStoppingHelper, st.error().message());
    }
  }
  if (done) return Ok();
  if (!localFallback) return current;
  foundation::logger::Infof(kFallingBack, action, current.error().message());
  return localFallback();
}

std::pair<bool, Status> App::ensurePrivilegedRPCForServiceCommand() {
  // A process under the service reaches the supervisor, and a root process
  // acts itself: neither needs a helper.
  if (fromService_ || foundation::utils::ShouldUsePrivilegedRPC() || processElevatedForServiceCommands()) {
    return {false, Ok()};
  }
  boost::asio::io_context* io = &context_.io();
  if (io == nullptr) return {false, Fail(std::string(kErrNoRpcExecutor))};
  if (auto token = privileged::rpc::EnsureAuthToken(); !token) return {false, std::move(token).error()};
  auto ready = ensurePrivilegedRPCScopeForServiceCommand();
  if (!ready) return {false, std::move(ready).error()};
  if (*ready) return {false, Ok()};

  const std::shared_ptr<privileged::helper::Starter> starter =
      components_.privilegedHelperStarter ? components_.privilegedHelperStarter
                                          : privileged::helper::SystemStarter(context_.launcher());
  auto launched = starter->Start(ops::kScopeService, privileged::helper::NewStartConfig());
  if (!launched) return {false, std::move(launched).error()};
  // The token file waits for the helper until this returns: a helper that
  // has not adopted it by then will not find it.
  const privileged::helper::TokenFile token = std::move(launched).value();

  foundation::clock::Clock& clock = context_.clock();
  const foundation::clock::SteadyTime deadline = clock.Now() + kHelperWait;
  foundation::clock::SteadyTime next = clock.Now();
  Status last = Ok();
  for (;;) {
    if (Status ping = ops::PrivilegedPing(*io, kQuickCallLimit); !ping) {
      last = std::move(ping);
    } else if (auto scope = ops::PrivilegedHelperScope(*io, kQuickCallLimit); !scope) {
      last = std::move(scope).error();
    } else if (IsServiceScope(*scope)) {
      return {true, Ok()};
    } else {
      return {true, Fail(fmt::format(fmt::runtime(kErrWrongScope), foundation::text::QuoteText(*scope)))};
    }
    next += kHelperPoll;
    if (next > deadline || !clock.SleepUntil(next, Context())) break;
  }
  if (last) return {true, Fail(std::string(kErrHelperUnavailable))};
  return {true,
          Error(std::string(kErrHelperUnavailable) + ": " + last.error().message(), last.error().sys())};
}

Result<bool> App::ensurePrivilegedRPCScopeForServiceCommand() {
  boost::asio::io_context& io = context_.io();
  if (!ops::PrivilegedPing(io, kQuickCallLimit)) return false;
  auto scope = ops::PrivilegedHelperScope(io, kQuickCallLimit);
  if (!scope) return std::move(scope).error();
  if (IsServiceScope(*scope)) return true;
  if (!scope->empty()) {
    foundation::logger::Infof(kStoppingIncompatible, foundation::text::QuoteText(*scope));
    LUMORA_TRY(ops::PrivilegedShutdownHelper(io, kQuickCallLimit));
    // Whether it stopped or not, the service helper is started next: one
    // that still holds the port makes that start fail visibly.
    (void)waitForPrivilegedRPCServerStop(kIncompatibleStopWait);
  }
  return false;
}

bool App::waitForPrivilegedRPCServerStop(std::chrono::milliseconds limit) {
  boost::asio::io_context& io = context_.io();
  foundation::clock::Clock& clock = context_.clock();
  const foundation::clock::SteadyTime deadline = clock.Now() + limit;
  foundation::clock::SteadyTime next = clock.Now();
  for (;;) {
    if (!ops::PrivilegedPing(io, kQuickCallLimit)) return true;
    next += kStopPoll;
    if (next > deadline || !clock.SleepUntil(next, Context())) return false;
  }
}

Status App::installServiceLocally() {
  ops::ServiceManager* services = components_.serviceManager.get();
  if (services == nullptr) return Fail(std::string(ops::kErrNoServiceManager));
  LUMORA_TRY(services->Install());
  return services->Start();
}

Status App::uninstallServiceLocally() {
  ops::ServiceManager* services = components_.serviceManager.get();
  if (services == nullptr) return Fail(std::string(ops::kErrNoServiceManager));
  LUMORA_TRY(services->Uninstall());
  return services->Stop();
}

}  // namespace lumora::app
