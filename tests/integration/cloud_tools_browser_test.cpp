// The runtime's own tools over a cloud-requested session, from end to end:
// the test build runs as a process logged in to the test cloud, whose poll
// lists a session request; headless Chromium joins the room through the
// test signalling service as the cloud's web client does and drives the
// console, the terminal, the task manager and the runtime log over
// "control", or resets the local administrator over the recovery channel
// of a "local-admin-recovery" session, who then signs in on the web server.
// Runs in a private network namespace and a private mount namespace (a
// recording stand-in over "/sbin/reboot"); needs root and Chromium,
// skipped otherwise.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_processes.hpp"
#include "local_access_harness.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"
#include "testing/stand_ins/mount_namespace.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_cloud/test_signalling.hpp"
#include "testing/test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::AwaitChild;
using ::lumora::integration::NotInOrder;
using ::lumora::integration::ReadAll;
using ::lumora::integration::ServingRuntime;
using ::lumora::integration::SpawnInto;
using ::lumora::testing::browser::Browser;
using ::lumora::testing::test_cloud::RecordedRequest;
using ::lumora::testing::test_cloud::Reply;
using ::lumora::testing::test_cloud::TestCloud;
using ::lumora::testing::test_cloud::TestSignalling;
using ::lumora::testing::test_support::Scaled;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr int kDeviceId = 42;
constexpr std::int64_t kConnectionId = 61;
constexpr std::string_view kCheckRequests = "/connections/check-requests";

std::string ConnectionPath() { return "/connections/" + std::to_string(kConnectionId); }

