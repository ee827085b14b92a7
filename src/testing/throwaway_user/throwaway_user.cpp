#include "testing/throwaway_user/throwaway_user.hpp"

#include <pwd.h>

#include <utility>

#include "platform/process_launcher/run_process.hpp"

namespace lumora::testing::throwaway_user {

namespace pl = platform::process_launcher;

ThrowawayUser::ThrowawayUser(std::string name) : name_(std::move(name)) {
  if (::getpwnam(name_.c_str()) == nullptr) {
    const auto run = pl::RunProcess({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir",
                                     "/nonexistent", "--shell", "/usr/sbin/nologin", name_});
    if (!run || !run->Success()) {
      error_ = run ? run->output : run.error().message();
      return;
    }
    created_ = true;
  }
  const passwd* pw = ::getpwnam(name_.c_str());
  if (pw == nullptr) {
    error_ = "no user " + name_ + " after useradd";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

ThrowawayUser::~ThrowawayUser() {
  if (created_) (void)pl::RunProcess({"/usr/sbin/userdel", name_});
}

}  // namespace lumora::testing::throwaway_user
