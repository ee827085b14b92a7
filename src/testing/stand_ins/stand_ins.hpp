#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "testing/test_support/test_support.hpp"

// Test-only: stand-ins for system programs. Each stand-in is a /bin/sh
// script in a temporary directory that records the arguments of every run
// and then does what the test wrote for it, so that a test can let the code
// under test run "date", "timedatectl" or "/sbin/reboot" without touching
// the machine.
namespace lumora::testing::stand_ins {

// `text` inside single quotes for /bin/sh.
std::string ShellQuoted(std::string_view text);

// The arguments of one run, argv[0] left out.
using Call = std::vector<std::string>;

class StandIns {
 public:
  StandIns();

  // Writes the stand-in `name` (mode 0755): it records its arguments, then
  // runs `body` (shell text, e.g. "echo done; exit 3"). Returns its path.
  std::filesystem::path Add(std::string_view name, std::string_view body = "exit 0\n");
  // Every recorded run of `name`, oldest first (arguments holding a line
  // feed are not supported).
  std::vector<Call> Calls(std::string_view name) const;
  // The directory, put first on PATH for the life of the returned object.
  // Change PATH only while no other thread starts programs.
  test_support::ScopedEnv OnPath() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
};

}  // namespace lumora::testing::stand_ins
