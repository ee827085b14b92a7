#include "desktop/wayland_clipboard_wire/wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace lumora::desktop::wayland_clipboard_wire {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kAncillaryBytes = 256;
// The longest wait between two looks at a context's stop signal.
constexpr std::chrono::milliseconds kStopSlice{100};

std::string Trim(const char* v) {
  if (v == nullptr) return {};
  std::string_view s(v);
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Error Timeout() { return Error::FromErrno(ETIMEDOUT); }

std::optional<std::vector<std::uint8_t>> Frame(std::uint32_t object_id, std::uint16_t opcode,
                                               std::span<const std::uint8_t> args) {
  const std::size_t size = 8 + args.size();
  if (size > kMaxMessageSize) return std::nullopt;
  std::vector<std::uint8_t> msg;
  msg.reserve(size);
  PutU32(msg, object_id);
  PutU32(msg, static_cast<std::uint32_t>(opcode) | (static_cast<std::uint32_t>(size) << 16));
  msg.insert(msg.end(), args.begin(), args.end());
  return msg;
}

}  // namespace

Context Context::Within(Clock::duration d) const {
  Context c = *this;
  const auto limit = Clock::now() + d;
  if (!c.deadline || *c.deadline > limit) c.deadline = limit;
  return c;
}

WaylandArgs& WaylandArgs::Uint(std::uint32_t v) {
  PutU32(bytes_, v);
  return *this;
}

WaylandArgs& WaylandArgs::String(std::string_view s) {
  PutU32(bytes_, static_cast<std::uint32_t>(s.size() + 1));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

void OwnedFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::uint32_t> waylandUint(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return v;
}

Result<WaylandString> decodeWaylandString(std::span<const std::uint8_t> bytes, std::size_t offset) {
  const auto length = waylandUint(bytes, offset);
  if (!length) return Fail("unexpected EOF");
  if (*length == 0) return Fail("Wayland string has invalid length 0");
  const std::size_t start = offset + 4;
  const std::size_t padded = (static_cast<std::size_t>(*length) + 3) / 4 * 4;
  if (bytes.size() - start < padded) return Fail("unexpected EOF");
  if (bytes[start + *length - 1] != 0) return Fail("unexpected EOF");
  WaylandString out;
  out.text.assign(reinterpret_cast<const char*>(bytes.data() + start), *length - 1);
  out.next = start + padded;
  return out;
}

Result<WaylandRegistryGlobal> decodeWaylandRegistryGlobal(std::span<const std::uint8_t> bytes) {
  const auto name = waylandUint(bytes, 0);
  if (!name) return Fail("unexpected EOF");
  auto iface = decodeWaylandString(bytes, 4);
  if (!iface) return std::move(iface).error();
  const auto version = waylandUint(bytes, iface->next);
  if (!version) return Fail("unexpected EOF");
  return WaylandRegistryGlobal{*name, std::move(iface->text), *version};
}

Error decodeWaylandDisplayError(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return Error("Wayland protocol error");
  const auto code = *waylandUint(bytes, 4);
  auto message = decodeWaylandString(bytes, 8);
  if (!message) return Error("Wayland protocol error " + std::to_string(code));
  return Error("Wayland protocol error " + std::to_string(code) + ": " + message->text);
}

waylandClipboardWire::waylandClipboardWire(OwnedFd c) : conn(std::move(c)) {}

waylandClipboardWire::~waylandClipboardWire() { (void)Close(); }

void waylandClipboardWire::setDeadlineFromContext(const Context& ctx) {
  if (ctx.deadline) deadline_ = ctx.deadline;
}

void waylandClipboardWire::setTransferDeadline(const Context& ctx) {
  deadline_ = ctx.Within(kTransferTimeout).deadline;
}

void waylandClipboardWire::clearDeadline() { deadline_.reset(); }

Status waylandClipboardWire::waitReady(short events) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) return Timeout();
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{conn.Get(), events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno);
  }
}

Status waylandClipboardWire::writeAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    LUMORA_TRY(waitReady(POLLOUT));
    const ssize_t n = ::send(conn.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::FromErrno(errno);
    }
    if (n == 0) return Fail("short write");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status waylandClipboardWire::request(std::uint32_t object_id, std::uint16_t opcode,
                                     std::span<const std::uint8_t> args) {
  auto msg = Frame(object_id, opcode, args);
  if (!msg) return Fail("Wayland request exceeds protocol message limit");
  return writeAll(*msg);
}

