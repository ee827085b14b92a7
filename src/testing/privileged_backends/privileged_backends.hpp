#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"
#include "privileged/operations/operations.hpp"

// Recording stand-ins for every back-end and port of the privileged
// operations: each call is handed to a sink as one JSON record
//
//   {"call": "<back-end function>", "args": {<parameter>: <value>, ...}}
//
// with records by their RPC field names (records.hpp), then a hook decides
// whether it fails (or holds it up for a while), and a call that goes
// through answers with the canned values below.
namespace lumora::testing::privileged_backends {

// Receives every record; called on the thread of the call, maybe from
// several at once.
using Sink = std::function<void(const nlohmann::json& record)>;
// Called after the record with the call's name: an error fails the call
// with its text (a data call then answers nothing; privilegedEdgeRunning
// answers false); it may block to stall the call. Unset: every call goes
// through.
using Before = std::function<Status(std::string_view call)>;

// The call names, as in the records.
inline constexpr std::string_view kCallServiceInstall = "service.Install";
inline constexpr std::string_view kCallServiceUninstall = "service.Uninstall";
inline constexpr std::string_view kCallServiceStart = "service.Start";
inline constexpr std::string_view kCallServiceStop = "service.Stop";

// The canned answers.
inline constexpr std::string_view kTapIpOutput = "10.254.254.10\n";
inline constexpr std::int64_t kEdgePid = 4242;
std::vector<foundation::network_records::DhcpLease> CannedLeases();
privileged::operations::VpnObserveEdgePathReply CannedEdgePath();

// Sets every back-end, port and the system service of `config` to
// recording ones.
void Install(privileged::operations::OperationsConfig& config, Sink sink, Before before = {});

}  // namespace lumora::testing::privileged_backends
