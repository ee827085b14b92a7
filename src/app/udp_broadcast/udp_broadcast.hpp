#pragma once

// The local discovery endpoint: one UDP socket on every local IPv4 address
// at the discovery port, a read loop that takes at most one datagram per
// tick of a 0.5 s ticker, and listeners by message type. A datagram is one
// JSON object {"type", "message"} of at most 1024 bytes.
//
// Thread contract: every public member may be called from any thread. The
// read loop runs on the io_context given to New, which must outlive the
// endpoint's use; it calls the listeners of one datagram one after another,
// never two datagrams at once, outside every lock of the endpoint (a
// listener may add or clear listeners and write through the endpoint). The
// listener table is read and changed under a lock; the loop calls a copy of
// a type's list taken under it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/result.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio
namespace boost::system {
class error_code;
}  // namespace boost::system

namespace lumora::app::udp_broadcast {

inline constexpr std::string_view kDefaultPort = "8830";
// The message types.
inline constexpr std::string_view kTypeDiscover = "discover";
inline constexpr std::string_view kTypeFound = "found";
// The receive buffer: a longer datagram is cut to this size.
inline constexpr std::size_t kMaxDatagramSize = 1024;
// The read loop's ticker.
inline constexpr std::chrono::milliseconds kReadPeriod{500};

// Log texts.
inline constexpr std::string_view kLogStarting = "Starting UDP broadcast server at port :";
inline constexpr std::string_view kLogStopped = "Stop UDP broadcast server";
inline constexpr std::string_view kLogErrorStopping = "Error stopping UDP broadcast server";
inline constexpr std::string_view kLogErrorStarting = "Error starting UDP broadcast server";
inline constexpr std::string_view kLogErrorReading = "Error reading message from UDP broadcast server";
inline constexpr std::string_view kLogErrorParsingJson = "Error parsing JSON message";
inline constexpr std::string_view kLogErrorParsing = "Error parsing message";
inline constexpr std::string_view kLogErrorStringifying = "Error stringifying JSON message";

struct Config {
  // The port, in decimal; empty means kDefaultPort.
  std::string Port;
};

// One datagram.
struct Datagram {
  // Left out of the JSON form when empty.
  std::string type;
  // Any JSON value; null (left out) when absent.
  std::shared_ptr<const nlohmann::ordered_json> message;
};

// An IPv4 address and a port.
struct Peer {
  std::string ip;
  std::uint16_t port = 0;
  // "<ip>:<port>".
  std::string String() const;
};

// The datagram a payload holds: a JSON object (or null, the empty
// datagram) whose "type", when present and not null, is a text; other
// members are ignored, a "message" of null counts as absent. Read with the
// parser of outside JSON (its depth limit included).
Result<Datagram> DecodeDatagram(std::string_view payload);

// A port in decimal (0 to 65535, nothing else around it).
Result<std::uint16_t> ParsePort(std::string_view text);

// The text with its control characters (C0, DEL and C1) and the bytes that
// are not UTF-8 written as escapes ("\n", "\t", "\x1b" ...), so that text
// from the network stays one printable log line.
std::string EscapeControl(std::string_view text);

class UdpBroadcast : public std::enable_shared_from_this<UdpBroadcast> {
 public:
  // Called with the endpoint (whose socket the datagram came in on), the
  // datagram and its sender.
  using Handler = std::function<void(UdpBroadcast& socket, const Datagram& data, const Peer& sender)>;

  struct UdpListener {
    Handler handler;
    // Removed after the first datagram it was called for.
    bool once = false;
    std::uint64_t id = 0;
  };

  // An empty Port becomes kDefaultPort. Nothing is opened yet.
  static std::shared_ptr<UdpBroadcast> New(boost::asio::io_context& io, Config config);
  ~UdpBroadcast();
  UdpBroadcast(const UdpBroadcast&) = delete;
  UdpBroadcast& operator=(const UdpBroadcast&) = delete;

  const Config& config() const { return config_; }

  // Logs the port and starts the read loop, which opens the socket (a
  // failure is logged and ends the loop). Nothing while it runs or once
  // stopped.
  void Start();
  // Only while started: drops every listener, ends the read loop and closes
  // the socket when it is open; logged. Stopping before the socket opens,
  // or again, does no harm.
  void Stop();
  // Stop without its log lines, for an owner that goes away without having
  // stopped the endpoint.
  void StopQuietly();
  // The read loop has been started and has not ended.
  bool Started() const;

  // Appends a listener to the list of `type`.
  void AddListener(std::string_view type, Handler handler, bool once = false);
  // Replaces the list of `type` with an empty one.
  void ClearListeners(std::string_view type);
  std::size_t ListenerCount(std::string_view type) const;

  // Writes one datagram to `to` through the listening socket; fails while
  // the socket is not open.
  Status WriteTo(std::string_view payload, const Peer& to);

  // The JSON text of a datagram; an encoding error is logged and returned.
  static Result<std::string> PrepareToSend(const Datagram& data);

 private:
  struct Net;
  UdpBroadcast(boost::asio::io_context& io, Config config);

  void Open();
  void Receive();  // with mu_ held
  void OnReceived(const boost::system::error_code& ec, std::size_t size);
  void Pace();
  void OnTick(const boost::system::error_code& ec);
  void Deliver(std::string_view payload, const Peer& sender);
  void Stop(bool log);

  boost::asio::io_context& io_;
  const Config config_;

  // Guards the socket, the timer and the flags. Taken before listenersMu_.
  mutable std::mutex mu_;
  std::unique_ptr<Net> net_;  // guarded by mu_
  bool started_ = false;      // guarded by mu_
  // The endpoint's context has ended (for good).
  bool stopped_ = false;  // guarded by mu_

  mutable std::mutex listenersMu_;
  std::map<std::string, std::vector<UdpListener>, std::less<>> listeners_;  // guarded by listenersMu_
  std::uint64_t nextListenerId_ = 1;                                        // guarded by listenersMu_
};

}  // namespace lumora::app::udp_broadcast
