#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The reboot program's main: its command line, its process-wide values and
// its three modes (the update guard, a control word for the service
// manager, the service itself).
namespace lumora::nightwarden::main_flow {

// Command-line words.
inline constexpr std::string_view kUpdateGuardWord = "update-guard";
inline constexpr std::string_view kDebugFlag = "-d";
inline constexpr std::string_view kQuietFlag = "-q";

// The logger's files in the logs directory.
inline constexpr std::string_view kCombineFileName = "combine-nightwarden.log";
inline constexpr std::string_view kErrorFileName = "error-nightwarden.log";

// Log lines (information level).
inline constexpr std::string_view kErrorCreatingService = "Error creating nightwarden service";
inline constexpr std::string_view kErrorExecutingService = "Error executing nightwarden service";

// The update guard's failure in a build without it.
inline constexpr std::string_view kErrNoUpdateGuard = "update guard is not part of this build";

struct CommandLine {
  enum class Mode {
    kService,      // anything else, or nothing
    kControl,      // a control word first: `action`
    kUpdateGuard,  // exactly "update-guard" and a transaction file: `transactionFile`
  };
  Mode mode = Mode::kService;
  std::string action;
  std::string transactionFile;
  // "-d" / "-q" anywhere.
  bool debug = false;
  bool quiet = false;
};

// The arguments after the program's name.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

// The update guard of a directory install: runs the guard on the
// transaction file.
using UpdateGuard = std::function<Status(const std::string& transactionFile)>;

// What later parts of the system plug in.
struct Hooks {
  // Empty while the update guard is not built: the mode then fails with
  // kErrNoUpdateGuard.
  UpdateGuard updateGuard;
};

// The hooks of the built program: the update guard on the system's clock
// and process launcher.
Hooks ProductionHooks();

// The whole program; gives the exit status. Call it from the main thread
// before any other thread exists: the service mode blocks the signals the
// service takes for the whole process.
int Main(int argc, char** argv, const Hooks& hooks = {});

}  // namespace lumora::nightwarden::main_flow
