// How fast files move between the browser and the device through the
// runtime's file-transfer part, against a bare data channel to the same
// peer. The runtime core's real session manager and tunnel with the
// runtime's file-transfer part serve a cloud-requested session to headless
// Chromium (the test cloud and signalling service, inside a private network
// namespace; needs root and Chromium, without them the program says so on
// its last line and exits 0). The page opens "status", "file" and a bare
// channel "bench", which the tunnel leaves alone and this program watches
// on the device side.
//
// Upload: the page's clock from "upload.request" to "transfer.complete" of
// a file of --mib MiB sent in 65519-byte chunks (the device writes, hashes
// and renames it into place), against the same bytes as 65519-byte
// messages on "bench", counted and dropped here, until this program's
// "done". The page never has more than 1 MiB waiting in either channel.
//
// Download: the page's clock from "download.request" to the end frame of
// the same file, against the same number of bytes sent from here on
// "bench" in 32785-byte messages under the rule the device's downloads
// follow: nothing more is queued while over 1 MiB waits, and sending goes
// on once the buffered amount falls to 512 KiB. The buffered amount of
// both device channels is sampled every millisecond.
//
// Before both, a few MiB go each way on "bench" untimed, past the
// connection's ramp-up. The bytes are made in the page (one 65519-byte
// piece repeated), so nothing large goes through the harness.
//
//   bench_file_transfer [--mib=N]   (default 256)
//
// Last line: "file_transfer: <n> MiB upload <u> MiB/s vs bare <bu> MiB/s
// (<x> %), download <d> MiB/s vs bare <bd> MiB/s (<y> %), peak buffered
// <p> bytes (bound <b>); goal >= 80 % and peak <= bound: met|NOT met".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "file_transfer/commands/command_handler.hpp"
#include "file_transfer/feature/feature.hpp"
#include "file_transfer/staging/staging.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using lumora::testing::test_cloud::RecordedRequest;
namespace tc = lumora::tunnel::tunnel_connection;
using DataChannel = lumora::tunnel::webrtc_stack::DataChannel;

constexpr auto kDeadline = 30s;
constexpr std::int64_t kChunk = 65519;
constexpr std::size_t kDownloadMessage = 32785;
constexpr std::uint64_t kHighWater = 1u << 20;
constexpr std::uint64_t kLowWater = 512u << 10;
// 1 MiB and one frame of a full download chunk (17-byte header, 32768 bytes).
constexpr std::uint64_t kBufferBound = kHighWater + 17 + 32768;
constexpr double kGoal = 0.8;

class NullFileWriter final : public lumora::foundation::logger::Writer {
 public:
  NullFileWriter() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullFileWriter() override { ::close(fd_); }
  void Write(std::string_view data) override { (void)!::write(fd_, data.data(), data.size()); }

 private:
  int fd_;
};

