// The test cloud as a program of its own, for trying the runtime on one
// machine (scripts/run --test-cloud): the REST API and the signalling
// service on loopback ports, scripted so that a device registers, logs in,
// keeps its heart-beat and polls for connection requests (none come). It
// serves until SIGINT or SIGTERM.
//
//   zk-lumora-test-cloud [--http-port N] [--signalling-port N]
//
// The ports must match the runtime build made for it (the defaults do).
// Each request is printed as its method and path, never its body.

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_cloud/test_signalling.hpp"

namespace {

using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using lumora::testing::test_cloud::TestCloudOptions;
using lumora::testing::test_cloud::TestSignalling;

constexpr std::uint16_t kDefaultHttpPort = 18480;
constexpr std::uint16_t kDefaultSignallingPort = 18481;

bool ParsePort(std::string_view text, std::uint16_t* port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// The device id in "/devices/<id>/<rest>", or 0.
long DeviceIdOf(std::string_view path, std::string_view rest) {
  constexpr std::string_view kPrefix = "/devices/";
  if (!path.starts_with(kPrefix) || !path.ends_with(rest)) return 0;
  const std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - rest.size());
  long value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  return ec == std::errc() && end == id.data() + id.size() && value > 0 ? value : 0;
}

std::mutex print_mu;
void Print(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::cout << line << '\n' << std::flush;
}

Reply Answer(const RecordedRequest& r, std::atomic<int>* next_id) {
  Print("test cloud: " + r.method + " " + r.path);
  const Reply ok{200, "{}", {}};
  if (r.method == "POST" && r.path == "/devices") {
    const int id = next_id->fetch_add(1);
    return Reply{200,
                 nlohmann::json{{"id", id}, {"password", "test-cloud-device-" + std::to_string(id)}}.dump(),
                 {{"Set-Cookie", "x-access-token=test-cloud-" + std::to_string(id) + "; Path=/"}}};
  }
  if (r.method == "POST" && DeviceIdOf(r.path, "/login") != 0) {
    return Reply{200, "{}", {{"Set-Cookie", "x-access-token=test-cloud-login; Path=/"}}};
  }
  if (r.method == "POST" && r.path == "/connections/check-requests") return Reply{200, R"({"data":[]})", {}};
  if (const long id = DeviceIdOf(r.path, "/device"); r.method == "GET" && id != 0) {
    return Reply{200, nlohmann::json{{"device", {{"id", id}, {"typeCode", "default"}}}}.dump(), {}};
  }
  if (r.method == "GET" && DeviceIdOf(r.path, "/webrtc/ice-servers") != 0) {
    return Reply{200, R"({"iceServers":[]})", {}};
  }
  // Heart-beats, connection answers and everything else: accepted.
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t http_port = kDefaultHttpPort;
  std::uint16_t signalling_port = kDefaultSignallingPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::uint16_t* into = arg == "--http-port"         ? &http_port
                          : arg == "--signalling-port" ? &signalling_port
                                                       : nullptr;
    if (into == nullptr || i + 1 >= argc || !ParsePort(argv[i + 1], into)) {
      std::cerr << "usage: zk-lumora-test-cloud [--http-port N] [--signalling-port N]\n";
      return 2;
    }
    ++i;
  }

  // The signals are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  TestCloudOptions options;
  options.bind_address = "127.0.0.1";
  options.http_port = http_port;
  auto cloud = TestCloud::Start(options);
  if (!cloud) {
    std::cerr << "test cloud: " << cloud.error().message() << '\n';
    return 1;
  }
  auto next_id = std::make_shared<std::atomic<int>>(1001);
  (*cloud)->SetDefault([next_id](const RecordedRequest& r) { return Answer(r, next_id.get()); });

  auto signalling = TestSignalling::Start({}, "127.0.0.1", signalling_port);
  if (!signalling) {
    std::cerr << "test cloud: " << signalling.error().message() << '\n';
    return 1;
  }
  Print("test cloud: REST API " + (*cloud)->HttpUrl() + "/, signalling " + (*signalling)->Url() + ", ready");

  // The cloud records every request for tests; here the record is let go
  // every minute, so that a long run holds little.
  const timespec minute{60, 0};
  while (sigtimedwait(&stop_signals, nullptr, &minute) < 0) (*cloud)->ClearRequests();
  Print("test cloud: stopping");
  return 0;
}
