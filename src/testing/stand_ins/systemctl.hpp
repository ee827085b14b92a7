#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/stand_ins/stand_ins.hpp"

// Test-only: a stand-in for systemctl that keeps the state of each unit in a
// file of its own, so that code which starts, stops and asks for services
// can run without a service manager. It can also play a unit with a real
// program (the runtime as its service) and carries a systemd-run beside it
// for the transient units that outlive their caller.
namespace lumora::testing::stand_ins {

// What plays a service unit.
struct ServiceProgram {
  std::vector<std::string> argv;         // the program's path first
  std::vector<std::string> environment;  // its whole environment, "NAME=value"
  std::filesystem::path output;          // standard output and error, appended
  // How long after an end of its own it is run again.
  std::chrono::milliseconds restartPause{200};
};

// Every run is recorded (its arguments, argv[0] left out). Options ("--..."
// words) are skipped; the first other word is the verb and the next the
// unit. "start" and "restart" make the unit "active", "stop" makes it
// "inactive"; "is-active" prints the unit's state (initially "inactive")
// and exits 0 for "active", else 3, as systemctl does; every other verb
// succeeds doing nothing. A verb made to fail prints its output and exits
// with its status instead, changing nothing.
class SystemctlStandIn {
 public:
  SystemctlStandIn();
  // Ends what the played units and systemd-run started.
  ~SystemctlStandIn();
  SystemctlStandIn(const SystemctlStandIn&) = delete;
  SystemctlStandIn& operator=(const SystemctlStandIn&) = delete;

  // The program to run in place of systemctl.
  const std::filesystem::path& path() const { return path_; }
  // The state "is-active" prints for `unit` ("V48817.63.service").
  void SetState(std::string_view unit, std::string_view state);
  std::string State(std::string_view unit) const;
  // Every later run of `verb` prints `output` and exits with `exitCode`
  // (not 0), until Succeed(verb).
  void FailVerb(std::string_view verb, std::string_view output, int exitCode = 1);
  void Succeed(std::string_view verb);
  // Every run so far, oldest first.
  std::vector<Call> Calls() const;

  // From now on `program` plays `unit`, as a service manager runs a unit
  // with Restart=always: "start" (when it is not started) runs the program
  // in a session of its own with the pid file MainPidFile(unit), and runs
  // it again restartPause after every end of its own; "stop" sends it SIGTERM and
  // waits for its end (at most 90 s; it is not run again); "restart" is
  // both; the unit is "active" from its start to its stop.
  void PlayService(std::string_view unit, const ServiceProgram& program);
  std::filesystem::path MainPidFile(std::string_view unit) const;
  // The process id of the program playing `unit` now.
  std::optional<pid_t> MainPid(std::string_view unit) const;
  // How often the program of `unit` was started.
  int Starts(std::string_view unit) const;

  // Puts a systemd-run beside systemctl and returns its path: it records
  // its arguments and starts the command that follows its options ("--unit"
  // and "--property" take a value) in a session of its own, its output
  // appended to SystemdRunOutput(), and exits 0 at once.
  std::filesystem::path AddSystemdRun();
  std::vector<Call> SystemdRunCalls() const;
  // The process ids of the commands it started, oldest first.
  std::vector<pid_t> SystemdRunStarted() const;
  std::string SystemdRunOutput() const;

  // The stand-ins' directory, put first on PATH for the life of the
  // returned object (see StandIns::OnPath).
  test_support::ScopedEnv OnPath() const { return stand_ins_.OnPath(); }
  const std::filesystem::path& dir() const { return stand_ins_.dir(); }

 private:
  StandIns stand_ins_;
  std::filesystem::path path_;
  std::vector<std::string> played_;
};

}  // namespace lumora::testing::stand_ins
