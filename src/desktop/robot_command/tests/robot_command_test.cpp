#include "desktop/robot_command/remote_desktop_robot_command.hpp"

#include <memory>
#include <string>
#include <vector>

// GoogleTest before anything that may bring Xlib in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/robot/robot.hpp"
#include "desktop/robot_command/executor.hpp"
#include "desktop/robot_command/privileged_operations.hpp"
#include "privileged/operations/policy.hpp"
#include "privileged/rpc/registry.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/virtual_input/recording_virtual_input.hpp"
#include "testing/x11_input/x11_input.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::desktop::robot_command {
namespace {

using nlohmann::json;
using privileged::operations::ServingProcess;
using Events = std::vector<std::string>;

constexpr int kXkA = 0x61;

RemoteDesktopRobotCommand Move(int x, int y, bool relative = false) {
  RemoteDesktopRobotCommand c;
  c.Type = "MoveMouse";
  c.X = x;
  c.Y = y;
  c.Relative = relative;
  return c;
}

RemoteDesktopRobotCommand Button(std::string type, std::string button) {
  RemoteDesktopRobotCommand c;
  c.Type = std::move(type);
  c.Button = std::move(button);
  return c;
}

RemoteDesktopRobotCommand Scroll(int magnitude, std::string direction) {
  RemoteDesktopRobotCommand c;
  c.Type = "ScrollMouse";
  c.Magnitude = magnitude;
  c.Direction = std::move(direction);
  return c;
}

RemoteDesktopRobotCommand Text(std::string text) {
  RemoteDesktopRobotCommand c;
  c.Type = "TypeString";
  c.String = std::move(text);
  return c;
}

RemoteDesktopRobotCommand Key(int keysym, std::string down, int vkey = 0, std::string code = "KeyA") {
  RemoteDesktopRobotCommand c;
  c.Type = "KeysymToggle";
  c.Keysym = keysym;
  c.VKey = vkey;
  c.Down = std::move(down);
  c.Code = std::move(code);
  return c;
}

std::string ErrorOf(const Status& status) { return status ? std::string() : status.error().message(); }

TEST(RemoteDesktopRobotCommandTest, ValidationTable) {
  struct Case {
    std::string name;
    RemoteDesktopRobotCommand command;
    std::string error;  // empty: valid
  };
  RemoteDesktopRobotCommand unchecked = Move(0, 0);
  unchecked.Button = "middle";  // fields a type does not use are not checked
  unchecked.Magnitude = -5;
  const std::vector<Case> cases = {
      {"move at the limits", Move(1000000, -1000000), ""},
      {"move beyond", Move(1000001, 0), "remote desktop mouse coordinate out of range"},
      {"relative beyond", Move(0, -1000001, true), "remote desktop mouse coordinate out of range"},
      {"unused fields", unchecked, ""},
      {"button center in capitals", Button("MouseClick", " CENTER "), ""},
      {"button right down", Button("MouseDown", "right"), ""},
      {"button middle", Button("MouseUp", "middle"), "remote desktop mouse button \"middle\" is not allowed"},
      {"button quoted with escapes", Button("MouseClick", "a\"\n"),
       "remote desktop mouse button \"a\\\"\\n\" is not allowed"},
      {"empty text", Text(""), ""},
      {"text at the limit", Text(std::string(4096, 'x')), ""},
      {"text too large", Text(std::string(4097, 'x')), "remote desktop text command is too large"},
      {"scroll zero", Scroll(0, "down"), ""},
      {"scroll at the limit", Scroll(10000, "up"), ""},
      {"scroll negative before direction", Scroll(-1, "sideways"),
       "remote desktop scroll magnitude out of range"},
      {"scroll beyond", Scroll(10001, "down"), "remote desktop scroll magnitude out of range"},
      {"scroll left", Scroll(1, "left"), "remote desktop scroll direction \"left\" is not allowed"},
      {"scroll Up", Scroll(1, "Up"), "remote desktop scroll direction \"Up\" is not allowed"},
      {"key at the limit", Key(16777216, "down", 16777216), ""},
      {"keysym beyond", Key(16777217, "down"), "remote desktop key code out of range"},
      {"keysym negative", Key(-1, "up"), "remote desktop key code out of range"},
      {"vkey beyond", Key(1, "up", 16777217), "remote desktop key code out of range"},
      {"code at the limit", Key(1, "up", 0, std::string(64, 'k')), ""},
      {"code too large", Key(1, "up", 0, std::string(65, 'k')), "remote desktop DOM key code is too large"},
      {"key state Down", Key(1, "Down"), "remote desktop key state \"Down\" is not allowed"},
      {"type in lower case", Button("mousedown", "left"), "unsupported remote desktop command \"mousedown\""},
      {"empty type", RemoteDesktopRobotCommand{}, "unsupported remote desktop command \"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.command.Validate()), c.error) << c.name;
  }
}

TEST(RemoteDesktopRobotCommandTest, ReadsJsonByFieldNameIgnoringCase) {
  const json value = json::parse(R"({
    "type": "KeysymToggle", "KEYSYM": 97, "Code": "KeyA", "vkey": 65, "String": "hé",
    "down": "down", "bUtToN": "left", "x": -3, "Y": 4, "relative": true, "Direction": "up",
    "magnitude": 2147483647, "unknown": {"ignored": 1}, "button2": 5})");
  const auto command = RemoteDesktopRobotCommand::FromJson(value);
  ASSERT_TRUE(command.has_value()) << command.error().message();
  RemoteDesktopRobotCommand want;
  want.Type = "KeysymToggle";
  want.Keysym = 97;
  want.Code = "KeyA";
  want.VKey = 65;
  want.String = "h\xC3\xA9";
  want.Down = "down";
  want.Button = "left";
  want.X = -3;
  want.Y = 4;
  want.Relative = true;
  want.Direction = "up";
  want.Magnitude = 2147483647;
  EXPECT_EQ(*command, want);

  // Absent and null members leave the field empty; the RPC form reads back.
  const auto sparse = RemoteDesktopRobotCommand::FromJson(json::parse(R"({"Type":"MoveMouse","X":null})"));
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(*sparse, Move(0, 0));
  const auto round = RemoteDesktopRobotCommand::FromJson(want.ToJson());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, want);
}

