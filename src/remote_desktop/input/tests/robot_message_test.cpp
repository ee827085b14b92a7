#include "remote_desktop/input/robot_message.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote_desktop/input/input_router.hpp"
#include "remote_desktop/input/tests/fakes.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::remote_desktop::input {
namespace {

using nlohmann::json;

TEST(RobotMessageTest, ReadsTheCommandWithItsSequence) {
  const auto robot = Robot::FromJson(json::parse(
      R"({"TYPE": "MoveMouse", "x": 10, "Y": -20, "relative": true, "InputSeq": 7, "generation": 18446744073709551615,
          "button": null, "unknown": {"any": 1}})"));
  ASSERT_TRUE(robot.has_value()) << robot.error().message();
  EXPECT_EQ(robot->Command.Type, "MoveMouse");
  EXPECT_EQ(robot->Command.X, 10);
  EXPECT_EQ(robot->Command.Y, -20);
  EXPECT_TRUE(robot->Command.Relative);
  EXPECT_EQ(robot->Command.Button, "");
  EXPECT_EQ(robot->InputSeq, 7U);
  EXPECT_EQ(robot->Generation, 18446744073709551615ULL);

  const auto key = Robot::FromJson(
      json::parse(R"({"type": "KeysymToggle", "keysym": 64, "code": "KeyQ", "vkey": 81, "down": "down"})"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Command.Keysym, 64);
  EXPECT_EQ(key->Command.Code, "KeyQ");
  EXPECT_EQ(key->Command.VKey, 81);
  EXPECT_EQ(key->InputSeq, 0U);
  EXPECT_EQ(key->Generation, 0U);
}

// A "robot" message whose command does not decode is dropped with a log
// line; nothing reaches the desktop with the fields that did decode or with
// empty ones.
TEST(RobotMessageTest, DropsAndLogsACommandThatDoesNotDecode) {
  lumora::testing::test_support::LogCapture log;
  auto robot = std::make_shared<testing::FakeRobot>();
  auto keyboard = std::make_shared<testing::FakeKeyboard>();
  InputRouter router([] { return true; }, InputPaths{robot, keyboard, nullptr});
  int sequenced = 0;
  const SequencedInput apply = [&](const RemoteDesktopRobotCommand&, std::uint64_t, std::uint64_t) {
    ++sequenced;
    return Ok();
  };

  struct Case {
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(null)", "remote desktop robot command is not a JSON object"},
      {R"("MoveMouse")", "remote desktop robot command is not a JSON object"},
      {R"({"type": "MoveMouse", "x": "10", "y": 5})",
       "remote desktop robot command field \"x\" must be a 32-bit integer"},
      {R"({"type": "MoveMouse", "x": 1.5})",
       "remote desktop robot command field \"x\" must be a 32-bit integer"},
      {R"({"type": "MoveMouse", "x": 4294967296})",
       "remote desktop robot command field \"x\" must be a 32-bit integer"},
      {R"({"type": "MouseDown", "button": 1})",
       "remote desktop robot command field \"button\" must be a string"},
      {R"({"type": "MoveMouse", "relative": 1})",
       "remote desktop robot command field \"relative\" must be a boolean"},
      {R"({"type": 5})", "remote desktop robot command field \"type\" must be a string"},
      {R"({"type": "MoveMouse", "inputSeq": -1})",
       "remote desktop robot command field \"inputSeq\" must be an unsigned 64-bit integer"},
      {R"({"type": "MoveMouse", "Generation": "3"})",
       "remote desktop robot command field \"Generation\" must be an unsigned 64-bit integer"},
      {R"({"type": "CtrlAltDel", "x": "1"})",
       "remote desktop robot command field \"x\" must be a 32-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log.Clear();
    HandleRemoteDesktopRobotMessage(json::parse(c.message), router, apply);
    EXPECT_TRUE(log.HasLine("info", "Invalid remote desktop robot message")) << log.Text();
    EXPECT_TRUE(log.HasLine("error", c.error)) << log.Text();
  }
  EXPECT_EQ(sequenced, 0);
  EXPECT_TRUE(robot->applied.empty());
  EXPECT_EQ(robot->ctrl_alt_del, 0);
}

TEST(RobotMessageTest, SendsCtrlAltDelAroundTheSequencedPath) {
  lumora::testing::test_support::LogCapture log;
  auto robot = std::make_shared<testing::FakeRobot>();
  auto keyboard = std::make_shared<testing::FakeKeyboard>();
  bool allowed = true;
  InputRouter router([&] { return allowed; }, InputPaths{robot, keyboard, nullptr});
  struct Call {
    RemoteDesktopRobotCommand command;
    std::uint64_t generation;
    std::uint64_t input_seq;
  };
  std::vector<Call> calls;
  Status next = Ok();
  const SequencedInput apply = [&](const RemoteDesktopRobotCommand& command, std::uint64_t generation,
                                   std::uint64_t input_seq) {
    calls.push_back({command, generation, input_seq});
    return next;
  };

  HandleRemoteDesktopRobotMessage(
      json::parse(R"({"type": "MoveMouse", "x": 3, "inputSeq": 5, "generation": 2})"), router, apply);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].command.Type, "MoveMouse");
  EXPECT_EQ(calls[0].command.X, 3);
  EXPECT_EQ(calls[0].generation, 2U);
  EXPECT_EQ(calls[0].input_seq, 5U);

  HandleRemoteDesktopRobotMessage(json::parse(R"({"type": "CtrlAltDel", "inputSeq": 9})"), router, apply);
  EXPECT_EQ(calls.size(), 1U) << "Ctrl+Alt+Delete went through the sequenced path";
  EXPECT_EQ(robot->ctrl_alt_del, 1);

  // Failures are logged with their text.
  log.Clear();
  next = Fail(std::string("remote desktop mouse coordinate out of range"));
  HandleRemoteDesktopRobotMessage(json::parse(R"({"type": "MoveMouse", "x": 3})"), router, apply);
  EXPECT_TRUE(log.HasLine("error", "remote desktop mouse coordinate out of range")) << log.Text();
  allowed = false;
  HandleRemoteDesktopRobotMessage(json::parse(R"({"type": "CtrlAltDel"})"), router, apply);
  EXPECT_TRUE(log.HasLine("error", "remote desktop interaction disabled")) << log.Text();
  EXPECT_EQ(robot->ctrl_alt_del, 1);
}

}  // namespace
}  // namespace lumora::remote_desktop::input
