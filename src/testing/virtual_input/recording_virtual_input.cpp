#include "testing/virtual_input/recording_virtual_input.hpp"

#include <utility>

#include <fmt/format.h>

namespace lumora::testing::virtual_input {
namespace {

using Self = std::weak_ptr<RecordingVirtualInput*>;

void RecordTo(const Self& self, std::string line) {
  if (auto facility = self.lock()) (*facility)->Record(std::move(line));
}

class Device {
 public:
  Device(Self self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  ~Device() { RecordTo(self_, "destroy " + name_); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 protected:
  Status Record(std::string_view event) {
    RecordTo(self_, fmt::format("{} {}", name_, event));
    return Ok();
  }

 private:
  Self self_;
  std::string name_;
};

class Pad final : public desktop::robot::VirtualPad, Device {
 public:
  using Device::Device;
  Status MoveTo(int x, int y) override { return Record(fmt::format("move {} {}", x, y)); }
};

class Keyboard final : public desktop::robot::VirtualKeyboard, Device {
 public:
  using Device::Device;
  Status Key(int code, bool down) override {
    return Record(fmt::format("key {} {}", code, down ? "down" : "up"));
  }
};

class Mouse final : public desktop::robot::VirtualMouse, Device {
 public:
  using Device::Device;
  Status Button(desktop::robot::MouseButton button, bool down) override {
    std::string_view name = "left";
    if (button == desktop::robot::MouseButton::kRight) name = "right";
    if (button == desktop::robot::MouseButton::kMiddle) name = "middle";
    return Record(fmt::format("{} {}", name, down ? "down" : "up"));
  }
  Status Wheel(int steps) override { return Record(fmt::format("wheel {}", steps)); }
  Status HWheel(int steps) override { return Record(fmt::format("hwheel {}", steps)); }
};

}  // namespace

Result<std::unique_ptr<desktop::robot::VirtualPad>> RecordingVirtualInput::CreatePad(std::string_view name,
                                                                                     int width, int height) {
  LUMORA_TRY(CheckCreate(name, fmt::format("create {} {}x{}", name, width, height)));
  return std::unique_ptr<desktop::robot::VirtualPad>(std::make_unique<Pad>(self_, std::string(name)));
}

Result<std::unique_ptr<desktop::robot::VirtualKeyboard>> RecordingVirtualInput::CreateKeyboard(
    std::string_view name) {
  LUMORA_TRY(CheckCreate(name, fmt::format("create {}", name)));
  return std::unique_ptr<desktop::robot::VirtualKeyboard>(
      std::make_unique<Keyboard>(self_, std::string(name)));
}

Result<std::unique_ptr<desktop::robot::VirtualMouse>> RecordingVirtualInput::CreateMouse(
    std::string_view name) {
  LUMORA_TRY(CheckCreate(name, fmt::format("create {}", name)));
  return std::unique_ptr<desktop::robot::VirtualMouse>(std::make_unique<Mouse>(self_, std::string(name)));
}

void RecordingVirtualInput::SetCreateError(std::string_view name, std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  if (message) {
    create_errors_.insert_or_assign(std::string(name), std::move(*message));
  } else if (const auto it = create_errors_.find(name); it != create_errors_.end()) {
    create_errors_.erase(it);
  }
}

std::vector<std::string> RecordingVirtualInput::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> RecordingVirtualInput::TakeLines() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

void RecordingVirtualInput::Record(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

Status RecordingVirtualInput::CheckCreate(std::string_view name, std::string line) {
  std::lock_guard lock(mu_);
  if (const auto it = create_errors_.find(name); it != create_errors_.end()) return Fail(it->second);
  lines_.push_back(std::move(line));
  return Ok();
}

}  // namespace lumora::testing::virtual_input
