// How fast a cloud-requested remote session starts, and what an open idle
// session costs the device in resident memory. The runtime core's real poll
// path (App::timerCheckRequests) runs against the test cloud and the test
// signalling service, with the runtime's own session manager and tunnels,
// and headless Chromium as the cloud's web client, all inside a private
// network namespace (needs root and Chromium; without them the program says
// so on its last line and exits 0).
//
// Session start: the time from the test cloud making the poll's answer that
// lists the "webrtc" request (its handler's clock, just before the answer
// is written to the device) to the page's data channel receiving the
// device's first "info" envelope. The browser is launched and the page
// loaded once, beforehand, as the goal leaves the browser's own start out.
// When the device's answer (the room and its password) reaches the test
// cloud, the page is told to join at once, as the cloud's web client would
// be. The page reports the "info" as a driver event; the time the event
// reaches this process, less the driver's one-way latency (half the median
// round trip of a ping event), is the end of the interval. As a cross-check
// the page's wall clock at receipt (performance.timeOrigin +
// performance.now()) is compared with CLOCK_REALTIME taken with the start.
//
// Idle memory: VmRSS of this process (the core, its sessions, the test
// cloud and signalling service; the browser is another process) with one
// session open and idle, then with 1 + N open and idle; the figure is the
// difference over N. These sessions come first, before any session has
// been closed, so that nothing is reused from freed sessions.
//
//   bench_tunnel_session [--sessions=N] [--idle=N]   (default 10 and 5)
//
// Last line: "tunnel_session: request in poll -> first "info" in the
// browser median <m> ms, p95 <p> ms (<n> sessions); <r> MB resident per
// open idle session (1 + <k> open); goal < 1000 ms and < 5 MB: met|NOT met".

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/session_harness/session_harness.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/peer/peer.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using lumora::testing::test_cloud::RecordedRequest;

constexpr auto kDeadline = 30s;
constexpr double kGoalMs = 1000;
constexpr double kGoalMb = 5;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double RealtimeMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// VmRSS in MB.
double RssMegabytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int Threads() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", a, b, c);
  return text;
}

// Nearest rank.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Flag(int argc, char** argv, const std::string& name, int fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return std::max(1, std::atoi(a.c_str() + prefix.size()));
  }
  return fallback;
}

json Record(std::int64_t id, std::string_view status) {
  return lumora::testing::session_harness::ConnectionRecord(
      id, status, "webrtc",
      R"({"userCapabilities":{"vnc-gateways":true,"web-bookmarks":true,"remote-console":true,)"
      R"("remote-desktop":false,"file-transfer":false}})");
}

// The peers' diagnostic lines go to /dev/null: they still cost their write,
// as in service, without burying the figures.
class NullFileWriter final : public lumora::foundation::logger::Writer {
 public:
  NullFileWriter() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullFileWriter() override { ::close(fd_); }
  void Write(std::string_view data) override { (void)!::write(fd_, data.data(), data.size()); }

 private:
  int fd_;
};

// A browser event and when it reached this process.
struct Arrival {
  std::optional<json> event;
  std::string error;
  Clock::time_point at;
  double realtime_ms = 0;
};

// What one session's start took.
struct Start {
  double total_ms = 0;       // poll answer made -> "info" in the page (driver latency taken off)
  double answer_ms = 0;      // poll answer made -> the device's answer at the cloud
  double page_ms = 0;        // join() called in the page -> "info" in the page (page clock)
  double wall_ms = 0;        // the same interval as total_ms on the wall clocks
  double first_poll_ms = 0;  // timerCheckRequests() called -> poll answer made
};

