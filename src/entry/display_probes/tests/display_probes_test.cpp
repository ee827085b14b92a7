#include "entry/display_probes/display_probes.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_launcher/run_process.hpp"
#include "testing/stand_ins/stand_ins.hpp"
#include "testing/test_support/test_support.hpp"
#include "testing/xvfb/xvfb.hpp"

namespace lumora::entry::display_probes {
namespace {
namespace fs = std::filesystem;
using testing::stand_ins::StandIns;
using testing::test_support::TempDir;

constexpr std::string_view kCookie = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherCookie = "fedcba9876543210fedcba9876543210";

// A listening Unix socket bound at `path`, as a compositor leaves it.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    text.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

// Writes an X authority file holding `cookie` for `display` with xauth.
void WriteAuthority(const fs::path& file, const std::string& display, std::string_view cookie) {
  const auto run = platform::process_launcher::RunProcess(
      {"xauth", "-f", file.string(), "add", display, ".", std::string(cookie)});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->output;
}

std::string RealPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

TEST(NormalizeDisplayForX11, GivesBareNumbersAColon) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},        {"  ", ""},      {"0", ":0"},          {" 0 ", ":0"},
      {"1.0", ":1.0"}, {":2", ":2"},    {"host:0", "host:0"}, {"x:y.z", "x:y.z"},
      {"abc", "abc"},  {"1.a", ":1.a"}, {"a.1", "a.1"},       {".0", ".0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDisplayForX11(c.in), c.out) << "'" << c.in << "'";
}

TEST(CanUseWaylandDisplay, NeedsASocketWhereTheNameLeads) {
  TempDir dir;
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  BoundSocket socket(runtime / "wayland-0");
  testing::test_support::WriteFile(runtime / "wayland-file", "not a socket");
  fs::create_symlink(runtime / "wayland-0", runtime / "wayland-link");
  const Host host;
  const std::string abs = (runtime / "wayland-0").string();
  const struct {
    std::string runtime_dir, display;
    bool usable;
  } cases[] = {
      {runtime.string(), "wayland-0", true},
      {" " + runtime.string() + " ", " wayland-0 ", true},
      {"", "wayland-0", false},  // a bare name needs the runtime directory
      {"", abs, true},           // an absolute name needs none
      {"/nonexistent", abs, true},
      {runtime.string(), "", false},
      {runtime.string(), "wayland-9", false},
      {runtime.string(), "wayland-file", false},
      {runtime.string(), "wayland-link", true},  // links are followed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canUseWaylandDisplay(host, c.runtime_dir, c.display), c.usable)
        << c.runtime_dir << " " << c.display;
  }
}

// The X client tools are stand-ins here that record how they were run.
class X11ToolChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sockets_);
    testing::test_support::WriteFile(sockets_ / "X5", "");
    fs::create_directories(sockets_ / "X6");
    testing::test_support::WriteFile(authority_, "cookie");
    host_.x11_socket_dir = sockets_;
    host_.search_path = tools_.dir().string();
    host_.environment = {"PATH=/nowhere", "DISPLAY=:99", "XAUTHORITY=/elsewhere", "KEEP=1"};
  }
  void AddTool(std::string_view name, int exit_code) {
    tools_.Add(name, "echo \"$DISPLAY $XAUTHORITY $KEEP\" >> \"${0%/*}/" + std::string(name) +
                         ".env\"\nexit " + std::to_string(exit_code) + "\n");
  }
  std::string Env(std::string_view name) {
    return testing::test_support::ReadFile(tools_.dir() / (std::string(name) + ".env"));
  }

  TempDir dir_;
  fs::path sockets_ = dir_.path() / "x11";
  fs::path authority_ = dir_.path() / "auth";
  StandIns tools_;
  Host host_;
};

