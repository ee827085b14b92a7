#include "remote_desktop/input/input_paths.hpp"

#include "desktop/robot/robot.hpp"
#include "desktop/robot_command/executor.hpp"

namespace lumora::remote_desktop::input {
namespace {

class RobotExecutorPath final : public RobotPath {
 public:
  explicit RobotExecutorPath(desktop::robot::Robot& robot) : robot_(robot) {}

  Status Apply(const RemoteDesktopRobotCommand& command) override {
    return desktop::robot_command::ApplyRemoteDesktopRobotCommand(command, robot_);
  }

  void KeysymToggle(int keysym, int vkey, std::string_view state) override {
    robot_.KeysymToggle(keysym, vkey, state);
  }

  void CtrlAltDel() override { robot_.CtrlAltDel(); }

 private:
  desktop::robot::Robot& robot_;
};

}  // namespace

std::shared_ptr<RobotPath> NewRobotPath(desktop::robot::Robot& robot) {
  return std::make_shared<RobotExecutorPath>(robot);
}

std::shared_ptr<RobotPath> DefaultRobotPath() {
  static const std::shared_ptr<RobotPath> path = NewRobotPath(desktop::robot::Default());
  return path;
}

}  // namespace lumora::remote_desktop::input