// The page's piece: byte i is (i * 131 + 7) % 251.
std::string Piece() {
  std::string s(kChunk, '\0');
  for (std::int64_t i = 0; i < kChunk; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// The hex SHA-256 of `size` bytes of the piece repeated.
std::string Sha256OfPieces(std::int64_t size) {
  const std::string piece = Piece();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::int64_t at = 0; at < size; at += kChunk)
    EVP_DigestUpdate(ctx, piece.data(), static_cast<std::size_t>(std::min(kChunk, size - at)));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}

// The device's end of "bench": counts and drops what the page sends and
// says "done" once `expected` bytes came; on "pull" sends `expected` bytes
// back under the downloads' buffer rule, from its own thread.
class BareChannel {
 public:
  ~BareChannel() { Stop(); }

  void Attach(std::shared_ptr<DataChannel> c) {
    {
      std::lock_guard lock(mu_);
      if (channel_) return;
      channel_ = c;
    }
    c->SetBufferedAmountLowThreshold(kLowWater);
    c->OnBufferedAmountLow([this] {
      std::lock_guard lock(mu_);
      low_ = true;
      cv_.notify_all();
    });
    c->OnMessage([this](lumora::tunnel::webrtc_stack::DataChannelMessage m) {
      if (m.is_string) {
        if (m.data == "pull") {
          std::lock_guard lock(mu_);
          pull_ = true;
          cv_.notify_all();
        }
        return;
      }
      const std::uint64_t total = received_.fetch_add(m.data.size()) + m.data.size();
      const std::uint64_t want = expected_.load();
      if (want != 0 && total >= want && total - m.data.size() < want) {
        std::shared_ptr<DataChannel> ch = Channel();
        if (ch) (void)ch->SendText("done:" + std::to_string(total));
      }
    });
    sender_ = std::jthread([this](std::stop_token stop) { SendLoop(stop); });
  }

  std::shared_ptr<DataChannel> Channel() {
    std::lock_guard lock(mu_);
    return channel_;
  }

  void Expect(std::uint64_t bytes) {
    received_ = 0;
    expected_ = bytes;
  }
  std::uint64_t Received() const { return received_.load(); }

  void Stop() {
    if (sender_.joinable()) {
      sender_.request_stop();
      cv_.notify_all();
      sender_.join();
    }
    std::shared_ptr<DataChannel> c = Channel();
    if (c) c->ClearHandlers();
  }

 private:
  void SendLoop(std::stop_token stop) {
    const std::string message(kDownloadMessage, 'b');
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [this] { return pull_; });
        if (stop.stop_requested()) return;
        pull_ = false;
      }
      std::shared_ptr<DataChannel> c = Channel();
      const std::uint64_t size = expected_.load();
      for (std::uint64_t sent = 0; sent < size && !stop.stop_requested();) {
        if (c->BufferedAmount() > kHighWater) {
          std::unique_lock lock(mu_);
          low_ = false;
          if (c->BufferedAmount() > kHighWater) cv_.wait_for(lock, stop, 1s, [this] { return low_; });
          continue;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadMessage, size - sent));
        if (!c->Send(std::string_view(message.data(), n))) return;
        sent += n;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<DataChannel> channel_;
  bool low_ = false;
  bool pull_ = false;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> expected_{0};
  std::jthread sender_;
};

// The tunnel's file-transfer part, made by the runtime's factory; this
// program keeps "file" to watch its buffer, and once "file" is there takes
// "bench" from the tunnel's peer.
class WatchedPart final : public tc::FileTransferHandler {
 public:
  WatchedPart(std::shared_ptr<tc::FileTransferHandler> inner, tc::TunnelConnection& tunnel,
              std::function<void(std::shared_ptr<DataChannel>)> on_channel)
      : inner_(std::move(inner)), tunnel_(tunnel), on_channel_(std::move(on_channel)) {}
  void HandleControl(const tc::Data& envelope, std::string_view raw) override {
    inner_->HandleControl(envelope, raw);
  }
  void AttachChannel(const std::shared_ptr<DataChannel>& channel) override {
    inner_->AttachChannel(channel);
    on_channel_(channel);
    if (channel->Label() != tc::kChannelFile || watching_.exchange(true)) return;
    std::shared_ptr<lumora::tunnel::peer::Peer> p = tunnel_.Peer();
    if (!p) return;
    auto on_channel = on_channel_;
    (void)p->On(lumora::tunnel::peer::kEventDataChannel, [on_channel](const std::shared_ptr<DataChannel>& c) {
      if (c && c->Label() == "bench") on_channel(c);
    });
  }
  void ChannelClosed(std::string_view label) override { inner_->ChannelClosed(label); }

 private:
  std::shared_ptr<tc::FileTransferHandler> inner_;
  tc::TunnelConnection& tunnel_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::atomic<bool> watching_{false};
};

