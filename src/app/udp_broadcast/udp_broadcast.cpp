#include "app/udp_broadcast/udp_broadcast.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::app::udp_broadcast {
namespace {

using Json = nlohmann::ordered_json;
using boost::asio::ip::udp;

constexpr std::string_view kLogReceived = "Received message from {}: {}";
constexpr std::string_view kLogListenerFailed = "A discovery listener failed:";

}  // namespace

// ------------------------------------------------------------------ helpers

std::string Peer::String() const { return ip + ":" + std::to_string(port); }

Result<Datagram> DecodeDatagram(std::string_view payload) {
  Result<Json> parsed = foundation::json_input::ParseOrdered(payload);
  if (!parsed) return std::move(parsed).error();
  Json j = std::move(parsed).value();
  Datagram d;
  if (j.is_null()) return d;
  if (!j.is_object()) return Error("the datagram is not a JSON object");
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("the datagram's type is not a text");
    d.type = it->get<std::string>();
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    d.message = std::make_shared<const Json>(std::move(*it));
  }
  return d;
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end || value > 65535) {
    return Error("invalid port " + foundation::text::QuoteText(text));
  }
  return static_cast<std::uint16_t>(value);
}

std::string EscapeControl(std::string_view text) {
  return foundation::text::EscapeText(text, foundation::text::Escapes::kControls);
}

// ----------------------------------------------------------------- endpoint

struct UdpBroadcast::Net {
  explicit Net(boost::asio::io_context& io) : socket(io), timer(io) {}
  udp::socket socket;
  boost::asio::steady_timer timer;
  udp::endpoint sender;
  std::array<char, kMaxDatagramSize> buffer{};
  // The ticker's next tick.
  std::chrono::steady_clock::time_point nextTick;
};

std::shared_ptr<UdpBroadcast> UdpBroadcast::New(boost::asio::io_context& io, Config config) {
  if (config.Port.empty()) config.Port = std::string(kDefaultPort);
  return std::shared_ptr<UdpBroadcast>(new UdpBroadcast(io, std::move(config)));
}

UdpBroadcast::UdpBroadcast(boost::asio::io_context& io, Config config)
    : io_(io), config_(std::move(config)), net_(std::make_unique<Net>(io)) {}

UdpBroadcast::~UdpBroadcast() = default;

void UdpBroadcast::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  foundation::logger::Info(std::string(kLogStarting) + config_.Port);
  boost::asio::post(io_, [self = shared_from_this()] { self->Open(); });
}

void UdpBroadcast::Open() {
  const Result<std::uint16_t> port = ParsePort(config_.Port);
  std::unique_lock lock(mu_);
  if (stopped_) {
    started_ = false;
    return;
  }
  boost::system::error_code ec;
  if (port) {
    net_->socket.open(udp::v4(), ec);
    if (!ec) net_->socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), *port), ec);
    if (ec) {
      boost::system::error_code ignored;
      net_->socket.close(ignored);
    }
  }
  if (!port || ec) {
    started_ = false;
    lock.unlock();
    foundation::logger::Info(kLogErrorStarting);
    foundation::logger::Error(port ? Error(ec.message()) : port.error());
    return;
  }
  // The system's steady clock, here and in Pace: the ticks are the
  // io_context's timer, which waits on it.
  net_->nextTick = std::chrono::steady_clock::now() + kReadPeriod;
  Receive();
}

void UdpBroadcast::Receive() {
  net_->socket.async_receive_from(
      boost::asio::buffer(net_->buffer), net_->sender,
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
        self->OnReceived(ec, size);
      });
}

void UdpBroadcast::OnReceived(const boost::system::error_code& ec, std::size_t size) {
  std::string payload;
  Peer sender;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      // The closed socket ends a pending read quietly.
      started_ = false;
      return;
    }
    if (!ec && size > 0) {
      payload.assign(net_->buffer.data(), std::min(size, net_->buffer.size()));
      sender.ip = net_->sender.address().to_string();
      sender.port = net_->sender.port();
    }
  }
  if (ec) {
    foundation::logger::Info(kLogErrorReading);
    foundation::logger::Error(ec.message());
  } else if (!payload.empty()) {
    Deliver(payload, sender);
  }
  Pace();
}

