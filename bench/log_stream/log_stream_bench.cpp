// What live "/ws" pages cost the logger, and how soon a line reaches them.
// A serving App (TLS on its main web server, the real local access control
// over its own store, the process executors) with the log capture in front
// of standard output, as the runtime runs; one thread logs Info lines
// through the shared Logger as fast as it can:
//  - lines per second with N live "/ws" pages (TLS WebSocket clients of a
//    signed-in viewer, each reading on its own thread) against none, in
//    alternating rounds of the same run (goal: a ratio of at least 0.8);
//  - the logging thread's own CPU time per line in both kinds of round,
//    which the pages' reading threads and the io threads, when they take
//    the logger's core on a busy machine, do not change;
//  - the time from the log call to the page, p50 and p99, for the lines
//    the pages got in those rounds (each page loses what its queue of 128
//    cannot hold), and again with the logger paced at a steady rate (goal:
//    p99 under 10 ms).
//
//   bench_log_stream [--seconds=S] [--rounds=R] [--clients=N] [--paced=L]
//     S seconds per round (default 2), R rounds of each kind (default 5),
//     N pages (default 20), L lines per second when paced (default 1000).
//
// Standard output is /dev/null while the runtime runs: the capture's next
// writer writes there, and the figures are printed once it is restored.
// The last line gives the ratio and the paced p99.

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access_control/store/store.hpp"
#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "app/local_access/local_access.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/test_context/test_context.hpp"
#include "webserver/webserver/webserver.hpp"
#include "webserver/websocket/tests/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace logger = lumora::foundation::logger;
namespace bws = boost::beast::websocket;
using namespace std::chrono_literals;
using lumora::webserver::websocket::test_client::TlsClient;
using Clock = std::chrono::steady_clock;

// The marker of the benchmark's lines: "lsb <sent ns>", and the line that
// tells the pages a round is over.
constexpr std::string_view kMarker = "lsb ";
constexpr std::string_view kEndMarker = "lsb-end";

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

template <typename... Args>
void Say(int out, fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = fmt::format(format, std::forward<Args>(args)...) + "\n";
  (void)!::write(out, line.data(), line.size());
}

double Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return static_cast<double>(v[at]) / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of the calling thread.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rate {
  double lines_per_second = 0;
  // The logging thread's own CPU time per line: what the capture's work
  // for the pages adds, apart from the time the thread waits for a core.
  double cpu_us_per_line = 0;
};

// One page: reads until it sees the end marker, keeping the delay of every
// benchmark line it gets.
struct Page {
  std::unique_ptr<TlsClient> client;
  std::vector<std::int64_t> delays;
  std::int64_t lines = 0;
  bool failed = false;

  void Read() {
    for (;;) {
      const auto r = client->Read(30s);
      const std::int64_t now = NowNs();
      if (!r.completed || r.ec) {
        failed = true;
        return;
      }
      if (r.data.find(kEndMarker) != std::string::npos) return;
      const std::size_t at = r.data.find(kMarker);
      if (at == std::string::npos) continue;  // the clock, the snapshot
      std::int64_t sent = 0;
      const char* begin = r.data.data() + at + kMarker.size();
      if (std::from_chars(begin, r.data.data() + r.data.size(), sent).ec != std::errc()) continue;
      delays.push_back(now - sent);
      ++lines;
    }
  }
};

class Bench {
 public:
  explicit Bench(fs::path dir) : dir_(std::move(dir)) {}

