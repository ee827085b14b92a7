// Keystroke echo as a user sees it: one key typed into an interactive shell
// until its echo is back on screen, key after key ("x", then a rubout, so
// that the line stays empty). Each path is measured against its reference
// in the same run, one sample of each in turn so that both meet the same
// machine load:
//  - "/terminal" of a serving runtime over HTTPS, typed by a signed-in user's
//    WebSocket client, against the same shell on a pseudo-terminal driven
//    directly (forkpty, poll, read, write): what the web server adds at p50
//    (goal: under 1 ms).
//  - The terminal of a tunnel over "control", typed by a browser stand-in (a
//    WebRTC connection joined through the test signalling service), against
//    the bare webrtcbin pair's round trip of a message of the same size: the
//    ratio (goal: at most 1.3). It needs a network namespace of its own
//    (root); without one it is skipped with the reason.
//
// Options: --keys=N keystrokes measured per path (default 2000), --warmup=N
// unmeasured ones before (default 200), --burst=N keys typed back to back
// into each path before a pause that ends the second (default 150:
// "control" takes at most 200 messages a second and drops the rest). The
// shells are bash with a home of their own. Standard output is /dev/null
// while the runtime runs; the figures go to the real one, the last line
// gives the goals' figures.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access_control/store/store.hpp"
#include "app/app/app.hpp"
#include "app/executors/executors.hpp"
#include "app/local_access/local_access.hpp"
#include "bench_support.hpp"
#include "foundation/application/application.hpp"
#include "foundation/device/device.hpp"
#include "foundation/features/features.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"
#include "foundation/setup/setup.hpp"
#include "foundation/utils/process.hpp"
#include "peer/bare_pair.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/app_fakes/app_fixture.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_context/test_context.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "tunnel/peer/peer.hpp"
#include "tunnel/terminal_control/terminal_control.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_connection/webrtc_connection.hpp"
#include "webserver/webserver/webserver.hpp"
#include "webserver/websocket/tests/client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bws = boost::beast::websocket;
namespace tc = lumora::tunnel::tunnel_connection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kShell = "/bin/bash";
constexpr auto kKeyDeadline = 10s;
constexpr auto kStartDeadline = 20s;
// A little over the window of "control"'s rate limit.
constexpr auto kRateWindow = 1100ms;
// The keys: one that shows, one that takes it back.
constexpr std::string_view kKeys[] = {"x", "\x7f"};
// Typed once per shell: no bracketed-paste escapes around the prompt, and a
// prompt to wait for (quoted so that the typed line does not show it).
constexpr std::string_view kPrepare = "bind 'set enable-bracketed-paste off'; PS1='lumora''> '\n";
constexpr std::string_view kPrompt = "lumora> ";

int g_out = -1;  // the real standard output

template <typename... Args>
void Say(fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = fmt::format(format, std::forward<Args>(args)...) + "\n";
  (void)!::write(g_out, line.data(), line.size());
}

// A terminal as its user drives it: keys go in, what the screen shows comes
// back.
class Typist {
 public:
  virtual ~Typist() = default;
  virtual bool Type(std::string_view keys) = 0;
  // Appends what the terminal shows next to `out` (possibly nothing); false
  // when nothing came before the deadline or the terminal ended.
  virtual bool Next(std::string& out, Clock::time_point deadline) = 0;
};

// Types the preparation line and reads up to the prompt it sets.
bool Prepare(Typist& t) {
  if (!t.Type(kPrepare)) return false;
  std::string shown;
  const auto deadline = Clock::now() + kStartDeadline;
  while (shown.find(kPrompt) == std::string::npos) {
    if (!t.Next(shown, deadline)) return false;
  }
  return shown.ends_with(kPrompt);
}

// Why the last keystroke failed.
std::string g_failure;

// `bytes` with control characters as escapes.
std::string Escaped(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? fmt::format("\\x{:02x}", u) : std::string(1, c);
  }
  return out + "\"";
}

