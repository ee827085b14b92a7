#include "entry/tray/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "entry/icon/icon.hpp"
#include "entry/tray/appindicator_platform.hpp"
#include "entry/tray/system_tray.hpp"
#include "entry/tray/xdg_opener.hpp"
#include "testing/fake_tray/fake_tray.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::tray {
namespace {

using namespace std::chrono_literals;
using app::TrayConnection;
using ::testing::ElementsAre;
using testing::fake_tray::FakeTrayPlatform;
using testing::fake_tray::Item;
using testing::fake_tray::RecordingOpener;
using testing::test_support::Eventually;
using testing::test_support::LogCapture;
using testing::test_support::Scaled;

constexpr std::string_view kAppName = "ZK Lumora Runtime";
constexpr std::string_view kCloud = "https://app.zk-lumora.invalid/";
constexpr std::string_view kLocal = "http://localhost:8443";

TrayConnection Session(std::int64_t id, std::string_view direction, std::string_view kind,
                       std::string_view peer, std::string_view state,
                       std::chrono::system_clock::time_point started = {}) {
  return TrayConnection{.ID = id,
                        .Direction = std::string(direction),
                        .Kind = std::string(kind),
                        .Peer = std::string(peer),
                        .State = std::string(state),
                        .StartedAt = started};
}

// The session list as a test sets it, and the disconnects the tray asks
// for; a disconnect may be held until the test lets it go.
class FakeSource final : public TraySource {
 public:
  void Set(std::vector<TrayConnection> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  // What disconnecting the session with this id gives.
  void Answer(std::int64_t id, app::TrayDisconnectResult result) {
    std::lock_guard lock(mu_);
    answers_[id] = std::move(result);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<TrayConnection> Disconnected() const {
    std::lock_guard lock(mu_);
    return disconnected_;
  }

  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  std::vector<TrayConnection> TrayConnections() override {
    std::lock_guard lock(mu_);
    ++reads_;
    return list_;
  }
  app::TrayDisconnectResult DisconnectTrayConnection(const TrayConnection& c) override {
    std::unique_lock lock(mu_);
    disconnected_.push_back(c);
    cv_.wait(lock, [this] { return !held_; });
    auto it = answers_.find(c.ID);
    if (it != answers_.end()) return {it->second.stopped, it->second.err};
    return {.stopped = true, .err = Ok()};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TrayConnection> list_;
  std::map<std::int64_t, app::TrayDisconnectResult> answers_;
  std::vector<TrayConnection> disconnected_;
  bool held_ = false;
  int reads_ = 0;
};

// The service paths, each answering as set and counting its calls.
struct Services {
  std::mutex mu;
  std::vector<std::string> calls;  // "rpc <action>", "install", "uninstall", "stop"
  std::map<std::string, std::string> failures;

  Status Call(const std::string& name) {
    std::lock_guard lock(mu);
    calls.push_back(name);
    auto it = failures.find(name);
    if (it != failures.end()) return Fail(it->second);
    return Ok();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  ServiceCommands Commands() {
    return ServiceCommands{
        .privileged = [this](std::string_view action) { return Call("rpc " + std::string(action)); },
        .install = [this] { return Call("install"); },
        .uninstall = [this] { return Call("uninstall"); },
        .stop = [this] { return Call("stop"); },
    };
  }
};

struct Options {
  bool installed = false;
  bool webServer = true;
  bool fromService = false;
  std::string openerError;
};

class TrayTest : public ::testing::Test {
 protected:
  void Start(Options o = {}) {
    installed_ = o.installed;
    opener_ = std::make_unique<RecordingOpener>(o.openerError);
    TrayConfig config{
        .applicationName = std::string(kAppName),
        .applicationDescription = "",
        .cloudWebAddress = std::string(kCloud),
        .webServerEnabled = o.webServer,
        .localUIURL = [] { return std::string(kLocal); },
        .fromService = o.fromService,
        .serviceInstalled = [this] { return installed_.load(); },
        .setServiceInstalled = [this](bool v) { installed_ = v; },
        .exit =
            [this] {
              ++exits_;
              stop_.request_stop();
            },
        .stop = stop_.get_token(),
        .refreshInterval = 10ms,
    };
    tray_ = std::make_unique<Tray>(*platform_, *opener_, source_, services_.Commands(), std::move(config));
    tray_->onReady();
    ASSERT_TRUE(Eventually([&] { return platform_->Find(kQuitItem).has_value(); }, Scaled(5s)));
  }
  void TearDown() override {
    stop_.request_stop();
    source_.Release();
    tray_.reset();
  }
  // A fresh tray for the next case of a table.
  void Reset() {
    TearDown();
    platform_ = std::make_unique<FakeTrayPlatform>();
    stop_ = std::stop_source();
  }
  // Returns after `n` more refreshes.
  bool Refreshes(int n) {
    const int target = source_.Reads() + n;
    return WaitFor([&] { return source_.Reads() >= target; });
  }

  Item Get(std::string_view prefix) {
    auto item = platform_->Find(prefix);
    EXPECT_TRUE(item) << prefix;
    return item ? *item : Item{};
  }
  bool Click(std::string_view prefix) { return platform_->Click(Get(prefix).id); }
  bool WaitFor(const std::function<bool()>& condition) { return Eventually(condition, Scaled(5s)); }
  bool StatusIs(std::string_view text) {
    return WaitFor([&] { return platform_->Get(status_id()).value_or(Item{}).title == text; });
  }
  ItemId status_id() { return platform_->TopLevel().at(3).id; }
  // The status texts set so far; StatusShown waits for `text` among those
  // set from position `from` on, however briefly it stood.
  std::size_t StatusSets() { return platform_->TitleHistory(status_id()).size(); }
  bool StatusShown(std::string_view text, std::size_t from) {
    return WaitFor([&] {
      const std::vector<std::string> history = platform_->TitleHistory(status_id());
      return history.size() > from && std::find(history.begin() + static_cast<std::ptrdiff_t>(from),
                                                history.end(), text) != history.end();
    });
  }
  std::vector<std::string> ChildTitles(std::string_view group, bool visibleOnly = true) {
    std::vector<std::string> out;
    for (const Item& child : platform_->Children(Get(group).id)) {
      if (!visibleOnly || !child.hidden) out.push_back(child.title);
    }
    return out;
  }

  std::unique_ptr<FakeTrayPlatform> platform_ = std::make_unique<FakeTrayPlatform>();
  FakeSource source_;
  Services services_;
  std::unique_ptr<RecordingOpener> opener_;
  std::stop_source stop_;
  std::atomic<bool> installed_{false};
  std::atomic<int> exits_{0};
  std::unique_ptr<Tray> tray_;
};

TEST(TrayTextTest, TitlesAndTooltipsOfASession) {
  const auto started = std::chrono::system_clock::from_time_t(1700000000);
  const std::time_t t = 1700000000;
  std::tm local{};
  ::localtime_r(&t, &local);
  const std::string hhmm = fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
  struct Case {
    TrayConnection connection;
    std::string title;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {Session(7, "incoming", "webrtc", "alice", "Connected"), "Disconnect Direct control - alice",
       "alice - Connected - session #7"},
      {Session(-1, "incoming", "webrtc-local", "127.0.0.1", "Connecting", started),
       "Disconnect Direct control - 127.0.0.1 (connecting)",
       "127.0.0.1 - Connecting - session #-1 - " + hhmm},
      {Session(9, "outgoing", "vpn", "plant (#42)", "Connected", started), "Disconnect VPN - plant (#42)",
       "plant (#42) - Connected - session #9 - " + hhmm},
      {Session(3, "incoming", "serial", "bob", ""), "Disconnect VPN - bob (connecting)",
       "bob -  - session #3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trayConnectionTitle(c.connection), c.title);
    EXPECT_EQ(trayConnectionTooltip(c.connection), c.tooltip);
  }
  EXPECT_EQ(
      trayConnectionCounts({Session(1, "incoming", "vpn", "", ""), Session(2, "outgoing", "vpn", "", ""),
                            Session(3, "incoming", "webrtc", "", ""), Session(4, "sideways", "vpn", "", "")}),
      (std::pair<int, int>{2, 1}));
}

TEST_F(TrayTest, MenuInOrderWithTheServiceItemThatApplies) {
  struct Case {
    Options options;
    std::vector<std::string> visible;
  };
  const std::vector<std::string> middle = {"-",
                                           "No native connections",
                                           "Incoming connections (0)",
                                           "Outgoing connections (0)",
                                           "Disconnect all sessions",
                                           "-"};
  auto titles = [&](std::vector<std::string> head, std::string service) {
    std::vector<std::string> all = std::move(head);
    all.insert(all.end(), middle.begin(), middle.end());
    all.push_back(std::move(service));
    all.insert(all.end(), {"-", "Quit"});
    return all;
  };
  const std::vector<Case> cases = {
      {{}, titles({"ZK Lumora", "Settings"}, "Install service")},
      {{.installed = true}, titles({"ZK Lumora", "Settings"}, "Uninstall service")},
      {{.webServer = false}, titles({"ZK Lumora"}, "Install service")},
  };
  for (const Case& c : cases) {
    Reset();
    Start(c.options);
    EXPECT_EQ(platform_->VisibleTitles(), c.visible);
  }
  // The tooltips, and which items start disabled.
  const std::vector<Item> top = platform_->TopLevel();
  std::vector<std::string> tooltips;
  for (const Item& item : top) {
    if (!item.separator) tooltips.push_back(item.tooltip);
  }
  EXPECT_THAT(tooltips,
              ElementsAre("ZK Lumora", "Settings", "Native VPN and direct control sessions",
                          "Remote connections to this device", "This runtime's connections to remote devices",
                          "Stop current sessions without quitting the runtime", "Install service",
                          "Uninstall service", "Quit"));
  EXPECT_TRUE(Get("No native").disabled);
  EXPECT_TRUE(Get("Incoming").disabled);
  EXPECT_TRUE(Get("Outgoing").disabled);
  EXPECT_TRUE(Get("Disconnect all").disabled);
  EXPECT_FALSE(Get("Quit").disabled);
  EXPECT_EQ(platform_->Title(), kAppName);
}

// The counts start at -1: the first refresh sets the icon, the tooltip and
// the group titles even without sessions.
TEST_F(TrayTest, FirstRefreshSetsIconTooltipAndGroups) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return platform_->Icons().size() >= 2; }));
  const std::vector<testing::fake_tray::Icon> icons = platform_->Icons();
  EXPECT_TRUE(icons[0].templateIcon);
  EXPECT_EQ(icons[0].png, icon::Data());
  EXPECT_TRUE(icons[1].templateIcon);
  EXPECT_EQ(icons[1].png, icon::Data());
  EXPECT_EQ(platform_->Tooltip(), "ZK Lumora Runtime - 0 incoming, 0 outgoing");
  EXPECT_EQ(platform_->TitleSets(Get("Incoming").id), 1);
  EXPECT_EQ(platform_->TitleSets(Get("Outgoing").id), 1);
  // Later refreshes with the same counts change nothing.
  ASSERT_TRUE(Refreshes(3));
  EXPECT_EQ(platform_->Icons().size(), 2u);
  EXPECT_EQ(platform_->TitleSets(Get("Incoming").id), 1);
  EXPECT_EQ(platform_->TitleSets(status_id()), 0);
}

TEST_F(TrayTest, SessionsFillTheGroupsAndTheBadge) {
  source_.Set({Session(4, "incoming", "vpn", "User #7", "Connected"),
               Session(11, "incoming", "webrtc", "alice", "Connecting"),
               Session(-1, "incoming", "webrtc-local", "127.0.0.1", "Connected"),
               Session(20, "outgoing", "vpn", "plant (#42)", "Connected")});
  Start();
  ASSERT_TRUE(StatusIs("4 native sessions"));
  EXPECT_EQ(platform_->Tooltip(), "ZK Lumora Runtime - 3 incoming, 1 outgoing");
  EXPECT_EQ(Get("Incoming").title, "Incoming connections (3)");
  EXPECT_EQ(Get("Outgoing").title, "Outgoing connections (1)");
  EXPECT_THAT(ChildTitles("Incoming"),
              ElementsAre("Disconnect VPN - User #7", "Disconnect Direct control - alice (connecting)",
                          "Disconnect Direct control - 127.0.0.1"));
  EXPECT_THAT(ChildTitles("Outgoing"), ElementsAre("Disconnect VPN - plant (#42)"));
  EXPECT_FALSE(Get("Incoming").disabled);
  EXPECT_FALSE(Get("Disconnect all").disabled);
  const testing::fake_tray::Icon badge = platform_->CurrentIcon();
  EXPECT_FALSE(badge.templateIcon);
  EXPECT_EQ(badge.png, icon::connectionBadgePNG(3, 1).value());
}

TEST_F(TrayTest, SlotsOnlyGrowAndFollowTheSessions) {
  const TrayConnection a = Session(11, "incoming", "webrtc", "alice", "Connecting");
  const TrayConnection b = Session(12, "incoming", "webrtc", "bob", "Connected");
  source_.Set({a, b});
  Start();
  ASSERT_TRUE(StatusIs("2 native sessions"));

  // Connected now: the stored session differs, so the texts change.
  TrayConnection connected = a;
  connected.State = "Connected";
  source_.Set({connected});
  ASSERT_TRUE(WaitFor([&] { return ChildTitles("Incoming").size() == 1; }));
  EXPECT_THAT(ChildTitles("Incoming"), ElementsAre("Disconnect Direct control - alice"));
  const std::vector<Item> slots = platform_->Children(Get("Incoming").id);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].tooltip, "alice - Connected - session #11");
  EXPECT_TRUE(slots[1].hidden);
  EXPECT_TRUE(slots[1].disabled);
  EXPECT_EQ(Get("Incoming").title, "Incoming connections (1)");

