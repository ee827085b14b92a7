#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/wayland_clipboard_wire/wire.hpp"

namespace lumora::testing::fake_wayland_compositor {

using desktop::wayland_clipboard_wire::OwnedFd;

struct Request {
  std::uint32_t object_id = 0;
  std::uint16_t opcode = 0;
  std::vector<std::uint8_t> args;
  std::vector<OwnedFd> fds;

  std::uint32_t Uint(std::size_t index) const;
  std::string String(std::size_t offset) const;
};

struct Global {
  std::string interface;
  std::uint32_t version = 1;
};

// What a client bound during the set-up.
struct Bound {
  std::uint32_t registry = 0;
  std::uint32_t manager = 0;
  std::string manager_interface;
  std::uint32_t seat = 0;
  std::uint32_t device = 0;
};

// One accepted client connection, driven by the test. Reads wait at most
// the given time.
class FakeClient {
 public:
  explicit FakeClient(OwnedFd fd) : fd_(std::move(fd)) {}
  std::optional<Request> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Send(std::uint32_t object_id, std::uint16_t opcode, std::span<const std::uint8_t> args, int fd = -1);
  bool SendRaw(std::span<const std::uint8_t> bytes);
  // Answers get_registry and sync with these globals (names 1, 2, ...) and
  // the callback's done, then reads the two binds and get_data_device.
  // Nothing when the client did not go that far.
  std::optional<Bound> ServeSetup(const std::vector<Global>& globals);
  // Answers the registry only (the client gives up after done).
  bool ServeRegistry(const std::vector<Global>& globals);
  // Reads requests until a wl_display.sync; its callback id.
  std::optional<std::uint32_t> ReadUntilSync(std::vector<Request>* seen = nullptr);
  void Done(std::uint32_t callback);
  int Fd() const { return fd_.Get(); }
  // True once the client closed its end (read returns end of file).
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  OwnedFd fd_;
  std::vector<std::uint8_t> buffer_;
  std::vector<OwnedFd> fds_;
};

// A listening display socket in a fresh directory, removed on destruction.
class FakeCompositor {
 public:
  FakeCompositor();
  ~FakeCompositor();
  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }
  std::unique_ptr<FakeClient> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::string dir_;
  std::string path_;
  OwnedFd listener_;
};

}  // namespace lumora::testing::fake_wayland_compositor
