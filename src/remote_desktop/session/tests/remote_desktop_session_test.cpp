#include "remote_desktop/session/remote_desktop_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote_desktop/input/tests/fakes.hpp"
#include "remote_desktop/quality/tests/clock_monitor_timer.hpp"
#include "remote_desktop/session/tests/fakes.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::remote_desktop::session {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- fakes ----

using fakes::Screen;

// A robot whose commands take `delay` of the fake clock.
class SlowRobot final : public input::RobotPath {
 public:
  explicit SlowRobot(std::shared_ptr<testing::fake_clock::FakeClock> clock) : clock_(std::move(clock)) {}
  Status Apply(const RemoteDesktopRobotCommand& command) override {
    clock_->Advance(delay);
    return inner.Apply(command);
  }
  void KeysymToggle(int keysym, int vkey, std::string_view state) override {
    inner.KeysymToggle(keysym, vkey, state);
  }
  void CtrlAltDel() override { inner.CtrlAltDel(); }

  input::testing::FakeRobot inner;
  std::chrono::nanoseconds delay{0};

 private:
  std::shared_ptr<testing::fake_clock::FakeClock> clock_;
};

// The all-displays pointer tracking: maps every move to a fixed desktop
// point and records its calls in the tunnel's hook log.
class FakeComposite final : public CompositePointer {
 public:
  explicit FakeComposite(std::vector<std::string>& log) : log_(log) {}
  std::unique_ptr<Saved> Save() override {
    log_.push_back("composite save");
    return std::make_unique<Saved>();
  }
  void Restore(std::unique_ptr<Saved>) override { log_.push_back("composite restore"); }
  Result<RemoteDesktopRobotCommand> Map(const RemoteDesktopRobotCommand& command, int index,
                                        const MediaDeviceInfo&, std::uint64_t) override {
    log_.push_back("composite map " + std::to_string(index));
    RemoteDesktopRobotCommand out = command;
    out.X = 3000;
    out.Y = 5;
    out.Relative = false;
    return out;
  }
  void Clear() override { log_.push_back("composite clear"); }

 private:
  std::vector<std::string>& log_;
};

const std::vector<MediaDeviceInfo> kTwoScreens = {Screen("left", 0), Screen("right", 1920, 1280, 1024)};

json Envelope(std::string_view type, json message) {
  return {{"type", type}, {"message", std::move(message)}};
}

int Uses(tunnel::streams::Streams& registry, const std::string& key) {
  int uses = 0;
  registry.ForEach([&](const auto&, const std::string& k, int n, const auto&) {
    if (k == key) uses = n;
  });
  return uses;
}

// One tunnel's session over the fakes, with a hook log.
struct Tunnel {
  Tunnel(std::shared_ptr<tunnel::streams::Streams> registry, std::vector<MediaDeviceInfo>* screens,
         std::shared_ptr<testing::fake_clock::FakeClock> clock, bool allDisplays = false)
      : robot(std::make_shared<SlowRobot>(clock)) {
    SessionDeps deps;
    deps.screens.fallback = [screens]() -> Result<std::vector<MediaDeviceInfo>> { return *screens; };
    deps.registry = std::move(registry);
    deps.opener = opener;
    deps.inputPaths = input::InputPaths{robot, keyboard, nullptr};
    deps.h264 = [](const quality::H264EncoderParams&) { return std::make_shared<fakes::Builder>(); };
    deps.monitorTimer = std::make_unique<quality::fakes::ClockMonitorTimer>(clock);
    deps.pool = &quality::fakes::TickPool();
    deps.clock = std::move(clock);
    deps.hooks.invalidateCursorCapture = [this] { hooks.push_back("invalidate cursor"); };
    deps.hooks.resetCursorMode = [this] { hooks.push_back("reset cursor mode"); };
    deps.hooks.resetAnnotations = [this] { hooks.push_back("reset annotations"); };
    deps.hooks.startClipboard = [this] { hooks.push_back("start clipboard"); };
    deps.hooks.stopClipboard = [this] { hooks.push_back("stop clipboard"); };
    deps.hooks.writeClipboard = [this](std::string_view text) {
      hooks.push_back("clipboard " + std::string(text));
      return Status(Ok());
    };
    if (allDisplays) {
      deps.hooks.allDisplaysEntry = [](const std::vector<MediaDeviceInfo>& physical) {
        return std::optional<MediaDeviceInfo>(
            Screen(std::string(screens::kAllDisplaysDeviceID), 0, physical.back().Bounds.Max.X, 1080));
      };
      deps.hooks.compositePointer = std::make_shared<FakeComposite>(hooks);
    }
    input::testing::FillUsLayout(*keyboard);
    session = std::make_unique<RemoteDesktopSession>(host, std::move(deps));
  }

