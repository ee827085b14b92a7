// Data-channel round trip and bulk throughput between two peers, the peer
// wrapper against a pair of plain webrtcbin pipelines, in the same run and
// in a network namespace of its own (needs root). The last line gives the
// wrapper's cost as ratios against the bare stack (1.00 is parity).
//
// The bare pair (bare_pair.hpp) is the program a user would write with the
// stack directly.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "peer/bare_pair.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "tunnel/peer/peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using lumora::bench::peer::BarePair;
using lumora::bench::peer::Counter;
using lumora::bench::peer::Mode;
using lumora::bench::peer::Pair;
using lumora::tunnel::peer::Peer;

constexpr std::size_t kPingSize = 64;
constexpr int kWarmup = 200;
// Round trips alternate between the pairs, one each, so that both meet the
// same machine load; which pair goes first alternates too, so that neither
// always starts while the other's threads are still settling.
constexpr int kRoundTrips = 3000;
constexpr std::size_t kBulkBytes = 32u << 20;
constexpr int kBulkRepeats = 5;

// ---- the wrapper ----

class WrappedPair final : public Pair {
 public:
  ~WrappedPair() override {
    for (auto& p : {a_, b_}) {
      if (p) p->Destroy();
    }
    if (a_) closed_.WaitMessages(b_ ? 2 : 1);
  }

  bool Connect() override {
    a_config_.Initiator = true;
    a_config_.ChannelName = "control";
    a_config_.WebrtcConfig = lumora::tunnel::webrtc_stack::Configuration{};
    b_config_.WebrtcConfig = lumora::tunnel::webrtc_stack::Configuration{};
    for (auto* c : {&a_config_, &b_config_}) {
      c->Executor = lumora::testing::test_executors::TestExecutors::Get().executor();
      c->Media = &lumora::testing::test_executors::TestExecutors::Get().media();
    }
    auto a = Peer::New(a_config_);
    auto b = Peer::New(b_config_);
    if (!a || !b) return false;
    a_ = *a;
    b_ = *b;
    Counter connected;
    bool ok = true;
    for (auto& [from, to] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
      std::weak_ptr<Peer> target = to;
      ok =
          ok && from->On(lumora::tunnel::peer::kEventSignal, [target](const lumora::tunnel::peer::Signal& s) {
            if (auto t = target.lock()) (void)t->Signal(s);
          });
      ok = ok && from->On(lumora::tunnel::peer::kEventConnect, [&connected] { connected.Add(0); });
      ok = ok && from->On(lumora::tunnel::peer::kEventClose, [this] { closed_.Add(0); });
    }
    Peer* b_raw = b_.get();
    ok = ok &&
         b_->On(lumora::tunnel::peer::kEventData, [this, b_raw](const lumora::tunnel::emitter::Bytes& bytes) {
           if (mode_ == Mode::kEcho) {
             (void)b_raw->Send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
           } else {
             at_b.Add(bytes.size());
           }
         });
    ok = ok && a_->On(lumora::tunnel::peer::kEventData,
                      [this](const lumora::tunnel::emitter::Bytes& bytes) { at_a.Add(bytes.size()); });
    if (!ok) return false;
    b_->Init();
    a_->Init();
    const bool up = connected.WaitMessages(2);
    // The peers' events are no longer needed past this point.
    return up;
  }

  void SetMode(Mode mode) override { mode_ = mode; }

  bool Send(const std::string& bytes) override { return static_cast<bool>(a_->Send(bytes)); }

 private:
  lumora::tunnel::peer::Config a_config_, b_config_;
  std::shared_ptr<Peer> a_, b_;
  std::atomic<Mode> mode_{Mode::kEcho};
  Counter closed_;
};

// ---- measurements ----

// Round trips of kPingSize bytes, in microseconds.
std::vector<double> RoundTrips(Pair& pair, int n) {
  pair.SetMode(Mode::kEcho);
  const std::string ping(kPingSize, 'p');
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    pair.at_a.Reset();
    const auto start = Clock::now();
    if (!pair.Send(ping) || !pair.at_a.WaitMessages(1)) return {};
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return out;
}

// MiB/s of kBulkBytes in messages of `size` bytes, from the first send to
// the last byte received.
double Bulk(Pair& pair, std::size_t size) {
  pair.SetMode(Mode::kCount);
  pair.at_b.Reset();
  const std::string chunk(size, 'b');
  const std::size_t count = kBulkBytes / size;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (!pair.Send(chunk)) return 0;
  }
  if (!pair.at_b.WaitBytes(count * size)) return 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The sender may still have work queued behind the transfer (the
  // wrapper's executor hands out a buffered-amount-low event for every
  // message sent): one round trip, unmeasured, lets it drain on this pair's
  // own time instead of on the next measurement's.
  if (RoundTrips(pair, 1).empty()) return 0;
  return static_cast<double>(count * size) / (1 << 20) / seconds;
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char one[16] = {}, five[16] = {}, fifteen[16] = {};
  const int n = std::fscanf(f, "%15s %15s %15s", one, five, fifteen);
  std::fclose(f);
  return n == 3 ? fmt::format("{} {} {}", one, five, fifteen) : "?";
}

