// Bytes from the compositor's display socket: the events the clipboard's
// wire client reads, and the decoding of their string, global and error
// arguments.
//
// Properties: no crash and no hang; every event handed out has a size of at
// least 8 and at most the bytes sent; a decoded string ends within the
// argument bytes at a multiple of 4.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/fuzz_support.hpp"
#include "desktop/wayland_clipboard_wire/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = lumora::desktop::wayland_clipboard_wire;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto s = wire::decodeWaylandString(bytes, 0)) {
    LUMORA_FUZZ_CHECK(s->next <= size && s->next % 4 == 0 && s->text.size() < s->next);
  }
  (void)wire::decodeWaylandRegistryGlobal(bytes);
  (void)wire::decodeWaylandDisplayError(bytes);

  // The whole input as the stream of one connection, closed afterwards.
  if (size > 60000) return 0;  // one socket buffer, so that the write never waits
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  const ssize_t written = ::write(ends[1], data, size);
  ::close(ends[1]);
  if (written != static_cast<ssize_t>(size)) {
    ::close(ends[0]);
    return 0;
  }
  wire::waylandClipboardWire w{wire::OwnedFd(ends[0])};
  std::size_t consumed = 0;
  for (;;) {
    auto ev = w.readEvent();
    if (!ev) break;
    consumed += 8 + ev->args.size();
    LUMORA_FUZZ_CHECK(consumed <= size);
    (void)wire::decodeWaylandString(ev->args, 0);
  }
  return 0;
}
