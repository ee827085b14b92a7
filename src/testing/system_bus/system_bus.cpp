#include "testing/system_bus/system_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/stand_ins/mount_namespace.hpp"

namespace lumora::testing::system_bus {
namespace {

namespace fs = std::filesystem;
namespace launcher = platform::process_launcher;
using namespace std::chrono_literals;

constexpr std::string_view kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr auto kStopGrace = 5s;

// The default policy of a system bus (connections from every user, no name
// owned and no method called unless a service's own policy allows it),
// then the policies of the installed services. No <user>: the daemon stays
// root, which its private socket directory allows; no service directories:
// nothing is activated behind the test's back.
constexpr std::string_view kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
)";

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Waits for the child to end, at most `deadline`; true when it was reaped.
bool Reap(int pid, std::chrono::milliseconds deadline) {
  foundation::utils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(deadline.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno == ECHILD;
  }
  return true;
}

// SIGTERM, then SIGKILL when it has not ended in time.
void End(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!Reap(pid, kStopGrace)) {
    ::kill(pid, SIGKILL);
    Reap(pid, kStopGrace);
  }
  pid = -1;
}

// Reads one line from `fd` within `deadline`; empty when none came.
std::string ReadLine(int fd, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // the daemon ended
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::string SystemBusProblem(const Programs& programs) {
  if (::geteuid() != 0) return "the private system bus needs root";
  if (!stand_ins::InPrivateMounts())
    return "no private mount namespace: " + stand_ins::PrivateMountsProblem();
  for (const std::string& program : {programs.dbusDaemon, programs.polkitd, programs.gdbus}) {
    if (!Executable(program)) return program + " is not installed";
  }
  struct stat st {};
  if (::stat(std::string(kSocketDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::string(kSocketDir) + " does not exist to mount the bus's directory on";
  }
  return {};
}

SystemBus::SystemBus(Programs programs) : programs_(std::move(programs)) {}

SystemBus::~SystemBus() { Stop(); }

Result<std::unique_ptr<SystemBus>> SystemBus::Start(std::chrono::milliseconds deadline, Programs programs) {
  if (std::string problem = SystemBusProblem(programs); !problem.empty()) return Fail(std::move(problem));
  std::unique_ptr<SystemBus> bus(new SystemBus(std::move(programs)));
  if (!bus->dir_.ok()) return Fail("no temporary directory for the system bus");

  const std::string dir(kSocketDir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    return Fail(Error::FromErrno("mount a tmpfs on " + dir, errno));
  }
  bus->mounted_ = true;

  const fs::path config = bus->dir_.path() / "system-bus.conf";
  test_support::WriteFile(config, fmt::format(kConfig, kSocketPath));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  foundation::utils::UniqueFd readEnd(fds[0]);
  foundation::utils::UniqueFd writeEnd(fds[1]);
  launcher::LaunchOptions options;
  // The address goes to standard output once the daemon listens.
  options.argv = {
      bus->programs_.dbusDaemon, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--nosyslog",
      "--print-address=1"};
  options.environment = std::vector<std::string>{std::string(kPath)};
  options.stdout_target = launcher::StdioTarget::Descriptor(writeEnd.get());
  options.stderr_target =
      launcher::StdioTarget::OpenPath(bus->LogFile("dbus-daemon.log"), O_WRONLY | O_APPEND);
  Result<int> pid = launcher::SystemLauncher().Launch(options);
  writeEnd.Close();
  if (!pid) return std::move(pid).error();
  bus->daemonPid_ = *pid;
  const std::string address = ReadLine(readEnd.get(), deadline);
  if (!address.starts_with(bus->address())) {
    return Fail(fmt::format("dbus-daemon did not listen at {} within {} ms: {}", kSocketPath,
                            deadline.count(), bus->Log()));
  }
  return bus;
}

Status SystemBus::StartPolkit(std::chrono::milliseconds deadline) {
  if (polkitPid_ > 0) return Fail("polkitd runs already");
  launcher::LaunchOptions options;
  options.argv = {programs_.polkitd, "--no-debug"};
  options.environment = std::vector<std::string>{std::string(kPath), "DBUS_SYSTEM_BUS_ADDRESS=" + address()};
  const std::string log = LogFile("polkitd.log");
  options.stdout_target = launcher::StdioTarget::OpenPath(log, O_WRONLY | O_APPEND);
  options.stderr_target = launcher::StdioTarget::OpenPath(log, O_WRONLY | O_APPEND);
  Result<int> pid = launcher::SystemLauncher().Launch(options);
  if (!pid) return std::move(pid).error();
  polkitPid_ = *pid;
  return WaitForName(kPolkitName, deadline);
}

Status SystemBus::WaitForName(std::string_view name, std::chrono::milliseconds deadline) const {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline).count();
  launcher::ProcessOptions options;
  options.environment = std::vector<std::string>{std::string(kPath)};
  // A little longer than gdbus's own limit, so that its answer, not the
  // kill, tells how the wait ended.
  options.timeout = std::chrono::seconds(seconds) + 2s;
  auto run = launcher::RunProcess({programs_.gdbus, "wait", "--address", address(), "--timeout",
                                   std::to_string(seconds > 0 ? seconds : 1), std::string(name)},
                                  options);
  if (!run) return Fail(fmt::format("waiting for {}: {}: {}", name, run.error().message(), Log()));
  if (!run->Success()) {
    return Fail(fmt::format("{} has no owner on the bus within {} ms ({}: {}): {}", name, deadline.count(),
                            run->StatusText(), run->output, Log()));
  }
  return Ok();
}

void SystemBus::Stop() {
  End(polkitPid_);
  End(daemonPid_);
  if (mounted_) {
    ::umount2(std::string(kSocketDir).c_str(), MNT_DETACH);
    mounted_ = false;
  }
}

std::string SystemBus::LogFile(std::string_view name) const {
  const fs::path path = dir_.path() / name;
  // Made here, so that the child only opens it (and with a sane mode).
  if (!fs::exists(path)) test_support::WriteFile(path, "");
  return path.string();
}

std::string SystemBus::address() const { return "unix:path=" + std::string(kSocketPath); }

std::string SystemBus::Log() const {
  return "dbus-daemon: " + test_support::ReadFile(dir_.path() / "dbus-daemon.log") +
         "\npolkitd: " + test_support::ReadFile(dir_.path() / "polkitd.log");
}

}  // namespace lumora::testing::system_bus
