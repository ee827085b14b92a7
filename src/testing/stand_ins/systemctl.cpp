#include "testing/stand_ins/systemctl.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace lumora::testing::stand_ins {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kName = "systemctl";
constexpr std::string_view kSystemdRun = "systemd-run";

// The unit's state lives in "state.<unit>", a failing verb's output and
// status in "fail.<verb>" and "fail.<verb>.code", all beside the script.
// Names holding "/" or starting with "." are refused, so that no file
// outside the directory is touched. A unit with a program ("service.<unit>",
// a script that execs it) is run by the "supervise" script, whose process
// id is in "supervisor.<unit>.pid"; "stopping.<unit>" tells it to stop
// running the program again.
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
if [ -n "$_unit" ] && [ -f "$_dir/service.$_unit" ]; then
  _sup="$_dir/supervisor.$_unit.pid"
  _alive() {
    _p=$(cat "$1" 2>/dev/null) && [ -n "$_p" ] && [ -d "/proc/$_p" ] &&
      ! grep -q '^State:[[:space:]]*Z' "/proc/$_p/status" 2>/dev/null
  }
  _stop() {
    touch "$_dir/stopping.$_unit"
    _signalled=; _n=0
    while _alive "$_sup" && [ $_n -lt 900 ]; do
      _main=$(cat "$_dir/$_unit.pid" 2>/dev/null)
      if [ -n "$_main" ] && [ "$_main" != "$_signalled" ]; then
        kill -TERM "$_main" 2>/dev/null; _signalled=$_main
      fi
      sleep 0.1; _n=$((_n + 1))
    done
    echo inactive > "$_state_file"
  }
  case "$_verb" in
    is-active)
      if _alive "$_sup"; then echo active; exit 0; fi
      echo inactive; exit 3 ;;
    stop) _stop; exit 0 ;;
    start|restart)
      [ "$_verb" = restart ] && _stop
      if ! _alive "$_sup"; then
        rm -f "$_dir/stopping.$_unit"
        setsid sh "$_dir/supervise" "$_unit" </dev/null >/dev/null 2>&1 &
        echo $! > "$_sup"
      fi
      echo active > "$_state_file"; exit 0 ;;
  esac
fi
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

// Runs the unit's program until it is stopped, again the pause of
// "pause.<unit>" (seconds) after every end of its own; counts the starts in
// "starts.<unit>". When the test program that played the unit ("owner.<unit>")
// is gone, whatever way it ended, the program is killed and not run again.
constexpr std::string_view kSupervise = R"sh(#!/bin/sh
_dir=$(dirname "$0"); _unit=$1
echo $$ > "$_dir/supervisor.$_unit.pid"
_owner=$(cat "$_dir/owner.$_unit")
while :; do
  echo start >> "$_dir/starts.$_unit"
  sh "$_dir/service.$_unit" &
  _main=$!
  echo $_main > "$_dir/$_unit.pid"
  ( while kill -0 "$_owner" 2>/dev/null && kill -0 "$_main" 2>/dev/null; do sleep 1; done
    if ! kill -0 "$_owner" 2>/dev/null; then touch "$_dir/stopping.$_unit"; kill -KILL "$_main" 2>/dev/null; fi
  ) </dev/null >/dev/null 2>&1 &
  wait $_main
  rm -f "$_dir/$_unit.pid"
  [ -f "$_dir/stopping.$_unit" ] && break
  sleep "$(cat "$_dir/pause.$_unit")"
  [ -f "$_dir/stopping.$_unit" ] && break
done
rm -f "$_dir/supervisor.$_unit.pid"
)sh";

// The options of systemd-run that take a value, then the command.
constexpr std::string_view kSystemdRunBody = R"sh(_dir=$(dirname "$0")
while [ $# -gt 0 ]; do
  case "$1" in
    --unit|--property|--description|--slice|-u|-p) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || exit 1
setsid "$@" >> "$_dir/systemd-run.output" 2>&1 </dev/null &
echo $! >> "$_dir/systemd-run.pids"
exit 0
)sh";

bool SafeName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && !name.starts_with('.');
}

std::optional<pid_t> PidIn(const fs::path& file) {
  const std::string text = test_support::ReadFile(file);
  pid_t pid = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

SystemctlStandIn::SystemctlStandIn() : path_(stand_ins_.Add(kName, kBody)) {}

SystemctlStandIn::~SystemctlStandIn() {
  // The supervisors first, so that nothing is started again.
  for (const std::string& unit : played_) {
    test_support::WriteFile(stand_ins_.dir() / fmt::format("stopping.{}", unit), "");
    if (auto pid = PidIn(stand_ins_.dir() / fmt::format("supervisor.{}.pid", unit))) ::kill(*pid, SIGKILL);
    if (auto pid = MainPid(unit)) ::kill(*pid, SIGKILL);
  }
  for (const pid_t pid : SystemdRunStarted()) ::kill(pid, SIGKILL);
}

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

void SystemctlStandIn::PlayService(std::string_view unit, const ServiceProgram& program) {
  if (!SafeName(unit) || program.argv.empty()) return;
  std::string line = "exec env -i";
  for (const std::string& e : program.environment) line += " " + ShellQuoted(e);
  for (const std::string& a : program.argv) line += " " + ShellQuoted(a);
  line += " </dev/null >>" + ShellQuoted(program.output.string()) + " 2>&1\n";
  test_support::WriteFile(stand_ins_.dir() / fmt::format("service.{}", unit), "#!/bin/sh\n" + line);
  test_support::WriteFile(
      stand_ins_.dir() / fmt::format("pause.{}", unit),
      fmt::format("{:.3f}\n", std::chrono::duration<double>(program.restartPause).count()));
  test_support::WriteFile(stand_ins_.dir() / fmt::format("owner.{}", unit), fmt::format("{}\n", ::getpid()));
  test_support::WriteFile(stand_ins_.dir() / "supervise", kSupervise);
  played_.emplace_back(unit);
}

fs::path SystemctlStandIn::MainPidFile(std::string_view unit) const {
  return stand_ins_.dir() / fmt::format("{}.pid", unit);
}

std::optional<pid_t> SystemctlStandIn::MainPid(std::string_view unit) const {
  return PidIn(MainPidFile(unit));
}

int SystemctlStandIn::Starts(std::string_view unit) const {
  return static_cast<int>(
      test_support::SplitLines(test_support::ReadFile(stand_ins_.dir() / fmt::format("starts.{}", unit)))
          .size());
}

fs::path SystemctlStandIn::AddSystemdRun() { return stand_ins_.Add(kSystemdRun, kSystemdRunBody); }

std::vector<Call> SystemctlStandIn::SystemdRunCalls() const { return stand_ins_.Calls(kSystemdRun); }

std::vector<pid_t> SystemctlStandIn::SystemdRunStarted() const {
  std::vector<pid_t> pids;
  for (const std::string& line :
       test_support::SplitLines(test_support::ReadFile(stand_ins_.dir() / "systemd-run.pids"))) {
    pid_t pid = 0;
    const auto [at, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::string SystemctlStandIn::SystemdRunOutput() const {
  return test_support::ReadFile(stand_ins_.dir() / "systemd-run.output");
}

}  // namespace lumora::testing::stand_ins