std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// The runtime logged in to the test cloud, whose poll lists one session
// request of `type` with `data` until the device has answered it, then the
// session as created until the device says it has ended; and the browser
// that joins the session's room.
class CloudSessionBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumora::testing::netns::InTestNetwork())
      GTEST_SKIP() << lumora::testing::netns::TestNetworkProblem();
    LUMORA_SKIP_WITHOUT_PRIVATE_MOUNTS();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    lumora::testing::test_cloud::TestCloudOptions options;
    options.bind_address = LUMORA_TEST_CLOUD_ADDRESS;
    options.http_port = LUMORA_TEST_CLOUD_PORT;
    auto cloud = TestCloud::Start(options);
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(cloud).value();
    auto signalling = TestSignalling::Start();
    ASSERT_TRUE(signalling) << signalling.error().message();
    signalling_ = std::move(signalling).value();
  }

  void TearDown() override {
    if (browser_) browser_->Close();
  }

  // Starts the runtime (a fresh store, the console switch on) and waits
  // until it has answered the session request with its room.
  void StartSession(std::string_view type, std::string data) {
    std::string error;
    password_ = lumora::integration::CreateStore(runtime_.Data(), {}, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(lumora::integration::SeedRegisteredDevice(runtime_.Data(), kDeviceId), "");
    ASSERT_TRUE(lumora::foundation::parser::writeEnvFileAtomic(
        {{"REMOTE_CONSOLE_ENABLED", "true"}}, (runtime_.Data() / ".preferences.env").string()));
    cloud_->On("POST", "/devices/" + std::to_string(kDeviceId) + "/login",
               Reply{200, "{}", {{"Set-Cookie", "x-access-token=tok; Path=/"}}});
    const json record = {
        {"id", kConnectionId}, {"userId", 3}, {"userName", "ann"}, {"type", type}, {"data", data}};
    cloud_->On("POST", kCheckRequests, [this, record](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      json listed = json::array();
      if (!ended_) {
        json r = record;
        r["status"] = answered_ ? "webrtc-created" : "request";
        listed.push_back(r);
      }
      return Reply{200, json{{"data", listed}}.dump(), {}};
    });
    cloud_->SetDefault([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      if (r.method == "PUT" && r.path == ConnectionPath()) answered_ = true;
      if (r.method == "DELETE" && r.path == ConnectionPath() + "/device") ended_ = true;
      return Reply{200, "{}", {}};
    });
    ASSERT_EQ(runtime_.Start({"SIGNAL_SERVER_URL=" + signalling_->Url(),
                              // No STUN server answers inside the namespace: host candidates only.
                              "STUN_SERVER_URL=stun:192.0.2.1:3478"}),
              "");
    ASSERT_TRUE(cloud_->WaitFor(
        [](const std::vector<RecordedRequest>& rs) {
          for (const auto& r : rs) {
            if (r.method == "PUT" && r.path == ConnectionPath()) return true;
          }
          return false;
        },
        Scaled(30s)))
        << runtime_.process().Output();
    const auto answers = cloud_->Requests("PUT", ConnectionPath());
    ASSERT_EQ(answers.size(), 1u);
    const auto status = answers[0].form.find("status");
    ASSERT_TRUE(status != answers[0].form.end() && !status->second.empty());
    ASSERT_EQ(status->second.front(), "webrtc-created") << answers[0].body;
    room_ = json::parse(answers[0].form.at("data").front(), nullptr, false);
    ASSERT_TRUE(room_.is_object() && room_.contains("room") && room_.contains("password")) << room_;
  }

  // The browser joins the room; "control" is open afterwards.
  void Join() {
    auto browser = Browser::Launch({.deadline = Scaled(4min)});
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = std::move(browser).value();
    const std::string html = lumora::testing::test_support::ReadFile(
        lumora::testing::browser::BrowserPagesDir() / "tunnel_session.html");
    ASSERT_FALSE(html.empty());
    ASSERT_TRUE(browser_->OpenHtml(
        html, {{"signalUrl", signalling_->Url()}, {"room", room_["room"]}, {"password", room_["password"]}}));
    auto open = browser_->WaitForEvent("open", Scaled(30s));
    ASSERT_TRUE(open) << open.error().message() << "\n" << runtime_.process().Output();
    ASSERT_EQ(open->value("label", ""), "control");
  }

  void Send(const json& envelope) {
    auto sent = browser_->Evaluate("sendControl(" + envelope.dump() + ")");
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // The next envelope from the device that `match` accepts (null on
  // time-out, with a failure).
  json Next(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = Scaled(30s)) {
    auto event = browser_->WaitForEvent(
        [&](const json& e) {
          if (!e.is_object() || e.value("type", "") != "message") return false;
          const json envelope = e.value("envelope", json());
          return envelope.is_object() && match(envelope);
        },
        timeout);
    if (!event) {
      std::string seen;
      for (const json& e : browser_->Events()) seen += e.dump().substr(0, 300) + "\n";
      ADD_FAILURE() << event.error().message() << "; the page saw:\n" << seen;
    }
    return event ? event->value("envelope", json()) : json();
  }
  // ... of this type whose message `match` accepts; its message.
  json Next(std::string_view type, const std::function<bool(const json&)>& match = nullptr) {
    const json envelope = Next([&](const json& e) {
      return e.value("type", "") == type && (!match || match(e.value("message", json())));
    });
    return envelope.is_object() ? envelope.value("message", json()) : json();
  }
  // The next "console" event of request `id`.
  json ConsoleEvent(const std::string& id) {
    return Next("console", [&](const json& m) { return m.is_object() && m.value("id", "") == id; });
  }
  // The next "terminal" event of `type`.
  json TerminalEvent(std::string_view type) {
    return Next("terminal", [&](const json& m) { return m.is_object() && m.value("type", "") == type; });
  }
  // Types into the tunnel's terminal and waits for `expected` in the output.
  void TerminalExpect(const std::string& input, const std::string& expected) {
    Send({{"type", "terminal"}, {"message", {{"type", "input"}, {"data", input}}}});
    std::string out;
    const json found = Next("terminal", [&](const json& m) {
      if (!m.is_object() || m.value("type", "") != "output") return false;
      out += m.value("data", "");
      return out.find(expected) != std::string::npos;
    });
    EXPECT_FALSE(found.is_null()) << "no " << expected << " in: " << out;
  }

  std::unique_ptr<TestCloud> cloud_;
  std::unique_ptr<TestSignalling> signalling_;
  ServingRuntime runtime_{kExecutable, "cloud-tools-browser-"};
  std::string password_;
  json room_;
  std::unique_ptr<Browser> browser_;
  std::mutex mu_;
  bool answered_ = false;
  bool ended_ = false;
};

TEST_F(CloudSessionBrowser, ConsoleTerminalLogAndTaskManagerOverControlThenTheReboot) {
  lumora::testing::stand_ins::StandIns tools;
  const fs::path reboot = tools.Add("reboot");
  lumora::testing::stand_ins::BindMount over(reboot,
                                             std::string(lumora::platform::process_launcher::kRebootCommand));
  ASSERT_TRUE(over.status()) << over.status().error().message();
  ASSERT_EQ(ReadAll(std::string(lumora::platform::process_launcher::kRebootCommand)), ReadAll(reboot));
  ASSERT_NO_FATAL_FAILURE(StartSession(
      "webrtc", R"({"userCapabilities":{"remote-console":true,"task-manager":true,"runtime-logs":true}})"));
  ASSERT_NO_FATAL_FAILURE(Join());

  // 1. One console command: "started", its output, "done", all with the
  // request's id; it runs where "started" says and prints that directory.
  Send(json::parse(R"({"type":"console","message":{"id":"a","command":"pwd"}})"));
  const json started = ConsoleEvent("a");
  EXPECT_EQ(started.value("type", ""), "started") << started;
  const std::string cwd = started.value("cwd", "");
  EXPECT_FALSE(cwd.empty()) << started;
  const json output = ConsoleEvent("a");
  EXPECT_EQ(output.value("type", ""), "output") << output;
  EXPECT_EQ(output.value("stream", ""), "stdout") << output;
  EXPECT_EQ(output.value("data", ""), cwd + "\n") << output;
  const json done = ConsoleEvent("a");
  EXPECT_EQ(done.value("type", ""), "done") << done;
  EXPECT_EQ(done.value("cwd", ""), cwd) << done;
  EXPECT_FALSE(done.contains("exitCode")) << done;
  EXPECT_FALSE(done.contains("error")) << done;

  // 2. The terminal: "ready" with where, which shell and as whom; typed
  // input runs; `exit 5` ends it with code 5 and frees the slot, so the
  // next start opens a fresh shell.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("terminal start " + std::to_string(round + 1));
    Send({{"type", "terminal"}, {"message", {{"type", "start"}}}});
    const json ready = TerminalEvent("ready");
    EXPECT_FALSE(ready.value("cwd", "").empty()) << ready;
    EXPECT_TRUE(fs::path(ready.value("shell", "")).is_absolute()) << ready;
    EXPECT_EQ(ready.value("user", ""), UserName()) << ready;
    TerminalExpect("echo hi$((40 + 2))\n", "hi42");
    if (round == 0) {
      Send({{"type", "terminal"}, {"message", {{"type", "input"}, {"data", "exit 5\n"}}}});
      const json exited = TerminalEvent("exit");
      EXPECT_EQ(exited.value("code", 0), 5) << exited;
      EXPECT_FALSE(exited.contains("error")) << exited;
    }
  }
  Send({{"type", "terminal"}, {"message", {{"type", "close"}}}});

  // 3. The runtime log: the buffered lines on request, oldest first, among
  // them the device's login.
  const std::string login_line = "Device " + std::to_string(kDeviceId) + " logged successfully";
  auto has_login = [&login_line](const json& lines) {
    for (const json& l : lines) {
      if (l.is_object() && l.value("message", "").find(login_line) != std::string::npos) return true;
    }
    return false;
  };
  Send({{"type", "runtime-logs-request"}});
  const json buffer = Next("runtime-logs");
  ASSERT_TRUE(buffer.is_array()) << buffer;
  EXPECT_LE(buffer.size(), 512u);
  EXPECT_TRUE(has_login(buffer)) << buffer.dump().substr(0, 2000);
  for (const json& line : buffer) {
    ASSERT_TRUE(line.is_object() && line.contains("id") && line.contains("timestamp") &&
                line.contains("message") && line.contains("replace"))
        << line;
  }

  // Subscribed (twice: the second only sends the buffer again), the
  // buffer comes, then the new lines as they are written: the refusal of
  // a kill of pid 1 is logged, and reaches the page once.
  Send({{"type", "runtime-logs-subscribe"}});
  EXPECT_TRUE(has_login(Next("runtime-logs")));
  Send({{"type", "runtime-logs-subscribe"}});
  EXPECT_TRUE(has_login(Next("runtime-logs")));
  Send({{"type", "task-manager-kill"}, {"message", {{"requestId", "k0"}, {"pid", 1}}}});
  const json protected_kill = Next("task-manager-kill-result");
  EXPECT_EQ(protected_kill, json({{"requestId", "k0"},
                                  {"success", false},
                                  {"error", "protected process cannot be killed"},
                                  {"generated", "0001-01-01T00:00:00Z"}}));
  auto is_failure_line = [](const json& m) {
    return m.is_object() &&
           m.value("message", "").find("protected process cannot be killed") != std::string::npos;
  };
  const json live = Next("runtime-log", is_failure_line);
  ASSERT_TRUE(live.is_object()) << live;

  // 4. The task manager's listing: sorted, with the runtime in it, when it
  // fits in one message of the channel; a larger one (a machine with a few
  // hundred processes) is answered with the failure, never with silence.
  Send({{"type", "task-manager-list"}, {"message", {{"requestId", "l1"}}}});
  const json list = Next("task-manager-list");
  EXPECT_EQ(list.value("requestId", ""), "l1");
  std::printf("the tunnel's listing: %s\n", list.value("success", false) ? "sent" : "too large, refused");
  if (list.value("success", false)) {
    ASSERT_TRUE(list.contains("processes") && list["processes"].is_array());
    EXPECT_EQ(list.value("total", 0u), list["processes"].size());
    bool runtime_listed = false;
    for (std::size_t i = 0; i < list["processes"].size(); ++i) {
      const json& p = list["processes"][i];
      runtime_listed = runtime_listed || p.value("pid", 0) == runtime_.process().pid();
      if (i > 0) {
        EXPECT_LE(p.value("cpuPercent", 0.0), list["processes"][i - 1].value("cpuPercent", 0.0)) << i;
      }
    }
    EXPECT_TRUE(runtime_listed) << "pid " << runtime_.process().pid();
  } else {
    EXPECT_EQ(list, json({{"requestId", "l1"},
                          {"success", false},
                          {"error", "task manager request failed"},
                          {"generated", "0001-01-01T00:00:00Z"}}));
    EXPECT_THAT(runtime_.process().Output(), HasSubstr("message is larger than the maximum message size"));
  }

  // Kills of test children: SIGTERM, or SIGKILL with "force".
  struct KillCase {
    bool force;
    int signal;
  };
  for (const KillCase& c : {KillCase{false, SIGTERM}, KillCase{true, SIGKILL}}) {
    SCOPED_TRACE(c.force ? "forced" : "plain");
    const pid_t child =
        SpawnInto({"/bin/sleep", "300"}, {}, runtime_.dir().path() / ("sleep-" + std::to_string(c.signal)));
    ASSERT_GT(child, 0);
    const std::string id = "k" + std::to_string(c.signal);
    Send({{"type", "task-manager-kill"},
          {"message", {{"requestId", id}, {"pid", child}, {"force", c.force}}}});
    const json killed =
        Next("task-manager-kill-result", [&](const json& m) { return m.value("requestId", "") == id; });
    EXPECT_EQ(killed.value("success", false), true) << killed;
    EXPECT_EQ(killed.value("pid", 0), child) << killed;
    const auto status = AwaitChild(child, Scaled(10s));
    if (!status) ::kill(child, SIGKILL);
    EXPECT_EQ(status, 128 + c.signal);
  }

  // The live line came through one forwarder, once (the kills above gave
  // a second one time to send it too).
  int copies = 0;
  for (const json& e : browser_->Events()) {
    const json envelope = e.is_object() ? e.value("envelope", json()) : json();
    if (envelope.is_object() && envelope.value("type", "") == "runtime-log" &&
        envelope.value("message", json()) == live)
      ++copies;
  }
  EXPECT_EQ(copies, 1);

  // 5. The reboot: the stand-in runs, the answer comes, and the runtime
  // shuts down in order.
  Send({{"type", "task-manager-reboot"}, {"message", {{"requestId", "r1"}}}});
  const json rebooted = Next("task-manager-reboot-result");
  EXPECT_EQ(rebooted, json({{"requestId", "r1"}, {"success", true}, {"generated", "0001-01-01T00:00:00Z"}}));
  const auto code = runtime_.process().AwaitExit(Scaled(60s));
  ASSERT_TRUE(code) << runtime_.process().Output();
  EXPECT_EQ(*code, 0) << runtime_.process().Output();
  EXPECT_EQ(tools.Calls("reboot"), std::vector<lumora::testing::stand_ins::Call>{{}});
  const std::string out = runtime_.process().Output();
  const auto missing = NotInOrder(out, {"Rebooting system...", "Stop web server"});
  EXPECT_FALSE(missing) << "missing or out of order: " << *missing << "\n" << out;
}