// One keystroke until `echo` is shown, in microseconds; absent when the
// echo did not come or differed.
std::optional<double> Keystroke(Typist& t, std::string_view key, const std::string& echo) {
  std::string shown;
  const auto start = Clock::now();
  if (!t.Type(key)) return std::nullopt;
  while (shown.size() < echo.size()) {
    if (!t.Next(shown, start + kKeyDeadline)) {
      g_failure = "after " + Escaped(shown) + " nothing more came";
      return std::nullopt;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (shown != echo) {
    g_failure = "it showed " + Escaped(shown) + " instead of " + Escaped(echo);
    return std::nullopt;
  }
  return us;
}

// ---- the reference: the shell on a pseudo-terminal of our own ----

class DirectPty final : public Typist {
 public:
  ~DirectPty() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (master_ >= 0) ::close(master_);
  }

  // The same shell, arguments, terminal type and window size as the
  // runtime's terminal. Call before any other thread or child exists.
  bool Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=") || entry.starts_with("SHELL=") ||
          entry.starts_with("PS1="))
        continue;
      env.emplace_back(entry);
    }
    env.insert(env.end(),
               {"TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=" + std::string(kShell), "PS1=$ "});
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell(kShell);
    std::string interactive = "-i";
    char* argv[] = {shell.data(), interactive.data(), nullptr};
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    return ::fcntl(master_, F_SETFD, FD_CLOEXEC) == 0;
  }

  bool Type(std::string_view keys) override {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool Next(std::string& out, Clock::time_point deadline) override {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  // What the terminal shows for `key` once everything has come: what
  // arrives until it has been quiet for a while.
  std::string EchoOf(std::string_view key) {
    std::string shown;
    if (!Type(key)) return shown;
    while (Next(shown, Clock::now() + 300ms)) {
    }
    return shown;
  }

 private:
  int pid_ = -1;
  int master_ = -1;
};

// ---- "/terminal" of a serving runtime over HTTPS ----

class WebTerminal final : public Typist {
 public:
  explicit WebTerminal(std::unique_ptr<lumora::webserver::websocket::test_client::TlsClient> client)
      : client_(std::move(client)) {}

  bool Type(std::string_view keys) override {
    return client_->Write(json{{"type", "input"}, {"data", keys}}.dump());
  }

  // A deadline that passes cancels the client's read and ends the
  // connection: the web terminal is only read where something must come.
  bool Next(std::string& out, Clock::time_point deadline) override {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto r = client_->Read(std::max(left, 1ms));
    if (!r.completed || r.ec) return false;
    const json m = json::parse(r.data, nullptr, false);
    const std::string type = m.is_object() ? m.value("type", "") : "";
    if (type == "output") {
      out += m.value("data", "");
      return true;
    }
    return type == "ready";
  }

 private:
  std::unique_ptr<lumora::webserver::websocket::test_client::TlsClient> client_;
};

class Runtime {
 public:
  explicit Runtime(fs::path dir) : dir_(std::move(dir)) {}
  ~Runtime() {
    if (app_) app_->Destroy();
    app_.reset();
    executors_.Stop();
  }

  // Empty, or what failed.
  std::string Start() {
    auto setup =
        std::make_shared<lumora::foundation::setup::Setup>((dir_ / ".setup.env").string(), dir_.string());
    setup->DataPath = dir_.string();
    setup->SslEnabled = true;
    auto preferences = std::make_shared<lumora::foundation::preferences::Preferences>();
    preferences->fileName = (dir_ / ".preferences.env").string();
    preferences->WebServerPort = lumora::webserver::websocket::test_client::FreePort();
    preferences->RemoteConsoleEnabled = true;
    preferences->SettingsRequireAuth = true;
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
    lumora::app::Options options;
    options.installLogCapture = false;
    context_.records = {
        .application = lumora::foundation::application::New({.Code = "B1", .Name = "ZK Lumora Runtime"}),
        .setup = setup,
        .preferences = preferences,
        .device = device,
        .features = features,
        .staticFiles = nullptr};
    context_.role = {.serviceInstalled = false, .fromService = false, .serving = true};
    auto made = lumora::testing::app_fakes::NewApp(context_, std::move(c), options);
    if (!made) return "the App did not start: " + made.error().message();
    if (!access_) return "the App made no access control";
    app_ = std::move(made).value();
    app_->WebServer()->Start();
    for (auto end = Clock::now() + kStartDeadline; app_->WebServer()->RealPort() == 0;
         std::this_thread::sleep_for(5ms)) {
      if (Clock::now() > end) return "the web server did not start";
    }

    auto& store = *access_->access()->store();
    lumora::access_control::store::PermissionSet perms{{"remote-console.use", true}};
    auto user = store.CreateUserWithGroup("operator", "", "Bench-Operator-9", perms, "");
    if (!user) return user.error().message();
    auto tokens = store.CreateSession(user->ID, false, store.Clock().WallNow());
    if (!tokens) return tokens.error().message();
    token_ = tokens->AccessToken;
    return "";
  }

  // A signed-in browser's "/terminal"; null with `why` when refused.
  std::unique_ptr<WebTerminal> Open(std::string& why) {
    auto client = std::make_unique<lumora::webserver::websocket::test_client::TlsClient>(
        app_->WebServer()->RealPort(), "/terminal", [this](bws::request_type& req) {
          req.set(boost::beast::http::field::cookie, "x-access-token=" + token_);
        });
    if (!client->ok()) {
      why =
          fmt::format("handshake: {} (HTTP {})", client->error().message(), client->response().result_int());
      return nullptr;
    }
    return std::make_unique<WebTerminal>(std::move(client));
  }

 private:
  fs::path dir_;
  lumora::app::executors::Executors executors_;
  // Declared before the objects built on it, which go first.
  lumora::testing::test_context::TestContext context_;
  std::shared_ptr<lumora::app::local_access::LocalAccessControl> access_;
  std::shared_ptr<lumora::app::App> app_;
  std::string token_;
};

// ---- the tunnel's terminal over "control" ----

class TunnelTerminal final : public Typist {
 public:
  ~TunnelTerminal() override {
    if (tunnel_) (void)tunnel_->Reset();
    tunnel_.reset();
    if (browser_) (void)browser_->Reset();
    browser_.reset();
  }

  // A cloud-requested tunnel with the terminal, joined by the browser
  // stand-in, and its shell started; empty, or what failed.
  std::string Start() {
    auto started = lumora::testing::test_cloud::TestSignalling::Start();
    if (!started) return "the signalling service did not start: " + started.error().message();
    service_ = *std::move(started);
    tc::Config c;
    c.WebrtcConnectionConfig = std::make_shared<lumora::tunnel::webrtc_connection::SharedConfig>(
        lumora::tunnel::webrtc_connection::Config{service_->Url(),
                                                  lumora::tunnel::webrtc_stack::Configuration{}});
    c.WebrtcTiming.start_timeout = 10s;
    c.CloudRequested = true;
    c.RemoteConsoleEnabled = true;
    c.Clock = lumora::foundation::clock::SystemClock();
    lumora::tunnel::terminal_control::InstallTerminal(c.Handlers, joiner_,
                                                      lumora::platform::process_launcher::SystemLauncher());
    auto& media = lumora::testing::test_executors::TestExecutors::Get().media();
    tunnel_ = tc::Create(threads_.io(), media, std::move(c));
    constexpr std::string_view kRoomPassword = "b3nch-room";
    lumora::Result<std::string> room = tunnel_->Start("1", "bench-device", kRoomPassword);
    if (!room) return "the tunnel did not start: " + room.error().message();
    browser_ = lumora::tunnel::webrtc_connection::Create(
        threads_.io(), media,
        lumora::tunnel::webrtc_connection::Config{service_->Url(),
                                                  lumora::tunnel::webrtc_stack::Configuration{}});
    bool ok = static_cast<bool>(
        tunnel_->On(lumora::tunnel::webrtc_connection::kEventConnect, [this] { Mark(device_up_); }));
    ok = ok && static_cast<bool>(browser_->On(lumora::tunnel::webrtc_connection::kEventConnect,
                                              [this] { Mark(browser_up_); }));
    ok = ok &&
         static_cast<bool>(browser_->On(lumora::tunnel::webrtc_connection::kEventData,
                                        [this](const lumora::tunnel::emitter::Bytes& b) { Received(b); }));
    if (!ok) return "the tunnel's events could not be listened to";
    browser_->Join(*room, kRoomPassword);
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kStartDeadline, [&] { return device_up_ && browser_up_; }))
        return "the browser stand-in did not connect";
    }
    if (!Request({{"type", "start"}, {"cols", 100}, {"rows", 30}})) return "the start was not sent";
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kStartDeadline, [&] { return ready_ || failed_; }) || failed_)
      return "the terminal did not start";
    return "";
  }

  bool Type(std::string_view keys) override { return Request({{"type", "input"}, {"data", keys}}); }

  bool Next(std::string& out, Clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !shown_.empty() || failed_; }) || shown_.empty())
      return false;
    out += shown_;
    shown_.clear();
    return true;
  }

  // The size of an input envelope of one key, as the stand-in sends it.
  static std::size_t InputEnvelopeSize() {
    tc::Data d;
    d.type = std::string(lumora::tunnel::terminal_control::kTypeTerminal);
    d.message = json{{"type", "input"}, {"data", "x"}};
    return json{{"type", d.type}, {"message", d.message}}.dump().size();
  }

 private:
  bool Request(json message) {
    tc::Data d;
    d.type = std::string(lumora::tunnel::terminal_control::kTypeTerminal);
    d.message = std::move(message);
    return static_cast<bool>(browser_->Send(d));
  }

  void Mark(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
    }
    cv_.notify_all();
  }

  // A browser would parse each message on arrival too.
  void Received(const lumora::tunnel::emitter::Bytes& bytes) {
    const json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_object() || j.value("type", "") != lumora::tunnel::terminal_control::kTypeTerminal) return;
    const json& m = j["message"];
    if (!m.is_object()) return;
    const std::string type = m.value("type", "");
    {
      std::lock_guard lock(mu_);
      if (type == "output") {
        shown_ += m.value("data", "");
      } else if (type == "ready") {
        ready_ = true;
      } else if (type == "exit" || type == "error") {
        failed_ = true;
      }
    }
    cv_.notify_all();
  }

  // The terminal's tasks; joined after the tunnel has gone.
  lumora::foundation::io_threads::ThreadJoiner joiner_;
  lumora::foundation::io_threads::IoThreads threads_{2};
  std::unique_ptr<lumora::testing::test_cloud::TestSignalling> service_;
  std::shared_ptr<tc::TunnelConnection> tunnel_;
  std::shared_ptr<lumora::tunnel::webrtc_connection::WebrtcConnection> browser_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool device_up_ = false;
  bool browser_up_ = false;
  bool ready_ = false;
  bool failed_ = false;
  std::string shown_;
};

