#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"

// A minimal client of the Wayland wire protocol, just enough for the
// clipboard: one Unix stream connection to the compositor's display socket,
// messages with descriptors, the registry and a data-control device of
// "ext_data_control_manager_v1" or "zwlr_data_control_manager_v1".
namespace lumora::desktop::wayland_clipboard_wire {

inline constexpr std::string_view kExtDataControlManager = "ext_data_control_manager_v1";
inline constexpr std::string_view kWlrDataControlManager = "zwlr_data_control_manager_v1";
inline constexpr std::string_view kWlSeat = "wl_seat";
inline constexpr std::size_t kMaxMessageSize = 65535;
// The time a transfer (a set-up, a round trip, one selection) may take.
inline constexpr std::chrono::seconds kTransferTimeout{3};

// Opcodes of the data-control interfaces (both protocols share them) and of
// the core objects used here.
namespace op {
inline constexpr std::uint16_t kDisplaySync = 0;
inline constexpr std::uint16_t kDisplayGetRegistry = 1;
inline constexpr std::uint16_t kDisplayError = 0;
inline constexpr std::uint16_t kRegistryBind = 0;
inline constexpr std::uint16_t kRegistryGlobal = 0;
inline constexpr std::uint16_t kCallbackDone = 0;
inline constexpr std::uint16_t kManagerCreateDataSource = 0;
inline constexpr std::uint16_t kManagerGetDataDevice = 1;
inline constexpr std::uint16_t kDeviceSetSelection = 0;
inline constexpr std::uint16_t kDeviceDataOffer = 0;
inline constexpr std::uint16_t kDeviceSelection = 1;
inline constexpr std::uint16_t kDeviceFinished = 2;
inline constexpr std::uint16_t kDevicePrimarySelection = 3;
inline constexpr std::uint16_t kSourceOffer = 0;
inline constexpr std::uint16_t kSourceSend = 0;
inline constexpr std::uint16_t kSourceCancelled = 1;
inline constexpr std::uint16_t kOfferReceive = 0;
inline constexpr std::uint16_t kOfferDestroy = 1;
inline constexpr std::uint16_t kOfferOffer = 0;
}  // namespace op

inline constexpr std::uint32_t kDisplayID = 1;

// What bounds a connection's work: a stop signal and an optional deadline.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // This context with a deadline no later than now + `d`.
  Context Within(std::chrono::steady_clock::duration d) const;
};

// The arguments of one request, encoded as the wire wants them.
class WaylandArgs {
 public:
  WaylandArgs& Uint(std::uint32_t v);
  // A string: its length counting the terminating zero, the bytes, the
  // zero, then padding to a multiple of 4.
  WaylandArgs& String(std::string_view s);
  std::span<const std::uint8_t> Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct WaylandEvent {
  std::uint32_t object_id = 0;
  std::uint16_t opcode = 0;
  std::vector<std::uint8_t> args;
};

struct WaylandString {
  std::string text;
  std::size_t next = 0;  // offset after the padding
};

struct waylandClipboardGlobal {
  std::uint32_t name = 0;
  std::uint32_t version = 0;
};

struct WaylandRegistryGlobal {
  std::uint32_t name = 0;
  std::string interface;
  std::uint32_t version = 0;
};

// A descriptor owned by the holder, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.Release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// One connection to the compositor, serving one purpose (a watch, one
// offered selection or a probe) and closed as a whole; never reconnected.
//
// Thread contract: requests are written and events read by one task, the
// wire's owner. Close() may run on any thread at any time: it shuts the
// socket down, which ends a read or write blocked on it, and closes the
// descriptors still queued. The socket itself is released when the wire is
// destroyed, so a blocked call never sees its descriptor reused. Received
// descriptors are close-on-exec.
class waylandClipboardWire {
 public:
  explicit waylandClipboardWire(OwnedFd conn);
  ~waylandClipboardWire();
  waylandClipboardWire(const waylandClipboardWire&) = delete;
  waylandClipboardWire& operator=(const waylandClipboardWire&) = delete;

  Status request(std::uint32_t object_id, std::uint16_t opcode, std::span<const std::uint8_t> args);
  // As request, with `fd` sent beside the message; the caller keeps `fd`.
  Status requestFD(std::uint32_t object_id, std::uint16_t opcode, std::span<const std::uint8_t> args, int fd);
  Result<WaylandEvent> readEvent();
  // The oldest received descriptor, now owned by the caller.
  std::optional<OwnedFd> nextFD();
  // Sends wl_display.sync; the callback's id.
  Result<std::uint32_t> sync();
  Result<std::uint32_t> bind(std::uint32_t registry_id, std::uint32_t global_name, std::string_view interface,
                             std::uint32_t version);
  std::uint32_t newID() { return nextID++; }

  void setDeadlineFromContext(const Context& ctx);
  void setTransferDeadline(const Context& ctx);
  void clearDeadline();

  // Closes once; the result of shutting the socket down.
  Status Close();

  std::uint32_t managerID = 0;
  std::uint32_t deviceID = 0;

 private:
  Status fill();
  Status writeAll(std::span<const std::uint8_t> bytes);
  // Waits until the socket is ready for `events` or the deadline passes.
  Status waitReady(short events);

  OwnedFd conn;
  std::uint32_t nextID = 2;
  std::vector<std::uint8_t> readBytes;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::mutex fdMu;
  std::vector<OwnedFd> fds;  // guarded by fdMu
  bool closed = false;       // guarded by fdMu
  std::once_flag closeOnce;
  Status closeErr;
};

using WirePtr = std::shared_ptr<waylandClipboardWire>;

// The display socket's path from WAYLAND_DISPLAY and XDG_RUNTIME_DIR.
Result<std::string> waylandDisplayPath();
Result<WirePtr> dialWaylandClipboard(const Context& ctx);
// Opens the socket, binds the seat and a data-control manager (the ext
// protocol preferred) and creates a data-control device.
Result<WirePtr> connectWaylandClipboardDevice(const Context& ctx);

Result<WaylandString> decodeWaylandString(std::span<const std::uint8_t> bytes, std::size_t offset);
Result<WaylandRegistryGlobal> decodeWaylandRegistryGlobal(std::span<const std::uint8_t> bytes);
Error decodeWaylandDisplayError(std::span<const std::uint8_t> bytes);
// The little-endian 32-bit value at `offset`; nothing when out of range.
std::optional<std::uint32_t> waylandUint(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace lumora::desktop::wayland_clipboard_wire
