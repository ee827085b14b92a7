// The desktop session discovery against the machine's own user database,
// with a throwaway user that owns a runtime directory, a Wayland socket the
// test binds and a stand-in console (needs root; skipped otherwise).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "entry/desktop_sessions/desktop_sessions.hpp"
#include "testing/stand_ins/loginctl.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/throwaway_user/throwaway_user.hpp"

namespace {
namespace fs = std::filesystem;
namespace ds = lumora::entry::desktop_sessions;
using lumora::testing::test_support::TempDir;

constexpr const char* kUser = "lumora-session-test";

class DesktopSessionUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user and hand files to it";
    user_ = std::make_unique<lumora::testing::throwaway_user::ThrowawayUser>(kUser);
    ASSERT_EQ(user_->error(), "");
    uid_ = user_->uid();
    gid_ = user_->gid();
    runtime_ = dir_.path() / "session";
    fs::create_directories(runtime_);
    ASSERT_EQ(::chown(runtime_.c_str(), uid_, gid_), 0);
    host_ = ds::Host::System();
    const char* path = std::getenv("PATH");
    host_.display.search_path = loginctl_.dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    host_.display.environment = {"PATH=" + host_.display.search_path};
    host_.run_user_dir = dir_.path() / "run-user";
    host_.console_path = dir_.path() / "console";
    lumora::testing::test_support::WriteFile(host_.console_path, "");
    ASSERT_EQ(::chown(host_.console_path.c_str(), 0, 0), 0);
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
    user_.reset();
  }

  void BindSocket(const fs::path& path, uid_t owner) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
  void Configure(const std::string& user) {
    host_.display.environment.push_back(std::string(ds::kWaylandSessionUserVariable) + "=" + user);
    host_.display.environment.push_back(std::string(ds::kWaylandRuntimeDirVariable) + "=" +
                                        runtime_.string());
    host_.display.environment.push_back(std::string(ds::kWaylandDisplayVariable) + "=wayland-0");
  }

  TempDir dir_;
  fs::path runtime_;
  std::unique_ptr<lumora::testing::throwaway_user::ThrowawayUser> user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int socket_ = -1;
  lumora::testing::stand_ins::LoginctlStandIn loginctl_;
  ds::Host host_;
};

TEST_F(DesktopSessionUser, ConfiguredWaylandSessionByNameOrUid) {
  BindSocket(runtime_ / "wayland-0", uid_);
  for (const std::string& user : {std::string(kUser), std::to_string(uid_)}) {
    ds::Host host = host_;
    host.display.environment.clear();
    host.display.environment.push_back(std::string(ds::kWaylandSessionUserVariable) + "=" + user);
    host.display.environment.push_back(std::string(ds::kWaylandRuntimeDirVariable) + "=" + runtime_.string());
    host.display.environment.push_back(std::string(ds::kWaylandDisplayVariable) + "=wayland-0");
    const auto got = ds::resolveLaunchUserSpec(host);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->source, ds::kSourceConfiguredWayland);
    EXPECT_EQ((*got)->uid, uid_);
    EXPECT_EQ((*got)->gid, gid_);
    EXPECT_EQ((*got)->env.at("USER"), kUser);
    EXPECT_EQ((*got)->env.at("HOME"), "/nonexistent");
    EXPECT_EQ((*got)->env.at("WAYLAND_DISPLAY"), "wayland-0");
    EXPECT_EQ((*got)->env.count("DISPLAY"), 0u);
  }
}

TEST_F(DesktopSessionUser, AnotherUsersSocketIsRefused) {
  BindSocket(runtime_ / "wayland-0", 0);
  Configure(kUser);
  const auto got = ds::resolveLaunchUserSpec(host_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "invalid configured Wayland session: Wayland display must be a socket owned by uid " +
                std::to_string(uid_));
  EXPECT_FALSE(ds::hasInteractiveUserSession(host_));
}

TEST_F(DesktopSessionUser, SessionAndConsoleOwnerComeFromTheUserDatabase) {
  // A session whose name is another user's: the uid decides.
  loginctl_.SetSessions("  5 " + std::to_string(uid_) + " x seat0\n");
  loginctl_.SetSession("5", "Active=yes\nUser=" + std::to_string(uid_) + "\nName=root\nType=wayland\n");
  fs::create_directories(host_.run_user_dir / std::to_string(uid_));
  auto got = ds::resolveLaunchUserSpec(host_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->source, ds::kSourceUser);
  EXPECT_EQ((*got)->uid, uid_);
  EXPECT_EQ((*got)->env.at("USER"), kUser);
  EXPECT_EQ((*got)->env.at("XDG_RUNTIME_DIR"), (host_.run_user_dir / std::to_string(uid_)).string());

  loginctl_.SetSessions("");
  ASSERT_EQ(::chown(host_.console_path.c_str(), uid_, gid_), 0);
  got = ds::resolveLaunchUserSpec(host_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->source, ds::kSourceConsole);
  EXPECT_EQ((*got)->uid, uid_);
  EXPECT_EQ((*got)->env.at("LOGNAME"), kUser);
}

}  // namespace
