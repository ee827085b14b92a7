#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/robot/virtual_input.hpp"

// Test-only: a virtual input facility that creates no device and records
// every creation and every event as one line, in order:
//   "create zkpad 1920x1080", "create zkkeyboard", "create zkmouse",
//   "zkpad move 10 20", "zkkeyboard key 30 down", "zkmouse middle up",
//   "zkmouse wheel -3", "zkmouse hwheel 2".
// Destroyed devices record "destroy <name>".
namespace lumora::testing::virtual_input {

class RecordingVirtualInput final : public desktop::robot::VirtualInputFacility {
 public:
  Result<std::unique_ptr<desktop::robot::VirtualPad>> CreatePad(std::string_view name, int width,
                                                                int height) override;
  Result<std::unique_ptr<desktop::robot::VirtualKeyboard>> CreateKeyboard(std::string_view name) override;
  Result<std::unique_ptr<desktop::robot::VirtualMouse>> CreateMouse(std::string_view name) override;

  // Makes creating the named device fail with `message` until called again
  // with nothing.
  void SetCreateError(std::string_view name, std::optional<std::string> message);

  // Every recorded line, in order.
  std::vector<std::string> Lines() const;
  // Lines() and forgetting them, in one step.
  std::vector<std::string> TakeLines();

  // Used by the recorded devices.
  void Record(std::string line);

 private:
  Status CheckCreate(std::string_view name, std::string line);

  mutable std::mutex mu_;
  std::vector<std::string> lines_;                                 // guarded by mu_
  std::map<std::string, std::string, std::less<>> create_errors_;  // guarded by mu_
  // Devices hold the facility weakly, through this shared recorder handle.
  std::shared_ptr<RecordingVirtualInput*> self_ = std::make_shared<RecordingVirtualInput*>(this);
};

}  // namespace lumora::testing::virtual_input