  void Message(const json& envelope) {
    fakes::Deliver(*session, envelope.value("type", ""), envelope.value("message", json()));
  }

  fakes::Host host;
  std::shared_ptr<fakes::Opener> opener = std::make_shared<fakes::Opener>();
  std::shared_ptr<SlowRobot> robot;
  std::shared_ptr<input::testing::FakeKeyboard> keyboard = std::make_shared<input::testing::FakeKeyboard>();
  std::vector<std::string> hooks;
  std::unique_ptr<RemoteDesktopSession> session;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : env_("XDG_SESSION_TYPE", nullptr) {}

  std::unique_ptr<Tunnel> NewTunnel(bool allDisplays = false) {
    return std::make_unique<Tunnel>(registry_, &screens_, clock_, allDisplays);
  }

  lumora::testing::test_support::ScopedEnv env_;
  lumora::testing::test_support::LogCapture logs_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ =
      std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  std::shared_ptr<tunnel::streams::Streams> registry_ = std::make_shared<tunnel::streams::Streams>();
  std::vector<MediaDeviceInfo> screens_ = kTwoScreens;
};

// ---- pure helpers ----

TEST(ScreenIndexTest, OnlyNonNegativeIntegralNumbersWithin32Bits) {
  const std::vector<std::pair<json, std::optional<int>>> cases = {
      {json(0), 0},
      {json(3), 3},
      {json(2.0), 2},
      {json(2147483647), 2147483647},
      {json(1.5), std::nullopt},
      {json(-1), std::nullopt},
      {json(-0.5), std::nullopt},
      {json("1"), std::nullopt},
      {json(2147483648LL), std::nullopt},
      {json(2147483648.0), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [message, want] : cases)
    EXPECT_EQ(remoteDesktopScreenIndex(message), want) << message.dump();
}

TEST(ScreensMessageTest, OneObjectPerEntryAndTheAllDisplaysMembers) {
  std::vector<MediaDeviceInfo> devices = kTwoScreens;
  devices.push_back(Screen(std::string(screens::kAllDisplaysDeviceID), 0, 3200, 1080));
  EXPECT_EQ(remoteDesktopScreensMessage(devices, 1), json::parse(R"([
      {"index":0,"width":1920,"height":1080,"active":false},
      {"index":1,"width":1280,"height":1024,"active":true},
      {"index":2,"width":3200,"height":1080,"active":false,"all":true,"members":[0,1,2]}])"));
  EXPECT_EQ(remoteDesktopScreensMessage({}, -1), json::array());
}

// ---- the message table ----

TEST_F(SessionTest, StartOffersTheScreensAndShowsTheFirst) {
  auto t = NewTunnel();
  t->Message(Envelope("start-remote-desktop", json::object()));

  const std::vector<json> sent = t->host.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Envelope("screens", remoteDesktopScreensMessage(kTwoScreens, 0)));
  EXPECT_EQ(sent[1]["type"], "remote-desktop-quality-active");
  EXPECT_EQ(sent[1]["message"]["mode"], "auto");
  EXPECT_EQ(sent[1]["message"]["width"], 1920);
  EXPECT_TRUE(t->session->remoteDesktopActive());
  EXPECT_EQ(t->opener->Opened(), std::vector<std::string>{"left"});
  EXPECT_EQ(t->host.Added().size(), 1u);
  EXPECT_EQ(Uses(*registry_, "local-screen1"), 1);
  EXPECT_TRUE(t->host.Selector()) << "the encoder configuration is installed before the stream opens";
  EXPECT_TRUE(t->session->Quality().remoteDesktopQualityRunning());
  EXPECT_EQ(t->hooks, std::vector<std::string>{"start clipboard"});
}

