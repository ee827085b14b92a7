// The cost of one privileged RPC call from end to end: a client that
// connects to the server on 127.0.0.1, answers its challenge, checks the
// server's proof, calls "Handler.Ping" and closes, as every call does. The
// reference, measured in the same run with the calls interleaved, is what
// any loopback request pays at least: a bare TCP connect, one line each way
// and a close.
//
//   bench_privileged_rpc [--calls=N]   (default 1000)
//
// Last line: "privileged_rpc: Ping p50 <a> ms p95 <b> ms, bare TCP p50 <c> ms
// p95 <d> ms, p50 ratio <r> (goal: Ping p50 under 1 ms)".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/io_threads/blocking_pool.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "privileged/operations/operations.hpp"
#include "privileged/rpc/client.hpp"
#include "privileged/rpc/port.hpp"
#include "privileged/rpc/rpc.hpp"
#include "privileged/rpc/token.hpp"

#include "bench_support.hpp"

namespace {

using lumora::bench::Option;
using lumora::bench::Percentile;
namespace ops = lumora::privileged::operations;
namespace rpc = lumora::privileged::rpc;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 50;

int Fail(const std::string& why) {
  std::fprintf(stderr, "privileged_rpc: %s\n", why.c_str());
  return 1;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads up to and including "\n"; false when the peer closed first.
bool ReadLine(int fd) {
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
  }
}

bool WriteLine(int fd, std::string_view line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The reference server: accepts on 127.0.0.1, reads a line, answers one and
// closes, one connection after another, until stopped.
class BareServer {
 public:
  bool Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (ReadLine(fd)) WriteLine(fd, "true\n");
        ::close(fd);
      }
    });
    return true;
  }
  ~BareServer() {
    if (thread_.joinable()) {
      stop_ = true;
      Exchange();  // wakes the accept
      thread_.join();
    }
    if (listener_ >= 0) ::close(listener_);
  }

  // One exchange as a client: connect, one line each way, close.
  bool Exchange() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                    WriteLine(fd, "{\"method\":\"Handler.Ping\",\"params\":true}\n") && ReadLine(fd);
    ::close(fd);
    return ok;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const long calls = std::max(1L, Option(argc, argv, "calls", 1000));

  lumora::foundation::io_threads::BoundedBlockingPool pool(4, 64);
  lumora::foundation::io_threads::IoThreads io(lumora::foundation::io_threads::DefaultIoThreadCount());
  ops::ServiceOperationsConfig config{
      .process = ops::ServingProcess::Supervisor(), .services = nullptr, .endProcess = [] {}};
  if (auto registered = ops::RegisterServiceOperations(rpc::Handlers(), std::move(config)); !registered) {
    return Fail(registered.error().message());
  }
  auto port = rpc::AvailableLoopbackPort();
  if (!port) return Fail(port.error().message());
  if (auto served = rpc::InitServer(io.io(), pool, *port); !served) return Fail(served.error().message());

  BareServer bare;
  if (!bare.Start()) return Fail("bare loopback server did not start");

  const nlohmann::json params = true;
  std::vector<double> ping;
  std::vector<double> tcp;
  ping.reserve(static_cast<std::size_t>(calls));
  tcp.reserve(static_cast<std::size_t>(calls));
  for (long i = -kWarmUp; i < calls; ++i) {
    nlohmann::json reply;
    const Clock::time_point call_start = Clock::now();
    const lumora::Status called =
        rpc::callAtPort(io.io(), *port, ops::kMethodPing, params, &reply, std::chrono::milliseconds(0));
    const double call_ms = MillisecondsSince(call_start);
    if (!called) return Fail("Ping: " + called.error().message());
    if (reply != true) return Fail("Ping answered " + reply.dump());

    const Clock::time_point bare_start = Clock::now();
    if (!bare.Exchange()) return Fail("bare loopback exchange failed");
    const double bare_ms = MillisecondsSince(bare_start);
    if (i < 0) continue;
    ping.push_back(call_ms);
    tcp.push_back(bare_ms);
  }
  (void)rpc::Stop();

  const double ping50 = Percentile(ping, 0.50);
  const double ping95 = Percentile(ping, 0.95);
  const double tcp50 = Percentile(tcp, 0.50);
  const double tcp95 = Percentile(tcp, 0.95);
  std::printf("calls: %ld each, interleaved, after %d warm-up calls\n", calls, kWarmUp);
  std::printf("Ping over the privileged RPC: p50 %.3f ms p95 %.3f ms\n", ping50, ping95);
  std::printf("bare loopback TCP, one line each way: p50 %.3f ms p95 %.3f ms\n", tcp50, tcp95);
  std::printf(
      "privileged_rpc: Ping p50 %.3f ms p95 %.3f ms, bare TCP p50 %.3f ms p95 %.3f ms, p50 ratio %.1f "
      "(goal: Ping p50 under 1 ms)\n",
      ping50, ping95, tcp50, tcp95, tcp50 > 0 ? ping50 / tcp50 : 0.0);
  return 0;
}
