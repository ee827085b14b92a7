#pragma once

// The runtime body: what a standalone, agent or update-helper process runs
// once the entry point has chosen that role. It holds the single-instance
// lock, hands the process values (with the command-line overrides of the
// preferences) to the composition root, which reads the settings records and
// builds the runtime context and the application core, performs the
// one-shot options, has the web servers started, brings the device identity
// up, waits for the stop signal and then for the core's shutdown sequence.

#include <functional>
#include <string>
#include <string_view>

#include "app/composition/composition.hpp"
#include "entry/dispatch/dispatch.hpp"
#include "entry/service/service.hpp"
#include "foundation/base/result.hpp"

namespace lumora::entry::runtime_body {

inline constexpr std::string_view kLockFileName = "app.lock";
inline constexpr std::string_view kAlreadyRunning = "App is already running ({}): {}";
inline constexpr std::string_view kDeviceFileNotFound = "Device file not found at {}";
inline constexpr std::string_view kDeviceFileUnavailable = "Unable to access device file {}: {}";
inline constexpr std::string_view kErrorUpdatingDevice = "Error updating device";
inline constexpr std::string_view kNoUpdateAvailable = "No update available. No action taken.";
inline constexpr std::string_view kSkippingTray =
    "Skipping tray initialization: no graphical session available";
inline constexpr std::string_view kRegisterOmitted =
    "-r omitted: Device already registered. No action taken.";
inline constexpr std::string_view kUnableToSaveDevice = "Unable to save device file {}: {}";
inline constexpr std::string_view kUpdateHealthFailed = "Unable to confirm runtime update health: {}";
inline constexpr std::string_view kUpdaterNotAvailable = "self-update is not available in this build";

// Runs the body on the process's values with the components of the
// composition root (completed by `extras`); returns the exit status (0 for
// a normal end, 1 for a failed start or update).
int run(dispatch::ProcessValues& values, const app::composition::Extras& extras = {});
// The same on dispatch::Process().
int run();

// The entry point's hooks of zk-lumora-runtime: the runtime body and the
// privileged RPC helper's server, both from the composition root, the
// system service and its supervisor, and the browser URL scheme's
// registration. `serviceHooks` completes the supervisor (its unset members take
// the production pieces).
dispatch::Hooks Hooks(app::composition::Extras extras = {}, service::ServiceHooks serviceHooks = {});

}  // namespace lumora::entry::runtime_body