  bool Start(int out) {
    auto setup =
        std::make_shared<lumora::foundation::setup::Setup>((dir_ / ".setup.env").string(), dir_.string());
    setup->DataPath = dir_.string();
    setup->SslEnabled = true;
    auto preferences = std::make_shared<lumora::foundation::preferences::Preferences>();
    preferences->fileName = (dir_ / ".preferences.env").string();
    preferences->WebServerPort = lumora::webserver::websocket::test_client::FreePort();
    auto device = std::make_shared<lumora::foundation::device::Device>((dir_ / ".device.env").string());
    auto features =
        std::make_shared<lumora::foundation::features::Features>((dir_ / ".features.env").string());

    lumora::app::Components c;
    context_.UseExecutors(&executors_);
    auto factory = lumora::app::local_access::Factory({.durable = false});
    c.accessControl = [this, factory](const lumora::app::AccessControlConfig& config) {
      auto made = factory(config);
      access_ = std::static_pointer_cast<lumora::app::local_access::LocalAccessControl>(made);
      return made;
    };
    context_.records = {
        .application = lumora::foundation::application::New({.Code = "B1", .Name = "ZK Lumora Runtime"}),
        .setup = setup,
        .preferences = preferences,
        .device = device,
        .features = features,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = true};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), lumora::app::Options{});
    if (!made || !access_) {
      Say(out, "log_stream: the App did not start: {}",
          made ? "no access control" : made.error().message().c_str());
      return false;
    }
    app_ = std::move(made).value();
    app_->WebServer()->Start();
    for (auto end = Clock::now() + 20s; app_->WebServer()->RealPort() == 0;
         std::this_thread::sleep_for(5ms)) {
      if (Clock::now() > end) {
        Say(out, "log_stream: the web server did not start");
        return false;
      }
    }

    auto& store = *access_->access()->store();
    lumora::access_control::store::PermissionSet perms{{"runtime-logs.view", true}};
    auto user = store.CreateUserWithGroup("viewer", "", "Bench-Viewer-9", perms, "");
    if (!user) {
      Say(out, "log_stream: {}", user.error().message().c_str());
      return false;
    }
    auto tokens = store.CreateSession(user->ID, false, store.Clock().WallNow());
    if (!tokens) {
      Say(out, "log_stream: {}", tokens.error().message().c_str());
      return false;
    }
    token_ = tokens->AccessToken;
    return true;
  }

  void Stop() {
    if (app_) app_->Destroy();
    app_.reset();
    executors_.Stop();
  }

  // N pages past their snapshot and registered; empty, or what failed.
  std::string Open(int n, std::vector<Page>& pages) {
    pages.clear();
    pages.resize(static_cast<std::size_t>(n));
    for (Page& page : pages) {
      page.client =
          std::make_unique<TlsClient>(app_->WebServer()->RealPort(), "/ws", [this](bws::request_type& req) {
            req.set(boost::beast::http::field::cookie, "x-access-token=" + token_);
          });
      if (!page.client->ok()) {
        return fmt::format("handshake: {} (HTTP {})", page.client->error().message(),
                           page.client->response().result_int());
      }
      const auto snapshot = page.client->Read(10s);
      if (!snapshot.completed || snapshot.ec) return "no snapshot: " + snapshot.ec.message();
      if (snapshot.data.empty() || snapshot.data.front() != '[')
        return "not a snapshot: " + snapshot.data.substr(0, 80);
      page.delays.reserve(1 << 20);
    }
    return Registered(static_cast<std::size_t>(n)) ? "" : "not registered";
  }

  bool Registered(std::size_t n) {
    for (auto end = Clock::now() + 20s; app_->webClientsSnapshot().size() != n;
         std::this_thread::sleep_for(2ms)) {
      if (Clock::now() > end) return false;
    }
    return true;
  }

  // Logs for `seconds` (every `period` when paced, else back to back).
  static Rate Log(std::chrono::duration<double> seconds, std::chrono::nanoseconds period) {
    std::int64_t lines = 0;
    const double cpu0 = ThreadCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(seconds);
    auto next = start;
    for (auto now = start; now < end; now = Clock::now()) {
      if (period.count() > 0) {
        next += period;
        std::this_thread::sleep_until(next);
      }
      logger::Infof("lsb {} line {}", NowNs(), lines);
      ++lines;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ThreadCpuSeconds() - cpu0;
    return {static_cast<double>(lines) / wall,
            cpu * 1e6 / static_cast<double>(std::max<std::int64_t>(lines, 1))};
  }

  // One round: the pages read on their own threads while the logger runs,
  // then the end marker is logged until every page has seen it.
  static Rate Round(std::vector<Page>& pages, std::chrono::duration<double> seconds,
                    std::chrono::nanoseconds period) {
    std::atomic<int> done{0};
    std::vector<std::jthread> readers;
    for (Page& page : pages) {
      readers.emplace_back([&page, &done] {
        page.Read();
        done.fetch_add(1);
      });
    }
    const Rate rate = Log(seconds, period);
    for (auto end = Clock::now() + 30s; done.load() < static_cast<int>(pages.size()) && Clock::now() < end;) {
      logger::Info(std::string(kEndMarker));
      std::this_thread::sleep_for(5ms);
    }
    readers.clear();
    return rate;
  }

  void Close(std::vector<Page>& pages) {
    pages.clear();
    (void)Registered(0);
  }

 private:
  fs::path dir_;
  lumora::app::executors::Executors executors_;
  lumora::testing::test_context::TestContext context_;
  std::shared_ptr<lumora::app::local_access::LocalAccessControl> access_;
  std::shared_ptr<lumora::app::App> app_;
  std::string token_;
};