TEST(RemoteDesktopRobotCommandTest, RefusesMembersOfTheWrongType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"x": "5"})", "remote desktop robot command field \"x\" must be a 32-bit integer"},
      {R"({"X": 1.5})", "remote desktop robot command field \"X\" must be a 32-bit integer"},
      {R"({"magnitude": 2147483648})",
       "remote desktop robot command field \"magnitude\" must be a 32-bit integer"},
      {R"({"keysym": -2147483649})",
       "remote desktop robot command field \"keysym\" must be a 32-bit integer"},
      {R"({"relative": 1})", "remote desktop robot command field \"relative\" must be a boolean"},
      {R"({"type": 3})", "remote desktop robot command field \"type\" must be a string"},
      {R"(["MoveMouse"])", "remote desktop robot command is not a JSON object"},
      {R"(true)", "remote desktop robot command is not a JSON object"},
  };
  for (const auto& [text, error] : cases) {
    const auto command = RemoteDesktopRobotCommand::FromJson(json::parse(text));
    ASSERT_FALSE(command.has_value()) << text;
    EXPECT_EQ(command.error().message(), error) << text;
  }
}

// The executor and the privileged operations on the shared Xvfb, through a
// robot of the test and a window that sees what it injects.
class RobotCommandX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto display = lumora::testing::xvfb::XvfbDisplay(24);
    if (!display) GTEST_SKIP() << lumora::testing::xvfb::XvfbProblem(24);
    env_.Set("DISPLAY", display->c_str());
    env_.Unset("XDG_SESSION_TYPE");
    std::string problem;
    window_ = lumora::testing::x11_input::InputEventWindow::Open(*display, &problem);
    ASSERT_NE(window_, nullptr) << problem;
    robot_ = std::make_unique<robot::Robot>(
        std::make_shared<lumora::testing::virtual_input::RecordingVirtualInput>());
    ASSERT_TRUE(
        RegisterRemoteDesktopOperations(registry_, ServingProcess::Supervisor(), *robot_).has_value());
  }

  void TearDown() override {
    if (window_ == nullptr) return;
    EXPECT_EQ(window_->HeldInput(), std::nullopt) << "input left held on the shared X server";
  }

  Result<json> CallOperation(std::string_view method, const json& params) {
    return CallOperation(registry_, method, params);
  }
  static Result<json> CallOperation(const privileged::rpc::Registry& registry, std::string_view method,
                                    const json& params) {
    const auto operation = registry.Find(method);
    if (!operation) return Fail(std::string("no operation ") + std::string(method));
    return (*operation)(params);
  }

  lumora::testing::test_support::ScopedEnv env_;
  std::unique_ptr<lumora::testing::x11_input::InputEventWindow> window_;
  std::unique_ptr<robot::Robot> robot_;
  privileged::rpc::Registry registry_;
};