void UdpBroadcast::Pace() {
  std::lock_guard lock(mu_);
  if (stopped_) {
    started_ = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= net_->nextTick) {
    // A tick came while the receive lasted: the next receive starts at
    // once, and the ticks missed meanwhile are dropped.
    const auto missed = (now - net_->nextTick) / kReadPeriod + 1;
    net_->nextTick += missed * kReadPeriod;
    Receive();
    return;
  }
  net_->timer.expires_at(net_->nextTick);
  net_->nextTick += kReadPeriod;
  net_->timer.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->OnTick(ec); });
}

void UdpBroadcast::OnTick(const boost::system::error_code& /*ec*/) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    started_ = false;
    return;
  }
  Receive();
}

void UdpBroadcast::Deliver(std::string_view payload, const Peer& sender) {
  foundation::logger::Debugf(kLogReceived, sender.String(), EscapeControl(payload));
  Result<Datagram> data = DecodeDatagram(payload);
  if (!data) {
    foundation::logger::Info(kLogErrorParsingJson);
    foundation::logger::Error(data.error());
    foundation::logger::Info(kLogErrorParsing);
    foundation::logger::Error(data.error());
    return;
  }
  std::vector<UdpListener> listeners;
  {
    std::lock_guard lock(listenersMu_);
    if (auto it = listeners_.find(data->type); it != listeners_.end()) listeners = it->second;
  }
  if (listeners.empty()) return;
  std::vector<std::uint64_t> once;
  for (const UdpListener& listener : listeners) {
    if (listener.once) once.push_back(listener.id);
    try {
      listener.handler(*this, *data, sender);
    } catch (const std::exception& e) {
      foundation::logger::Error(kLogListenerFailed, e.what());
    } catch (...) {
      foundation::logger::Error(kLogListenerFailed, "unknown exception");
    }
  }
  if (once.empty()) return;
  std::lock_guard lock(listenersMu_);
  if (auto it = listeners_.find(data->type); it != listeners_.end()) {
    std::erase_if(it->second, [&once](const UdpListener& l) {
      return std::find(once.begin(), once.end(), l.id) != once.end();
    });
  }
}

void UdpBroadcast::Stop() { Stop(true); }

void UdpBroadcast::StopQuietly() { Stop(false); }

void UdpBroadcast::Stop(bool log) {
  boost::system::error_code closeError;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    {
      std::lock_guard listeners(listenersMu_);
      listeners_.clear();
    }
    net_->timer.cancel();
    if (net_->socket.is_open()) net_->socket.close(closeError);
  }
  if (!log) return;
  if (closeError) {
    foundation::logger::Info(kLogErrorStopping);
    foundation::logger::Error(closeError.message());
    return;
  }
  foundation::logger::Info(kLogStopped);
}

bool UdpBroadcast::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void UdpBroadcast::AddListener(std::string_view type, Handler handler, bool once) {
  std::lock_guard lock(listenersMu_);
  auto it = listeners_.find(type);
  if (it == listeners_.end()) it = listeners_.emplace(std::string(type), std::vector<UdpListener>()).first;
  it->second.push_back(UdpListener{.handler = std::move(handler), .once = once, .id = nextListenerId_++});
}

void UdpBroadcast::ClearListeners(std::string_view type) {
  std::lock_guard lock(listenersMu_);
  if (auto it = listeners_.find(type); it != listeners_.end()) it->second = {};
}

std::size_t UdpBroadcast::ListenerCount(std::string_view type) const {
  std::lock_guard lock(listenersMu_);
  const auto it = listeners_.find(type);
  return it == listeners_.end() ? 0 : it->second.size();
}

Status UdpBroadcast::WriteTo(std::string_view payload, const Peer& to) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(to.ip, ec);
  if (ec) return Error("invalid IPv4 address " + foundation::text::QuoteText(to.ip));
  std::lock_guard lock(mu_);
  if (stopped_ || !net_->socket.is_open()) return Error("the UDP broadcast server is not running");
  net_->socket.send_to(boost::asio::buffer(payload.data(), payload.size()), udp::endpoint(address, to.port),
                       0, ec);
  if (ec) return Error(ec.message(), ec);
  return Ok();
}

Result<std::string> UdpBroadcast::PrepareToSend(const Datagram& data) {
  try {
    Json j = Json::object();
    if (!data.type.empty()) j["type"] = data.type;
    if (data.message && !data.message->is_null()) j["message"] = *data.message;
    // Text that is not UTF-8 is sent with U+FFFD in its place.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    Error err(e.what());
    foundation::logger::Info(kLogErrorStringifying);
    foundation::logger::Error(err);
    return err;
  }
}

}  // namespace lumora::app::udp_broadcast