TEST_F(SessionTest, StartFailuresAndRefusals) {
  struct Case {
    std::string name;
    bool desktop;
    std::vector<MediaDeviceInfo> screens;
    int failures;
    std::vector<json> sent;
    bool active;
    std::string log;
    std::vector<std::string> hooks;
  };
  const std::vector<Case> cases = {
      {"no right", false, kTwoScreens, 0, {}, false, "Remote desktop permission denied", {}},
      {"no screens",
       true,
       {},
       0,
       {Envelope("screens", json::array()), Envelope("remote-desktop-error", {{"code", "no-screens"}})},
       false,
       "Remote desktop request found no available screens",
       {"start clipboard"}},
      {"stream fails",
       true,
       kTwoScreens,
       1,
       {Envelope("screens", remoteDesktopScreensMessage(kTwoScreens, 0)),
        Envelope("remote-desktop-error", {{"code", "stream-start-failed"}})},
       false,
       "Unable to start remote desktop video stream",
       {"start clipboard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens_ = c.screens;
    logs_.Clear();
    auto t = NewTunnel();
    t->host.desktop = c.desktop;
    t->opener->failures = c.failures;
    t->Message(Envelope("start-remote-desktop", json::object()));
    EXPECT_EQ(t->host.Sent(), c.sent);
    EXPECT_EQ(t->session->remoteDesktopActive(), c.active);
    EXPECT_TRUE(logs_.HasLine("info", c.log)) << logs_.Text();
    EXPECT_EQ(t->hooks, c.hooks);
    EXPECT_TRUE(t->session->Streams().HeldStreamKeys().empty());
  }
}

TEST_F(SessionTest, AfterAFailedStartAScreenMessageStillShowsTheOtherScreen) {
  auto t = NewTunnel();
  t->opener->failures = 1;
  t->Message(Envelope("start-remote-desktop", json::object()));
  t->host.ClearSent();
  t->Message(Envelope("screen", 1));
  EXPECT_EQ(t->host.Sent(), std::vector<json>{Envelope("remote-desktop-screen-active", {{"screen", 1}})});
  EXPECT_EQ(t->session->Streams().HeldStreamKeys(), std::vector<std::string>{"local-screen2"});
  EXPECT_FALSE(t->session->remoteDesktopActive());
}

TEST_F(SessionTest, ScreenMessages) {
  struct Case {
    std::string name;
    json message;
    bool desktop;
    int failures;
    std::vector<json> sent;
    std::vector<std::string> held;
    std::string log;
  };
  const json active0 = Envelope("remote-desktop-screen-active", {{"screen", 0}});
  const std::vector<std::string> first = {"local-screen1"};
  const std::vector<Case> cases = {
      {"switch",
       1,
       true,
       0,
       {Envelope("remote-desktop-screen-active", {{"screen", 1}})},
       {"local-screen2"},
       ""},
      {"current screen", 0, true, 0, {active0}, first, ""},
      {"past the list", 7, true, 0, {active0}, first, ""},
      {"failed switch rolls back", 1, true, 1, {active0}, first, ""},
      {"fraction", 1.5, true, 0, {}, first, "Invalid remote desktop screen index"},
      {"negative", -1, true, 0, {}, first, "Invalid remote desktop screen index"},
      {"text", "1", true, 0, {}, first, "Invalid remote desktop screen index"},
      {"too large", 2147483648LL, true, 0, {}, first, "Invalid remote desktop screen index"},
      {"no right", 1, false, 0, {}, first, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTunnel();
    t->Message(Envelope("start-remote-desktop", json::object()));
    t->host.ClearSent();
    logs_.Clear();
    t->host.desktop = c.desktop;
    t->opener->failures = c.failures;
    t->Message(Envelope("screen", c.message));
    EXPECT_EQ(t->host.Sent(), c.sent);
    EXPECT_EQ(t->session->Streams().HeldStreamKeys(), c.held);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.HasLine("info", c.log)) << logs_.Text();
    }
  }
}

TEST_F(SessionTest, QualityMessagesSwapTheStreamOnTheSameSender) {
  auto t = NewTunnel();
  t->Message(Envelope("start-remote-desktop", json::object()));
  const auto shown = t->session->Streams().ShownStream("screen1");
  t->host.ClearSent();

  t->Message(Envelope("remote-desktop-quality", "low"));
  ASSERT_EQ(t->host.ReplacedWith().size(), 1u) << "a swap, not a new stream on the peer";
  EXPECT_EQ(t->host.Added().size(), 1u);
  EXPECT_NE(t->session->Streams().ShownStream("screen1"), shown);
  std::vector<json> sent = t->host.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["message"]["profile"], "low");
  EXPECT_EQ(sent.back()["message"]["level"], 2);

  // An object with a mode, and a message that is neither: "auto".
  t->Message(Envelope("remote-desktop-quality", {{"mode", "medium"}}));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityMode, "medium");
  t->Message(Envelope("remote-desktop-quality", 5));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityMode, "auto");

  // Without the right nothing changes.
  t->host.desktop = false;
  t->Message(Envelope("remote-desktop-quality", "low"));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityMode, "auto");
}

