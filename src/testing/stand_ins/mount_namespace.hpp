#pragma once

#include <filesystem>
#include <string>

#include "foundation/base/result.hpp"

// Test-only: a private mount namespace for the test program, so that a
// stand-in can be bind-mounted over a system program ("/sbin/reboot") that
// the code under test runs by its absolute path. Mounts made there are seen
// by this process and its children only: the namespace's propagation is
// made private before anything is mounted, and everything disappears with
// the process.
//
// Call EnterPrivateMounts() at the start of main(), before any thread exists:
// a namespace change reaches only the calling thread and the threads and
// children it starts later, and a thread left in the machine's namespace
// would run the real program.
namespace lumora::testing::stand_ins {

// Empty when the program runs in its own mount namespace; otherwise why not.
std::string& PrivateMountsProblem();
inline bool InPrivateMounts() { return PrivateMountsProblem().empty(); }

// Needs root. False (with PrivateMountsProblem() telling why) when the
// namespace could not be made or made private.
bool EnterPrivateMounts();

// `source` bind-mounted over `target` (the file a symbolic link at `target`
// leads to) for the life of the object. Refused outside a private mount
// namespace.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  const Status& status() const { return status_; }

 private:
  std::filesystem::path target_;
  Status status_;
  bool mounted_ = false;
};

// Skips the running GoogleTest test when the program is not in its own
// mount namespace, with the reason.
#define LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS()                                \
  do {                                                                      \
    if (!::lumora::testing::stand_ins::InPrivateMounts()) {                 \
      GTEST_SKIP() << ::lumora::testing::stand_ins::PrivateMountsProblem(); \
    }                                                                       \
  } while (0)

}  // namespace lumora::testing::stand_ins
