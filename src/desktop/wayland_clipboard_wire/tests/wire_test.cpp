#include "desktop/wayland_clipboard_wire/wire.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_wayland_compositor/fake_wayland_compositor.hpp"

namespace lumora::desktop::wayland_clipboard_wire {
namespace {

using testing::fake_wayland_compositor::FakeClient;
using testing::fake_wayland_compositor::FakeCompositor;
using testing::fake_wayland_compositor::Global;
using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void Set(const char* v) {
    if (v == nullptr) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, v, 1);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WaylandDisplayPath, FromTheEnvironment) {
  EnvGuard display("WAYLAND_DISPLAY");
  EnvGuard runtime("XDG_RUNTIME_DIR");
  struct Case {
    const char* display;
    const char* runtime;
    std::string want;
  } cases[] = {
      {"wayland-0", "/run/user/1000", "/run/user/1000/wayland-0"},
      {" wayland-0 ", " /run/user/1000/ ", "/run/user/1000/wayland-0"},
      {"/tmp/x/wayland-1", nullptr, "/tmp/x/wayland-1"},
      {"/tmp/x/wayland-1", "/run/user/1000", "/tmp/x/wayland-1"},
      {nullptr, "/run/user/1000", "error: WAYLAND_DISPLAY is not set"},
      {"  ", "/run/user/1000", "error: WAYLAND_DISPLAY is not set"},
      {"wayland-0", nullptr, "error: XDG_RUNTIME_DIR is not set"},
      {"wayland-0", " ", "error: XDG_RUNTIME_DIR is not set"},
  };
  for (const auto& c : cases) {
    display.Set(c.display);
    runtime.Set(c.runtime);
    auto path = waylandDisplayPath();
    EXPECT_EQ(path ? *path : "error: " + path.error().message(), c.want)
        << (c.display ? c.display : "(unset)") << " in " << (c.runtime ? c.runtime : "(unset)");
  }
}

TEST(WaylandDecode, Strings) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string want;  // text, or "error: ..."
    std::size_t next = 0;
  } cases[] = {
      {Bytes({3, 0, 0, 0, 'h', 'i', 0, 0}), "hi", 8},
      {Bytes({4, 0, 0, 0, 'a', 'b', 'c', 0, 9}), "abc", 8},
      {Bytes({1, 0, 0, 0, 0, 0, 0, 0}), "", 8},
      {Bytes({0, 0, 0, 0}), "error: Wayland string has invalid length 0"},
      {Bytes({3, 0, 0, 0, 'h', 'i', 'x', 0}), "error: unexpected EOF"},  // no terminating zero
      {Bytes({3, 0, 0, 0, 'h', 'i', 0}), "error: unexpected EOF"},       // padding cut off
      {Bytes({200, 0, 0, 0, 'h', 'i', 0, 0}), "error: unexpected EOF"},
      {Bytes({0xff, 0xff, 0xff, 0xff, 'h', 'i', 0, 0}), "error: unexpected EOF"},
      {Bytes({3, 0}), "error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto s = decodeWaylandString(c.bytes, 0);
    EXPECT_EQ(s ? s->text : "error: " + s.error().message(), c.want);
    if (s) {
      EXPECT_EQ(s->next, c.next);
    }
  }
}