  // Nothing left: the plain icon as template icon, the groups disabled,
  // the slots kept.
  source_.Set({});
  ASSERT_TRUE(StatusIs("No native connections"));
  EXPECT_TRUE(WaitFor([&] { return platform_->CurrentIcon().templateIcon; }));
  EXPECT_EQ(platform_->CurrentIcon().png, icon::Data());
  EXPECT_TRUE(Get("Incoming").disabled);
  EXPECT_TRUE(Get("Disconnect all").disabled);
  EXPECT_EQ(platform_->Children(Get("Incoming").id).size(), 2u);

  // Three sessions reuse both slots and add one.
  source_.Set({a, b, Session(13, "incoming", "vpn", "carol", "Connected")});
  ASSERT_TRUE(StatusIs("3 native sessions"));
  EXPECT_EQ(platform_->Children(Get("Incoming").id).size(), 3u);
  EXPECT_EQ(ChildTitles("Incoming").size(), 3u);
}

TEST_F(TrayTest, DisconnectRunsOneAtATimeAndReportsItsResult) {
  struct Case {
    app::TrayDisconnectResult answer;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{.stopped = true, .err = Ok()}, "Session disconnected"},
      {{.stopped = false, .err = Ok()}, "Session is no longer active"},
  };
  const TrayConnection a = Session(11, "incoming", "webrtc", "alice", "Connected");
  const TrayConnection b = Session(20, "outgoing", "vpn", "plant", "Connected");
  source_.Set({a, b});
  Start();
  ASSERT_TRUE(StatusIs("2 native sessions"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::size_t before = source_.Disconnected().size();
    const std::size_t mark = StatusSets();
    source_.Answer(11, c.answer);
    source_.Hold();
    ASSERT_TRUE(platform_->Click(platform_->Children(Get("Incoming").id).at(0).id));
    ASSERT_TRUE(StatusIs("Disconnecting..."));
    // Busy: the session items and "Disconnect all sessions" are disabled,
    // and a click on them is ignored.
    EXPECT_TRUE(WaitFor([&] { return Get("Disconnect all").disabled; }));
    EXPECT_TRUE(platform_->Children(Get("Outgoing").id).at(0).disabled);
    ASSERT_TRUE(Click("Disconnect all"));
    source_.Release();
    ASSERT_TRUE(StatusShown(c.status, mark));
    const std::vector<TrayConnection> calls = source_.Disconnected();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), a);
    EXPECT_FALSE(Get("Disconnect all").disabled);
    // The next refresh shows the count again.
    EXPECT_TRUE(StatusIs("2 native sessions"));
  }
}

