#include "entry/desktop_sessions/desktop_sessions.hpp"
#include "entry/desktop_sessions/loginctl.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_launcher/run_process.hpp"
#include "testing/stand_ins/loginctl.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::entry::desktop_sessions {
namespace {
namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testing::stand_ins::LoginctlStandIn;
using testing::stand_ins::StandIns;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;
using Env = std::map<std::string, std::string>;

constexpr std::string_view kCookie = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherCookie = "fedcba9876543210fedcba9876543210";

std::string RealPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// A listening Unix socket bound at `path`, owned by `uid`.
class BoundSocket {
 public:
  BoundSocket(const fs::path& path, uid_t uid) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

void Chown(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

void WriteAuthority(const fs::path& file, const std::string& display, std::string_view cookie) {
  fs::create_directories(file.parent_path());
  const auto run = platform::process_launcher::RunProcess(
      {"xauth", "-f", file.string(), "add", display, ".", std::string(cookie)});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->output;
}

// One machine as the discovery sees it: a scripted login manager, a user
// database of three users, and the run, X11 socket, console and display
// manager places in a temporary directory. The X client tool is a stand-in
// that admits everyone unless the world uses the real one.
struct World {
  explicit World(bool real_xset = false) {
    for (const fs::path& p : {sockets, run_user, lightdm, var_lightdm}) fs::create_directories(p);
    WriteFile(console, "");
    Chown(console, 0);
    users = {{"1000", {"1000", "1000", "alice", (dir.path() / "home/alice").string()}},
             {"1001", {"1001", "1001", "bob", (dir.path() / "home/bob").string()}},
             {"1002", {"1002", "1002", "greeter", (dir.path() / "home/greeter").string()}},
             {"1003", {"1003", "bad", "badgid", (dir.path() / "home/badgid").string()}},
             {"0", {"0", "0", "root", "/root"}}};
    for (const auto& [uid, user] : users) fs::create_directories(user.home);
    if (!real_xset) tools.Add("xset", "exit 0\n");
    host = Host::System();
    host.display.environment = {"PATH=" + RealPath()};
    host.display.search_path = loginctl.dir().string() + ":" + tools.dir().string() + ":" + RealPath();
    host.display.x11_socket_dir = sockets;
    host.effective_uid = [] { return 0u; };
    host.lookup_user_by_id = [this](std::string_view uid) -> Result<UserRecord> {
      const auto it = users.find(std::string(uid));
      if (it == users.end()) return Fail(fmt::format(kUnknownUserId, uid));
      return it->second;
    };
    host.lookup_user_by_name = [this](std::string_view name) -> Result<UserRecord> {
      for (const auto& [uid, user] : users) {
        if (user.name == name) return user;
      }
      return Fail(fmt::format(kUnknownUser, name));
    };
    host.run_user_dir = run_user;
    host.console_path = console;
    host.lightdm_run_dir = lightdm;
    host.lightdm_var_run_dir = var_lightdm;
  }

  // Sessions listed in this order, each with its properties.
  void Sessions(const std::vector<std::pair<std::string, std::string>>& sessions) {
    std::string listing;
    for (const auto& [id, properties] : sessions) {
      listing += "  " + id + " 1000 alice seat0 tty2\n";
      loginctl.SetSession(id, properties);
    }
    loginctl.SetSessions(listing);
  }
  void Setenv(std::string_view name, std::string_view value) {
    host.display.environment.push_back(std::string(name) + "=" + std::string(value));
  }
  std::string Home(const std::string& uid) const { return users.at(uid).home; }

  TempDir dir;
  fs::path sockets = dir.path() / "x11";
  fs::path run_user = dir.path() / "run/user";
  fs::path console = dir.path() / "console";
  fs::path lightdm = dir.path() / "run/lightdm";
  fs::path var_lightdm = dir.path() / "var/run/lightdm";
  std::map<std::string, UserRecord> users;
  LoginctlStandIn loginctl;
  StandIns tools;
  Host host;
  std::vector<std::unique_ptr<BoundSocket>> bound;
};

// What a case expects of resolveLaunchUserSpec: a launchUserSpec from `source` for
// `uid` holding `env` (and none of `absent`), or the error `error`.
struct Expected {
  std::string source;
  std::uint32_t uid = 0;
  Env env;
  std::vector<std::string> absent;
  std::string error;
};

void ExpectSpec(const Result<std::optional<launchUserSpec>>& got, const Expected& want,
                const std::string& name) {
  if (!want.error.empty()) {
    ASSERT_FALSE(got.has_value()) << name << ": " << got->value_or(launchUserSpec{}).source;
    EXPECT_EQ(got.error().message(), want.error) << name;
    return;
  }
  ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
  ASSERT_TRUE(got->has_value()) << name;
  const launchUserSpec& launch = **got;
  EXPECT_EQ(launch.source, want.source) << name;
  EXPECT_EQ(launch.uid, want.uid) << name;
  EXPECT_EQ(launch.gid, want.uid) << name;
  for (const auto& [key, value] : want.env) {
    EXPECT_EQ(launch.env.count(key) ? launch.env.at(key) : "<absent>", value) << name << " " << key;
  }
  for (const std::string& key : want.absent) EXPECT_EQ(launch.env.count(key), 0u) << name << " " << key;
}

TEST(ResolveLaunchUserSpec, NotRootResolvesNobodyAndAsksNothing) {
  World world;
  world.Sessions({{"2", "Active=yes\nUser=1000\nType=wayland\n"}});
  world.host.effective_uid = [] { return 1000u; };
  const auto got = resolveLaunchUserSpec(world.host);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_THAT(world.loginctl.Calls(), IsEmpty());
}

TEST(ResolveLaunchUserSpec, SessionKinds) {
  const struct Case {
    std::string name;
    std::function<void(World&)> setup;
    Expected want;
    bool real_xset = false;
  } cases[] = {
      {"a tty session is skipped; the console owner is taken",
       [](World& w) {
         w.Sessions({{"1", "Active=yes\nState=active\nClass=user\nUser=1000\nType=tty\n"}});
         Chown(w.console, 1001);
       },
       {"console",
        1001,
        {{"HOME", "home/bob"}, {"USER", "bob"}, {"LOGNAME", "bob"}},
        {"DISPLAY", "XDG_SESSION_TYPE"}}},
      {"an x11 session without Display gets the only socket X0",
       [](World& w) {
         w.Sessions(
             {{"2", "Active=yes\nState=active\nClass=user\nUser=1000\nName=alice\nType=x11\nDisplay=\n"}});
         WriteFile(w.sockets / "X0", "");
         WriteFile(w.Home("1000") + "/.Xauthority", "cookie");
       },
       {"user",
        1000,
        {{"DISPLAY", ":0"},
         {"XDG_SESSION_TYPE", "x11"},
         {"XAUTHORITY", "home/alice/.Xauthority"},
         {"USER", "alice"}},
        {"WAYLAND_DISPLAY"}}},
      {"an x11 session without a usable authority is skipped for the greeter",
       [](World& w) {
         w.Sessions({{"2", "Active=yes\nUser=1000\nType=x11\nDisplay=:0\n"},
                     {"c1", "Active=yes\nClass=greeter\nUser=1002\nType=x11\nDisplay=:0\n"}});
         WriteFile(w.sockets / "X0", "");
       },
       {"greeter",
        1002,
        {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"USER", "greeter"}},
        {"XAUTHORITY"}}},
      {"an x11 session without a usable authority and no greeter leaves the console owner",
       [](World& w) {
         w.Sessions({{"2", "Active=yes\nUser=1000\nType=x11\nDisplay=:0\n"}});
         WriteFile(w.sockets / "X0", "");
         Chown(w.console, 1001);
       },
       {"console", 1001, {{"USER", "bob"}}, {"DISPLAY"}}},
      {"a wayland session takes the socket of its runtime directory",
       [](World& w) {
         w.Sessions({{"3", "Active=yes\nUser=1000\nType=Wayland\n"}});
         fs::create_directories(w.run_user / "1000");
         WriteFile(w.run_user / "1000/wayland-1", "");
         WriteFile(w.run_user / "1000/wayland-2", "");
       },
       {"user",
        1000,
        {{"XDG_SESSION_TYPE", "wayland"},
         {"WAYLAND_DISPLAY", "wayland-1"},
         {"XDG_RUNTIME_DIR", "run/user/1000"},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=run/user/1000/bus"}},
        {"DISPLAY", "XAUTHORITY"}}},
      {"inactive, closing, non-user and root sessions are passed over",
       [](World& w) {
         w.Sessions({{"4", "Active=no\nUser=1000\nType=wayland\n"},
                     {"5", "Active=yes\nState=closing\nUser=1000\nType=wayland\n"},
                     {"6", "Active=yes\nClass=manager\nUser=1000\nType=wayland\n"},
                     {"7", "Active=yes\nUser=0\nType=wayland\n"},
                     {"8", "Active=yes\nUser= \nType=wayland\n"},
                     {"9", "Active=Yes\nUser=1000\nType=wayland\n"},
                     {"10", "Active=yes\nState=active\nClass=user\nUser=1001\nType=wayland\n"}});
       },
       {"user", 1001, {{"USER", "bob"}}, {}}},
      {"malformed listing and property lines are skipped",
       [](World& w) {
         w.loginctl.SetSessions("garbage here\n  -p Active\n\n\t 7 1000 alice\n");
         w.loginctl.SetSession("7", "Active yes\n=\nActive=yes\n  User=1000  \nType=wayland\nnonsense\n");
       },
       {"user", 1000, {{"USER", "alice"}, {"XDG_SESSION_TYPE", "wayland"}}, {}}},
      {"bad uids never resolve",
       [](World& w) {
         w.Sessions({{"1", "Active=yes\nUser=abc\nType=wayland\n"},
                     {"2", "Active=yes\nUser=99999999999\nType=wayland\n"},
                     {"3", "Active=yes\nUser=-1000\nType=wayland\n"},
                     {"4", "Active=yes\nUser=+1000\nType=wayland\n"},
                     {"5", "Active=yes\nUser=1003\nType=wayland\n"}});  // its gid does not parse
       },
       {"", 0, {}, {}, std::string(kNoSessionFound)}},
      {"a uid missing from the user database is not taken as a namesake's",
       [](World& w) {
         w.Sessions({{"1", "Active=yes\nUser=1500\nName=alice\nType=wayland\n"}});
       },
       {"", 0, {}, {}, std::string(kNoSessionFound)}},
      {"a display x:y.z that no X tool can open gives no user session",
       [](World& w) {
         w.Sessions({{"1", "Active=yes\nUser=1000\nType=x11\nDisplay=x:y.z\n"}});
         WriteFile(w.Home("1000") + "/.Xauthority", "cookie");
       },
       {"", 0, {}, {}, std::string(kNoSessionFound)},
       true},
      {"the listing failing leaves the console owner",
       [](World& w) {
         WriteFile(w.loginctl.dir() / "loginctl", "#!/bin/sh\nexit 1\n");
         Chown(w.console, 1000);
       },
       {"console", 1000, {{"USER", "alice"}}, {}}},
  };
  for (const Case& c : cases) {
    World world(c.real_xset);
    c.setup(world);
    Expected want = c.want;
    for (auto& [key, value] : want.env) {
      if (value.starts_with("home/") || value.starts_with("run/"))
        value = (world.dir.path() / value).string();
      if (value.starts_with("unix:path=run/"))
        value = "unix:path=" + (world.dir.path() / value.substr(10)).string();
    }
    ExpectSpec(resolveLaunchUserSpec(world.host), want, c.name);
    // No listed id is ever passed where it would read as an option.
    for (const auto& call : world.loginctl.Calls()) {
      if (call.size() > 1 && call[0] == "show-session") {
        EXPECT_FALSE(call[1].starts_with("-")) << c.name;
      }
    }
  }
}

TEST(ResolveLaunchUserSpec, ConfiguredWaylandAllThreeOrNone) {
  const std::string all_set = fmt::format(kWaylandMustAllBeSet, kWaylandSessionUserVariable,
                                          kWaylandRuntimeDirVariable, kWaylandDisplayVariable);
  const std::string basename = fmt::format(kWaylandDisplayNotBasename, kWaylandDisplayVariable);
  const std::string absolute = fmt::format(kWaylandDirNotAbsolute, kWaylandRuntimeDirVariable);
  const std::string dir_owned = fmt::format(kWaylandDirNotOwned, 1000);
  const std::string socket_owned = fmt::format(kWaylandSocketNotOwned, 1000);
  // "R" stands for the runtime directory prepared below (owned by 1000,
  // holding the socket wayland-0 of 1000).
  const struct Case {
    std::string user, dir, display;
    std::string error;  // empty: a launchUserSpec
    std::function<void(World&, const fs::path&)> setup = nullptr;
  } cases[] = {
      {"alice", "", "", all_set},
      {"", "R", "", all_set},
      {" ", " ", "wayland-0", all_set},
      {"alice", "relative/dir", "wayland-0", absolute},
      {"alice", "/", "wayland-0", absolute},
      {"alice", "/run/..", "wayland-0", absolute},
      {"alice", "R", "..", basename},
      {"alice", "R", ".", basename},
      {"alice", "R", "../wayland-0", basename},
      {"alice", "R", "sub/wayland-0", basename},
      {"alice", "R", "a\\b", basename},
      {"mallory", "R", "wayland-0", "cannot resolve Wayland session user \"mallory\": unknown user mallory"},
      {"root", "R", "wayland-0", std::string(kWaylandUserRoot)},
      {"0", "R", "wayland-0", std::string(kWaylandUserRoot)},
      {"badgid", "R", "wayland-0", "invalid Wayland session gid \"bad\""},
      {"alice", "R/missing", "wayland-0",
       "cannot inspect Wayland runtime directory: lstat R/missing: no such file or directory"},
      {"alice", "R/link", "wayland-0", dir_owned,
       [](World&, const fs::path& r) { fs::create_directory_symlink(r, r / "link"); }},
      {"alice", "R/other", "wayland-0", dir_owned,
       [](World&, const fs::path& r) {
         fs::create_directories(r / "other");
         Chown(r / "other", 1001);
       }},
      {"alice", "R", "wayland-9",
       "cannot inspect Wayland display socket: lstat R/wayland-9: no such file or directory"},
      {"alice", "R", "wayland-link", socket_owned,
       [](World&, const fs::path& r) { fs::create_symlink(r / "wayland-0", r / "wayland-link"); }},
      {"alice", "R", "wayland-bob", socket_owned,
       [](World& w, const fs::path& r) {
         w.bound.push_back(std::make_unique<BoundSocket>(r / "wayland-bob", 1001));
       }},
      {"alice", "R", "wayland-file", socket_owned,
       [](World&, const fs::path& r) { WriteFile(r / "wayland-file", ""); }},
      {"alice", "R", "wayland-0", ""},
      {" 1000 ", "R/", " wayland-0 ", ""},
  };
  for (const Case& c : cases) {
    World world;
    // A user session that would resolve: a configured session never falls
    // back to it.
    world.Sessions({{"2", "Active=yes\nUser=1001\nType=wayland\n"}});
    const fs::path r = world.dir.path() / "session";
    fs::create_directories(r);
    Chown(r, 1000);
    world.bound.push_back(std::make_unique<BoundSocket>(r / "wayland-0", 1000));
    if (c.setup) c.setup(world, r);
    auto resolve = [&](std::string text) {
      for (std::size_t at; (at = text.find('R')) != std::string::npos && (at == 0 || text[at - 1] == ' ');) {
        text.replace(at, 1, r.string());
      }
      return text;
    };
    world.Setenv(kWaylandSessionUserVariable, c.user);
    world.Setenv(kWaylandRuntimeDirVariable, resolve(c.dir));
    world.Setenv(kWaylandDisplayVariable, c.display);
    const std::string name = c.user + "|" + c.dir + "|" + c.display;
    Expected want;
    if (c.error.empty()) {
      want = {"configured-wayland",
              1000,
              {{"XDG_SESSION_TYPE", "wayland"},
               {"WAYLAND_DISPLAY", "wayland-0"},
               {"XDG_RUNTIME_DIR", r.string()},
               {"HOME", world.Home("1000")},
               {"USER", "alice"},
               {"LOGNAME", "alice"}},
              {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}};
    } else {
      std::string error = c.error;
      if (const std::size_t at = error.find("lstat R"); at != std::string::npos)
        error.replace(at + 6, 1, r.string());
      want.error = fmt::format(kInvalidConfiguredWayland, error);
    }
    ExpectSpec(resolveLaunchUserSpec(world.host), want, name);
    EXPECT_THAT(world.loginctl.Calls(), IsEmpty()) << name;
    EXPECT_EQ(hasInteractiveUserSession(world.host), c.error.empty()) << name;
  }
}

TEST(ResolveLaunchUserSpec, ConfiguredWaylandTakesOnlyTheUsersOwnBus) {
  for (const uid_t bus_owner : {1000u, 1001u}) {
    World world;
    const fs::path r = world.dir.path() / "session";
    fs::create_directories(r);
    Chown(r, 1000);
    BoundSocket wayland(r / "wayland-0", 1000);
    BoundSocket bus(r / "bus", bus_owner);
    world.Setenv(kWaylandSessionUserVariable, "alice");
    world.Setenv(kWaylandRuntimeDirVariable, r.string());
    world.Setenv(kWaylandDisplayVariable, "wayland-0");
    Expected want{"configured-wayland", 1000, {}, {}};
    if (bus_owner == 1000) {
      want.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (r / "bus").string();
    } else {
      want.absent.push_back("DBUS_SESSION_BUS_ADDRESS");
    }
    ExpectSpec(resolveLaunchUserSpec(world.host), want, "bus of " + std::to_string(bus_owner));
  }
}

TEST(HasInteractiveUserSession, CountsOnlyUserSessions) {
  World world;
  Chown(world.console, 1001);
  world.Sessions({{"c1", "Active=yes\nClass=greeter\nUser=1002\nType=wayland\n"}});
  EXPECT_FALSE(hasInteractiveUserSession(world.host));  // greeter and console owner do not count
  world.Sessions({{"c1", "Active=yes\nClass=greeter\nUser=1002\nType=wayland\n"},
                  {"3", "Active=yes\nClass=user\nUser=1000\nType=wayland\n"}});
  EXPECT_TRUE(hasInteractiveUserSession(world.host));
}

TEST(DetectXDisplay, AsksTheLoginManagerThenTheSockets) {
  World world;
  for (const char* name : {"X", "X2", "X1"}) WriteFile(world.sockets / name, "");
  world.loginctl.SetUser("1000", "Display=:2\n");
  world.loginctl.SetUser("1001", "Display=:4\n");  // no socket X4
  world.loginctl.SetUser("1002", "Display=\n");
  EXPECT_EQ(detectXDisplay(world.host, "1000"), ":2");
  EXPECT_EQ(detectXDisplay(world.host, "1001"), ":1");
  EXPECT_EQ(detectXDisplay(world.host, "1002"), ":1");
  EXPECT_EQ(detectXDisplay(world.host, "1500"), ":1");  // unknown to the login manager
  EXPECT_EQ(detectXDisplay(world.host, "-h"), ":1");
  EXPECT_EQ(detectXDisplay(world.host, ""), ":1");
  EXPECT_EQ(world.loginctl.Calls().size(), 4u);  // neither "-h" nor "" was passed on
  fs::remove_all(world.sockets);
  EXPECT_EQ(detectXDisplay(world.host, ""), "");
}

TEST(IsXDisplayReachable, NeedsTheLocalSocketOnly) {
  World world;
  WriteFile(world.sockets / "X0", "");
  fs::create_directories(world.sockets / "X3");
  const struct {
    std::string display;
    bool reachable;
  } cases[] = {{":0", true},  {"0", true},    {":0.1", true},  {"host:7", true}, {"x:y.z", true},
               {":3", false}, {":9", false},  {":y.z", false}, {":", false},     {"", false},
               {"  ", false}, {":-0", false}, {":0x0", false}};
  for (const auto& c : cases) EXPECT_EQ(isXDisplayReachable(world.host, c.display), c.reachable) << c.display;
}

TEST(DetectWaylandDisplay, PrefersTheFirstTwoNames) {
  TempDir dir;
  EXPECT_EQ(detectWaylandDisplay(dir.path().string()), "");
  WriteFile(dir.path() / "wayland-b", "");
  WriteFile(dir.path() / "wayland-a.lock", "");
  EXPECT_EQ(detectWaylandDisplay(dir.path().string()), "wayland-a.lock");
  WriteFile(dir.path() / "wayland-1", "");
  EXPECT_EQ(detectWaylandDisplay(dir.path().string()), "wayland-1");
  WriteFile(dir.path() / "wayland-0", "");
  EXPECT_EQ(detectWaylandDisplay(dir.path().string()), "wayland-0");
  EXPECT_EQ(detectWaylandDisplay((dir.path() / "missing").string()), "");
}

TEST(DetectXAuthority, TakesTheFirstFileThatOpensTheDisplay) {
  World world(true);
  WriteAuthority(world.dir.path() / "server.auth", ":0", kCookie);
  testing::xvfb::PrivateXvfb server(24, (world.dir.path() / "server.auth").string());
  if (!server.Display()) GTEST_SKIP() << server.Problem();
  if (world.host.display.FindProgram("xset").empty())
    GTEST_SKIP() << "xset is not installed (x11-xserver-utils)";
  const std::string display = *server.Display();
  fs::create_symlink("/tmp/.X11-unix/X" + display.substr(1), world.sockets / ("X" + display.substr(1)));
  const std::string home = world.Home("1000");
  auto detect = [&] { return detectXAuthority(world.host, "1000", home, "alice", display); };

  EXPECT_EQ(detect(), "");
  const fs::path gdm = world.run_user / "1000/gdm/Xauthority";
  WriteAuthority(gdm, display, kOtherCookie);                   // exists, but the server refuses it
  fs::create_directories(world.run_user / "1000/.Xauthority");  // a directory
  WriteAuthority(world.var_lightdm / "root" / (display + ".0"), display, kCookie);  // a later name
  WriteAuthority(world.var_lightdm / "alice" / display, display, kCookie);
  EXPECT_EQ(detect(), (world.var_lightdm / "alice" / display).string());
  WriteAuthority(world.lightdm / "root" / display, display, kCookie);
  EXPECT_EQ(detect(), (world.lightdm / "root" / display).string());
  WriteAuthority(home + "/.Xauthority", display, kCookie);
  EXPECT_EQ(detect(), home + "/.Xauthority");
  WriteAuthority(gdm, display, kCookie);
  EXPECT_EQ(detect(), gdm.string());

  // The user session of that display is found with the gdm file.
  world.Sessions({{"2", "Active=yes\nUser=1000\nType=x11\nDisplay=" + display + "\n"}});
  ExpectSpec(resolveLaunchUserSpec(world.host),
             {"user", 1000, {{"DISPLAY", display}, {"XAUTHORITY", gdm.string()}}, {}}, "x11 user session");
}

TEST(DetectXAuthority, ADisplayNeverLeadsOutOfTheDisplayManagersDirectory) {
  World world;  // an X tool that admits everyone
  WriteFile(world.sockets / "X0", "");
  fs::create_directories(world.lightdm / "root");
  // Where the display manager's names would lead with these values.
  WriteFile(world.lightdm / "evil", "");
  WriteFile(world.dir.path() / "run/evil", "");
  WriteFile(world.dir.path() / ":0", "");
  for (const std::string display : {"../evil", "../../evil"}) {
    EXPECT_EQ(detectXAuthority(world.host, "1000", "", "alice", display), "") << display;
  }
  EXPECT_EQ(detectXAuthority(world.host, "1000", "", "../..", ":0"), "");
  testing::test_support::WriteFileWithParents(world.lightdm / "root/:0", "");
  EXPECT_EQ(detectXAuthority(world.host, "1000", "", "alice", "0"), (world.lightdm / "root/:0").string());
}

TEST(SelectUsableXAuthority, SkipsMissingEmptyAndDirectories) {
  TempDir dir;
  WriteFile(dir.path() / "refused", "");
  WriteFile(dir.path() / "good", "");
  std::vector<std::string> asked;
  const std::string got =
      selectUsableXAuthority({"", (dir.path() / "missing").string(), dir.path().string(),
                              (dir.path() / "refused").string(), (dir.path() / "good").string()},
                             [&](const std::string& path) {
                               asked.push_back(path);
                               return !path.ends_with("refused");
                             });
  EXPECT_EQ(got, (dir.path() / "good").string());
  EXPECT_EQ(asked.size(), 2u);
}

TEST(GetLoginctlProperties, FailuresAreReturned) {
  World world;
  world.loginctl.SetSession("2", "Active=yes\nA=b=c\n");
  const auto got = getLoginctlProperties(world.host, {"show-session", "2"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->at("A"), "b=c");
  const auto unknown = getLoginctlProperties(world.host, {"show-session", "9"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "exit status 1");
  // An answer far beyond the read limit is cut there, and the run still ends.
  std::string huge = "Active=yes\n";
  while (huge.size() < 3 * kMaxLoginctlOutput) huge += "Filler=" + std::string(100, 'x') + "\n";
  world.loginctl.SetSession("big", huge + "Late=1\n");
  const auto big = getLoginctlProperties(world.host, {"show-session", "big"});
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->at("Active"), "yes");
  EXPECT_EQ(big->count("Late"), 0u);
  world.host.display.search_path = world.tools.dir().string();
  const auto missing = getLoginctlProperties(world.host, {"show-session", "2"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"loginctl\": executable file not found in PATH");
}

TEST(ResolveLinuxConsoleOwnerSpec, NeedsANonRootOwner) {
  World world;
  EXPECT_EQ(resolveLinuxConsoleOwnerSpec(world.host).error().message(), kConsoleOwnerUnavailable);
  Chown(world.console, 1500);  // nobody in the user database
  EXPECT_EQ(resolveLinuxConsoleOwnerSpec(world.host).error().message(), "unknown userid 1500");
  fs::remove(world.console);
  EXPECT_EQ(resolveLinuxConsoleOwnerSpec(world.host).error().message(),
            "stat " + world.console.string() + ": no such file or directory");
}

}  // namespace
}  // namespace lumora::entry::desktop_sessions
