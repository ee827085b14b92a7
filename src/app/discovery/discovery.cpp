#include "app/discovery/discovery.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/network_records/ipv4.hpp"

namespace lumora::app::discovery {
namespace {

using boost::asio::ip::udp;
using udp_broadcast::Datagram;
using udp_broadcast::Peer;
using udp_broadcast::UdpBroadcast;

constexpr std::string_view kLogAnswerDropped = "A discovery answer was dropped: the blocking pool is full";
constexpr std::string_view kLogNoIo = "The discovery endpoint needs the process's io_context";
constexpr std::string_view kNoInventory = "the network inventory is not available in this build";
constexpr std::string_view kNoTimer = "the near-runtime search could not start its timer";
constexpr std::string_view kGone = "the application is gone";

// The mask as a decimal number with an optional sign; 0 when it is not one.
std::int64_t PrefixOf(std::string_view mask) {
  std::string_view digits = mask;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [at, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || at != end) return 0;
  return value;
}

}  // namespace

std::string BroadcastAddress(const foundation::network_records::Subnet& subnet) {
  const std::int64_t prefix = PrefixOf(subnet.Mask);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(subnet.Ip, ec);
  if (!ec && prefix >= 0 && prefix <= 32) {
    return boost::asio::ip::make_network_v4(address, static_cast<unsigned short>(prefix))
        .broadcast()
        .to_string();
  }
  const std::int64_t amount = 4 - prefix / 8;
  // Outside 0..4 the replacement takes no part, or every part.
  const int clamped = static_cast<int>(std::clamp<std::int64_t>(amount, -1, 5));
  return foundation::network_records::ReplaceIp(subnet.Ip, clamped, "255");
}

// ------------------------------------------------------------------- state

struct NearRuntimeDiscovery::State : std::enable_shared_from_this<State> {
  app::DiscoveryConfig config;
  std::shared_ptr<UdpBroadcast> endpoint;
  // The configured port as a number; an error when the text is not one.
  Result<std::uint16_t> port = Error("no port");
  std::atomic<bool> started{false};

  // Serialises the start and end of searches. Taken before tableMu.
  std::mutex searchMu;
  // The near-runtime table and the search state.
  std::mutex tableMu;
  std::optional<app::NearRuntimeTable> table;  // guarded by tableMu
  // The number of the latest search, and whether its collector may store.
  std::uint64_t search = 0;  // guarded by tableMu
  bool collecting = false;   // guarded by tableMu
  // The latest search's window is armed.
  bool searching = false;                     // guarded by tableMu
  std::stop_source window{std::nostopstate};  // guarded by tableMu

  // The "discover" listener: the answer is made on the blocking pool when
  // there is one (the device description reads the system).
  void UdpDiscoverHandler(const Peer& sender) {
    if (config.Blocking == nullptr) {
      Answer(sender);
      return;
    }
    if (!config.Blocking->Post([self = shared_from_this(), sender] { self->Answer(sender); })) {
      foundation::logger::Debug(kLogAnswerDropped);
    }
  }

  // This runtime's record, sent to the sender's address at the configured
  // port (not its source port) through the listening socket.
  void Answer(const Peer& sender) {
    Result<NearRuntime> record =
        config.Describe ? config.Describe() : Result<NearRuntime>(Error(std::string(kGone)));
    if (!record) {
      foundation::logger::Info(kLogDeviceInfoFailed);
      foundation::logger::Error(record.error());
      return;
    }
    auto message = std::make_shared<nlohmann::ordered_json>(*record);
    Result<std::string> bytes = UdpBroadcast::PrepareToSend(
        {.type = std::string(udp_broadcast::kTypeFound), .message = std::move(message)});
    if (!bytes) return;
    Status sent =
        port ? endpoint->WriteTo(*bytes, Peer{.ip = sender.ip, .port = *port}) : Status(port.error());
    if (!sent) {
      foundation::logger::Info(kLogWritingAnswer);
      foundation::logger::Error(sent.error());
    }
  }

