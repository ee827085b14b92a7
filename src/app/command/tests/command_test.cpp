// POST "/command" of a serving App over the real local access control: the
// capability of each type with its audit, bad bodies, the restart delay,
// the network searches (fakes), the clock and zone tools (recording
// stand-ins first on PATH: the real ones would change this machine's
// clock), the certificate repair seen by a "/ws" client, and legacy mode.
// The service commands run on a recording service manager; rebooting runs
// only in its own test program, which keeps the real program out of reach.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/store/capabilities.hpp"
#include "app/local_access/tests/api_fixture.hpp"
#include "foundation/log_capture/log_capture.hpp"
#include "privileged/operations/service_manager.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/http/http.hpp"
#include "webserver/websocket/tests/client.hpp"

namespace lumora::app::command {
namespace {

using namespace local_access::api_test;

using testing::stand_ins::Call;
using testing::stand_ins::StandIns;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;
using testing::test_support::ScopedEnv;
namespace store = access_control::store;

std::string Body(const nlohmann::json& j) { return j.dump(); }
std::string TypeBody(std::string_view type) { return Body({{"type", type}}); }

// Every capability code but `except`.
std::vector<std::string> AllBut(std::string_view except) {
  std::vector<std::string> codes;
  for (const auto& def : store::CapabilityDefinitions) {
    if (def.Code != except) codes.emplace_back(def.Code);
  }
  return codes;
}

// The process zone for one test (a command may change it), given back and
// re-read afterwards.
class ProcessZone {
 public:
  explicit ProcessZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ProcessZone() {
    env_.Restore();
    ::tzset();
  }

 private:
  ScopedEnv env_;
};

class CommandTest : public ApiTest {
 protected:
  void SetUp() override {
    tools_.Add("date");
    tools_.Add("timedatectl");
  }

  // The audit records of `action`, oldest first.
  std::vector<store::AuditEvent> Audits(std::string_view action) {
    auto page = store().AuditPage(1, 100);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<store::AuditEvent> out;
    if (!page) return out;
    for (auto it = page->events.rbegin(); it != page->events.rend(); ++it) {
      if (it->Action == action) out.push_back(*it);
    }
    return out;
  }

  std::vector<std::string> AcceptedCommands() {
    std::vector<std::string> out;
    for (const auto& e : Audits("command.execute")) {
      EXPECT_EQ(e.Result, "accepted");
      out.push_back(e.Resource);
    }
    return out;
  }

  bool NothingRan() {
    const auto* discovery = fakes_.discovery.get();
    return tools_.Calls("date").empty() && tools_.Calls("timedatectl").empty() &&
           fakes_.updater->Restarts() == 0 && fakes_.hostScan->ScanRequests().empty() &&
           fakes_.hostScan->ScanStops() == 0 &&
           (discovery == nullptr ||
            (fakes_.discovery->SearchesStarted() == 0 && fakes_.discovery->SearchStops() == 0));
  }