TEST_F(TrayTest, AFailedDisconnectKeepsItsStatusUntilTheNextDisconnect) {
  LogCapture log;
  const TrayConnection a = Session(11, "incoming", "webrtc", "alice", "Connected");
  const TrayConnection b = Session(12, "incoming", "vpn", "bob", "Connected");
  source_.Set({a, b});
  source_.Answer(11, {.stopped = true, .err = Ok()});
  source_.Answer(12, {.stopped = false, .err = Fail("vpn server session busy")});
  Start();
  ASSERT_TRUE(StatusIs("2 native sessions"));
  ASSERT_TRUE(Click("Disconnect all"));
  ASSERT_TRUE(StatusIs("Disconnect failed - open Settings"));
  EXPECT_TRUE(log.WaitFor("Unable to disconnect a native tray session vpn server session busy", Scaled(5s)));
  EXPECT_EQ(source_.Disconnected(), (std::vector<TrayConnection>{a, b}));
  // Refreshes leave it, also when the sessions change.
  source_.Set({b});
  ASSERT_TRUE(WaitFor([&] { return Get("Incoming").title == "Incoming connections (1)"; }));
  ASSERT_TRUE(Refreshes(3));
  EXPECT_EQ(platform_->Get(status_id())->title, "Disconnect failed - open Settings");
  // A new disconnect starts afresh.
  source_.Answer(12, {.stopped = true, .err = Ok()});
  const std::size_t mark = StatusSets();
  ASSERT_TRUE(Click("Disconnect all"));
  ASSERT_TRUE(StatusShown("Session disconnected", mark));
  EXPECT_TRUE(StatusIs("1 native sessions"));
}

