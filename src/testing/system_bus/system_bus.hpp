#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "testing/test_support/test_support.hpp"

// Test-only: a system bus of the test's own, with polkitd on it, for tests
// that run the real pkexec. pkexec is set-user-ID and reaches the system bus
// only at its fixed socket path, so this bus listens there: a fresh tmpfs is
// mounted over the socket's directory inside the test program's private
// mount namespace (testing/stand_ins/mount_namespace.hpp), where the
// machine's own bus, if it has one, stays untouched and out of sight. The
// daemon runs as root with a system-type configuration: the bus's default
// policy and the policies the installed services ship (polkit's among
// them), no activation of services. Needs root.
//
// Call stand_ins::EnterPrivateMounts() at the start of main(), before any
// thread exists. One bus at a time per test program: there is one socket
// path.
namespace lumora::testing::system_bus {

inline constexpr std::string_view kSocketDir = "/run/dbus";
inline constexpr std::string_view kSocketPath = "/run/dbus/system_bus_socket";
inline constexpr std::string_view kPolkitName = "org.freedesktop.PolicyKit1";

// The programs the bus is made of.
struct Programs {
  std::string dbusDaemon = "/usr/bin/dbus-daemon";
  std::string polkitd = "/usr/lib/polkit-1/polkitd";
  // Waits for a name on the bus ("gdbus wait").
  std::string gdbus = "/usr/bin/gdbus";
};

// Empty when the bus can run here: root, in a private mount namespace, the
// programs and the socket directory present. Otherwise why not, for a skip.
std::string SystemBusProblem(const Programs& programs = {});

// One running bus. Stopped (polkitd first, then the daemon, each given a few
// seconds to end on SIGTERM before SIGKILL; then the tmpfs is unmounted)
// by Stop or at destruction.
class SystemBus {
 public:
  // Mounts the tmpfs, starts dbus-daemon and returns once it listens at
  // kSocketPath; fails when it has not within `deadline`.
  static Result<std::unique_ptr<SystemBus>> Start(std::chrono::milliseconds deadline, Programs programs = {});
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // Starts polkitd on the bus (as root; it changes to its own user) and
  // returns once it owns kPolkitName; fails when it has not within
  // `deadline`.
  Status StartPolkit(std::chrono::milliseconds deadline);
  // Returns once `name` has an owner on the bus; fails when it has none
  // within `deadline` (whole seconds, rounded up).
  Status WaitForName(std::string_view name, std::chrono::milliseconds deadline) const;
  void Stop();

  // "unix:path=/run/dbus/system_bus_socket".
  std::string address() const;
  // What the daemon and polkitd have written, for a failure's message.
  std::string Log() const;

 private:
  explicit SystemBus(Programs programs);
  // The path of the log file `name` in the bus's directory, made empty
  // when missing.
  std::string LogFile(std::string_view name) const;

  Programs programs_;
  test_support::TempDir dir_{"lumora-system-bus-"};
  bool mounted_ = false;
  int daemonPid_ = -1;
  int polkitPid_ = -1;
};

}  // namespace lumora::testing::system_bus
