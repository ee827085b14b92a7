#include "tunnel/terminal_control/terminal_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <signal.h>

#include "channels/terminal/terminal.hpp"
#include "foundation/io_threads/io_threads.hpp"
#include "foundation/io_threads/thread_joiner.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/fake_process_launcher/fake_process_launcher.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/tunnel_connection/tunnel_connection.hpp"
#include "tunnel/webrtc_connection/webrtc_connection.hpp"

namespace lumora::tunnel::terminal_control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_cloud::TestSignalling;
namespace tc = tunnel_connection;

constexpr auto kDeadline = 20s;
constexpr std::string_view kRoomPassword = "r00m-pw";

TEST(TerminalControlMessages, RequestsDecodeOnlyFromObjectsWithTypedMembers) {
  struct Case {
    const char* name;
    json message;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"full", {{"type", "start"}, {"cols", 80}, {"rows", 24}, {"cwd", "/tmp"}}, true},
      {"members absent", json::object(), true},
      {"largest size", {{"type", "resize"}, {"cols", 65535}}, true},
      {"not an object", "start", false},
      {"an array", json::array({"start"}), false},
      {"size above 65535", {{"type", "resize"}, {"cols", 65536}}, false},
      {"negative size", {{"type", "resize"}, {"rows", -1}}, false},
      {"size as text", {{"type", "resize"}, {"cols", "80"}}, false},
      {"type not text", {{"type", 1}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseTerminalControlMessage(c.message).has_value(), c.ok) << c.name;
  }
  const auto full = parseTerminalControlMessage(cases[0].message);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Type, "start");
  EXPECT_EQ(full->Cols, 80);
  EXPECT_EQ(full->Rows, 24);
  EXPECT_EQ(full->Cwd, "/tmp");
}

TEST(TerminalControlMessages, EventsLeaveOutEmptyMembers) {
  EXPECT_EQ(ToJson(terminalEventMessage{.Type = "exit"}).dump(), R"({"type":"exit"})");
  EXPECT_EQ(ToJson(terminalEventMessage{.Type = "exit", .Code = 3}).dump(), R"({"code":3,"type":"exit"})");
  EXPECT_EQ(ToJson(terminalEventMessage{.Type = "ready", .Cwd = "/", .Shell = "/bin/sh", .User = "u"}).dump(),
            R"({"cwd":"/","shell":"/bin/sh","type":"ready","user":"u"})");
}

// What the browser received, with a wait.
class Inbox {
 public:
  void Add(json j) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(j));
    }
    cv_.notify_all();
  }
  // Waits for a terminal event after the first `from` that `match` accepts;
  // its index, or -1.
  int WaitFor(const std::function<bool(const json&)>& match, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, kDeadline, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  json At(int i) const {
    std::lock_guard lock(mu_);
    return events_.at(static_cast<std::size_t>(i));
  }
  std::string Output(std::size_t from) const {
    std::lock_guard lock(mu_);
    return OutputLocked(from);
  }
  // Waits until the output received from event `from` on holds `pattern`.
  bool WaitForOutput(const std::regex& pattern, std::size_t from) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return std::regex_search(OutputLocked(from), pattern); });
  }

 private:
  std::string OutputLocked(std::size_t from) const {
    std::string out;
    for (std::size_t i = from; i < events_.size(); ++i)
      if (events_[i].value("type", "") == "output") out += events_[i].value("data", "");
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// Polls `done` until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::function<bool(const json&)> OfType(std::string type) {
  return [type](const json& e) { return e.value("type", "") == type; };
}
std::function<bool(const json&)> ErrorText(std::string text) {
  return [text](const json& e) { return e.value("type", "") == "error" && e.value("error", "") == text; };
}

class TerminalTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shells read their start-up files from a home of their own.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.str().c_str(), 1);
    auto started = TestSignalling::Start();
    ASSERT_TRUE(started) << started.error().message();
    service_ = *std::move(started);
    threads_ = std::make_unique<foundation::io_threads::IoThreads>(2);
  }
  void TearDown() override {
    if (tunnel_) (void)tunnel_->Reset();
    tunnel_.reset();
    if (browser_) (void)browser_->Reset();
    browser_.reset();
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // A tunnel with the terminal, joined by a browser stand-in.
  void Connect(bool console_enabled = true) {
    tc::Config c;
    c.WebrtcConnectionConfig = std::make_shared<webrtc_connection::SharedConfig>(
        webrtc_connection::Config{service_->Url(), webrtc_stack::Configuration{}});
    c.WebrtcTiming.start_timeout = 5s;
    c.CloudRequested = true;
    c.RemoteConsoleEnabled = console_enabled;
    InstallTerminal(c.Handlers, joiner_, launcher_);
    c.Clock = foundation::clock::SystemClock();
    auto& media = lumora::testing::test_executors::TestExecutors::Get().media();
    tunnel_ = tc::Create(threads_->io(), media, std::move(c));
    Result<std::string> room = tunnel_->Start("1", "panel-7", kRoomPassword);
    ASSERT_TRUE(room) << room.error().message();
    browser_ = webrtc_connection::Create(
        threads_->io(), media, webrtc_connection::Config{service_->Url(), webrtc_stack::Configuration{}});
    auto connected = std::make_shared<Inbox>();
    ASSERT_TRUE(tunnel_->On(webrtc_connection::kEventConnect, [connected] { connected->Add("device"); }));
    ASSERT_TRUE(browser_->On(webrtc_connection::kEventConnect, [connected] { connected->Add("browser"); }));
    ASSERT_TRUE(browser_->On(webrtc_connection::kEventData, [this](const emitter::Bytes& b) {
      json j = json::parse(std::string(b.begin(), b.end()), nullptr, false);
      if (j.is_object() && j.value("type", "") == kTypeTerminal) inbox_.Add(j["message"]);
    }));
    browser_->Join(*room, kRoomPassword);
    ASSERT_GE(connected->WaitFor([](const json& e) { return e == "device"; }), 0);
    ASSERT_GE(connected->WaitFor([](const json& e) { return e == "browser"; }), 0);
  }

  // Sends a "terminal" request.
  void Request(json message) {
    tc::Data d;
    d.type = std::string(kTypeTerminal);
    d.message = std::move(message);
    ASSERT_TRUE(browser_->Send(d));
  }
  void Type(std::string keys) { Request({{"type", "input"}, {"data", std::move(keys)}}); }

  // Types `command` and waits for `expected` (a pattern) in the output.
  bool Expect(const std::string& command, const std::string& pattern) {
    const std::size_t from = inbox_.Size();
    Type(command + "\n");
    return inbox_.WaitForOutput(std::regex(pattern), from);
  }

  testing::test_support::TempDir home_;
  std::optional<std::string> savedHome_;
  std::unique_ptr<TestSignalling> service_;
  std::unique_ptr<foundation::io_threads::IoThreads> threads_;
  // The terminal's tasks and what starts its shells; outlive the tunnels.
  foundation::io_threads::ThreadJoiner joiner_;
  // The process's launcher, counting the programs it starts.
  lumora::testing::fake_process_launcher::FakeProcessLauncher launcher_{
      platform::process_launcher::SystemLauncher()};
  std::shared_ptr<tc::TunnelConnection> tunnel_;
  std::shared_ptr<webrtc_connection::WebrtcConnection> browser_;
  Inbox inbox_;
};

TEST_F(TerminalTunnelTest, ShellRunsFromStartToExitAndANewStartWorks) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Nothing to type into or resize yet.
  Request({{"type", "resize"}, {"cols", 80}, {"rows", 24}});
  Type("echo hi\n");
  ASSERT_EQ(inbox_.WaitFor(OfType("error")), 0);
  EXPECT_EQ(inbox_.At(0), (json{{"type", "error"}, {"error", kErrNotActive}}));

  Request({{"type", "start"}, {"cols", 0}, {"rows", 0}});
  const int ready = inbox_.WaitFor(OfType("ready"));
  ASSERT_GE(ready, 0);
  const json r = inbox_.At(ready);
  EXPECT_FALSE(r.value("cwd", "").empty()) << r;
  EXPECT_FALSE(r.value("shell", "").empty()) << r;
  EXPECT_EQ(r.value("user", ""), channels::terminal::CurrentUsername());
  EXPECT_TRUE(Expect("stty size", "30 100"));

  // A second start is refused before a shell is started (so no start-up
  // file of a shell runs), and the first terminal goes on.
  ASSERT_EQ(launcher_.Launched(), 1);
  std::size_t from = inbox_.Size();
  Request({{"type", "start"}, {"cwd", "/"}});
  ASSERT_GE(inbox_.WaitFor(ErrorText(std::string(kErrAlreadyActive)), from), 0);
  EXPECT_EQ(launcher_.Launched(), 1) << "the refused start started a shell";
  EXPECT_TRUE(Expect("echo h''i", "\\bhi\\r?\\n"));

  // Too much at once is refused; the terminal stays.
  from = inbox_.Size();
  Type(std::string(kMaxInputBytes + 1, 'a'));
  ASSERT_GE(inbox_.WaitFor(ErrorText(std::string(kErrInputTooLarge)), from), 0);
  Request({{"type", "resize"}, {"cols", 10}, {"rows", 500}});
  EXPECT_TRUE(Expect("stty size", "120 20"));

  from = inbox_.Size();
  Type("exit 5\n");
  const int exited = inbox_.WaitFor(OfType("exit"), from);
  ASSERT_GE(exited, 0);
  EXPECT_EQ(inbox_.At(exited), (json{{"type", "exit"}, {"code", 5}}));
  ASSERT_TRUE(Eventually([&] { return tunnel_->currentTerminalSession() == nullptr; }));

  from = inbox_.Size();
  Request({{"type", "start"}});
  ASSERT_GE(inbox_.WaitFor(OfType("ready"), from), 0);
  EXPECT_EQ(launcher_.Launched(), 2);
  EXPECT_TRUE(Expect("echo again$((1+1))", "again2"));
}

