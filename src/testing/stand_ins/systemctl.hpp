#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/stand_ins/stand_ins.hpp"

// Test-only: a stand-in for systemctl that keeps the state of each unit in a
// file of its own, so that code which starts, stops and asks for services
// can run without a service manager.
namespace lumora::testing::stand_ins {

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

 private:
  StandIns stand_ins_;
  std::filesystem::path path_;
};

}  // namespace lumora::testing::stand_ins
