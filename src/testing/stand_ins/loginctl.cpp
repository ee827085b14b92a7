#include "testing/stand_ins/loginctl.hpp"

#include <fmt/format.h>

namespace lumora::testing::stand_ins {

namespace {

constexpr std::string_view kLoginctl = "loginctl";

// The listing lives in "sessions", a session's properties in
// "session.<id>", a user's in "user.<uid>", all beside the script.
constexpr std::string_view kLoginctlScript = R"sh(_dir=${0%/*}
case "$2" in */*|.*) echo "Failed: invalid name" >&2; exit 1 ;; esac
case "$1" in
  list-sessions) [ -f "$_dir/sessions" ] && cat "$_dir/sessions"; exit 0 ;;
  show-session) _file="$_dir/session.$2" ;;
  show-user) _file="$_dir/user.$2" ;;
  *) echo "Unknown command verb $1." >&2; exit 1 ;;
esac
if [ -z "$2" ] || [ ! -f "$_file" ]; then
  echo "Failed to get path: No such object '$2' known" >&2
  exit 1
fi
cat "$_file"
)sh";

}  // namespace

LoginctlStandIn::LoginctlStandIn() { stand_ins_.Add(kLoginctl, kLoginctlScript); }

void LoginctlStandIn::SetSessions(std::string_view listing) {
  test_support::WriteFile(stand_ins_.dir() / "sessions", listing);
}

void LoginctlStandIn::SetSession(std::string_view id, std::string_view properties) {
  test_support::WriteFile(stand_ins_.dir() / fmt::format("session.{}", id), properties);
}

void LoginctlStandIn::SetUser(std::string_view uid, std::string_view properties) {
  test_support::WriteFile(stand_ins_.dir() / fmt::format("user.{}", uid), properties);
}

std::vector<Call> LoginctlStandIn::Calls() const { return stand_ins_.Calls(kLoginctl); }

}  // namespace lumora::testing::stand_ins