struct Delays {
  std::vector<std::int64_t> all;
  std::int64_t lines = 0;
  bool failed = false;

  void Take(std::vector<Page>& pages) {
    for (Page& page : pages) {
      all.insert(all.end(), page.delays.begin(), page.delays.end());
      lines += page.lines;
      failed = failed || page.failed;
    }
  }
};

int Flag(std::string_view arg, std::string_view name, int fallback) {
  if (!arg.starts_with(name)) return fallback;
  return std::atoi(std::string(arg.substr(name.size())).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 2;
  int rounds = 5;
  int clients = 20;
  int paced = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    seconds = Flag(arg, "--seconds=", seconds);
    rounds = Flag(arg, "--rounds=", rounds);
    clients = Flag(arg, "--clients=", clients);
    paced = Flag(arg, "--paced=", paced);
  }
  if (seconds <= 0 || rounds <= 0 || clients <= 0 || paced <= 0) {
    std::fprintf(stderr, "usage: bench_log_stream [--seconds=S] [--rounds=R] [--clients=N] [--paced=L]\n");
    return 2;
  }

  char tmpl[] = "/tmp/lumora-log-stream-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  // The figures go to the real standard output; the runtime's to /dev/null.
  std::fflush(stdout);
  const int out = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0 || devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) return 1;
  ::close(devnull);
  logger::Init({.LogsPath = (dir / "logs").string()});

  int rc = 0;
  {
    Bench bench(dir);
    if (!bench.Start(out)) {
      rc = 1;
    } else {
      std::vector<double> alone;
      std::vector<double> watched;
      std::vector<double> ratios;
      std::vector<double> cpu_alone;
      std::vector<double> cpu_watched;
      Delays busy;
      Delays steady;
      std::vector<Page> pages;
      const std::chrono::duration<double> round_time(seconds);
      // A warm-up round of each kind, not counted.
      for (int r = -1; r < rounds && rc == 0; ++r) {
        const Rate none = Bench::Round(pages, round_time, {});
        if (const std::string why = bench.Open(clients, pages); !why.empty()) {
          Say(out, "log_stream: the pages did not open: {}", why);
          rc = 1;
          break;
        }
        const Rate with = Bench::Round(pages, round_time, {});
        if (r >= 0) {
          alone.push_back(none.lines_per_second);
          watched.push_back(with.lines_per_second);
          ratios.push_back(with.lines_per_second / none.lines_per_second);
          cpu_alone.push_back(none.cpu_us_per_line);
          cpu_watched.push_back(with.cpu_us_per_line);
          busy.Take(pages);
        }
        bench.Close(pages);
      }
      if (rc == 0 && bench.Open(clients, pages).empty()) {
        Bench::Round(pages, round_time * rounds, std::chrono::nanoseconds(1'000'000'000 / paced));
        steady.Take(pages);
        bench.Close(pages);
      } else {
        rc = 1;
      }
      bench.Stop();
      if (rc == 0) {
        const double ratio = Median(ratios);
        const double busy_lines_per_page = static_cast<double>(busy.lines) / (rounds * clients);
        Say(out,
            "log_stream: logger {:.0f} lines/s alone, {:.0f} lines/s with {} live /ws pages (medians of {} "
            "rounds of {} s)",
            Median(alone), Median(watched), clients, rounds, seconds);
        Say(out, "log_stream: the logging thread's CPU per line {:.2f} us alone, {:.2f} us with the pages",
            Median(cpu_alone), Median(cpu_watched));
        Say(out,
            "log_stream: at full speed each page got {:.0f} lines a round; log call to page p50 {:.2f} ms, "
            "p99 {:.2f} ms",
            busy_lines_per_page, Percentile(busy.all, 0.5), Percentile(busy.all, 0.99));
        const double expected = static_cast<double>(paced) * seconds * rounds * clients;
        const double steady_p99 = Percentile(steady.all, 0.99);
        Say(out,
            "log_stream: paced at {} lines/s: {:.2f} % of the lines reached the pages; p50 {:.2f} ms, p99 "
            "{:.2f} ms, max {:.2f} ms",
            paced, expected > 0 ? 100.0 * static_cast<double>(steady.lines) / expected : 0,
            Percentile(steady.all, 0.5), steady_p99, Percentile(steady.all, 1.0));
        if (busy.failed || steady.failed) Say(out, "log_stream: a page lost its connection during a round");
        Say(out,
            "log_stream: ratio with/without {:.2f} (median of the rounds; goal >= 0.8), paced p99 {:.2f} ms "
            "(goal < 10 ms)",
            ratio, steady_p99);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  ::close(out);
  return rc;
}