TEST(WaylandDecode, GlobalsAndDisplayErrors) {
  auto global = decodeWaylandRegistryGlobal(WaylandArgs().Uint(7).String("wl_seat").Uint(7).Bytes());
  ASSERT_TRUE(global);
  EXPECT_EQ(global->name, 7u);
  EXPECT_EQ(global->interface, "wl_seat");
  EXPECT_EQ(global->version, 7u);
  auto cut = WaylandArgs().Uint(7).String("wl_seat").Bytes();
  EXPECT_EQ(decodeWaylandRegistryGlobal(cut).error().message(), "unexpected EOF");

  EXPECT_EQ(decodeWaylandDisplayError(WaylandArgs().Uint(3).Uint(2).String("bad id").Bytes()).message(),
            "Wayland protocol error 2: bad id");
  EXPECT_EQ(decodeWaylandDisplayError(WaylandArgs().Uint(3).Uint(2).Bytes()).message(),
            "Wayland protocol error 2");
  EXPECT_EQ(decodeWaylandDisplayError(WaylandArgs().Uint(3).Bytes()).message(), "Wayland protocol error");
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { display_.Set(compositor_.Path().c_str()); }

  // Connects in the background while `serve` plays the compositor.
  Result<WirePtr> Connect(const std::function<void(FakeClient&)>& serve) {
    auto pending =
        std::async(std::launch::async, [] { return connectWaylandClipboardDevice(Context{}.Within(5s)); });
    client_ = compositor_.Accept();
    if (client_) serve(*client_);
    EXPECT_EQ(pending.wait_for(10s), std::future_status::ready);
    return pending.get();
  }

  FakeCompositor compositor_;
  EnvGuard display_{"WAYLAND_DISPLAY"};
  std::unique_ptr<FakeClient> client_;
};

TEST_F(WireTest, PicksTheExtManagerAndSkipsVersionZero) {
  struct Case {
    std::vector<Global> globals;
    std::string want;  // bound manager, or "error: ..."
  } cases[] = {
      {{{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 2}, {"ext_data_control_manager_v1", 1}},
       "ext_data_control_manager_v1"},
      {{{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 2}}, "zwlr_data_control_manager_v1"},
      {{{"wl_seat", 7}, {"ext_data_control_manager_v1", 0}, {"zwlr_data_control_manager_v1", 2}},
       "zwlr_data_control_manager_v1"},
      // A later global of the same interface replaces the earlier one.
      {{{"wl_seat", 7},
        {"ext_data_control_manager_v1", 1},
        {"ext_data_control_manager_v1", 0},
        {"zwlr_data_control_manager_v1", 1}},
       "zwlr_data_control_manager_v1"},
      {{{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 0}},
       "error: Wayland compositor does not expose a supported data-control protocol (requires "
       "ext_data_control_manager_v1 or zwlr_data_control_manager_v1)"},
      {{{"zwlr_data_control_manager_v1", 2}}, "error: Wayland compositor does not expose wl_seat"},
  };
  for (const auto& c : cases) {
    std::string bound;
    auto wire = Connect([&](FakeClient& fake) {
      if (c.want.starts_with("error: ")) {
        fake.ServeRegistry(c.globals);
      } else if (auto b = fake.ServeSetup(c.globals)) {
        bound = b->manager_interface;
      }
    });
    EXPECT_EQ(wire ? bound : "error: " + wire.error().message(), c.want);
    if (wire) {
      EXPECT_EQ((*wire)->managerID, 4u);  // after the registry (2) and the callback (3)
      EXPECT_EQ((*wire)->deviceID, 6u);   // after manager (4) and seat (5)
    } else {
      // A failed set-up closes its connection.
      EXPECT_TRUE(client_->WaitClosed(5s));
    }
  }
}

TEST_F(WireTest, SetUpEndsOnProtocolErrorsAndBadGlobals) {
  auto wire = Connect([](FakeClient& fake) {
    auto get_registry = fake.Read();
    fake.Send(kDisplayID, op::kDisplayError, WaylandArgs().Uint(1).Uint(4).String("no memory").Bytes());
  });
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().message(), "Wayland protocol error 4: no memory");

  wire = Connect([](FakeClient& fake) {
    auto get_registry = fake.Read();
    fake.Send(get_registry->Uint(0), op::kRegistryGlobal, WaylandArgs().Uint(1).Uint(0).Uint(1).Bytes());
  });
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().message(), "Wayland string has invalid length 0");
}

