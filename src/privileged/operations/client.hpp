#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// The calls of the privileged operations that the rest of the program
// makes, each one privileged RPC call at the RPC instance's current port,
// made on `io` (the process's io_context) while the caller waits, so never
// on a thread of `io`. `timeout` limits the call after its handshake; zero
// means none, and only PrivilegedGetDhcpLeases has a limit by default. Each
// returns the call's error: an operation's error text unchanged, or the
// connection's; an acknowledgement that is not true is an error too.
namespace lumora::privileged::operations {

inline constexpr std::string_view kErrNotAcknowledged = "privileged RPC operation {} was not acknowledged";
inline constexpr std::string_view kErrScopeNotText = "privileged RPC endpoint answered no scope text";

// How long PrivilegedGetDhcpLeases waits for a stalled call.
inline constexpr std::chrono::milliseconds kDhcpLeasesCallLimit{5000};

// "Handler.Ping": success while an endpoint answers.
Status PrivilegedPing(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});
// "Handler.HelperScope": the endpoint's scope label.
Result<std::string> PrivilegedHelperScope(boost::asio::io_context& io,
                                          std::chrono::milliseconds timeout = {});
// "Handler.ServiceCommand" with {"Action": action}.
Status PrivilegedServiceCommand(boost::asio::io_context& io, std::string_view action,
                                std::chrono::milliseconds timeout = {});
// "Handler.ServiceCommand" with "install", "uninstall" and "stop".
Status PrivilegedServiceInstall(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});
Status PrivilegedServiceUninstall(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});
Status PrivilegedServiceStop(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});
// "Handler.ShutdownPrivilegedHelper".
Status PrivilegedShutdownHelper(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});

// "Handler.SetDhcpServer".
Status PrivilegedSetDhcpServer(
    boost::asio::io_context& io, bool enabled,
    const std::vector<foundation::network_records::DhcpServerRule>& rules,
    const std::vector<foundation::network_records::DhcpServerReservation>& reservations,
    std::chrono::milliseconds timeout = {});
// "Handler.GetDhcpLeases", given up after kDhcpLeasesCallLimit by default.
Result<std::vector<foundation::network_records::DhcpLease>> PrivilegedGetDhcpLeases(
    boost::asio::io_context& io, std::chrono::milliseconds timeout = kDhcpLeasesCallLimit);
// "Handler.SetNetworkInterface" with the interface name and the profile by
// its field names (records.hpp); an absent profile (null) travels as an
// empty one.
Status PrivilegedSetNetworkInterface(boost::asio::io_context& io, std::string_view name,
                                     const nlohmann::json* profile, std::chrono::milliseconds timeout = {});
// "Handler.SetNtp"; ServerEnabledSet is true exactly when `serverEnabled`
// is given, so that without it the NTP server setting stays as it is.
Status PrivilegedSetNtp(boost::asio::io_context& io, std::string_view clientMode,
                        const std::vector<std::string>& clientServers, std::optional<bool> serverEnabled,
                        std::chrono::milliseconds timeout = {});
// "Handler.StartUpdateHelper"; success means the helper was started.
Status PrivilegedStartUpdateHelper(boost::asio::io_context& io, std::string_view targetExecutable,
                                   std::string_view channel, std::string_view version,
                                   std::int64_t connectionId, std::chrono::milliseconds timeout = {});
// "Handler.NightWardenPrepareForUpdate": the service takes the daily
// reboot service out of the update's way.
Status PrivilegedNightWardenPrepareForUpdate(boost::asio::io_context& io,
                                             std::chrono::milliseconds timeout = {});
// "Handler.MarkUpdateHealthy": the service marks `version` healthy for its
// update guard.
Status PrivilegedMarkUpdateHealthy(boost::asio::io_context& io, std::string_view version,
                                   std::chrono::milliseconds timeout = {});
// "Handler.VpnGetTapIp": the TAP address script's output.
Result<std::string> PrivilegedVpnGetTapIp(boost::asio::io_context& io, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout = {});
// "Handler.VpnStartEdge": the started edge's process id.
Result<std::int64_t> PrivilegedVpnStartEdge(boost::asio::io_context& io, std::string_view edgePath,
                                            const std::vector<std::string>& args, std::string_view pidFile,
                                            std::chrono::milliseconds timeout = {});
// "Handler.VpnStopEdge".
Status PrivilegedVpnStopEdge(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});
// "Handler.VpnEdgeRunning": whether the privileged edge runs; any error
// (also a reply that is not a boolean) counts as not running, and comes
// with its error.
struct EdgeRunning {
  bool running = false;
  Status error;
};
EdgeRunning PrivilegedVpnEdgeRunning(boost::asio::io_context& io, std::chrono::milliseconds timeout = {});

}  // namespace lumora::privileged::operations
