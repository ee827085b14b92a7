#include "testing/stand_ins/systemctl.hpp"

#include <system_error>

#include <fmt/format.h>

namespace lumora::testing::stand_ins {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kName = "systemctl";

// The unit's state lives in "state.<unit>", a failing verb's output and
// status in "fail.<verb>" and "fail.<verb>.code", all beside the script.
// Names holding "/" or starting with "." are refused, so that no file
// outside the directory is touched.
constexpr std::string_view kBody = R"sh(_dir=$(dirname "$0")
_verb=; _unit=
for _a in "$@"; do
  case "$_a" in
    --*) ;;
    *) if [ -z "$_verb" ]; then _verb=$_a; elif [ -z "$_unit" ]; then _unit=$_a; fi ;;
  esac
done
case "$_verb" in */*|.*) exit 2 ;; esac
case "$_unit" in */*|.*) exit 2 ;; esac
if [ -n "$_verb" ] && [ -f "$_dir/fail.$_verb" ]; then
  cat "$_dir/fail.$_verb"
  exit "$(cat "$_dir/fail.$_verb.code")"
fi
_state_file="$_dir/state.$_unit"
case "$_verb" in
  is-active)
    _state=inactive
    if [ -n "$_unit" ] && [ -f "$_state_file" ]; then _state=$(cat "$_state_file"); fi
    echo "$_state"
    [ "$_state" = active ] && exit 0
    exit 3 ;;
  start|restart) [ -n "$_unit" ] && echo active > "$_state_file"; exit 0 ;;
  stop) [ -n "$_unit" ] && echo inactive > "$_state_file"; exit 0 ;;
  *) exit 0 ;;
esac
)sh";

}  // namespace

SystemctlStandIn::SystemctlStandIn() : path_(stand_ins_.Add(kName, kBody)) {}

void SystemctlStandIn::SetState(std::string_view unit, std::string_view state) {
  test_support::WriteFile(stand_ins_.dir() / fmt::format("state.{}", unit), fmt::format("{}\n", state));
}

std::string SystemctlStandIn::State(std::string_view unit) const {
  const std::string text = test_support::ReadFile(stand_ins_.dir() / fmt::format("state.{}", unit));
  if (text.empty()) return "inactive";
  return text.substr(0, text.find('\n'));
}

void SystemctlStandIn::FailVerb(std::string_view verb, std::string_view output, int exitCode) {
  test_support::WriteFile(stand_ins_.dir() / fmt::format("fail.{}.code", verb),
                          fmt::format("{}\n", exitCode));
  test_support::WriteFile(stand_ins_.dir() / fmt::format("fail.{}", verb), output);
}

void SystemctlStandIn::Succeed(std::string_view verb) {
  std::error_code ec;
  fs::remove(stand_ins_.dir() / fmt::format("fail.{}", verb), ec);
  fs::remove(stand_ins_.dir() / fmt::format("fail.{}.code", verb), ec);
}

std::vector<Call> SystemctlStandIn::Calls() const { return stand_ins_.Calls(kName); }

}  // namespace lumora::testing::stand_ins