  // The collector of search `number`: the first answer per device id is
  // stored; an answer from an address that the stored entry lists under the
  // same interface marks that subnet verified.
  void Collect(std::uint64_t number, const Datagram& data, const Peer& sender) {
    if (!data.message) return;
    Result<NearRuntime> parsed = udp_broadcast::ParseNearRuntime(*data.message);
    if (!parsed) {
      foundation::logger::Info(kLogBadAnswer);
      foundation::logger::Error(parsed.error());
      return;
    }
    NearRuntime answer = std::move(parsed).value();
    // Only the searcher marks a subnet verified, never the answer itself.
    for (auto& [name, subnets] : answer.networkInterfaces) {
      for (auto& [address, subnet] : subnets) subnet.verified = false;
    }
    Store(number, answer, sender);
    // Logged once the answer is in the table.
    foundation::logger::Infof(kLogFound, udp_broadcast::EscapeControl(answer.hostname), sender.String());
  }

  void Store(std::uint64_t number, const NearRuntime& answer, const Peer& sender) {
    std::lock_guard lock(tableMu);
    if (search != number || !collecting || !table) return;
    auto stored = table->try_emplace(answer.id, answer).first;
    for (const auto& [name, subnets] : answer.networkInterfaces) {
      for (const auto& [address, subnet] : subnets) {
        if (subnet.Ip != sender.ip) continue;
        if (auto iface = stored->second.networkInterfaces.find(name);
            iface != stored->second.networkInterfaces.end()) {
          if (auto entry = iface->second.find(sender.ip); entry != iface->second.end())
            entry->second.verified = true;
        }
        break;
      }
    }
  }

