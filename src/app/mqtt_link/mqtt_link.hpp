#pragma once

// The MQTT wake-up link of the device: one MQTT 5 connection over TLS to the
// cloud service's broker, which announces the device "online" on its status
// topic and turns every message on its request topic into a check-requests
// burst of the App. A watchdog keeps the connection up with an exponential
// back-off; the shutdown publishes "offline" and disconnects.
//
// Thread contract:
// - Run is the MQTT task (one at a time): it runs the watchdog, whose checks,
//   connection attempts and back-off sleeps happen on the calling thread,
//   and returns once `ctx` ends. Every wait of the watchdog (the 5 s check
//   period, the back-off) runs on the App's clock and ends at once with
//   `ctx`.
// - Each connection attempt owns one network thread (a std::jthread of the
//   connection, never detached) that runs the MQTT client's network loop.
//   Every handler of the connection runs there and never blocks: it logs,
//   queues a subscription or a publish, sets the App's MQTT-connected flag
//   and starts App tasks (a check-requests burst per message). The thread
//   is stopped and joined when its connection is replaced, when the
//   attempt fails, by Shutdown, and at the latest before Run returns, so
//   that nothing of the link runs once Run has returned. Its only wait that
//   cannot be cut short is the resolution of the broker's host name, which
//   the system's resolver bounds.
// - Shutdown may be called from any thread while Run runs (the App's
//   shutdown sequence does, before the context ends) or after it; it
//   returns within the shutdown limit (5 s) plus one network-loop turn.
// - The App outlives every call (it waits for the MQTT task before it goes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app/ports.hpp"

namespace lumora::app {
class App;
}  // namespace lumora::app

namespace lumora::app::mqtt_link {

// Log and wire texts of the link.
inline constexpr std::string_view kInitializingMqttClient = "Initializing MQTT client";
inline constexpr std::string_view kWatchdogExiting = "MQTT watchdog exiting: context cancelled";
inline constexpr std::string_view kAlreadyReconnected = "MQTT client already reconnected";
inline constexpr std::string_view kSleepingBeforeNextAttempt = "MQTT sleeping {} before next attempt";
inline constexpr std::string_view kAbortedWhileSleeping =
    "MQTT watchdog aborted while sleeping (context canceled)";
inline constexpr std::string_view kErrorParsingBrokerUrl = "Error parsing broker URL";
inline constexpr std::string_view kErrorParsingRequestUri = "Error parsing request URI";
inline constexpr std::string_view kTokenNotFound = "token not found";
inline constexpr std::string_view kUnableToLoadCertPool = "unable to load system cert pool: {}";
inline constexpr std::string_view kConnectedSuccessfully = "MQTT connected successfully";
inline constexpr std::string_view kErrorSubscribing = "Error subscribing MQTT topic";
inline constexpr std::string_view kWaitingForRequests = "Waiting for MQTT requests";
inline constexpr std::string_view kErrorPublishing = "Error publishing MQTT message: {}";
inline constexpr std::string_view kReasonCode = "reason code: {}";
inline constexpr std::string_view kDisconnected = "MQTT disconnected";
inline constexpr std::string_view kConnectionError = "MQTT connection error";
inline constexpr std::string_view kReceivedMessage =
    "received MQTT message on topic {} ({} bytes, retain: {})";
inline constexpr std::string_view kClientError = "Error during MQTT client";
inline constexpr std::string_view kServerRequestedDisconnect = "MQTT server requested disconnect";
inline constexpr std::string_view kServerRequestedDisconnectCode =
    "MQTT server requested disconnect; reason code: {}\n";
inline constexpr std::string_view kPublishingOffline = "Publishing MQTT offline status before shutdown";
inline constexpr std::string_view kErrorPublishingOffline =
    "Error publishing MQTT offline status during shutdown";
inline constexpr std::string_view kErrorDisconnecting = "Error disconnecting MQTT client during shutdown";
inline constexpr std::string_view kBrokerUrlFormat = "tls://{}:{}";
inline constexpr std::string_view kClientIdFormat = "device-{}";
inline constexpr std::string_view kStatusTopicFormat = "device/{}/status";
inline constexpr std::string_view kRequestTopicFormat = "device/{}/request";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kAlpnProtocol = "mqtt";

// How the link runs; the defaults are the production values.
struct Options {
  // The broker's port (the host is the setup's broker name).
  std::uint16_t port = 443;
  // Extra trusted CA certificates (PEM file) besides the system's (whose
  // file SSL_CERT_FILE names, when set); empty for the system's alone.
  std::string caFile;
  std::chrono::seconds keepAlive{20};
  std::chrono::seconds sessionExpiry{60};
  // The watchdog's check period.
  std::chrono::milliseconds checkPeriod{5000};
  // Back-off of failed attempts: from 1 s, doubled up to the maximum, each
  // sleep plus the jitter and never above the maximum.
  std::chrono::milliseconds initialBackoff{1000};
  std::chrono::milliseconds maxBackoff{60000};
  // The jitter of one sleep: 0 to 999 ms. A uniform random draw when empty.
  std::function<std::chrono::milliseconds()> jitter;
  // How long one attempt waits for its first connection (TCP, TLS and the
  // broker's acknowledgement) before it fails as a connection error.
  std::chrono::milliseconds connectTimeout{10000};
  // The limit of the shutdown's publish and disconnect.
  std::chrono::milliseconds shutdownLimit{5000};
};

// "1.234s", "2s", "1m0s": a duration as the link's log lines write it.
std::string FormatDuration(std::chrono::milliseconds d);

// The MQTT wake-up link (see the thread contract above).
class Link final : public app::MqttLink {
 public:
  explicit Link(Options options = {});
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // InitMqtt: returns at once when the App is stopping or `ctx` has ended;
  // otherwise runs the watchdog until `ctx` ends.
  void Run(App& app, std::stop_token ctx) override;
  // shutdownMqtt: with a connection, publishes the retained "offline"
  // status while connected and disconnects, within the shutdown limit.
  void Shutdown() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::app::mqtt_link