Status waylandClipboardWire::requestFD(std::uint32_t object_id, std::uint16_t opcode,
                                       std::span<const std::uint8_t> args, int fd) {
  auto msg = Frame(object_id, opcode, args);
  if (!msg) return Fail("Wayland request exceeds protocol message limit");
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  for (;;) {
    LUMORA_TRY(waitReady(POLLOUT));
    iovec iov{msg->data(), msg->size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    const ssize_t n = ::sendmsg(conn.Get(), &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::FromErrno(errno);
    }
    if (n == 0) return Fail("short write");
    return writeAll(std::span<const std::uint8_t>(*msg).subspan(static_cast<std::size_t>(n)));
  }
}

Status waylandClipboardWire::fill() {
  std::uint8_t data[kReadChunk];
  alignas(cmsghdr) char control[kAncillaryBytes];
  for (;;) {
    LUMORA_TRY(waitReady(POLLIN));
    iovec iov{data, sizeof(data)};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(conn.Get(), &mh, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::FromErrno(errno);
    }
    std::vector<OwnedFd> received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        received.emplace_back(fd);
      }
    }
    if ((mh.msg_flags & MSG_CTRUNC) != 0) return Fail("Wayland event file descriptors were truncated");
    if (n == 0 && received.empty()) return Fail("EOF");
    readBytes.insert(readBytes.end(), data, data + n);
    {
      std::lock_guard lock(fdMu);
      if (!closed) {
        for (auto& fd : received) fds.push_back(std::move(fd));
      }
    }
    // Descriptors that arrived after the close go here, outside the lock.
    received.clear();
    if (n == 0) return Fail("EOF");
    return Ok();
  }
}

Result<WaylandEvent> waylandClipboardWire::readEvent() {
  while (readBytes.size() < 8) LUMORA_TRY(fill());
  const std::uint32_t word = *waylandUint(readBytes, 4);
  const std::size_t size = word >> 16;
  if (size < 8) return Fail("Wayland event has invalid size " + std::to_string(size));
  while (readBytes.size() < size) LUMORA_TRY(fill());
  WaylandEvent ev;
  ev.object_id = *waylandUint(readBytes, 0);
  ev.opcode = static_cast<std::uint16_t>(word & 0xffff);
  ev.args.assign(readBytes.begin() + 8, readBytes.begin() + static_cast<std::ptrdiff_t>(size));
  readBytes.erase(readBytes.begin(), readBytes.begin() + static_cast<std::ptrdiff_t>(size));
  return ev;
}

std::optional<OwnedFd> waylandClipboardWire::nextFD() {
  std::lock_guard lock(fdMu);
  if (fds.empty()) return std::nullopt;
  OwnedFd fd = std::move(fds.front());
  fds.erase(fds.begin());
  return fd;
}

Result<std::uint32_t> waylandClipboardWire::sync() {
  const std::uint32_t id = newID();
  LUMORA_TRY(request(kDisplayID, op::kDisplaySync, WaylandArgs().Uint(id).Bytes()));
  return id;
}

Result<std::uint32_t> waylandClipboardWire::bind(std::uint32_t registry_id, std::uint32_t global_name,
                                                 std::string_view interface, std::uint32_t version) {
  const std::uint32_t id = newID();
  LUMORA_TRY(request(registry_id, op::kRegistryBind,
                     WaylandArgs().Uint(global_name).String(interface).Uint(version).Uint(id).Bytes()));
  return id;
}