class Bench {
 public:
  ~Bench() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (joiner_.joinable()) joiner_.join();
    // The browser, the core and its sessions, then the cloud, whose hooks
    // use this object.
    h_.reset();
  }

  std::string Prepare() {
    lumora::testing::session_harness::SessionHarnessOptions options;
    options.application_code = "B1";
    options.heart_beat_every_confirmation = false;
    options.preferences = [](lumora::foundation::preferences::Preferences& p) {
      p.RemoteConsoleEnabled = true;
      p.RemoteDesktopInteraction = false;
      p.VpnWebBookmarks = "Router;http://192.0.2.1/";
    };
    // The poll lists what the benchmark says; the moment the answer that
    // lists a request is made is the start of that session's interval.
    options.on_poll = [this](const std::vector<json>& listed) {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      const double wall = RealtimeMs();
      for (const json& r : listed) {
        const auto id = r.value("id", std::int64_t{0});
        if (r.value("status", "") == "request" && !listed_.contains(id)) listed_[id] = {now, wall};
      }
    };
    // The device's answer with the room: the page joins at once.
    options.on_request = [this](const RecordedRequest& r) {
      if (r.method != "PUT" || r.path.rfind("/connections/", 0) != 0) return;
      auto status = r.form.find("status");
      auto data = r.form.find("data");
      if (status == r.form.end() || status->second.empty() || status->second.front() != "webrtc-created" ||
          data == r.form.end() || data->second.empty())
        return;
      const json room = json::parse(data->second.front(), nullptr, false);
      const std::int64_t id = std::atoll(r.path.c_str() + std::string_view("/connections/").size());
      if (room.is_object() && room.contains("room") && room.contains("password")) {
        std::lock_guard lock(mu_);
        answered_[id] = Clock::now();
        joins_.push_back(json{{"key", id}, {"room", room["room"]}, {"password", room["password"]}});
        cv_.notify_all();
      }
    };
    // The session manager with the feature parts of the runtime's build.
    auto harness = lumora::testing::session_harness::SessionHarness::Start(std::move(options));
    if (!harness) return harness.error().message();
    h_ = std::move(harness).value();
    rss_without_sessions_ = RssMegabytes();

    lumora::testing::browser::BrowserOptions browser_options;
    browser_options.deadline = 10min;
    if (auto opened = h_->OpenPage("tunnel_session_start.html", {{"signalUrl", h_->signalling().Url()}},
                                   browser_options);
        !opened)
      return "the page: " + opened.error().message();
    joiner_ = std::thread([this] { JoinLoop(); });
    return {};
  }

  // Half the median round trip of a driver event: this process -> node ->
  // page -> node -> this process.
  std::string MeasureDriver(int pings) {
    std::vector<double> rtt, wall;
    for (int i = 0; i < pings; ++i) {
      auto pong = Expect([](const json& e) { return e.value("type", "") == "pong"; });
      const auto sent = Clock::now();
      if (auto r = h_->browser().Evaluate("ping()"); !r) return "ping: " + r.error().message();
      Arrival a = pong.get();
      if (!a.event) return "ping: " + a.error;
      rtt.push_back(Ms(a.at - sent));
      wall.push_back(a.realtime_ms - a.event->value("wallMs", 0.0));
    }
    driver_one_way_ms_ = Median(rtt) / 2;
    driver_rtt_ms_ = Median(rtt);
    driver_wall_one_way_ms_ = Median(wall);
    return {};
  }

  // Scripts the cloud to list the request `id` (the open sessions stay
  // listed as created), polls, and waits for the page's "info".
  std::string OpenSession(std::int64_t id, Start* start) {
    {
      std::vector<json> list;
      for (std::int64_t open : open_) list.push_back(Record(open, "webrtc-created"));
      list.push_back(Record(id, "request"));
      h_->List(std::move(list));
    }
    auto info =
        Expect([id](const json& e) { return e.value("type", "") == "info" && e.value("key", 0) == id; });
    const auto poll = Clock::now();
    h_->Poll();
    Arrival a = info.get();
    // From now on the cloud lists the session as created, answered or not.
    open_.push_back(id);
    SetListToOpen();
    if (!a.event) return "session " + std::to_string(id) + ": no \"info\" in the page: " + a.error;
    std::lock_guard lock(mu_);
    if (!listed_.contains(id) || !answered_.contains(id))
      return "session " + std::to_string(id) + " not seen";
    const auto [listed, listed_wall] = listed_[id];
    start->total_ms = Ms(a.at - listed) - driver_one_way_ms_;
    start->answer_ms = Ms(answered_[id] - listed);
    start->page_ms = a.event->value("pageMs", 0.0);
    start->wall_ms = a.event->value("wallMs", 0.0) - listed_wall;
    start->first_poll_ms = Ms(listed - poll);
    return {};
  }

  // The page leaves the session; the device removes it and tells the cloud.
  std::string CloseSession(std::int64_t id) {
    if (auto r = h_->browser().Evaluate("leave(" + std::to_string(id) + ")"); !r)
      return "leave: " + r.error().message();
    const std::string path = "/connections/" + std::to_string(id) + "/device";
    const bool told = h_->cloud().WaitFor(
        [&](const std::vector<RecordedRequest>& rs) {
          return std::any_of(rs.begin(), rs.end(), [&](const RecordedRequest& r) {
            return r.method == "DELETE" && r.path == path;
          });
        },
        kDeadline);
    std::erase(open_, id);
    SetListToOpen();
    if (!told) return "session " + std::to_string(id) + " was not closed after the page left";
    return {};
  }

  // Every open session ends at the next poll, which no longer lists it.
  std::string CloseAll() {
    for (std::int64_t id : open_) (void)h_->browser().Evaluate("leave(" + std::to_string(id) + ")");
    open_.clear();
    SetListToOpen();
    h_->Poll();
    const auto until = Clock::now() + kDeadline;
    while (!h_->sessions().Sessions().empty()) {
      if (Clock::now() > until) return "the sessions did not close";
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  double rss_without_sessions_ = 0;
  double driver_one_way_ms_ = 0;
  double driver_rtt_ms_ = 0;
  double driver_wall_one_way_ms_ = 0;

 private:
  void SetListToOpen() {
    std::vector<json> list;
    for (std::int64_t open : open_) list.push_back(Record(open, "webrtc-created"));
    h_->List(std::move(list));
  }

  // The first event matching `match` from now on, with the time it reached
  // this process, waited for on a thread of its own.
  std::future<Arrival> Expect(std::function<bool(const json&)> match) {
    auto waiting = std::make_shared<std::promise<void>>();
    auto started = waiting->get_future();
    auto result = std::async(std::launch::async, [this, match = std::move(match), waiting] {
      waiting->set_value();
      Arrival a;
      auto e = h_->browser().WaitForEvent(match, kDeadline);
      a.at = Clock::now();
      a.realtime_ms = RealtimeMs();
      if (e) {
        a.event = std::move(e).value();
      } else {
        a.error = e.error().message();
      }
      return a;
    });
    started.wait();
    return result;
  }

  // Tells the page to join each room as soon as the device's answer
  // reaches the cloud.
  void JoinLoop() {
    for (;;) {
      json join;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !joins_.empty(); });
        if (quit_) return;
        join = std::move(joins_.front());
        joins_.pop_front();
      }
      (void)h_->browser().Evaluate("join(" + join["key"].dump() + "," + join["room"].dump() + "," +
                                   join["password"].dump() + ")");
    }
  }

  std::unique_ptr<lumora::testing::session_harness::SessionHarness> h_;
  std::thread joiner_;
  std::vector<std::int64_t> open_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::map<std::int64_t, std::pair<Clock::time_point, double>> listed_;
  std::map<std::int64_t, Clock::time_point> answered_;
  std::deque<json> joins_;
};