TEST_F(WireTest, HostileEventsAndOversizedRequests) {
  const std::vector<Global> globals = {{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 2}};
  auto wire = Connect([&](FakeClient& fake) { fake.ServeSetup(globals); });
  ASSERT_TRUE(wire);

  // A request over the message limit is refused and nothing is written.
  std::vector<std::uint8_t> big(65535 - 8 + 1, 0);
  EXPECT_EQ((*wire)->request(9, 0, big).error().message(), "Wayland request exceeds protocol message limit");
  big.resize(65535 - 8);
  EXPECT_TRUE((*wire)->request(9, 0, big));
  auto got = client_->Read(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args.size(), big.size());

  // Unknown events are handed out as they are; a size below 8 fails.
  client_->Send(77, 5, WaylandArgs().Uint(1).Bytes());
  auto ev = (*wire)->readEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->object_id, 77u);
  EXPECT_EQ(ev->opcode, 5u);
  EXPECT_EQ(ev->args.size(), 4u);
  client_->SendRaw(Bytes({9, 0, 0, 0, 0, 0, 4, 0}));
  EXPECT_EQ((*wire)->readEvent().error().message(), "Wayland event has invalid size 4");
}

TEST_F(WireTest, ReceivedDescriptorsAreCloseOnExecAndClosedWithTheWire) {
  const std::vector<Global> globals = {{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 2}};
  auto wire = Connect([&](FakeClient& fake) { fake.ServeSetup(globals); });
  ASSERT_TRUE(wire);
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  OwnedFd first_read(first[0]);
  OwnedFd second_read(second[0]);
  client_->Send(10, 0, WaylandArgs().String("text/plain").Bytes(), first[1]);
  client_->Send(10, 0, WaylandArgs().String("text/plain").Bytes(), second[1]);
  ::close(first[1]);
  ::close(second[1]);
  ASSERT_TRUE((*wire)->readEvent());
  ASSERT_TRUE((*wire)->readEvent());
  auto taken = (*wire)->nextFD();
  ASSERT_TRUE(taken);
  EXPECT_NE(::fcntl(taken->Get(), F_GETFD) & FD_CLOEXEC, 0);

  // The descriptor still queued is closed by Close: its pipe reads end of file.
  EXPECT_TRUE((*wire)->Close());
  EXPECT_FALSE((*wire)->nextFD());
  char byte;
  EXPECT_EQ(::read(second_read.Get(), &byte, 1), 0);
  EXPECT_EQ(::fcntl(taken->Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // the taken one is the caller's
  // A read on the closed wire fails at once instead of waiting.
  EXPECT_FALSE((*wire)->readEvent());
}

TEST_F(WireTest, TruncatedDescriptorsAreRefused) {
  const std::vector<Global> globals = {{"wl_seat", 7}, {"zwlr_data_control_manager_v1", 2}};
  auto wire = Connect([&](FakeClient& fake) { fake.ServeSetup(globals); });
  ASSERT_TRUE(wire);
  // More descriptors than 256 bytes of ancillary data hold.
  constexpr int kCount = 100;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  OwnedFd read_end(ends[0]);
  std::vector<int> fds(kCount, ends[1]);
  auto msg = Bytes({10, 0, 0, 0, 0, 0, 8, 0});
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kCount));
  iovec iov{msg.data(), msg.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * kCount);
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * kCount);
  ASSERT_EQ(::sendmsg(client_->Fd(), &mh, 0), static_cast<ssize_t>(msg.size()));
  ::close(ends[1]);
  EXPECT_EQ((*wire)->readEvent().error().message(), "Wayland event file descriptors were truncated");
  // Every copy that did arrive was closed: the pipe reads end of file.
  char byte;
  EXPECT_EQ(::read(read_end.Get(), &byte, 1), 0);
}

TEST_F(WireTest, ConnectFailsWithoutADisplay) {
  display_.Set((compositor_.Dir() + "/missing").c_str());
  auto wire = connectWaylandClipboardDevice(Context{}.Within(2s));
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().message(), "connect to Wayland display: no such file or directory");
}

}  // namespace
}  // namespace lumora::desktop::wayland_clipboard_wire