TEST_F(RobotCommandX11Test, ExecutorPerformsEachType) {
  struct Step {
    RemoteDesktopRobotCommand command;
    Events events;
  };
  const std::vector<Step> steps = {
      {Move(200, 100), {"motion 200 100"}},
      {Move(10, 20, true), {"motion 210 120"}},
      {Button("MouseDown", " RIGHT "), {"button-press 3"}},
      {Button("MouseUp", "Right"), {"button-release 3"}},
      {Button("MouseClick", "center"), {"button-press 2", "button-release 2"}},
      {Button("MouseClick", "left"), {"button-press 1", "button-release 1"}},
      {Scroll(2, "down"), {"button-press 5", "button-release 5", "button-press 5", "button-release 5"}},
      {Scroll(1, "up"), {"button-press 4", "button-release 4"}},
      {Scroll(0, "up"), {}},
      {Text("aB"),
       {"key-press a", "key-release a", "key-press Shift_L", "key-press b+shift", "key-release Shift_L+shift",
        "key-release b"}},
      {Text(""), {}},
      {Key(kXkA, "down"), {"key-press a"}},
      {Key(kXkA, "up"), {"key-release a"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command.ToJson().dump());
    EXPECT_TRUE(ApplyRemoteDesktopRobotCommand(step.command, *robot_).has_value());
    EXPECT_EQ(window_->Events(step.events.size()), step.events);
  }
}

TEST_F(RobotCommandX11Test, ExecutorInjectsNothingForAnInvalidCommand) {
  ASSERT_TRUE(ApplyRemoteDesktopRobotCommand(Move(300, 300), *robot_).has_value());
  window_->Events(1);
  for (const auto& command : {Move(1000001, 5), Button("MouseDown", "middle"), Scroll(3, "left"),
                              Key(kXkA, "Down"), Button("moveMouse", "left")}) {
    SCOPED_TRACE(command.ToJson().dump());
    EXPECT_FALSE(ApplyRemoteDesktopRobotCommand(command, *robot_).has_value());
  }
  EXPECT_EQ(window_->Events(0), Events{});
}

TEST_F(RobotCommandX11Test, SupervisorAuditsAndAppliesTheOperations) {
  lumora::testing::test_support::LogCapture logs;
  const auto robot = CallOperation("Handler.RemoteDesktopRobot", Move(640, 480).ToJson());
  ASSERT_TRUE(robot.has_value()) << robot.error().message();
  EXPECT_EQ(*robot, json(true));
  EXPECT_TRUE(logs.HasLine("info", "Privileged RPC operation: remote-desktop:robot scope=service-supervisor"))
      << logs.Text();
  EXPECT_EQ(window_->Events(1), (Events{"motion 640 480"}));

  // The argument is not used.
  const auto ctrl_alt_del = CallOperation("Handler.CtrlAltDel", json("anything"));
  ASSERT_TRUE(ctrl_alt_del.has_value()) << ctrl_alt_del.error().message();
  EXPECT_EQ(*ctrl_alt_del, json(true));
  EXPECT_TRUE(
      logs.HasLine("info", "Privileged RPC operation: remote-desktop:ctrl-alt-del scope=service-supervisor"))
      << logs.Text();
  EXPECT_EQ(window_->Events(6), (Events{"key-press Control_L", "key-press Alt_L+control",
                                        "key-press Delete+control+mod1", "key-release Delete+control+mod1",
                                        "key-release Alt_L+control+mod1", "key-release Control_L+control"}));
}

TEST_F(RobotCommandX11Test, SupervisorReturnsArgumentErrorsWithoutAudit) {
  lumora::testing::test_support::LogCapture logs;
  const std::vector<std::pair<json, std::string>> cases = {
      {Move(0, 1000001).ToJson(), "remote desktop mouse coordinate out of range"},
      {Button("MouseClick", "middle").ToJson(), "remote desktop mouse button \"middle\" is not allowed"},
      {json::parse(R"({"type":"MoveMouse","x":"1"})"),
       "remote desktop robot command field \"x\" must be a 32-bit integer"},
      {json(true), "remote desktop robot command is not a JSON object"},
  };
  for (const auto& [params, error] : cases) {
    const auto reply = CallOperation("Handler.RemoteDesktopRobot", params);
    ASSERT_FALSE(reply.has_value()) << params.dump();
    EXPECT_EQ(reply.error().message(), error);
  }
  EXPECT_EQ(logs.Count("Privileged RPC operation"), 0) << logs.Text();
  EXPECT_EQ(window_->Events(0), Events{});
}

TEST_F(RobotCommandX11Test, OnDemandHelperRefusesBothOperationsBeforeAudit) {
  const ServingProcess helper = ServingProcess::Helper("system");
  privileged::rpc::Registry registry;
  ASSERT_TRUE(RegisterRemoteDesktopOperations(registry, helper, *robot_).has_value());
  lumora::testing::test_support::LogCapture logs;
  struct Case {
    std::string method;
    json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Handler.RemoteDesktopRobot", Move(10, 10).ToJson(),
       "remote desktop robot denied on on-demand privileged helper"},
      // Refused before the argument is read or checked.
      {"Handler.RemoteDesktopRobot", json(true),
       "remote desktop robot denied on on-demand privileged helper"},
      {"Handler.RemoteDesktopRobot", Move(1000001, 0).ToJson(),
       "remote desktop robot denied on on-demand privileged helper"},
      {"Handler.CtrlAltDel", json(true), "remote desktop control denied on on-demand privileged helper"},
  };
  for (const Case& c : cases) {
    const auto reply = CallOperation(registry, c.method, c.params);
    ASSERT_FALSE(reply.has_value()) << c.method;
    EXPECT_EQ(reply.error().message(), c.error);
  }
  // The direct forms refuse the same way.
  const auto direct = RemoteDesktopRobot(helper, Move(1, 1), *robot_);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "remote desktop robot denied on on-demand privileged helper");
  const auto direct_ctrl_alt_del = CtrlAltDel(helper, true, *robot_);
  ASSERT_FALSE(direct_ctrl_alt_del.has_value());
  EXPECT_EQ(direct_ctrl_alt_del.error().message(),
            "remote desktop control denied on on-demand privileged helper");
  EXPECT_EQ(logs.Count("Privileged RPC operation"), 0) << logs.Text();
  EXPECT_EQ(window_->Events(0), Events{});
}

}  // namespace
}  // namespace lumora::desktop::robot_command