// Writes like the standard error the peer's lines normally go to.
class NullFileWriter final : public lumora::foundation::logger::Writer {
 public:
  NullFileWriter() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullFileWriter() override { ::close(fd_); }
  void Write(std::string_view data) override { (void)!::write(fd_, data.data(), data.size()); }

 private:
  int fd_;
};

}  // namespace

// Usage: bench_peer [round trips, default 3000] [bulk repeats, default 5;
// 0 leaves the bulk transfers out] (fewer of each to run it under a
// profiler).
int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRoundTrips;
  const int bulk_repeats = argc > 2 ? std::max(0, std::atoi(argv[2])) : kBulkRepeats;
  if (!lumora::testing::netns::EnterTestNetwork()) {
    std::printf("skipped: %s\n", lumora::testing::netns::TestNetworkProblem().c_str());
    return 0;
  }
  gst_init(nullptr, nullptr);
  // The wrapper's per-message diagnostic line costs its write, as in service.
  lumora::tunnel::peer::SetDiagnosticWriters(std::make_shared<NullFileWriter>(),
                                             std::make_shared<NullFileWriter>());

  BarePair bare;
  WrappedPair wrapped;
  if (!bare.Connect() || !wrapped.Connect()) {
    std::printf("FAILED: the pairs did not connect\n");
    return 1;
  }
  std::vector<double> rtt_bare, rtt_ours;
  if (RoundTrips(bare, kWarmup).empty() || RoundTrips(wrapped, kWarmup).empty()) {
    std::printf("FAILED: no echo\n");
    return 1;
  }
  for (int i = 0; i < round_trips; ++i) {
    std::vector<double> b, o;
    if (i % 2 == 0) {
      b = RoundTrips(bare, 1);
      o = RoundTrips(wrapped, 1);
    } else {
      o = RoundTrips(wrapped, 1);
      b = RoundTrips(bare, 1);
    }
    if (b.empty() || o.empty()) {
      std::printf("FAILED: echo lost\n");
      return 1;
    }
    rtt_bare.push_back(b[0]);
    rtt_ours.push_back(o[0]);
  }
  std::printf("round trip, %zu bytes, %zu samples each\n", kPingSize, rtt_bare.size());
  std::printf("  bare webrtcbin  median %8.1f us  p95 %8.1f us\n", Median(rtt_bare),
              Percentile(rtt_bare, 0.95));
  std::printf("  peer wrapper    median %8.1f us  p95 %8.1f us\n", Median(rtt_ours),
              Percentile(rtt_ours, 0.95));

  std::vector<std::pair<std::size_t, std::pair<double, double>>> bulk;
  for (std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10}) {
    if (bulk_repeats == 0) {
      bulk.push_back({size, {NAN, NAN}});
      continue;
    }
    std::vector<double> b, o;
    for (int i = 0; i < bulk_repeats; ++i) {
      if (i % 2 == 0) {
        b.push_back(Bulk(bare, size));
        o.push_back(Bulk(wrapped, size));
      } else {
        o.push_back(Bulk(wrapped, size));
        b.push_back(Bulk(bare, size));
      }
    }
    if (Median(b) <= 0 || Median(o) <= 0) {
      std::printf("FAILED: bulk transfer of %zu-byte messages did not complete\n", size);
      return 1;
    }
    std::printf("bulk %2zu KiB messages, %zu MiB, median of %d\n", size >> 10, kBulkBytes >> 20,
                bulk_repeats);
    std::printf("  bare webrtcbin  %8.1f MiB/s\n  peer wrapper    %8.1f MiB/s\n", Median(b), Median(o));
    bulk.push_back({size, {Median(b), Median(o)}});
  }
  // Cost ratios: time ours/bare, throughput bare/ours. Goal: below 1.10.
  std::printf(
      "peer wrapper cost vs bare webrtcbin (1.00 = parity, goal < 1.10): rtt median %.2f, rtt p95 %.2f, "
      "16 KiB throughput %.2f, 64 KiB throughput %.2f; load %s\n",
      Median(rtt_ours) / Median(rtt_bare), Percentile(rtt_ours, 0.95) / Percentile(rtt_bare, 0.95),
      bulk[0].second.first / bulk[0].second.second, bulk[1].second.first / bulk[1].second.second,
      LoadAverage().c_str());
  return 0;
}
