#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "testing/stand_ins/stand_ins.hpp"

// Test-only: a stand-in for the login manager's command-line client that
// answers from texts the test writes.
namespace lumora::testing::stand_ins {

// Every run is recorded (its arguments, argv[0] left out). "list-sessions"
// prints the listing (initially empty); "show-session ID ..." prints what
// SetSession wrote for ID and "show-user UID ..." what SetUser wrote for UID
// (the "-p" filters are not applied: the test writes only what it wants
// seen); an unknown id or uid prints an error on standard error and exits 1,
// as does every other verb. Ids holding "/" or starting with "." are
// refused the same way.
class LoginctlStandIn {
 public:
  LoginctlStandIn();

  // The directory holding the program "loginctl", for a search path.
  const std::filesystem::path& dir() const { return stand_ins_.dir(); }
  void SetSessions(std::string_view listing);
  void SetSession(std::string_view id, std::string_view properties);
  void SetUser(std::string_view uid, std::string_view properties);
  // Every run so far, oldest first.
  std::vector<Call> Calls() const;

 private:
  StandIns stand_ins_;
};

}  // namespace lumora::testing::stand_ins
