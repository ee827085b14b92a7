#pragma once

#include <optional>
#include <string>

// Test-only: the X server an x11 test talks to. Under ctest the servers are
// the fixture's (scripts/xvfb_fixture, found through LUMORA_XVFB_DIR); a test
// program started by hand gets a private Xvfb of its own instead, stopped
// when the program ends.
namespace lumora::testing::xvfb {

// The display name (":N") of a 1920x1080 Xvfb screen of the given depth (24
// or 16), or nothing when none can be had; XvfbProblem() then says why.
std::optional<std::string> XvfbDisplay(int depth = 24);
std::string XvfbProblem(int depth = 24);

// An Xvfb of the test's own (1920x1080 unless another size is given, the
// given depth) that the test may kill while clients are connected, to see
// how they take the loss of their server, or one that admits only the
// clients holding a cookie of `authority_file` (an X authority file, read by
// the server at start; the display names of its entries do not matter), or
// one whose screen the test may fill as it likes. Stopped at destruction.
class PrivateXvfb {
 public:
  explicit PrivateXvfb(int depth = 24, const std::string& authority_file = {}, int width = 1920,
                       int height = 1080);
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  // The display name (":N"), or nothing when the server did not start;
  // Problem() then says why.
  const std::optional<std::string>& Display() const { return display_; }
  const std::string& Problem() const { return problem_; }
  // Kills the server at once (SIGKILL) and waits for it to end.
  void Kill();

 private:
  std::optional<std::string> display_;
  std::string problem_;
  int pid_ = -1;
};

}  // namespace lumora::testing::xvfb