  // Recording stand-ins of the clock and zone tools, first on PATH for the
  // whole test; the process zone is given back afterwards.
  StandIns tools_;
  ScopedEnv path_ = tools_.OnPath();
  ProcessZone zone_{"UTC0"};
};

TEST_F(CommandTest, EachTypeNeedsItsCapabilityAndIsAuditedAsAccepted) {
  Start();
  struct Case {
    std::string body;
    std::string_view capability;
    // The reply to a caller holding the capability; 0: not run here (the
    // real reboot and service commands must not run in this program).
    int allowed;
  };
  const Case cases[] = {
      {TypeBody("reboot"), "system.reboot", 0},
      {TypeBody("installService"), "runtime-service.manage", 0},
      {TypeBody("uninstallService"), "runtime-service.manage", 0},
      {TypeBody("restart"), "runtime-service.manage", 200},
      {TypeBody("generateCertificates"), "runtime-service.manage", 200},
      {Body({{"type", "discoverDevices"}, {"networkInterfaces", {"eth0"}}}), "network-discovery.view", 200},
      {TypeBody("stopDiscoverDevices"), "network-discovery.view", 200},
      {TypeBody("searchNearRuntimes"), "network-discovery.view", 200},
      {TypeBody("stopSearchNearRuntimes"), "network-discovery.view", 200},
      {Body({{"type", "editTimezone"}, {"timezone", "Europe/Rome"}}), "system-settings.manage", 200},
      {Body({{"type", "editDateAndTime"}, {"time", "2026-12-16T14:05:09Z"}}), "system-settings.manage", 200},
      // "Reboot" is no command: it needs the settings capability.
      {TypeBody("Reboot"), "system-settings.manage", 400},
  };

  // Every other capability is not enough.
  for (const Case& c : cases) {
    const Reply refused = Http("POST", "/command", c.body, SignIn(AllBut(c.capability)));
    EXPECT_EQ(refused.status, 403) << c.body;
    EXPECT_EQ(refused.json().value("code", ""), "ERR_PERMISSION_DENIED") << c.body;
  }
  EXPECT_TRUE(NothingRan());
  EXPECT_TRUE(AcceptedCommands().empty());
  std::vector<std::string> denied;
  for (const auto& e : Audits("authorize")) {
    EXPECT_EQ(e.Result, "denied");
    denied.push_back(e.Resource);
  }
  std::vector<std::string> wantDenied;
  for (const Case& c : cases) wantDenied.emplace_back(c.capability);
  EXPECT_EQ(denied, wantDenied);

  // The one capability is.
  std::vector<std::string> wantAccepted;
  for (const Case& c : cases) {
    if (c.allowed == 0) continue;
    const Caller caller = SignIn({std::string(c.capability)});
    const Reply reply = Http("POST", "/command", c.body, caller);
    EXPECT_EQ(reply.status, c.allowed) << c.body << ": " << reply.body;
    const std::string type = nlohmann::json::parse(c.body)["type"];
    if (c.allowed == 200) wantAccepted.push_back(type);
  }
  EXPECT_EQ(AcceptedCommands(), wantAccepted);
  const auto accepted = Audits("command.execute");
  ASSERT_FALSE(accepted.empty());
  EXPECT_FALSE(accepted.front().ActorUserID.empty());
  // What ran did so once.
  EXPECT_TRUE(fakes_.updater->WaitRestart(Scaled(5s)));
  EXPECT_EQ(fakes_.discovery->SearchesStarted(), 1);
  EXPECT_EQ(tools_.Calls("timedatectl"), (std::vector<Call>{{"set-timezone", "Europe/Rome"}}));
  // The zone set just before is the process's zone now: Rome, an hour
  // ahead in December.
  EXPECT_EQ(tools_.Calls("date"), (std::vector<Call>{{"-s", "2026-12-16 15:05:09"}}));
}

TEST_F(CommandTest, AnUnknownTypeAnswers400AndIsNotAccepted) {
  Start();
  const Caller caller = SignIn({"system-settings.manage"});
  for (const char* body : {R"({"type":"Reboot"})", R"({"type":"REBOOT"})", R"({"type":"reboot "})",
                           R"({"type":""})", R"({})", R"({"other":"reboot"})"}) {
    const Reply reply = Http("POST", "/command", body, caller);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, "Unknown command\n") << body;
  }
  // Member names match without regard to case, the type's value exactly.
  EXPECT_EQ(
      Http("POST", "/command", R"({"TYPE":"stopSearchNearRuntimes"})", SignIn({"network-discovery.view"}))
          .status,
      200);
  EXPECT_EQ(AcceptedCommands(), (std::vector<std::string>{"stopSearchNearRuntimes"}));
  // Without a login the request goes no further than the wrapper.
  const Reply anonymous = Http("POST", "/command", TypeBody("Reboot"));
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(anonymous.json().value("code", ""), "ERR_CSRF");
  EXPECT_EQ(AcceptedCommands(), (std::vector<std::string>{"stopSearchNearRuntimes"}));
}

TEST_F(CommandTest, BadBodiesRunNothing) {
  Start();
  const Caller caller = SignIn(AllBut(""));
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  for (const std::string& body : std::vector<std::string>{
           "restart",
           R"({"type":"restart")",
           "[]",
           "null",
           R"("restart")",
           R"({"type":5})",
           R"({"type":["restart"]})",
           R"({"type":"restart","time":5})",
           R"({"type":"editTimezone","timezone":{}})",
           R"({"type":"discoverDevices","networkInterfaces":"eth0"})",
           R"({"type":"discoverDevices","networkInterfaces":["eth0",7]})",
           R"({"type":"discoverDevices","networkInterfaces":["eth0",null]})",
           deep,
       }) {
    const Reply reply = Http("POST", "/command", body, caller);
    EXPECT_EQ(reply.status, 500) << body.substr(0, 80);
    EXPECT_EQ(reply.body, "Error parsing the data\n") << body.substr(0, 80);
  }
  // The handler's own limit (the route refuses long bodies before it with
  // 413; this is for a server that would hand it more).
  webserver::http::Request r;
  r.method = "POST";
  r.target = r.path = r.raw_path = "/command";
  r.headers.Set("x-access-token", caller.token);
  r.body = R"({"type":"restart","pad":")" + std::string(1 << 20, 'x') + "\"}";
  webserver::http::BufferedResponse w;
  app_->CommandHandler(w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "Error parsing the data\n");

