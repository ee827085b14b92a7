#pragma once

// The App's side of local discovery behind its Discovery port: the answer to
// other runtimes' searches ("discover" -> "found"), the broadcast to every
// local subnet, and the 30 s search that collects the answers in the
// near-runtime table.
//
// Thread contract: every public member may be called from any thread. The
// endpoint's read loop (on the io_context) calls the listeners; an answer is
// built on the blocking pool when there is one. SearchNearRuntimes,
// StopSearchNearRuntimes and the end of the window are serialised by one
// lock; the table and the search state are read and written under another
// (searchMu_ is taken before tableMu_), and readers get copies. The search
// window waits on the configured clock on a thread of the joiner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app/ports.hpp"
#include "app/udp_broadcast/udp_broadcast.hpp"
#include "foundation/base/result.hpp"
#include "foundation/network_records/records.hpp"

namespace lumora::app::discovery {

inline constexpr std::chrono::seconds kSearchWindow{30};

// Log texts.
inline constexpr std::string_view kLogDeviceInfoFailed = "Error retiving device info";
inline constexpr std::string_view kLogWritingAnswer = "Error writing message to UDP broadcast server";
inline constexpr std::string_view kLogDialing = "Error dialing UDP with {}";
inline constexpr std::string_view kLogWriting = "Error writing UDP with {}";
inline constexpr std::string_view kLogWindowEnded = "Waited for 30 seconds to search near devices";
inline constexpr std::string_view kLogFound = "Found device: {} ({})";
inline constexpr std::string_view kLogBadAnswer = "Error reading the answer of a near runtime";

// The broadcast address of a subnet. The prefix length is the mask read as
// a decimal number (0 when it is not one). For an IPv4 address and a prefix
// of 0 to 32 it is the address with every host bit set: 192.168.1.10 with 24
// gives 192.168.1.255, with 20 192.168.15.255, with 16 192.168.255.255,
// with 32 the address itself, with 0 or a mask that is not a number
// 255.255.255.255. Otherwise the last 4 - prefix / 8 parts of the address
// become "255" (ReplaceIp): with 40 the address itself.
std::string BroadcastAddress(const foundation::network_records::Subnet& subnet);

class NearRuntimeDiscovery final : public app::Discovery {
 public:
  // Null without the io_context or the joiner (both required).
  static std::shared_ptr<NearRuntimeDiscovery> New(const app::DiscoveryConfig& config);
  // Ends a running search's window and the endpoint's read loop, without
  // the endpoint's stop line (an owner that stopped it has logged it).
  ~NearRuntimeDiscovery() override;
  NearRuntimeDiscovery(const NearRuntimeDiscovery&) = delete;
  NearRuntimeDiscovery& operator=(const NearRuntimeDiscovery&) = delete;

  // Adds the "discover" listener (kept until Stop) and starts the endpoint.
  void Start() override;
  // Stops the endpoint, which drops every listener.
  void Stop() override;
  // When no search runs: empties the table, adds this search's "found"
  // collector and broadcasts a "discover" datagram (SendUdp). A failed
  // broadcast is returned, with the collector removed again; otherwise the
  // 30 s window starts. While a search runs: nothing, and no error.
  Status SearchNearRuntimes() override;
  void StopSearch() override { StopSearchNearRuntimes(); }
  // A running search: stops its window and removes the "found" listeners.
  void StopSearchNearRuntimes();
  std::optional<app::NearRuntimeTable> NearRuntimes() override;
  bool Searching() override;

  // Sends one datagram to the broadcast address of every subnet of every
  // interface at the discovery port, through a socket of its own for each
  // (broadcast allowed). Fails only when the inventory cannot be read or
  // the datagram cannot be encoded; each failed send is logged.
  Status SendUdp(const udp_broadcast::Datagram& data);

  // The endpoint (for its listeners and state).
  udp_broadcast::UdpBroadcast& Endpoint();

 private:
  struct State;
  explicit NearRuntimeDiscovery(const app::DiscoveryConfig& config);

  // Shared with the listeners (weakly), the answers on the pool and the
  // window's thread, so that none of them ever holds this object.
  std::shared_ptr<State> state_;
  // The window's threads: the process's joiner (required).
  foundation::io_threads::ThreadJoiner* threads_ = nullptr;
};

// The factory of Components::discovery.
std::function<std::shared_ptr<app::Discovery>(const app::DiscoveryConfig&)> Factory();

}  // namespace lumora::app::discovery