// A quality change whose new stream cannot be opened keeps the old level;
// the next change opens the stream again onto the same sender, and only
// then reports its level.
TEST_F(SessionTest, AQualityChangeAfterAFailedOneSwapsForReal) {
  auto t = NewTunnel();
  t->Message(Envelope("start-remote-desktop", json::object()));
  t->host.ClearSent();

  t->opener->failures = 1;
  t->Message(Envelope("remote-desktop-quality", "low"));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityLevel, 0);
  EXPECT_TRUE(logs_.HasLine("info", "Error applying remote desktop quality")) << logs_.Text();
  EXPECT_TRUE(t->host.ReplacedWith().empty());
  EXPECT_TRUE(t->session->Streams().HeldStreamKeys().empty());

  t->Message(Envelope("remote-desktop-quality", "medium"));
  EXPECT_EQ(t->opener->Opened().size(), 3u) << "the stream was opened again";
  ASSERT_EQ(t->host.ReplacedWith().size(), 1u) << "onto the sender the failed change emptied";
  EXPECT_EQ(t->host.Added().size(), 1u);
  EXPECT_EQ(t->session->Streams().HeldStreamKeys(), std::vector<std::string>{"local-screen1"});
  EXPECT_EQ(t->host.ReplacedWith()[0], t->session->Streams().ShownStream("screen1"));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityLevel, 1);
  std::vector<json> reports = t->host.Of("remote-desktop-quality-active");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["profile"], "high");
  EXPECT_EQ(reports[1]["profile"], "medium");
}

TEST_F(SessionTest, TheQualityModeSurvivesARestartButNotAStop) {
  auto t = NewTunnel();
  t->Message(Envelope("start-remote-desktop", json::object()));
  t->Message(Envelope("remote-desktop-quality", "low"));
  t->Message(Envelope("start-remote-desktop", json::object()));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityLevel, 2);
  t->Message(Envelope("stop-remote-desktop", json()));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityMode, "");
  t->Message(Envelope("start-remote-desktop", json::object()));
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityMode, "auto");
  EXPECT_EQ(t->session->Quality().State().remoteDesktopQualityLevel, 0);
}

TEST_F(SessionTest, InputMessagesNeedTheInteractionRight) {
  struct Case {
    std::string name;
    json envelope;
    bool interaction;
    std::vector<RemoteDesktopRobotCommand> applied;
    int ctrlAltDel;
    std::string log;
    std::vector<std::string> hooks;
  };
  RemoteDesktopRobotCommand moved;
  moved.Type = "MoveMouse";
  moved.X = 1930;  // on the second screen, which starts at x 1920
  moved.Y = 20;
  RemoteDesktopRobotCommand down;
  down.Type = "MouseDown";
  down.Button = "left";
  const std::vector<Case> cases = {
      {"move", Envelope("robot", {{"type", "MoveMouse"}, {"x", 10}, {"y", 20}}), true, {moved}, 0, "", {}},
      {"button", Envelope("robot", {{"type", "MouseDown"}, {"button", "left"}}), true, {down}, 0, "", {}},
      {"no right", Envelope("robot", {{"type", "MoveMouse"}, {"x", 10}, {"y", 20}}), false, {}, 0, "", {}},
      {"bad command dropped",
       Envelope("robot", {{"type", "MoveMouse"}, {"x", "ten"}}),
       true,
       {},
       0,
       "Invalid remote desktop robot message",
       {}},
      {"no command", Envelope("robot", json()), true, {}, 0, "", {}},
      {"secure keys as a robot command",
       Envelope("robot", {{"type", "CtrlAltDel"}, {"inputSeq", 3}}),
       true,
       {},
       1,
       "",
       {}},
      {"secure keys", Envelope("CtrlAltDel", json()), true, {}, 1, "", {}},
      {"secure keys without the right", Envelope("CtrlAltDel", json()), false, {}, 0, "", {}},
      {"clipboard", Envelope("clipboard", "hello"), true, {}, 0, "", {"clipboard hello"}},
      {"clipboard object",
       Envelope("clipboard", {{"text", "hello"}}),
       true,
       {},
       0,
       "Invalid remote desktop clipboard message",
       {}},
      {"clipboard without the right", Envelope("clipboard", "hello"), false, {}, 0, "", {}},
      {"another part's message", Envelope("start-vnc", json::object()), true, {}, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTunnel();
    t->Message(Envelope("start-remote-desktop", json::object()));
    t->Message(Envelope("screen", 1));
    t->host.ClearSent();
    t->hooks.clear();
    logs_.Clear();
    t->host.interaction = c.interaction;
    t->Message(c.envelope);
    EXPECT_EQ(t->robot->inner.applied, c.applied);
    EXPECT_EQ(t->robot->inner.ctrl_alt_del, c.ctrlAltDel);
    EXPECT_EQ(t->hooks, c.hooks);
    EXPECT_TRUE(t->host.Sent().empty()) << "input is never answered";
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.HasLine("info", c.log)) << logs_.Text();
    }
  }
}