// The bare pair's round trip of `size` bytes, in microseconds.
std::optional<double> BareRoundTrip(lumora::bench::peer::BarePair& pair, const std::string& ping) {
  pair.at_a.Reset();
  const auto start = Clock::now();
  if (!pair.Send(ping) || !pair.at_a.WaitMessages(1)) {
    g_failure = "the bare pair's echo did not come";
    return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Samples of a path, in microseconds.
struct Samples {
  std::vector<double> us;
  double P50() const { return lumora::bench::Percentile(us, 0.5); }
  double P95() const { return lumora::bench::Percentile(us, 0.95); }
};

std::string Line(std::string_view name, const Samples& s) {
  return fmt::format("  {:<34} p50 {:8.1f} us  p95 {:8.1f} us  ({} keys)", name, s.P50(), s.P95(),
                     s.us.size());
}

// Takes `count` samples of `a` and `b` in turn, after `warmup` of each, in
// bursts of `burst` pairs, one burst a window of "control"'s rate limit;
// false when one failed.
template <typename A, typename B>
bool Alternate(long warmup, long count, long burst, A&& a, B&& b, Samples& sa, Samples& sb) {
  auto window = Clock::now();
  for (long i = 0; i < warmup + count; ++i) {
    if (i > 0 && i % burst == 0) {
      std::this_thread::sleep_until(window + kRateWindow);
      window = Clock::now();
    }
    const std::string_view key = kKeys[i % 2];
    const std::optional<double> x = a(key);
    const std::optional<double> y = b(key);
    if (!x || !y) {
      Say("terminal_echo: key {} got no echo from the {}: {}", i, !x ? "reference" : "measured path",
          g_failure);
      return false;
    }
    if (i < warmup) continue;
    sa.us.push_back(*x);
    sb.us.push_back(*y);
  }
  return true;
}

// Writes like the standard error the peer's lines go to in service.
class NullFileWriter final : public lumora::foundation::logger::Writer {
 public:
  NullFileWriter() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullFileWriter() override { ::close(fd_); }
  void Write(std::string_view data) override { (void)!::write(fd_, data.data(), data.size()); }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  const long keys = lumora::bench::Option(argc, argv, "keys", 2000);
  const long warmup = lumora::bench::Option(argc, argv, "warmup", 200);
  const long burst = lumora::bench::Option(argc, argv, "burst", 150);
  if (keys <= 0 || warmup < 0 || burst <= 0) {
    std::fprintf(stderr, "usage: bench_terminal_echo [--keys=N] [--warmup=N] [--burst=N]\n");
    return 2;
  }
  // Before any thread: the namespace reaches only threads started later.
  const bool in_namespace = lumora::testing::netns::EnterTestNetwork();

  char tmpl[] = "/tmp/lumora-terminal-echo-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  // Every shell is bash and reads its start-up files from a home of its own.
  const fs::path home = dir / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SHELL", std::string(kShell).c_str(), 1);
  // The figures go to the real standard output; the runtime's to /dev/null.
  std::fflush(stdout);
  g_out = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (g_out < 0 || devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) return 1;
  ::close(devnull);

  int rc = 0;
  std::string summary;
  {
    DirectPty direct;
    std::string echo[2];
    if (!direct.Start() || !Prepare(direct)) {
      Say("terminal_echo: the direct shell did not start");
      rc = 1;
    } else {
      for (int k = 0; k < 2; ++k) echo[k] = direct.EchoOf(kKeys[k]);
      if (echo[0].empty() || echo[1].empty()) {
        Say("terminal_echo: the direct shell echoed nothing");
        rc = 1;
      }
    }
    auto echo_of = [&](std::string_view key) -> const std::string& { return echo[key == kKeys[0] ? 0 : 1]; };
    lumora::foundation::logger::Init({.LogsPath = (dir / "logs").string()});
    lumora::tunnel::peer::SetDiagnosticWriters(std::make_shared<NullFileWriter>(),
                                               std::make_shared<NullFileWriter>());

    Samples direct_web, web;
    if (rc == 0) {
      Runtime runtime(dir / "runtime");
      fs::create_directories(dir / "runtime");
      std::string why = runtime.Start();
      std::unique_ptr<WebTerminal> terminal = why.empty() ? runtime.Open(why) : nullptr;
      if (!terminal || !Prepare(*terminal)) {
        Say("terminal_echo: \"/terminal\" did not open: {}", why.empty() ? "no prompt" : why);
        rc = 1;
      } else if (!Alternate(
                     warmup, keys, burst,
                     [&](std::string_view k) { return Keystroke(direct, k, echo_of(k)); },
                     [&](std::string_view k) { return Keystroke(*terminal, k, echo_of(k)); }, direct_web,
                     web)) {
        rc = 1;
      } else {
        Say("keystroke echo, bash on a pseudo-terminal, samples alternating with the reference");
        Say("{}", Line("pty driven directly", direct_web));
        Say("{}", Line("\"/terminal\" over HTTPS", web));
        summary = fmt::format("\"/terminal\" adds {:.3f} ms at p50 (goal < 1 ms), {:.3f} ms at p95",
                              (web.P50() - direct_web.P50()) / 1000, (web.P95() - direct_web.P95()) / 1000);
      }
    }

    if (rc == 0 && !in_namespace) {
      Say("terminal_echo: the tunnel's terminal skipped: {}", lumora::testing::netns::TestNetworkProblem());
      summary += "; control skipped (no network namespace)";
    } else if (rc == 0) {
      gst_init(nullptr, nullptr);
      lumora::bench::peer::BarePair bare;
      TunnelTerminal tunnel;
      const std::string ping(TunnelTerminal::InputEnvelopeSize(), 'p');
      std::string why;
      if (!bare.Connect()) {
        Say("terminal_echo: the bare pair did not connect");
        rc = 1;
      } else if (why = tunnel.Start(); !why.empty() || !Prepare(tunnel)) {
        Say("terminal_echo: the tunnel's terminal did not open: {}", why.empty() ? "no prompt" : why);
        rc = 1;
      } else {
        Samples rtt, control;
        if (!Alternate(
                warmup, keys, burst, [&](std::string_view) { return BareRoundTrip(bare, ping); },
                [&](std::string_view k) { return Keystroke(tunnel, k, echo_of(k)); }, rtt, control)) {
          rc = 1;
        } else {
          Say("data channel \"control\" in a private network namespace, samples alternating");
          Say("{}", Line(fmt::format("bare webrtcbin round trip, {} B", ping.size()), rtt));
          Say("{}", Line("tunnel terminal over \"control\"", control));
          summary += fmt::format("; control/bare round trip p50 {:.2f}, p95 {:.2f} (goal <= 1.3)",
                                 control.P50() / rtt.P50(), control.P95() / rtt.P95());
        }
      }
    }
  }
  if (rc == 0) Say("terminal_echo: {}", summary);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ::close(g_out);
  return rc;
}