  EXPECT_TRUE(NothingRan());
  EXPECT_TRUE(AcceptedCommands().empty());
}

TEST_F(CommandTest, RestartRepliesAtOnceAndRestartsAfterTheDelay) {
  Start();
  const Caller caller = SignIn({"runtime-service.manage"});
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = Http("POST", "/command", TypeBody("restart"), caller);
  const auto replied = std::chrono::steady_clock::now() - start;
  const int restartsAtReply = fakes_.updater->Restarts();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":\"accepted\",\"command\":\"restart\"}\n");
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
  // The hook waits 500 ms from the request; a reply that took longer than
  // that says nothing about the order.
  if (replied < 400ms) {
    EXPECT_EQ(restartsAtReply, 0);
  }
  ASSERT_TRUE(fakes_.updater->WaitRestart(Scaled(5s)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(fakes_.updater->Restarts(), 1);
  EXPECT_FALSE(stop_.Closed());
}

TEST_F(CommandTest, RestartIsDroppedWhenTheRuntimeStopsFirst) {
  Start();
  const Caller caller = SignIn({"runtime-service.manage"});
  const auto sent = std::chrono::steady_clock::now();
  const Reply reply = Http("POST", "/command", TypeBody("restart"), caller);
  EXPECT_EQ(reply.status, 200);
  // The shutdown does not wait out the delay, and nothing restarts a
  // runtime that is stopping.
  const auto start = std::chrono::steady_clock::now();
  app_->Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(5s));
  // Only meaningful when the shutdown began inside the delay.
  if (start - sent < 400ms) {
    EXPECT_EQ(fakes_.updater->Restarts(), 0);
  }
}

// The system service as a record of the actions asked of it; an action
// named in `failing` fails.
class RecordingServices final : public privileged::operations::ServiceManager {
 public:
  Status Install() override { return Record("install"); }
  Status Uninstall() override { return Record("uninstall"); }
  Status Start() override { return Record("start"); }
  Status Stop() override { return Record("stop"); }

  void SetFailing(std::string action) {
    std::lock_guard lock(mu_);
    failing_ = std::move(action);
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  Status Record(std::string action) {
    std::lock_guard lock(mu_);
    actions_.push_back(action);
    if (action == failing_) return Fail(action + " failed: unit file not writable");
    return Ok();
  }
  std::mutex mu_;
  std::string failing_;
  std::vector<std::string> actions_;
};

struct ServiceCase {
  std::string_view type;
  std::vector<std::string> actions;  // asked of the service, in order
  std::string_view failure;
};

// The handler's side of the service commands: no privileged endpoint
// answers here, so each runs in-process (this process counts as root) on a
// recording service manager.
class ServiceCommandTest : public CommandTest, public ::testing::WithParamInterface<ServiceCase> {
 protected:
  void StartWithServices() {
    Start({.components = [this](Components& c) {
      c.serviceManager = services_;
      c.processElevated = [] { return true; };
    }});
  }
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
};

TEST_P(ServiceCommandTest, ASuccessStopsTheRuntimeAndAFailureKeepsItRunning) {
  const ServiceCase& c = GetParam();
  StartWithServices();
  const Caller caller = SignIn({"runtime-service.manage"});
  const std::string body = TypeBody(c.type);

  services_->SetFailing(c.actions.front());
  const Reply failed = Http("POST", "/command", body, caller);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, std::string(c.failure) + "\n");
  EXPECT_EQ(services_->Actions(), (std::vector<std::string>{c.actions.front()}));
  EXPECT_FALSE(stop_.Closed());
  // Accepted before it ran, whatever came of it.
  EXPECT_EQ(AcceptedCommands(), (std::vector<std::string>{std::string(c.type)}));