TEST_F(TrayTest, ServiceCommandsTryThePrivilegedRpcFirst) {
  struct Case {
    std::string name;
    Options options;
    std::string click;
    std::map<std::string, std::string> failures;
    std::vector<std::string> calls;
    bool exits;
    std::string logged;
    bool installedAfter;
  };
  const std::vector<Case> cases = {
      {"install over the RPC", {}, "Install service", {}, {"rpc install"}, true, "", false},
      {"install locally",
       {},
       "Install service",
       {{"rpc install", "connection refused"}},
       {"rpc install", "install"},
       true,
       "Privileged service install unavailable, falling back to local install: connection refused",
       false},
      {"install fails",
       {},
       "Install service",
       {{"rpc install", "connection refused"}, {"install", "pkexec dismissed"}},
       {"rpc install", "install"},
       false,
       "pkexec dismissed",
       false},
      {"uninstall over the RPC",
       {.installed = true},
       "Uninstall service",
       {},
       {"rpc uninstall"},
       false,
       "OK",
       false},
      {"uninstall fails",
       {.installed = true},
       "Uninstall service",
       {{"rpc uninstall", "refused"}, {"uninstall", "exit status 1"}},
       {"rpc uninstall", "uninstall"},
       false,
       "Privileged service uninstall unavailable, falling back to local uninstall: refused",
       true},
      {"quit", {}, "Quit", {}, {}, true, "", false},
      {"quit from the service",
       {.fromService = true},
       "Quit",
       {{"rpc stop", "no supervisor"}},
       {"rpc stop", "stop"},
       true,
       "Privileged service stop unavailable, falling back to local stop: no supervisor",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    exits_ = 0;
    {
      std::lock_guard lock(services_.mu);
      services_.calls.clear();
      services_.failures = c.failures;
    }
    LogCapture log;
    Start(c.options);
    const ItemId item = Get(c.click).id;
    ASSERT_TRUE(platform_->Click(item));
    if (c.exits) {
      ASSERT_TRUE(WaitFor([&] { return tray_->Done(); }));
      EXPECT_EQ(exits_, 1);
    } else {
      // Once the command has ended its item is enabled again, and the
      // service items show the state it left.
      EXPECT_TRUE(WaitFor([&] {
        return services_.Calls().size() == c.calls.size() && !platform_->Disabled(item) &&
               Get("Install service").hidden == c.installedAfter &&
               Get("Uninstall service").hidden == !c.installedAfter;
      }));
      EXPECT_FALSE(tray_->Done());
      EXPECT_EQ(exits_, 0);
    }
    EXPECT_EQ(services_.Calls(), c.calls);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.WaitFor(c.logged, Scaled(5s))) << log.Text();
    }
    EXPECT_EQ(installed_.load(), c.installedAfter);
    if (!c.exits) {
      const bool installed = c.installedAfter;
      EXPECT_EQ(Get("Install service").hidden, installed);
      EXPECT_EQ(Get("Uninstall service").hidden, !installed);
    }
  }
}

