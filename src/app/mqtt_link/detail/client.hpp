#pragma once

// One MQTT 5 connection over TLS: the client library's handle, the TLS
// context and the network thread that runs the client's loop. Private to
// the link.
//
// Thread contract: Start launches the network thread; every event and every
// completion runs on it, one at a time, and must not block. Subscribe,
// Publish, RequestStop and the readers may be called from any thread, the
// network thread included. Join stops the thread and waits for it (never
// from the network thread); it is idempotent, and the destructor runs it.
// The client never reconnects: once its connection is down, failed or
// stopped, it is finished.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::app::mqtt_link::detail {

struct ClientSettings {
  std::string host;  // also the TLS server name and the name the certificate must carry
  std::uint16_t port = 0;
  std::string clientId;
  std::string username;
  std::string password;
  std::string willTopic;
  std::string willPayload;  // QoS 1, retained
  std::chrono::seconds keepAlive{20};
  std::chrono::seconds sessionExpiry{60};
  std::chrono::milliseconds connectTimeout{10000};
  std::string caFile;  // extra trust anchors; empty for the system's alone
};

// What the connection reports, on its network thread. Each is optional.
struct ClientEvents {
  // The broker accepted the connection.
  std::function<void()> connectionUp;
  // The connection could not be made (TCP, TLS, the broker's refusal, the
  // connect time limit); nothing else is reported after it.
  std::function<void(const Error& err)> connectionError;
  // The broker sent a DISCONNECT; `reasonString` is set when the packet
  // carried properties (empty when none of them was a reason string).
  std::function<void(int reasonCode, std::optional<std::string> reasonString)> serverDisconnect;
  // The connection failed after it was up (a network or protocol error).
  std::function<void(const Error& err)> clientError;
  // The connection that was up is gone (after the two above, when they
  // apply).
  std::function<void()> connectionDown;
  // A message arrived; the client acknowledges it by itself.
  std::function<void(std::string_view topic, std::size_t length, bool retain)> message;
};

// The broker's answer to a subscription or a publish: its reason code, or
// an error when the request could not be sent or the connection ended
// before the answer.
using Completion = std::function<void(Result<int> reasonCode)>;

// The parts of a broker URL "tls://<host>:<port>".
struct BrokerAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Parses "tls://<host>:<port>": a host name of letters, digits, "-", "_" and
// ".", an IPv4 address or a bracketed IPv6 address, and a port 1..65535.
Result<BrokerAddress> ParseBrokerUrl(std::string_view url);

class Client {
 public:
  // Makes the handle and the TLS context (minimum TLS 1.3, ALPN "mqtt", the
  // system's trust anchors plus the settings' CA file, the peer's
  // certificate checked for `host`). `onCertPoolError` is called (at once)
  // when the system's trust anchors cannot be loaded; the context then
  // trusts only the CA file.
  static Result<std::unique_ptr<Client>> Create(ClientSettings settings, ClientEvents events,
                                                const std::function<void(const Error&)>& onCertPoolError);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the network thread, which connects (clean start, the session
  // expiry, the will) and runs the loop.
  void Start();

  // QoS 1 subscription; `done` gets the SUBACK's reason code (a granted QoS
  // below 128, or the refusal).
  Status Subscribe(const std::string& topic, Completion done);
  // QoS 1 publish; `done` gets the PUBACK's reason code.
  Status Publish(const std::string& topic, std::string_view payload, bool retain, Completion done);
  // Asks the connection to end: a DISCONNECT with `reasonCode` when it is up
  // (0: normal, the will is dropped; 4: the broker publishes the will),
  // then the thread stops. The first request decides the code. An error
  // when no DISCONNECT could be sent (not connected, or stopping already).
  Status RequestStop(int reasonCode);
  // Waits until the network thread has finished or `deadline` passed; true
  // when it has finished.
  bool WaitFinished(std::chrono::steady_clock::time_point deadline);
  // RequestStop(4) unless one was requested, then waits for the thread.
  void Join();

  // The connection is up (acknowledged and not yet down).
  bool Up() const;
  // A DISCONNECT was sent on our request (a graceful end).
  bool DisconnectSent() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::app::mqtt_link::detail