  services_->SetFailing("");
  const Reply done = Http("POST", "/command", body, caller);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "");
  std::vector<std::string> want{c.actions.front()};
  want.insert(want.end(), c.actions.begin(), c.actions.end());
  EXPECT_EQ(services_->Actions(), want);
  // The installed (or removed) service's agent takes over: the orderly
  // shutdown runs.
  EXPECT_TRUE(stop_.Closed());
  EXPECT_TRUE(wg_.WaitFor(Scaled(30s)));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ServiceCommandTest,
    ::testing::Values(ServiceCase{"installService", {"install", "start"}, "Error installing service"},
                      ServiceCase{"uninstallService", {"uninstall", "stop"}, "Error uninstalling service"}),
    [](const ::testing::TestParamInfo<ServiceCase>& param) { return std::string(param.param.type); });

TEST_F(CommandTest, NetworkSearchesStartOnceAndStop) {
  Start();
  LogCapture log;
  const Caller viewer = SignIn({"network-discovery.view"});
  auto& discovery = *fakes_.discovery;
  auto& hostScan = *fakes_.hostScan;

  // A user holding only the discovery right searches, and may not reboot.
  EXPECT_EQ(Http("POST", "/command", TypeBody("searchNearRuntimes"), viewer).status, 200);
  EXPECT_EQ(Http("POST", "/command", TypeBody("searchNearRuntimes"), viewer).status, 200);
  EXPECT_EQ(discovery.SearchesStarted(), 1);
  EXPECT_EQ(Http("POST", "/command", TypeBody("reboot"), viewer).status, 403);
  EXPECT_EQ(Http("POST", "/command", TypeBody("stopSearchNearRuntimes"), viewer).status, 200);
  EXPECT_FALSE(discovery.Searching());
  EXPECT_TRUE(log.HasLine("info", "Search near runtimes stopped successfully"));

  discovery.SetSearchResult(Fail("broadcast: network is unreachable"));
  const Reply failed = Http("POST", "/command", TypeBody("searchNearRuntimes"), viewer);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Error searching near runtimes\n");
  EXPECT_TRUE(log.HasLine("error", "broadcast: network is unreachable"));

  const std::string scan = Body({{"type", "discoverDevices"}, {"networkInterfaces", {"eth0", "wlan0"}}});
  EXPECT_EQ(Http("POST", "/command", scan, viewer).status, 200);
  ASSERT_TRUE(hostScan.WaitScanRequests(1, Scaled(5s)));
  EXPECT_EQ(hostScan.ScanRequests(), (std::vector<std::vector<std::string>>{{"eth0", "wlan0"}}));
  EXPECT_TRUE(log.HasLine("info", "Discovering devices on networks: eth0, wlan0"));
  EXPECT_EQ(Http("POST", "/command", TypeBody("stopDiscoverDevices"), viewer).status, 200);
  EXPECT_FALSE(hostScan.Scanning());
  // With no scan running both lines are still logged.
  log.Clear();
  EXPECT_EQ(Http("POST", "/command", TypeBody("stopDiscoverDevices"), viewer).status, 200);
  EXPECT_TRUE(log.HasLine("info", "Stopping discovering devices..."));
  EXPECT_TRUE(log.HasLine("info", "Discovering devices stopped successfully"));

  // A scan that cannot start is not reported to the caller, only logged.
  hostScan.SetScanResult(Fail("no interface zkl9"));
  const std::string bad = Body({{"type", "discoverDevices"}, {"networkInterfaces", {"zkl9\nforged line"}}});
  EXPECT_EQ(Http("POST", "/command", bad, viewer).status, 200);
  ASSERT_TRUE(hostScan.WaitScanRequests(2, Scaled(5s)));
  EXPECT_TRUE(log.WaitFor("no interface zkl9", Scaled(5s)));
  // A name from the request reaches the log as one line.
  EXPECT_TRUE(log.HasLine("info", "Discovering devices on networks: zkl9forged line"));
  EXPECT_EQ(hostScan.ScansStarted(), 1);
}