TEST_F(TrayTest, TheBrandAndSettingsItemsOpenTheWebInterfaces) {
  LogCapture log;
  Start({.openerError = "xdg-open missing"});
  ASSERT_TRUE(Click("ZK Lumora"));
  ASSERT_TRUE(WaitFor([&] { return opener_->Opened().size() == 1; }));
  ASSERT_TRUE(Click("Settings"));
  ASSERT_TRUE(WaitFor([&] { return opener_->Opened().size() == 2; }));
  EXPECT_THAT(opener_->Opened(), ElementsAre(std::string(kCloud), std::string(kLocal)));
  EXPECT_TRUE(log.WaitFor("xdg-open missing", Scaled(5s)));
  EXPECT_FALSE(tray_->Done());
}

TEST_F(TrayTest, TheStopSignalEndsTheHandlerAndTheLoop) {
  opener_ = std::make_unique<RecordingOpener>();
  TrayConfig config{
      .applicationName = std::string(kAppName), .stop = stop_.get_token(), .refreshInterval = 10ms};
  tray_ = std::make_unique<Tray>(*platform_, *opener_, source_, services_.Commands(), std::move(config));
  Status result = Fail("not run");
  std::jthread loop([&] { result = RunTray(*platform_, *tray_, stop_.get_token()); });
  ASSERT_TRUE(WaitFor([&] { return platform_->Find(kQuitItem).has_value(); }));
  EXPECT_TRUE(platform_->Running());
  stop_.request_stop();
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(tray_->Done());
  EXPECT_FALSE(platform_->Running());
}

