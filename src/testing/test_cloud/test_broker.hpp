#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/result.hpp"

namespace lumora::testing::test_cloud {

class TestCa;

struct TestBrokerOptions {
  // The IPv4 address the broker listens on (its certificate names it) and
  // its port; 0 picks a free port. A fixed port belongs only inside a
  // network namespace private to the test.
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;
  // The accepted user names and their passwords (written to the broker's
  // password file with mosquitto_passwd). Nobody else may connect.
  std::vector<std::pair<std::string, std::string>> users;
};

// A real mosquitto broker for tests, as the cloud service's MQTT broker:
// TLS only (TLS 1.2 and 1.3) with a certificate from the test CA for the
// bind address, the users of a password file, no anonymous access, every
// event in its log. Runs as a child process in its own directory (as the
// "mosquitto" user when the test runs as root), stopped and removed with
// the object. The methods may be called from any thread.
class TestBroker {
 public:
  // Starts the broker in a new directory under `parent` and waits until it
  // listens.
  static Result<std::unique_ptr<TestBroker>> Start(const TestCa& ca, const std::filesystem::path& parent,
                                                   TestBrokerOptions options);
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  // Why no broker can run here (mosquitto or its tools are not installed);
  // empty when one can.
  static std::string Unavailable();
  TestBroker& operator=(const TestBroker&) = delete;

  const std::string& Address() const;
  std::uint16_t Port() const;
  // The CA certificate the clients trust.
  const std::filesystem::path& CaFile() const;

  // Ends the broker (SIGTERM, then waits for it); the retained messages go
  // with it. Idempotent.
  void Stop();
  // Starts it again on the same address and port with the same users.
  Status Restart();
  bool Running() const;

  // The broker's log so far.
  std::string Log() const;
  // Waits until `part` stands in the log; false when `timeout` passed first.
  bool WaitForLog(std::string_view part, std::chrono::milliseconds timeout) const;
  // How often `part` stands in the log.
  int CountInLog(std::string_view part) const;

  // Publishes with mosquitto_pub as `user` (QoS 1).
  Status Publish(const std::string& user, const std::string& password, const std::string& topic,
                 std::string_view payload, bool retain = false) const;
  // The retained message of `topic` as mosquitto_sub sees it, read as
  // `user`; an error when there is none within `timeout`.
  Result<std::string> Retained(const std::string& user, const std::string& password, const std::string& topic,
                               std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit TestBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing::test_cloud
