#pragma once

#include <sys/types.h>

#include <string>

// Test-only: a system user that a root test starts children as. The user is
// made when missing (no home directory, home "/nonexistent", no login shell)
// and removed at destruction when it was made here; one left behind by a
// test that did not end is taken over as it is. Test processes that may run
// side by side use a name each, or take turns (a ctest resource lock, a file
// lock): the user database is the machine's.
namespace lumora::testing::throwaway_user {

class ThrowawayUser {
 public:
  explicit ThrowawayUser(std::string name);
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  // Empty when the user exists; otherwise why not.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace lumora::testing::throwaway_user