TEST_F(TerminalTunnelTest, ClosingTheTunnelKillsTheShellWithoutAnExit) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Request({{"type", "start"}});
  ASSERT_GE(inbox_.WaitFor(OfType("ready")), 0);
  const std::size_t from = inbox_.Size();
  ASSERT_TRUE(Expect("echo pid:$$", "pid:[0-9]+"));
  std::smatch m;
  const std::string out = inbox_.Output(from);
  const std::regex re("pid:([0-9]+)");
  ASSERT_TRUE(std::regex_search(out, m, re));
  const pid_t pid = std::stoi(m[1]);

  const std::weak_ptr<channels::terminal::Session> held = tunnel_->currentTerminalSession();
  ASSERT_FALSE(held.expired());
  tunnel_->Cancel();
  // The shell is reaped by the time the tunnel's cancel returns, and the
  // terminal's two tasks have ended: nothing holds the terminal any more.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(held.expired());
  // The control channel stays: a request after the end finds no terminal,
  // and no "exit" came before it.
  const std::size_t after = inbox_.Size();
  Type("echo late\n");
  const int answer = inbox_.WaitFor(ErrorText(std::string(kErrNotActive)), after);
  ASSERT_GE(answer, 0);
  for (int i = 0; i <= answer; ++i) EXPECT_NE(inbox_.At(i).value("type", ""), "exit") << inbox_.At(i);
}

TEST_F(TerminalTunnelTest, ReleasingTheTunnelEndsItsTerminalAndItsTasks) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Request({{"type", "start"}});
  ASSERT_GE(inbox_.WaitFor(OfType("ready")), 0);
  ASSERT_TRUE(Expect("echo st''arted", "started"));
  const std::weak_ptr<channels::terminal::Session> held = tunnel_->currentTerminalSession();
  const std::weak_ptr<tc::TunnelConnection> tunnel = tunnel_;
  ASSERT_FALSE(held.expired());
  // The last owner lets go without a cancel or a reset first (a task that
  // is sending output may hold the tunnel a moment longer, and then ends
  // it itself).
  tunnel_.reset();
  ASSERT_TRUE(Eventually([&] { return tunnel.expired(); }));
  EXPECT_TRUE(Eventually([&] { return held.expired(); }));
  // The joiner has every thread back.
  joiner_.Stop();
  EXPECT_EQ(joiner_.Threads(), 0u);
}

TEST_F(TerminalTunnelTest, MalformedRequestsAndADisabledConsoleAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Connect(/*console_enabled=*/false));
  struct Case {
    json message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"start", std::string(kErrInvalidMessage)},
      {{{"type", "start"}, {"cols", 70000}}, std::string(kErrInvalidMessage)},
      {{{"type", "Start"}}, std::string(kErrUnsupported)},
      {{{"type", "start"}}, std::string(kErrDisabled)},
  };
  for (const Case& c : cases) {
    const std::size_t from = inbox_.Size();
    Request(c.message);
    const int got = inbox_.WaitFor(OfType("error"), from);
    ASSERT_GE(got, 0) << c.message;
    EXPECT_EQ(inbox_.At(got), (json{{"type", "error"}, {"error", c.error}})) << c.message;
  }
  EXPECT_EQ(tunnel_->currentTerminalSession(), nullptr);
}

}  // namespace
}  // namespace lumora::tunnel::terminal_control