TEST_F(CommandTest, WithoutTheDiscoveryComponentsOnlyTheSearchFails) {
  Start({.components = [](Components& c) {
    c.discovery = nullptr;
    c.hostScan = nullptr;
  }});
  ASSERT_EQ(fakes_.discovery, nullptr);
  const Caller viewer = SignIn({"network-discovery.view"});
  const Reply search = Http("POST", "/command", TypeBody("searchNearRuntimes"), viewer);
  EXPECT_EQ(search.status, 500);
  EXPECT_EQ(search.body, "Error searching near runtimes\n");
  for (const std::string& body : {Body({{"type", "discoverDevices"}, {"networkInterfaces", {"eth0"}}}),
                                  TypeBody("stopDiscoverDevices"), TypeBody("stopSearchNearRuntimes")}) {
    EXPECT_EQ(Http("POST", "/command", body, viewer).status, 200) << body;
  }
}

TEST_F(CommandTest, TimeAndZoneNeedAValidValueBeforeAnyToolRuns) {
  Start();
  const Caller caller = SignIn({"system-settings.manage"});
  struct Case {
    nlohmann::json body;
    const char* reply;
  };
  const Case refused[] = {
      {{{"type", "editDateAndTime"}}, "Error editing system time\n"},
      {{{"type", "editDateAndTime"}, {"time", nullptr}}, "Error editing system time\n"},
      {{{"type", "editDateAndTime"}, {"time", ""}}, "Error editing system time\n"},
      {{{"type", "editDateAndTime"}, {"time", "yesterday"}}, "Error editing system time\n"},
      {{{"type", "editDateAndTime"}, {"time", "0001-01-01T00:00:00Z"}}, "Error editing system time\n"},
      {{{"type", "editDateAndTime"}, {"time", "1969-12-31T23:59:59Z"}}, "Error editing system time\n"},
      {{{"type", "editTimezone"}}, "Error editing system timezone\n"},
      {{{"type", "editTimezone"}, {"timezone", ""}}, "Error editing system timezone\n"},
      {{{"type", "editTimezone"}, {"timezone", "--adjust-system-clock"}}, "Error editing system timezone\n"},
      {{{"type", "editTimezone"}, {"timezone", "../../etc/passwd"}}, "Error editing system timezone\n"},
  };
  for (const Case& c : refused) {
    const Reply reply = Http("POST", "/command", c.body.dump(), caller);
    EXPECT_EQ(reply.status, 500) << c.body.dump();
    EXPECT_EQ(reply.body, c.reply) << c.body.dump();
  }
  EXPECT_TRUE(tools_.Calls("date").empty());
  EXPECT_TRUE(tools_.Calls("timedatectl").empty());

  // The clock gets the time in the process's zone (UTC here).
  EXPECT_EQ(Http("POST", "/command",
                 Body({{"type", "editDateAndTime"}, {"time", "2026-12-16T15:05:09+01:00"}}), caller)
                .status,
            200);
  EXPECT_EQ(tools_.Calls("date"), (std::vector<Call>{{"-s", "2026-12-16 14:05:09"}}));

  // A tool's failure is the command's failure.
  tools_.Add("date", "echo 'date: cannot set date: Operation not permitted' >&2\nexit 1\n");
  tools_.Add("timedatectl", "echo 'Failed to set time zone: Invalid time zone' >&2\nexit 1\n");
  const Reply date =
      Http("POST", "/command", Body({{"type", "editDateAndTime"}, {"time", "2026-12-16T14:05:09Z"}}), caller);
  EXPECT_EQ(date.status, 500);
  EXPECT_EQ(date.body, "Error editing system time\n");
  const Reply zone =
      Http("POST", "/command", Body({{"type", "editTimezone"}, {"timezone", "Mars/Olympus"}}), caller);
  EXPECT_EQ(zone.status, 500);
  EXPECT_EQ(zone.body, "Error editing system timezone\n");
  EXPECT_EQ(tools_.Calls("timedatectl"), (std::vector<Call>{{"set-timezone", "Mars/Olympus"}}));
}