// Without a display the tray fails at once, shows nothing and leaves the
// stop signal open for the plain wait.
TEST(SystemTrayTest, WithoutADisplayItFailsAtOnce) {
  testing::test_support::ScopedEnv env;
  env.Unset("DISPLAY");
  env.Unset("WAYLAND_DISPLAY");
  dispatch::ProcessValues values;
  boost::asio::io_context io;
  FakeSource source;
  const Status st = RunSystemTray(source, values, io, {});
  EXPECT_FALSE(st);
  EXPECT_EQ(st.error().message(), kErrNoDisplay);
  EXPECT_FALSE(values.stopChan.Closed());
  EXPECT_EQ(source.Reads(), 0);
}

TEST(XdgOpenerTest, StartsTheOpenerWithTheAddressAsOneArgument) {
  testing::test_support::TempDir dir("lumora-opener-");
  const std::filesystem::path script = dir.path() / "opener";
  const std::filesystem::path out = dir.path() / "args";
  testing::test_support::WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > " + out.string() +
                                               ".tmp && mv " + out.string() + ".tmp " + out.string() + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  XdgOpener opener(nullptr, script.string());
  ASSERT_TRUE(opener.Open("http://localhost:8080/?a=1&b=2 c"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(out); }, Scaled(5s)));
  EXPECT_EQ(testing::test_support::ReadFile(out), "http://localhost:8080/?a=1&b=2 c|");

  for (std::string_view refused : {"-x", "--help", ""}) {
    Status st = opener.Open(refused);
    EXPECT_FALSE(st) << refused;
  }
}

}  // namespace
}  // namespace lumora::entry::tray
