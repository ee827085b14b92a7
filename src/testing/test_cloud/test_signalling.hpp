#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"

namespace lumora::testing::test_cloud {

// How the signalling stand-in answers a "create".
enum class CreateAnswer {
  kCreated,  // {"type":"created","room":<new room>}
  kError,    // {"type":"error","code":...,"message":...}
  kSilent,   // nothing
};

struct SignallingScript {
  CreateAnswer create = CreateAnswer::kCreated;
  // Wait before the answer to "create".
  std::chrono::milliseconds created_delay{0};
  std::string error_code = "ERR_ROOM_REFUSED";
  std::string error_message = "room refused";
  // Answer "ping" with "pong".
  bool answer_pings = true;
};

// One message the stand-in received.
struct SignallingMessage {
  int connection = 0;   // the connection it came on, numbered from 1
  std::string text;     // as received
  nlohmann::json json;  // parsed; null when it was not JSON
  std::chrono::steady_clock::time_point at;

  std::string Type() const;
};

// A scriptable stand-in of the cloud's signalling service, a plain
// WebSocket server on a free loopback port. A device's "create" makes a
// room (answered "created" with the room name); a "join" with the room's
// password makes the joiner the room's browser ("joined" to it, "request"
// to the device); "signal" messages are relayed between the two with only
// their "signal" member; "ping" is answered "pong". A wrong password or an
// unknown room is answered with "error". Every received message is
// recorded. Runs on a thread of its own; the methods are safe from any
// thread. Passwords are never written anywhere.
class TestSignalling {
 public:
  // Listens on `port` of `address` (an IPv4 address of this host); port 0
  // picks a free one, the only choice for a test outside a network
  // namespace of its own.
  static Result<std::unique_ptr<TestSignalling>> Start(SignallingScript script = {},
                                                       std::string address = "127.0.0.1",
                                                       std::uint16_t port = 0);
  ~TestSignalling();
  TestSignalling(const TestSignalling&) = delete;
  TestSignalling& operator=(const TestSignalling&) = delete;

  // "ws://<address>:<port>/signal".
  std::string Url() const;
  std::uint16_t Port() const;

  void SetScript(SignallingScript script);

  // Every received message, in arrival order; or those of one type.
  std::vector<SignallingMessage> Received() const;
  std::vector<SignallingMessage> Received(std::string_view type) const;
  // True once `done` holds for the received messages; false on time-out.
  // `done` runs under the stand-in's lock: it must not call it.
  bool WaitFor(const std::function<bool(const std::vector<SignallingMessage>&)>& done,
               std::chrono::milliseconds timeout) const;
  // True once `count` messages of `type` were received.
  bool WaitForType(std::string_view type, std::size_t count, std::chrono::milliseconds timeout) const;

  // Connections accepted so far, and those still open.
  int Accepted() const;
  int Open() const;
  // True once `open` connections are open (after the handshake).
  bool WaitForOpen(int open, std::chrono::milliseconds timeout) const;

  // The rooms made so far, in order.
  std::vector<std::string> Rooms() const;

  // Sends a text message to one connection.
  void Send(int connection, std::string text);
  // Ends one connection: with a close frame of `code`, or, with code 0,
  // by dropping the TCP connection without one.
  void Close(int connection, int code);

 private:
  struct Impl;
  explicit TestSignalling(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing::test_cloud