TEST_F(X11ToolChoice, LocalChecksComeBeforeAnyTool) {
  AddTool("xset", 0);
  const std::string auth = authority_.string();
  const struct {
    std::string display, authority;
    bool usable;
  } cases[] = {
      {":5", auth, true},
      {"5", auth, true},
      {":5.0", auth, true},
      {":7", auth, false},  // no socket X7
      {":6", auth, false},  // X6 is a directory
      {":y.z", auth, false},
      {":", auth, false},
      {"", auth, false},
      {":5", (dir_.path() / "missing").string(), false},
      {":5", dir_.path().string(), false},  // a directory is no authority file
  };
  for (const auto& c : cases) {
    const std::size_t before = tools_.Calls("xset").size();
    EXPECT_EQ(canUseX11Display(host_, c.display, c.authority), c.usable) << c.display << " " << c.authority;
    EXPECT_EQ(tools_.Calls("xset").size() - before, c.usable ? 1u : 0u) << c.display;
  }
  EXPECT_THAT(tools_.Calls("xset"), ::testing::Each(std::vector<std::string>{"q"}));
  // The display and the authority file replace the process's own.
  EXPECT_THAT(testing::test_support::SplitLines(Env("xset")), ::testing::Each(::testing::StartsWith(":5")));
  EXPECT_THAT(Env("xset"), ::testing::HasSubstr(":5.0 " + auth + " 1"));
}

TEST_F(X11ToolChoice, AHostDisplaySkipsTheSocketCheck) {
  AddTool("xset", 0);
  EXPECT_TRUE(canUseX11Display(host_, "remote:3", authority_.string()));
  EXPECT_TRUE(canUseX11Display(host_, "x:y.z", authority_.string()));
  EXPECT_EQ(Env("xset"), "remote:3 " + authority_.string() + " 1\nx:y.z " + authority_.string() + " 1\n");
  EXPECT_FALSE(canUseX11Display(host_, "remote:3", ""));  // still needs an authority file
}

TEST_F(X11ToolChoice, XsetDecidesElseXdpyinfoElseUnusable) {
  EXPECT_FALSE(canUseX11Display(host_, ":5", authority_.string()));  // neither tool
  AddTool("xdpyinfo", 0);
  EXPECT_TRUE(canUseX11Display(host_, ":5", authority_.string()));
  EXPECT_THAT(tools_.Calls("xdpyinfo"), ::testing::ElementsAre(std::vector<std::string>{"-display", ":5"}));
  AddTool("xset", 1);
  EXPECT_FALSE(canUseX11Display(host_, ":5", authority_.string()));  // xset's failure decides
  EXPECT_EQ(tools_.Calls("xdpyinfo").size(), 1u);
}

TEST_F(X11ToolChoice, HomeAuthorityStandsInForAMissingOne) {
  AddTool("xset", 0);
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  host_.environment.push_back("HOME=" + home.string());
  EXPECT_FALSE(canUseX11Display(host_, ":5", ""));
  testing::test_support::WriteFile(home / ".Xauthority", "cookie");
  EXPECT_TRUE(canUseX11Display(host_, ":5", "  "));
  EXPECT_THAT(Env("xset"), ::testing::HasSubstr(":5 " + (home / ".Xauthority").string()));
}

// A real X server that admits only the holders of its cookie, and the real
// xset.
class RealX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAuthority(server_auth_, ":0", kCookie);
    server_ = std::make_unique<testing::xvfb::PrivateXvfb>(24, server_auth_.string());
    if (!server_->Display()) GTEST_SKIP() << server_->Problem();
    display_ = *server_->Display();
    WriteAuthority(good_, display_, kCookie);
    WriteAuthority(wrong_, display_, kOtherCookie);
    host_ = Host::System();
    host_.environment = {"PATH=" + RealPath(), "HOME=" + (dir_.path() / "nohome").string()};
    host_.search_path = RealPath();
    if (host_.FindProgram("xset").empty()) GTEST_SKIP() << "xset is not installed (x11-xserver-utils)";
  }

  TempDir dir_;
  fs::path server_auth_ = dir_.path() / "server.auth";
  fs::path good_ = dir_.path() / "good.auth";
  fs::path wrong_ = dir_.path() / "wrong.auth";
  std::unique_ptr<testing::xvfb::PrivateXvfb> server_;
  std::string display_;
  Host host_;
};

