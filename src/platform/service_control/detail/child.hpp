#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"

// Starting programs for the service control: argument vectors only, an
// explicit environment, standard input from /dev/null and no other
// descriptor of this process inherited.
namespace lumora::platform::service_control::detail {

// This process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

// The first executable regular file `name` in the ":"-separated directories;
// empty and relative entries are skipped. A name with a "/" is taken as it
// is when it is executable.
std::optional<std::string> LookPath(const std::string& name, const std::string& searchPath);

// Runs the program to its end, appending its output to `output`. With
// `mirror`, standard output and error each also go to this process's own;
// otherwise both go to one pipe in the order they were written. Success
// only for exit status 0; otherwise "exit status N", "signal: <name>" or
// the start error.
Status RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool mirror,
                std::string& output);

// Starts the program with all its output discarded and returns its id.
Result<pid_t> StartDiscarded(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Kills the process and waits until it has ended.
void KillAndWait(pid_t pid);

}  // namespace lumora::platform::service_control::detail