// The main server with TLS on; the "/ws" client arrives as the browser on
// the device does, over loopback plain HTTP.
TEST_F(CommandTest, RebuildingADeletedCertificateTellsTheWebClients) {
  Start({.setup = [](foundation::setup::Setup& s) { s.SslEnabled = true; }});
  const auto certFile = dir_.path() / "cert.crt";
  ASSERT_TRUE(
      testing::test_support::Eventually([&] { return std::filesystem::exists(certFile); }, Scaled(10s)));
  const Caller caller = SignIn({"runtime-logs.view", "runtime-service.manage"});
  namespace tc = webserver::websocket::test_client;
  tc::Client ws(app_->WebServer()->RealPort(), "/ws", [&](tc::bws::request_type& req) {
    req.set(boost::beast::http::field::cookie, "x-local-access-token=" + caller.token);
  });
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  // The snapshot first: then the socket is registered.
  const tc::ReadResult snapshot = ws.Read(Scaled(10s));
  ASSERT_TRUE(snapshot.completed && !snapshot.ec);
  ASSERT_TRUE(
      testing::test_support::Eventually([&] { return !app_->webClientsSnapshot().empty(); }, Scaled(5s)));

  // Reads until a message of `type`; with `marker`, stops at the console
  // line holding it instead and says whether `type` came before it.
  const auto readUntil = [&](std::string_view type, std::string_view marker = {}) {
    for (;;) {
      const tc::ReadResult r = ws.Read(Scaled(10s));
      if (!r.completed || r.ec) return false;
      const auto message = nlohmann::json::parse(r.data, nullptr, false);
      if (!message.is_object()) continue;
      if (message.value("type", "") == type) return true;
      if (!marker.empty() && message.value("type", "") == "console" &&
          r.data.find(marker) != std::string::npos)
        return false;
    }
  };

  std::filesystem::remove(certFile);
  EXPECT_EQ(Http("POST", "/command", TypeBody("generateCertificates"), caller).status, 200);
  EXPECT_TRUE(readUntil("certificatesGenerated"));
  EXPECT_TRUE(std::filesystem::exists(certFile));

  // A certificate that is still good is left alone, and nobody is told.
  EXPECT_EQ(Http("POST", "/command", TypeBody("generateCertificates"), caller).status, 200);
  app_->loggerWriter()->Write("after-the-second-repair\n");
  EXPECT_FALSE(readUntil("certificatesGenerated", "after-the-second-repair"));

  // A certificate that cannot be written is the command's failure.
  std::filesystem::remove(certFile);
  std::filesystem::create_directory(certFile);
  const Reply failed = Http("POST", "/command", TypeBody("generateCertificates"), caller);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Error generating certificates\n");
}

TEST_F(CommandTest, LegacyModeTestsNoCapability) {
  Start({.mode = Mode::kLegacy});
  // No settings password: the API is open, as in every legacy endpoint.
  EXPECT_EQ(Http("POST", "/command", TypeBody("searchNearRuntimes")).status, 200);
  const Reply restart = Http("POST", "/command", TypeBody("restart"));
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.json().value("status", ""), "accepted");
  EXPECT_EQ(Http("POST", "/command", TypeBody("Reboot")).status, 400);
  EXPECT_EQ(fakes_.discovery->SearchesStarted(), 1);
  EXPECT_TRUE(fakes_.updater->WaitRestart(Scaled(5s)));
}

TEST_F(CommandTest, LegacyModeWithASettingsPasswordNeedsItsLogin) {
  Start({.mode = Mode::kLegacy,
         .preferences = [](foundation::preferences::Preferences& p) { p.SettingsRequireAuth = true; }});
  const Reply reply = Http("POST", "/command", TypeBody("searchNearRuntimes"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(fakes_.discovery->SearchesStarted(), 0);
}

}  // namespace
}  // namespace lumora::app::command