int Fail(const std::string& why) {
  std::printf("tunnel_session: FAILED (%s)\n", why.c_str());
  return 1;
}

int Run(int sessions, int idle) {
  const std::string load_before = LoadAverage();
  Bench bench;
  if (std::string e = bench.Prepare(); !e.empty()) return Fail(e);
  if (std::string e = bench.MeasureDriver(20); !e.empty()) return Fail(e);
  std::printf(
      "driver event round trip median %.2f ms: %.2f ms taken off each start as its one-way latency "
      "(wall clocks say %.2f ms page -> process)\n",
      bench.driver_rtt_ms_, bench.driver_one_way_ms_, bench.driver_wall_one_way_ms_);

  // Idle memory: one session (the first of the process, its one-time costs
  // in the base line), then `idle` more, all held open.
  std::int64_t next_id = 100;
  Start cold;
  if (std::string e = bench.OpenSession(next_id++, &cold); !e.empty()) return Fail(e);
  std::this_thread::sleep_for(3s);
  const double rss_one = RssMegabytes();
  const int threads_one = Threads();
  for (int i = 0; i < idle; ++i) {
    Start s;
    if (std::string e = bench.OpenSession(next_id++, &s); !e.empty()) return Fail(e);
  }
  std::this_thread::sleep_for(3s);
  const double rss_all = RssMegabytes();
  const int threads_all = Threads();
  const double per_session = (rss_all - rss_one) / idle;
  std::printf(
      "resident: %.1f MB without a session, %.1f MB with 1 open idle session, %.1f MB with %d; "
      "%.2f MB per further session; threads %d with 1, %d with %d\n",
      bench.rss_without_sessions_, rss_one, rss_all, idle + 1, per_session, threads_one, threads_all,
      idle + 1);
  std::printf("first session of the process (cold): %.1f ms [device answered %.1f, page join -> info %.1f]\n",
              cold.total_ms, cold.answer_ms, cold.page_ms);
  if (std::string e = bench.CloseAll(); !e.empty()) return Fail(e);

  // Session start, one session at a time.
  std::vector<double> total, answer, page, wall, poll;
  std::printf(
      "session: poll answer -> info in page (ms): total  [device answered  page join->info]  wall clocks\n");
  for (int i = 0; i < sessions; ++i) {
    std::this_thread::sleep_for(200ms);
    Start s;
    const std::int64_t id = next_id++;
    if (std::string e = bench.OpenSession(id, &s); !e.empty()) return Fail(e);
    if (std::string e = bench.CloseSession(id); !e.empty()) return Fail(e);
    std::printf("%3d: %8.1f  [%8.1f %8.1f]  %8.1f\n", i + 1, s.total_ms, s.answer_ms, s.page_ms, s.wall_ms);
    total.push_back(s.total_ms);
    answer.push_back(s.answer_ms);
    page.push_back(s.page_ms);
    wall.push_back(s.wall_ms);
    poll.push_back(s.first_poll_ms);
  }
  const double median = Median(total);
  const double p95 = Percentile(total, 95);
  std::printf(
      "medians: device answered %.1f ms, page join -> info %.1f ms, wall clocks %.1f ms "
      "(before the interval: poll called -> answer made %.1f ms)\n",
      Median(answer), Median(page), Median(wall), Median(poll));
  std::printf("machine load (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
              LoadAverage().c_str());
  const bool met = median < kGoalMs && per_session < kGoalMb;
  std::printf(
      "tunnel_session: request in poll -> first \"info\" in the browser median %.1f ms, p95 %.1f ms "
      "(%d sessions); %.2f MB resident per open idle session (1 + %d open); goal < %.0f ms and < %.0f MB: "
      "%s\n",
      median, p95, sessions, per_session, idle, kGoalMs, kGoalMb, met ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::EnterTestNetwork()) {
    std::printf("tunnel_session: skipped (%s)\n", lumora::testing::netns::TestNetworkProblem().c_str());
    return 0;
  }
  if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) {
    std::printf("tunnel_session: skipped (%s)\n", why.c_str());
    return 0;
  }
  lumora::testing::test_support::InitLogger();
  lumora::foundation::logger::SetSilent(true);
  lumora::tunnel::peer::SetDiagnosticWriters(std::make_shared<NullFileWriter>(),
                                             std::make_shared<NullFileWriter>());
  const int sessions = Flag(argc, argv, "sessions", 10);
  const int idle = Flag(argc, argv, "idle", 5);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(sessions, idle);
}