Status waylandClipboardWire::Close() {
  std::call_once(closeOnce, [this] {
    if (::shutdown(conn.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) closeErr = Error::FromErrno(errno);
    std::vector<OwnedFd> queued;
    {
      std::lock_guard lock(fdMu);
      closed = true;
      queued.swap(fds);
    }
  });
  return closeErr;
}

Result<std::string> waylandDisplayPath() {
  const std::string display = Trim(std::getenv("WAYLAND_DISPLAY"));
  if (display.empty()) return Fail("WAYLAND_DISPLAY is not set");
  if (display.front() == '/') return display;
  std::string dir = Trim(std::getenv("XDG_RUNTIME_DIR"));
  if (dir.empty()) return Fail("XDG_RUNTIME_DIR is not set");
  if (dir.back() != '/') dir.push_back('/');
  return dir + display;
}

Result<WirePtr> dialWaylandClipboard(const Context& ctx) {
  auto path = waylandDisplayPath();
  if (!path) return std::move(path).error();
  const auto fail = [](Error e) { return Error("connect to Wayland display: " + e.message(), e.sys()); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof(addr.sun_path)) return fail(Error::FromErrno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path->data(), path->size());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return fail(Error::FromErrno(errno));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(Error::FromErrno(errno));
    for (;;) {
      if (ctx.stop.stop_requested()) return fail(Error::FromErrno(ECANCELED));
      auto slice = kStopSlice;
      if (ctx.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
        if (left.count() <= 0) return fail(Timeout());
        slice = std::min(slice, left);
      }
      pollfd p{fd.Get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (n < 0 && errno != EINTR) return fail(Error::FromErrno(errno));
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(Error::FromErrno(err));
        break;
      }
    }
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return Fail("Wayland display is not a Unix socket");
  return std::make_shared<waylandClipboardWire>(std::move(fd));
}

Result<WirePtr> connectWaylandClipboardDevice(const Context& ctx) {
  auto dialed = dialWaylandClipboard(ctx);
  if (!dialed) return std::move(dialed).error();
  WirePtr wire = std::move(*dialed);
  auto fail = [&wire](Error e) -> Result<WirePtr> {
    (void)wire->Close();
    return e;
  };
  wire->setDeadlineFromContext(ctx);
  // A context that ends during the set-up ends it.
  std::stop_callback closer(ctx.stop, [&wire] { (void)wire->Close(); });
  const std::uint32_t registry = wire->newID();
  if (auto s = wire->request(kDisplayID, op::kDisplayGetRegistry, WaylandArgs().Uint(registry).Bytes()); !s)
    return fail(s.error());
  auto callback = wire->sync();
  if (!callback) return fail(callback.error());
  std::map<std::string, waylandClipboardGlobal, std::less<>> globals;
  for (;;) {
    auto ev = wire->readEvent();
    if (!ev) return fail(ev.error());
    if (ev->object_id == kDisplayID && ev->opcode == op::kDisplayError)
      return fail(decodeWaylandDisplayError(ev->args));
    if (ev->object_id == registry && ev->opcode == op::kRegistryGlobal) {
      auto g = decodeWaylandRegistryGlobal(ev->args);
      if (!g) return fail(g.error());
      globals[g->interface] = waylandClipboardGlobal{g->name, g->version};
      continue;
    }
    if (ev->object_id == *callback && ev->opcode == op::kCallbackDone) break;
  }
  const waylandClipboardGlobal* manager = nullptr;
  std::string_view manager_name;
  for (std::string_view name : {kExtDataControlManager, kWlrDataControlManager}) {
    auto it = globals.find(name);
    if (it != globals.end() && it->second.version != 0) {
      manager = &it->second;
      manager_name = name;
      break;
    }
  }
  if (manager == nullptr) {
    const Error cause("Wayland compositor does not expose a supported data-control protocol");
    return fail(Error(cause.message() + " (requires " + std::string(kExtDataControlManager) + " or " +
                      std::string(kWlrDataControlManager) + ")"));
  }
  auto seat = globals.find(kWlSeat);
  if (seat == globals.end()) return fail(Error("Wayland compositor does not expose wl_seat"));
  auto manager_id =
      wire->bind(registry, manager->name, manager_name, std::min<std::uint32_t>(1, manager->version));
  if (!manager_id) return fail(manager_id.error());
  wire->managerID = *manager_id;
  auto seat_id =
      wire->bind(registry, seat->second.name, kWlSeat, std::min<std::uint32_t>(1, seat->second.version));
  if (!seat_id) return fail(seat_id.error());
  wire->deviceID = wire->newID();
  if (auto s = wire->request(wire->managerID, op::kManagerGetDataDevice,
                             WaylandArgs().Uint(wire->deviceID).Uint(*seat_id).Bytes());
      !s)
    return fail(s.error());
  wire->clearDeadline();
  return wire;
}

}  // namespace lumora::desktop::wayland_clipboard_wire