TEST_F(CloudSessionBrowser, RecoverySessionSetsTheAdministratorPasswordForTheWebLogin) {
  constexpr std::string_view kNewPassword = "Recovered-Horse-93";
  ASSERT_NO_FATAL_FAILURE(StartSession("local-admin-recovery", R"({"userIsOwner":true})"));
  ASSERT_NO_FATAL_FAILURE(Join());

  // The page opens the recovery channel and sends its one request; later
  // messages go unanswered.
  const std::string script = R"js((() => {
    const c = pc.createDataChannel('local-admin-recovery-v1');
    c.onopen = () => lumoraEmit({type: 'recovery-open'});
    c.onmessage = (m) => lumoraEmit({type: 'recovery-answer', text: lumoraRead(m).text});
    c.onclose = () => lumoraEmit({type: 'recovery-close'});
    window.recovery = c;
    return true;
  })())js";
  ASSERT_EQ(browser_->Evaluate(script).value_or(json()), json(true));
  auto opened = browser_->WaitForEvent("recovery-open", Scaled(30s));
  ASSERT_TRUE(opened) << opened.error().message();
  const json request = {{"requestId", "req-7"}, {"newPassword", kNewPassword}};
  ASSERT_TRUE(browser_->Evaluate("recovery.send(" + json(request.dump()).dump() + "), true"));
  auto answer = browser_->WaitForEvent("recovery-answer", Scaled(30s));
  ASSERT_TRUE(answer) << answer.error().message() << "\n" << runtime_.process().Output();
  EXPECT_EQ(json::parse(answer->value("text", ""), nullptr, false),
            json({{"requestId", "req-7"}, {"ok", true}, {"code", "OK"}}));
  ASSERT_TRUE(
      browser_->Evaluate(R"(recovery.send('{"requestId":"req-8","newPassword":"Other-Horse-94"}'), true)"));

  // The administrator signs in on the web server with the new password;
  // the first one no longer works.
  auto client = runtime_.LocalClient();
  const auto login = [&](std::string_view password) {
    return client->Call("POST", runtime_.Https("/auth/login"),
                        json({{"username", "admin"}, {"password", password}}).dump());
  };
  EXPECT_EQ(login(password_).status, 401);
  const auto signed_in = login(kNewPassword);
  EXPECT_EQ(signed_in.status, 200) << signed_in.body << signed_in.error;
  EXPECT_EQ(client->Call("GET", runtime_.Https("/auth/verify-token")).status, 200);

  // The second request was not answered (the logins gave it time), and
  // nothing wrote the password.
  int answers = 0;
  for (const json& e : browser_->Events())
    answers += e.is_object() && e.value("type", "") == "recovery-answer" ? 1 : 0;
  EXPECT_EQ(answers, 1);
  EXPECT_THAT(runtime_.process().Output(), Not(HasSubstr(std::string(kNewPassword))));
  EXPECT_THAT(lumora::integration::ReadTree(runtime_.dir().Logs()),
              Not(HasSubstr(std::string(kNewPassword))));
  EXPECT_EQ(runtime_.Stop(), "");
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) {
    lumora::testing::netns::EnterTestNetwork();
    // The reboot runs a stand-in bind-mounted in this namespace.
    lumora::testing::stand_ins::EnterPrivateMounts();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