TEST_F(RealX11, OnlyTheRightCookieOpensTheDisplay) {
  EXPECT_TRUE(canUseX11Display(host_, display_, good_.string()));
  EXPECT_TRUE(canUseX11Display(host_, display_.substr(1), good_.string()));  // "N" is ":N"
  EXPECT_FALSE(canUseX11Display(host_, display_, wrong_.string()));
  EXPECT_FALSE(canUseX11Display(host_, display_, ""));
}

TEST_F(RealX11, XdpyinfoServesWithoutXset) {
  const fs::path tools = dir_.path() / "tools";
  fs::create_directories(tools);
  const fs::path xdpyinfo = Host::System().FindProgram("xdpyinfo");
  if (xdpyinfo.empty()) GTEST_SKIP() << "xdpyinfo is not installed (x11-utils)";
  fs::create_symlink(xdpyinfo, tools / "xdpyinfo");
  host_.search_path = tools.string();
  EXPECT_TRUE(canUseX11Display(host_, display_, good_.string()));
  EXPECT_FALSE(canUseX11Display(host_, display_, wrong_.string()));
}

TEST(RealX11Open, AServerThatAdmitsEveryoneStillNeedsAnAuthorityFile) {
  const std::optional<std::string> display = testing::xvfb::XvfbDisplay();
  if (!display) GTEST_SKIP() << testing::xvfb::XvfbProblem();
  TempDir dir;
  Host host = Host::System();
  host.environment = {"PATH=" + RealPath(), "HOME=" + dir.path().string()};
  EXPECT_FALSE(canUseX11Display(host, *display, ""));
  testing::test_support::WriteFile(dir.path() / ".Xauthority", "");
  EXPECT_TRUE(canUseX11Display(host, *display, ""));
}

TEST_F(RealX11, TrayFollowsTheSwitchAndTheDisplays) {
  const fs::path runtime = dir_.path() / "run";
  fs::create_directories(runtime);
  BoundSocket wayland(runtime / "wayland-0");
  const std::string path = "PATH=" + RealPath();
  const std::string good = "XAUTHORITY=" + good_.string();
  const std::string x11 = "DISPLAY=" + display_;
  const std::string xdg = "XDG_RUNTIME_DIR=" + runtime.string();
  const struct {
    std::vector<std::string> env;
    bool tray;
    std::string line;  // the info line logged, if any
  } cases[] = {
      {{path, x11, good}, true, ""},
      {{path, x11, good, "ZK_LUMORA_NO_TRAY=1"}, false, ""},
      {{path, x11, good, "ZK_LUMORA_NO_TRAY=true"}, true, ""},
      {{path, x11, good, "ZK_LUMORA_NO_TRAY= 1"}, true, ""},
      {{path, xdg, "WAYLAND_DISPLAY=wayland-0"}, true, ""},
      {{path, "WAYLAND_DISPLAY=wayland-0"},
       false,
       "Skipping tray initialization: Wayland display wayland-0 is not usable"},
      {{path, xdg, "WAYLAND_DISPLAY=wayland-7", x11, good}, true, ""},  // X11 after a failed Wayland
      {{path, xdg, "WAYLAND_DISPLAY=wayland-7", x11, "XAUTHORITY=" + wrong_.string()},
       false,
       "Skipping tray initialization: display " + display_ + " is not usable"},
      {{path, x11}, false, "Skipping tray initialization: display " + display_ + " is not usable"},
      {{path}, false, ""},
  };
  for (const auto& c : cases) {
    testing::test_support::LogCapture log;
    host_.environment = c.env;
    host_.environment.push_back("HOME=" + (dir_.path() / "nohome").string());
    EXPECT_EQ(shouldInitTray(host_), c.tray) << ::testing::PrintToString(c.env);
    if (c.line.empty()) {
      EXPECT_EQ(log.Count("Skipping tray initialization"), 0) << log.Text();
    } else {
      EXPECT_TRUE(log.HasLine("info", c.line)) << log.Text();
    }
  }
}

}  // namespace
}  // namespace lumora::entry::display_probes