// ---- sequenced input ----

RemoteDesktopRobotCommand Move(int x, int y, bool relative = false) {
  RemoteDesktopRobotCommand c;
  c.Type = "MoveMouse";
  c.X = x;
  c.Y = y;
  c.Relative = relative;
  return c;
}

TEST_F(SessionTest, SequencedMovesOutOfDateAreDropped) {
  auto t = NewTunnel();
  t->Message(Envelope("start-remote-desktop", json::object()));
  RemoteDesktopSession& s = *t->session;
  const std::uint64_t gen = s.Cursor().BeginCapture();

  for (std::uint64_t seq : {5, 7, 6}) ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(seq, 0), gen, seq));
  ASSERT_EQ(t->robot->inner.applied.size(), 2u);
  EXPECT_EQ(t->robot->inner.applied[1].X, 7);
  EXPECT_EQ(s.Cursor().Read().inputSequence, 7u);

  // Unsequenced: generation or sequence 0, or not a pointer move.
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(1, 0), 0, 3));
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(2, 0), gen, 0));
  RemoteDesktopRobotCommand down;
  down.Type = "MouseDown";
  down.Button = "left";
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(down, gen, 1000));
  EXPECT_EQ(t->robot->inner.applied.size(), 5u);
  EXPECT_EQ(s.Cursor().Read().inputSequence, 7u);

  // An older generation, or no capture at all.
  const std::uint64_t newer = s.Cursor().BeginCapture();
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(9, 0), gen, 9));
  EXPECT_EQ(t->robot->inner.applied.size(), 5u);
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(9, 0), newer, 1));
  EXPECT_EQ(t->robot->inner.applied.size(), 6u);
  s.Cursor().Invalidate();
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(9, 0), s.Cursor().Read().generation, 2));
  EXPECT_EQ(t->robot->inner.applied.size(), 6u);
}

TEST_F(SessionTest, PointerMovesInDesktopCoordinatesOfTheShownScreen) {
  auto t = NewTunnel();
  t->Message(Envelope("start-remote-desktop", json::object()));
  t->Message(Envelope("screen", 1));
  RemoteDesktopSession& s = *t->session;
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(10, 20), 0, 0));
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(10, 20, true), 0, 0));
  ASSERT_EQ(t->robot->inner.applied.size(), 2u);
  EXPECT_EQ(t->robot->inner.applied[0], Move(1930, 20));
  EXPECT_EQ(t->robot->inner.applied[1], Move(10, 20, true));

  // Validation and the right come before the robot.
  Status bad = s.applySequencedRemoteDesktopInput(Move(-5000000, 0), 0, 0);
  EXPECT_FALSE(bad);
  t->host.interaction = false;
  Status refused = s.applySequencedRemoteDesktopInput(Move(1, 1), 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote desktop interaction disabled");
  EXPECT_EQ(t->robot->inner.applied.size(), 2u);
}

TEST_F(SessionTest, SlowInputIsLoggedAtMostOnceInFiveSeconds) {
  auto t = NewTunnel();
  t->Message(Envelope("start-remote-desktop", json::object()));
  RemoteDesktopSession& s = *t->session;
  t->robot->delay = 151ms;
  logs_.Clear();
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(1, 1), 0, 0));
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(2, 2), 0, 0));
  EXPECT_EQ(logs_.Count("Remote desktop slow input: type=MoveMouse wait=0ns apply=151ms"), 1) << logs_.Text();
  clock_->Advance(5s);
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(3, 3), 0, 0));
  EXPECT_EQ(logs_.Count("Remote desktop slow input"), 2);
  t->robot->delay = 150ms;
  clock_->Advance(10s);
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(4, 4), 0, 0));
  EXPECT_EQ(logs_.Count("Remote desktop slow input"), 2) << "150 ms is not slow";
}