  Status SendUdp(const Datagram& data) {
    if (!config.Network) return Error(std::string(kNoInventory));
    auto interfaces = config.Network->Interfaces();
    if (!interfaces) return std::move(interfaces).error();
    std::vector<std::string> addresses;
    for (const auto& [name, subnets] : *interfaces) {
      for (const auto& subnet : subnets) addresses.push_back(BroadcastAddress(subnet));
    }
    Result<std::string> bytes = UdpBroadcast::PrepareToSend(data);
    if (!bytes) return std::move(bytes).error();
    for (const std::string& address : addresses) {
      boost::system::error_code ec;
      udp::socket socket(*config.Io);
      const auto ip = boost::asio::ip::make_address(address, ec);
      if (!ec) socket.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
      if (!ec) socket.set_option(boost::asio::socket_base::broadcast(true), ec);
      if (!ec && port) socket.connect(udp::endpoint(ip, *port), ec);
      if (ec || !port) {
        foundation::logger::Infof(kLogDialing, address);
        foundation::logger::Error(ec ? Error(ec.message()) : port.error());
        continue;
      }
      socket.send(boost::asio::buffer(*bytes), 0, ec);
      if (ec) {
        foundation::logger::Infof(kLogWriting, address);
        foundation::logger::Error(ec.message());
      }
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    return Ok();
  }

  // The end of search `number`'s window.
  void WindowEnded(std::uint64_t number) {
    std::lock_guard serial(searchMu);
    {
      std::lock_guard lock(tableMu);
      if (search != number || !searching) return;
      collecting = false;
    }
    foundation::logger::Debug(kLogWindowEnded);
    endpoint->ClearListeners(udp_broadcast::kTypeFound);
    // Last, so that whoever sees the search ended sees all of it.
    std::lock_guard lock(tableMu);
    searching = false;
    window = std::stop_source(std::nostopstate);
  }
};

// ----------------------------------------------------------------- facade

std::shared_ptr<NearRuntimeDiscovery> NearRuntimeDiscovery::New(const app::DiscoveryConfig& config) {
  if (config.Io == nullptr || config.Threads == nullptr) return nullptr;
  return std::shared_ptr<NearRuntimeDiscovery>(new NearRuntimeDiscovery(config));
}

NearRuntimeDiscovery::NearRuntimeDiscovery(const app::DiscoveryConfig& config)
    : state_(std::make_shared<State>()), threads_(config.Threads) {
  state_->config = config;
  state_->endpoint = UdpBroadcast::New(*config.Io, {.Port = config.Port});
  state_->port = udp_broadcast::ParsePort(state_->endpoint->config().Port);
}

NearRuntimeDiscovery::~NearRuntimeDiscovery() {
  {
    std::lock_guard lock(state_->tableMu);
    state_->window.request_stop();
  }
  state_->endpoint->StopQuietly();
}

void NearRuntimeDiscovery::Start() {
  if (state_->started.exchange(true)) return;
  std::weak_ptr<State> weak = state_;
  state_->endpoint->AddListener(
      udp_broadcast::kTypeDiscover,
      [weak](UdpBroadcast& /*socket*/, const Datagram& /*data*/, const Peer& sender) {
        if (auto state = weak.lock()) state->UdpDiscoverHandler(sender);
      });
  state_->endpoint->Start();
}

void NearRuntimeDiscovery::Stop() { state_->endpoint->Stop(); }

Status NearRuntimeDiscovery::SearchNearRuntimes() {
  State& s = *state_;
  std::lock_guard serial(s.searchMu);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(s.tableMu);
    if (s.searching) return Ok();
    s.table.emplace();
    number = ++s.search;
    s.collecting = true;
  }
  std::weak_ptr<State> weak = state_;
  s.endpoint->AddListener(udp_broadcast::kTypeFound,
                          [weak, number](UdpBroadcast& /*socket*/, const Datagram& data, const Peer& sender) {
                            if (auto state = weak.lock()) state->Collect(number, data, sender);
                          });
  auto abandon = [&s] {
    {
      std::lock_guard lock(s.tableMu);
      s.collecting = false;
      s.searching = false;
      s.window = std::stop_source(std::nostopstate);
    }
    // A failed search leaves no listener behind, so that tries do not pile
    // them up.
    s.endpoint->ClearListeners(udp_broadcast::kTypeFound);
  };
  if (Status sent = s.SendUdp({.type = std::string(udp_broadcast::kTypeDiscover), .message = nullptr});
      !sent) {
    abandon();
    return sent;
  }
  std::stop_source stop;
  {
    std::lock_guard lock(s.tableMu);
    s.searching = true;
    s.window = stop;
  }
  const bool armed = threads_->Start([state = state_, number, token = stop.get_token()] {
    if (!state->config.Clock->SleepFor(kSearchWindow, token)) return;
    state->WindowEnded(number);
  });
  if (!armed) {
    abandon();
    return Error(std::string(kNoTimer));
  }
  return Ok();
}

void NearRuntimeDiscovery::StopSearchNearRuntimes() {
  State& s = *state_;
  std::lock_guard serial(s.searchMu);
  {
    std::lock_guard lock(s.tableMu);
    if (!s.searching) return;
    s.searching = false;
    s.collecting = false;
    s.window.request_stop();
    s.window = std::stop_source(std::nostopstate);
  }
  s.endpoint->ClearListeners(udp_broadcast::kTypeFound);
}

std::optional<app::NearRuntimeTable> NearRuntimeDiscovery::NearRuntimes() {
  std::lock_guard lock(state_->tableMu);
  return state_->table;
}

bool NearRuntimeDiscovery::Searching() {
  std::lock_guard lock(state_->tableMu);
  return state_->searching;
}

Status NearRuntimeDiscovery::SendUdp(const Datagram& data) { return state_->SendUdp(data); }

UdpBroadcast& NearRuntimeDiscovery::Endpoint() { return *state_->endpoint; }

std::function<std::shared_ptr<app::Discovery>(const app::DiscoveryConfig&)> Factory() {
  return [](const app::DiscoveryConfig& config) -> std::shared_ptr<app::Discovery> {
    auto discovery = NearRuntimeDiscovery::New(config);
    if (!discovery) foundation::logger::Info(kLogNoIo);
    return discovery;
  };
}

}  // namespace lumora::app::discovery