// The largest buffered amount of a channel, sampled every millisecond
// while it lives.
class Sampler {
 public:
  explicit Sampler(std::shared_ptr<DataChannel> c)
      : thread_([this, c = std::move(c)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max<std::uint64_t>(peak_.load(), c->BufferedAmount());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  std::uint64_t Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<std::uint64_t> peak_{0};
  std::jthread thread_;
};

std::string FormValue(const RecordedRequest& r, const std::string& name) {
  auto it = r.form.find(name);
  return it == r.form.end() || it->second.empty() ? std::string() : it->second.front();
}

int Fail(const std::string& why) {
  std::printf("file_transfer: FAILED (%s)\n", why.c_str());
  return 1;
}

double MiBps(std::int64_t bytes, double ms) { return ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : 0; }

int Run(std::int64_t mib) {
  const std::int64_t size = mib << 20;
  lumora::testing::test_support::TempDir home("lumora-file-transfer-bench-");
  if (!home.ok()) return Fail("no temporary directory");
  const std::string home_path = std::filesystem::canonical(home.path()).string();
  if (::mkdir((home_path + "/up").c_str(), 0755) != 0) return Fail("cannot make the upload directory");
  lumora::testing::test_support::TempDir browser_dirs("lumora-file-transfer-bench-browser-");
  lumora::testing::test_support::ScopedEnv env("HOME", home_path.c_str());
  env.Set("XDG_CONFIG_HOME", browser_dirs.File("config").c_str());
  env.Set("XDG_CACHE_HOME", browser_dirs.File("cache").c_str());
  const std::string hash = Sha256OfPieces(size);

  lumora::foundation::io_threads::ThreadJoiner threads;
  BareChannel bare;
  std::mutex mu;
  std::shared_ptr<DataChannel> file;
  {
    auto factory = lumora::file_transfer::feature::Factory(
        [home_path](lumora::file_transfer::protocol::ControlSend send,
                    std::shared_ptr<lumora::file_transfer::gate::TransferEngine> engine)
            -> std::shared_ptr<lumora::file_transfer::gate::CommandHandler> {
          auto handler = lumora::file_transfer::commands::NewCommandHandler(std::move(send), engine);
          engine->SetBaseDir(home_path);
          return handler;
        },
        lumora::testing::test_executors::TestExecutors::Get().blocking(), &threads);
    lumora::testing::session_harness::SessionHarnessOptions options;
    options.application_code = "B2";
    options.features.FileTransfer = [&](tc::TunnelConnection& t) -> std::shared_ptr<tc::FileTransferHandler> {
      return std::make_shared<WatchedPart>(factory(t), t, [&](std::shared_ptr<DataChannel> c) {
        if (c->Label() == "bench") {
          bare.Attach(std::move(c));
        } else if (c->Label() == tc::kChannelFile) {
          std::lock_guard lock(mu);
          file = std::move(c);
        }
      });
    };
    auto harness = lumora::testing::session_harness::SessionHarness::Start(std::move(options));
    if (!harness) return Fail(harness.error().message());
    auto h = std::move(harness).value();
    h->List({lumora::testing::session_harness::ConnectionRecord(
        52, "request", "webrtc", R"({"userCapabilities":{"file-transfer":true}})")});
    h->Poll();
    const auto puts = h->cloud().Requests("PUT", "/connections/52");
    if (puts.size() != 1) return Fail("the device did not answer the session request");
    const json room = json::parse(FormValue(puts[0], "data"), nullptr, false);
    if (!room.is_object() || !room.contains("room")) return Fail("no room in the device's answer");
    lumora::testing::browser::BrowserOptions browser_options;
    browser_options.deadline = 30min;
    if (auto opened = h->OpenPage("file_transfer_bench.html", h->JoinParams(room), browser_options); !opened)
      return Fail("the page: " + opened.error().message());
    if (!h->browser().WaitForEvent("open", kDeadline)) return Fail("the control channel did not open");
    if (!h->browser().Evaluate("openChannels()", kDeadline)) return Fail("the page's channels");
    if (!lumora::testing::test_support::Eventually(
            [&] {
              std::lock_guard lock(mu);
              return file != nullptr && bare.Channel() != nullptr;
            },
            kDeadline))
      return Fail("the device did not get \"file\" and \"bench\"");
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(10min);

    // Warm-up, untimed: a few MiB both ways on the bare channel, so that
    // neither side pays for the connection's ramp-up.
    constexpr std::int64_t kWarmUp = 8 << 20;
    bare.Expect(static_cast<std::uint64_t>(kWarmUp));
    if (auto w = h->browser().Evaluate("timeBareUpload(" + std::to_string(kWarmUp) + ")", timeout); !w)
      return Fail("warm-up: " + w.error().message());
    if (auto w = h->browser().Evaluate("timeBareDownload(" + std::to_string(kWarmUp) + ")", timeout); !w)
      return Fail("warm-up: " + w.error().message());

    // Upload: the bare channel first, then the runtime.
    bare.Expect(static_cast<std::uint64_t>(size));
    auto bare_up = h->browser().Evaluate("timeBareUpload(" + std::to_string(size) + ")", timeout);
    if (!bare_up) return Fail("bare upload: " + bare_up.error().message());
    if (bare.Received() != static_cast<std::uint64_t>(size))
      return Fail("bare upload: " + std::to_string(bare.Received()) + " bytes counted");
    auto up = h->browser().Evaluate(
        "timeUpload('up','big.bin'," + std::to_string(size) + "," + json(hash).dump() + ")", timeout);
    if (!up) return Fail("upload: " + up.error().message());
    if (up->contains("error")) return Fail("upload: " + (*up)["error"].get<std::string>());
    if (up->value("hash", "") != hash) return Fail("upload: the device's hash differs");
    auto stored = lumora::file_transfer::staging::sha256File(home_path + "/up/big.bin");
    if (!stored || *stored != hash) return Fail("upload: the stored file differs");

    // Download: the bare channel first, then the runtime (the file just
    // uploaded).
    bare.Expect(static_cast<std::uint64_t>(size));
    Sampler bare_sampler(bare.Channel());
    auto bare_down = h->browser().Evaluate("timeBareDownload(" + std::to_string(size) + ")", timeout);
    const std::uint64_t bare_peak = bare_sampler.Stop();
    if (!bare_down) return Fail("bare download: " + bare_down.error().message());
    std::shared_ptr<DataChannel> file_channel;
    {
      std::lock_guard lock(mu);
      file_channel = file;
    }
    Sampler file_sampler(file_channel);
    auto down = h->browser().Evaluate("timeDownload('up','big.bin')", timeout);
    const std::uint64_t peak = file_sampler.Stop();
    if (!down) return Fail("download: " + down.error().message());
    if (down->value("received", std::int64_t{0}) != size || down->value("end", std::int64_t{0}) != size)
      return Fail("download: " + down->dump());

    const double bare_up_ms = bare_up->value("ms", 0.0);
    const double up_ms = up->value("ms", 0.0);
    const double bare_down_ms = bare_down->value("ms", 0.0);
    const double down_ms = down->value("ms", 0.0);
    const double up_rate = MiBps(size, up_ms);
    const double bare_up_rate = MiBps(size, bare_up_ms);
    const double down_rate = MiBps(size, down_ms);
    const double bare_down_rate = MiBps(size, bare_down_ms);
    const double up_ratio = bare_up_rate > 0 ? up_rate / bare_up_rate : 0;
    const double down_ratio = bare_down_rate > 0 ? down_rate / bare_down_rate : 0;
    std::printf("upload:   runtime %.0f ms, bare %.0f ms\n", up_ms, bare_up_ms);
    std::printf(
        "download: runtime %.0f ms (%d chunks, largest message %d bytes), bare %.0f ms "
        "(largest message %d bytes, peak buffered %llu bytes)\n",
        down_ms, down->value("chunks", 0), down->value("biggest", 0), bare_down_ms,
        bare_down->value("biggest", 0), static_cast<unsigned long long>(bare_peak));
    const bool met = up_ratio >= kGoal && down_ratio >= kGoal && peak <= kBufferBound;
    std::printf(
        "file_transfer: %lld MiB upload %.1f MiB/s vs bare %.1f MiB/s (%.0f %%), download %.1f MiB/s vs "
        "bare %.1f MiB/s (%.0f %%), peak buffered %llu bytes (bound %llu); goal >= 80 %% and peak <= "
        "bound: %s\n",
        static_cast<long long>(mib), up_rate, bare_up_rate, up_ratio * 100, down_rate, bare_down_rate,
        down_ratio * 100, static_cast<unsigned long long>(peak),
        static_cast<unsigned long long>(kBufferBound), met ? "met" : "NOT met");
    bare.Stop();
  }
  threads.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::EnterTestNetwork()) {
    std::printf("file_transfer: skipped (%s)\n", lumora::testing::netns::TestNetworkProblem().c_str());
    return 0;
  }
  if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) {
    std::printf("file_transfer: skipped (%s)\n", why.c_str());
    return 0;
  }
  lumora::testing::test_support::InitLogger();
  lumora::foundation::logger::SetSilent(true);
  lumora::tunnel::peer::SetDiagnosticWriters(std::make_shared<NullFileWriter>(),
                                             std::make_shared<NullFileWriter>());
  const long mib = std::max(1L, lumora::bench::Option(argc, argv, "mib", 256));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(mib);
}
