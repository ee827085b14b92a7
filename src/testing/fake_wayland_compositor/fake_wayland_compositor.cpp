#include "testing/fake_wayland_compositor/fake_wayland_compositor.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace lumora::testing::fake_wayland_compositor {

namespace wire = desktop::wayland_clipboard_wire;

std::uint32_t Request::Uint(std::size_t index) const {
  return wire::waylandUint(args, index * 4).value_or(0);
}

std::string Request::String(std::size_t offset) const {
  auto s = wire::decodeWaylandString(args, offset);
  return s ? s->text : std::string();
}

namespace {
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}
}  // namespace

std::optional<Request> FakeClient::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto need = [&](std::size_t n) {
    while (buffer_.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(fd_.Get(), left)) return false;
      std::uint8_t data[65536];
      alignas(cmsghdr) char control[256];
      iovec iov{data, sizeof(data)};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof(control);
      const ssize_t r = ::recvmsg(fd_.Get(), &mh, MSG_CMSG_CLOEXEC);
      if (r <= 0) return false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds_.emplace_back(fd);
        }
      }
      buffer_.insert(buffer_.end(), data, data + r);
    }
    return true;
  };
  if (!need(8)) return std::nullopt;
  const std::uint32_t word = *wire::waylandUint(buffer_, 4);
  const std::size_t size = word >> 16;
  if (size < 8 || !need(size)) return std::nullopt;
  Request r;
  r.object_id = *wire::waylandUint(buffer_, 0);
  r.opcode = static_cast<std::uint16_t>(word & 0xffff);
  r.args.assign(buffer_.begin() + 8, buffer_.begin() + static_cast<std::ptrdiff_t>(size));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
  // Requests here carry at most one descriptor (offer.receive).
  if (r.opcode == wire::op::kOfferReceive && !fds_.empty() && r.args.size() > 4) {
    r.fds.push_back(std::move(fds_.front()));
    fds_.erase(fds_.begin());
  }
  return r;
}

bool FakeClient::SendRaw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakeClient::Send(std::uint32_t object_id, std::uint16_t opcode, std::span<const std::uint8_t> args,
                      int fd) {
  std::vector<std::uint8_t> msg;
  auto put = [&msg](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) msg.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(object_id);
  put(static_cast<std::uint32_t>(opcode) | (static_cast<std::uint32_t>(8 + args.size()) << 16));
  msg.insert(msg.end(), args.begin(), args.end());
  if (fd < 0) return SendRaw(msg);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{msg.data(), msg.size()};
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
  return ::sendmsg(fd_.Get(), &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

void FakeClient::Done(std::uint32_t callback) {
  Send(callback, wire::op::kCallbackDone, wire::WaylandArgs().Uint(0).Bytes());
}

std::optional<std::uint32_t> FakeClient::ReadUntilSync(std::vector<Request>* seen) {
  for (;;) {
    auto r = Read();
    if (!r) return std::nullopt;
    if (r->object_id == wire::kDisplayID && r->opcode == wire::op::kDisplaySync) return r->Uint(0);
    if (seen != nullptr) seen->push_back(std::move(*r));
  }
}

bool FakeClient::ServeRegistry(const std::vector<Global>& globals) {
  auto get_registry = Read();
  if (!get_registry || get_registry->opcode != wire::op::kDisplayGetRegistry) return false;
  const std::uint32_t registry = get_registry->Uint(0);
  auto sync = Read();
  if (!sync || sync->opcode != wire::op::kDisplaySync) return false;
  std::uint32_t name = 1;
  for (const auto& g : globals) {
    Send(registry, wire::op::kRegistryGlobal,
         wire::WaylandArgs().Uint(name++).String(g.interface).Uint(g.version).Bytes());
  }
  Done(sync->Uint(0));
  return true;
}

std::optional<Bound> FakeClient::ServeSetup(const std::vector<Global>& globals) {
  if (!ServeRegistry(globals)) return std::nullopt;
  Bound b;
  for (int i = 0; i < 2; ++i) {
    auto bind = Read();
    if (!bind || bind->opcode != wire::op::kRegistryBind) return std::nullopt;
    b.registry = bind->object_id;
    const std::string iface = bind->String(4);
    auto after = wire::decodeWaylandString(bind->args, 4);
    const std::uint32_t id = wire::waylandUint(bind->args, after->next + 4).value_or(0);
    if (iface == "wl_seat") {
      b.seat = id;
    } else {
      b.manager = id;
      b.manager_interface = iface;
    }
  }
  auto device = Read();
  if (!device || device->object_id != b.manager || device->opcode != wire::op::kManagerGetDataDevice)
    return std::nullopt;
  b.device = device->Uint(0);
  return b;
}

bool FakeClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_.Get(), left)) return false;
    std::uint8_t data[4096];
    const ssize_t r = ::recv(fd_.Get(), data, sizeof(data), 0);
    if (r <= 0) return true;
  }
}

FakeCompositor::FakeCompositor() {
  std::string templ = (std::filesystem::temp_directory_path() / "fake-wayland-XXXXXX").string();
  if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
  path_ = dir_ + "/wayland-0";
  listener_ = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof(addr.sun_path) - 1));
  ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  ::listen(listener_.Get(), 16);
}

FakeCompositor::~FakeCompositor() {
  listener_.Reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<FakeClient> FakeCompositor::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(listener_.Get(), timeout)) return nullptr;
  OwnedFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.Valid()) return nullptr;
  return std::make_unique<FakeClient>(std::move(fd));
}

}  // namespace lumora::testing::fake_wayland_compositor