TEST_F(SessionTest, TheAllDisplaysEntryIsOfferedAndItsPointerTrackingUsed) {
  auto t = NewTunnel(true);
  // Offered only when asked for exactly, after the physical screens.
  t->Message(Envelope("start-remote-desktop", {{"allDisplays", "horizontal"}}));
  EXPECT_EQ(t->host.Sent()[0]["message"].size(), 2u);
  t->host.ClearSent();
  t->Message(Envelope("start-remote-desktop", {{"allDisplays", "horizontal-v1"}}));
  const json screens = t->host.Sent()[0]["message"];
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[2]["members"], json::parse("[0,1,2]"));
  t->Message(Envelope("screen", 2));
  t->hooks.clear();

  RemoteDesktopSession& s = *t->session;
  ASSERT_TRUE(s.applySequencedRemoteDesktopInput(Move(10, 10, true), 0, 0));
  ASSERT_EQ(t->robot->inner.applied.size(), 1u);
  EXPECT_EQ(t->robot->inner.applied[0], Move(3000, 5));
  // A command that fails puts the tracking back.
  t->robot->inner.result = Fail("robot down");
  EXPECT_FALSE(s.applySequencedRemoteDesktopInput(Move(10, 10, true), 0, 0));
  EXPECT_EQ(t->hooks, (std::vector<std::string>{"composite save", "composite map 2", "composite save",
                                                "composite map 2", "composite restore"}));
  // A restart without the option offers the physical screens again.
  t->Message(Envelope("start-remote-desktop", json::object()));
  EXPECT_EQ(t->session->Screens().remoteDesktopDevices().size(), 2u);

  t->hooks.clear();
  t->session->Stop();
  EXPECT_EQ(t->hooks, (std::vector<std::string>{"invalidate cursor", "reset cursor mode", "composite clear",
                                                "reset annotations", "stop clipboard"}));
}

// ---- stop ----

TEST_F(SessionTest, StopClearsEverythingInOrderAndReleasesOnlyItsOwnUses) {
  auto a = NewTunnel();
  auto b = NewTunnel();
  a->Message(Envelope("start-remote-desktop", json::object()));
  a->Message(Envelope("start-remote-desktop", json::object()));  // again: no second use
  b->Message(Envelope("start-remote-desktop", json::object()));
  EXPECT_EQ(Uses(*registry_, "local-screen1"), 2);
  a->Message(Envelope("robot", {{"type", "KeysymToggle"}, {"keysym", 0xFFE1}, {"down", "down"}}));
  ASSERT_TRUE(a->session->Router().Modifiers().shiftDown());
  const std::uint64_t gen = a->session->Cursor().Read().generation;
  a->hooks.clear();
  a->host.ClearSent();

  a->Message(Envelope("stop-remote-desktop", json()));
  EXPECT_EQ(a->hooks, (std::vector<std::string>{"invalidate cursor", "reset cursor mode", "reset annotations",
                                                "stop clipboard"}));
  EXPECT_GT(a->session->Cursor().Read().generation, gen);
  EXPECT_FALSE(a->session->remoteDesktopActive());
  EXPECT_EQ(a->session->Quality().State().remoteDesktopQualityMode, "");
  EXPECT_EQ(a->session->Quality().State().remoteDesktopEncoderBitrate, 0);
  EXPECT_FALSE(a->session->Router().Modifiers().shiftDown());
  EXPECT_TRUE(a->session->Streams().HeldStreamKeys().empty());
  EXPECT_FALSE(a->session->Streams().HasRemoteDesktopVideoSources());
  EXPECT_EQ(Uses(*registry_, "local-screen1"), 1) << "the other tunnel still shows the screen";
  EXPECT_TRUE(a->host.Sent().empty());

  // A stop of a tunnel that never started sends nothing and releases nothing
  // of another's; a second stop is the same.
  auto never = NewTunnel();
  never->Message(Envelope("stop-remote-desktop", json()));
  a->Message(Envelope("stop-remote-desktop", json()));
  EXPECT_TRUE(never->host.Sent().empty());
  EXPECT_EQ(Uses(*registry_, "local-screen1"), 1);

  b->session->Stop();
  EXPECT_EQ(registry_->Lookup("local-screen1"), nullptr);
}

}  // namespace
}  // namespace lumora::remote_desktop::session
