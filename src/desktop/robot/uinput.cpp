#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "desktop/robot/virtual_input.hpp"

namespace lumora::desktop::robot {
namespace {

// One uinput device: its descriptor, the device removed and closed on
// destruction.
class UinputDevice {
 public:
  UinputDevice() = default;
  explicit UinputDevice(int fd) : fd_(fd) {}
  UinputDevice(UinputDevice&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UinputDevice& operator=(UinputDevice&&) = delete;
  UinputDevice(const UinputDevice&) = delete;
  UinputDevice& operator=(const UinputDevice&) = delete;
  ~UinputDevice() {
    if (fd_ < 0) return;
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
  }

  int fd() const { return fd_; }

  // The events followed by a report.
  Status Emit(std::initializer_list<input_event> events) const {
    for (input_event event : events) LUMORA_TRY(Write(event));
    input_event report{};
    report.type = EV_SYN;
    report.code = SYN_REPORT;
    return Write(report);
  }

 private:
  Status Write(const input_event& event) const {
    const ssize_t n = write(fd_, &event, sizeof event);
    if (n < 0) return Fail(Error::FromErrno("write uinput event", errno));
    if (static_cast<std::size_t>(n) != sizeof event) return Fail(std::string("short write of uinput event"));
    return Ok();
  }

  int fd_ = -1;
};

input_event Event(unsigned short type, unsigned short code, int value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

Result<UinputDevice> OpenDevice() {
  const int fd = open(std::string(kUinputPath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(std::string("open ") + std::string(kUinputPath), errno));
  return UinputDevice(fd);
}

Status Control(const UinputDevice& device, unsigned long request, unsigned long value,
               std::string_view what) {
  if (ioctl(device.fd(), request, value) < 0) return Fail(Error::FromErrno(what, errno));
  return Ok();
}

Status CreateDevice(const UinputDevice& device, std::string_view name) {
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1;
  setup.id.product = 0x1;
  setup.id.version = 1;
  std::strncpy(setup.name, std::string(name).c_str(), UINPUT_MAX_NAME_SIZE - 1);
  if (ioctl(device.fd(), UI_DEV_SETUP, &setup) < 0)
    return Fail(Error::FromErrno("uinput device setup", errno));
  if (ioctl(device.fd(), UI_DEV_CREATE) < 0) return Fail(Error::FromErrno("uinput device create", errno));
  return Ok();
}

Status SetupAxis(const UinputDevice& device, unsigned short code, int maximum) {
  uinput_abs_setup axis{};
  axis.code = code;
  axis.absinfo.minimum = 0;
  axis.absinfo.maximum = maximum;
  if (ioctl(device.fd(), UI_ABS_SETUP, &axis) < 0) return Fail(Error::FromErrno("uinput axis setup", errno));
  return Ok();
}

class UinputPad final : public VirtualPad {
 public:
  explicit UinputPad(UinputDevice device) : device_(std::move(device)) {}
  Status MoveTo(int x, int y) override {
    return device_.Emit({Event(EV_ABS, ABS_X, x), Event(EV_ABS, ABS_Y, y)});
  }

 private:
  UinputDevice device_;
};

class UinputKeyboard final : public VirtualKeyboard {
 public:
  explicit UinputKeyboard(UinputDevice device) : device_(std::move(device)) {}
  Status Key(int code, bool down) override {
    if (code < 1 || code >= KEY_MAX) return Fail(std::string("key code out of range"));
    return device_.Emit({Event(EV_KEY, static_cast<unsigned short>(code), down ? 1 : 0)});
  }

 private:
  UinputDevice device_;
};

class UinputMouse final : public VirtualMouse {
 public:
  explicit UinputMouse(UinputDevice device) : device_(std::move(device)) {}
  Status Button(MouseButton button, bool down) override {
    unsigned short code = BTN_LEFT;
    if (button == MouseButton::kRight) code = BTN_RIGHT;
    if (button == MouseButton::kMiddle) code = BTN_MIDDLE;
    return device_.Emit({Event(EV_KEY, code, down ? 1 : 0)});
  }
  Status Wheel(int steps) override { return device_.Emit({Event(EV_REL, REL_WHEEL, steps)}); }
  Status HWheel(int steps) override { return device_.Emit({Event(EV_REL, REL_HWHEEL, steps)}); }

 private:
  UinputDevice device_;
};

class UinputFacility final : public VirtualInputFacility {
 public:
  Result<std::unique_ptr<VirtualPad>> CreatePad(std::string_view name, int width, int height) override {
    auto device = OpenDevice();
    if (!device) return std::move(device).error();
    LUMORA_TRY(Control(*device, UI_SET_EVBIT, EV_KEY, "uinput set key events"));
    LUMORA_TRY(Control(*device, UI_SET_KEYBIT, BTN_LEFT, "uinput set button"));
    LUMORA_TRY(Control(*device, UI_SET_KEYBIT, BTN_TOUCH, "uinput set button"));
    LUMORA_TRY(Control(*device, UI_SET_EVBIT, EV_ABS, "uinput set absolute events"));
    LUMORA_TRY(Control(*device, UI_SET_ABSBIT, ABS_X, "uinput set axis"));
    LUMORA_TRY(Control(*device, UI_SET_ABSBIT, ABS_Y, "uinput set axis"));
    LUMORA_TRY(Control(*device, UI_SET_PROPBIT, INPUT_PROP_POINTER, "uinput set property"));
    LUMORA_TRY(SetupAxis(*device, ABS_X, width));
    LUMORA_TRY(SetupAxis(*device, ABS_Y, height));
    LUMORA_TRY(CreateDevice(*device, name));
    return std::unique_ptr<VirtualPad>(std::make_unique<UinputPad>(std::move(*device)));
  }

  Result<std::unique_ptr<VirtualKeyboard>> CreateKeyboard(std::string_view name) override {
    auto device = OpenDevice();
    if (!device) return std::move(device).error();
    LUMORA_TRY(Control(*device, UI_SET_EVBIT, EV_KEY, "uinput set key events"));
    for (int code = KEY_ESC; code < KEY_MAX; ++code) {
      if (code >= BTN_MISC && code < KEY_OK) continue;  // buttons, not keys
      LUMORA_TRY(Control(*device, UI_SET_KEYBIT, static_cast<unsigned long>(code), "uinput set key"));
    }
    LUMORA_TRY(CreateDevice(*device, name));
    return std::unique_ptr<VirtualKeyboard>(std::make_unique<UinputKeyboard>(std::move(*device)));
  }

  Result<std::unique_ptr<VirtualMouse>> CreateMouse(std::string_view name) override {
    auto device = OpenDevice();
    if (!device) return std::move(device).error();
    LUMORA_TRY(Control(*device, UI_SET_EVBIT, EV_KEY, "uinput set key events"));
    for (const unsigned long button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) {
      LUMORA_TRY(Control(*device, UI_SET_KEYBIT, button, "uinput set button"));
    }
    LUMORA_TRY(Control(*device, UI_SET_EVBIT, EV_REL, "uinput set relative events"));
    for (const unsigned long axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) {
      LUMORA_TRY(Control(*device, UI_SET_RELBIT, axis, "uinput set axis"));
    }
    LUMORA_TRY(CreateDevice(*device, name));
    return std::unique_ptr<VirtualMouse>(std::make_unique<UinputMouse>(std::move(*device)));
  }
};

}  // namespace

std::shared_ptr<VirtualInputFacility> NewUinputFacility() { return std::make_shared<UinputFacility>(); }

}  // namespace lumora::desktop::robot
