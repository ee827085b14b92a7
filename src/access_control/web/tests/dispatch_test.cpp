#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/web/web_access_control.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::access_control::web {
namespace {

namespace fs = std::filesystem;
using Mode = WebAccessControl::Mode;
using namespace std::chrono_literals;

// A data directory in each of the three modes.
std::shared_ptr<WebAccessControl> Open(const fs::path& dir, Mode mode,
                                       const std::shared_ptr<testing::fake_clock::FakeClock>& clock) {
  const auto config = [&] {
    WebAccessControlConfig c;
    c.DataPath = dir.string();
    c.Preferences = std::make_shared<foundation::preferences::Preferences>();
    c.Preferences->fileName = (dir / "preferences.env").string();
    c.Clock = clock;
    c.StoreOptions.durable = false;
    c.StoreOptions.lock_wait = 50ms;
    return c;
  };
  if (mode == Mode::kFailedClosed) {
    // A database whose key no longer opens it.
    auto first = WebAccessControl::Initialize(config());
    EXPECT_EQ(first->mode(), Mode::kActive);
    EXPECT_TRUE(first->Close());
    first.reset();
    std::ofstream(dir / "access-control.key", std::ios::trunc) << std::string(31, 'k');
  } else if (mode == Mode::kLegacy) {
    // No database, and none can be made: a directory where the key belongs.
    fs::create_directories(dir / "access-control.key");
  }
  auto la = WebAccessControl::Initialize(config());
  EXPECT_EQ(la->mode(), mode);
  return la;
}

http::Request Local(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.remote_addr = "127.0.0.1:40000";
  r.local_addr = "127.0.0.1:8080";
  r.host = "localhost:8080";
  return r;
}

struct Reply {
  int status;
  std::string body;
};

Reply Call(WebAccessControl& la, http::Request r) {
  const auto handlers = la.Handlers();
  std::string route = r.path;
  if (!handlers.contains(route)) route = route.substr(0, route.find('/', 1) + 1);
  http::BufferedResponse w;
  handlers.at(route)(w, r);
  return {w.status(), w.body()};
}

std::string Code(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : std::string();
}

struct Route {
  std::string path;
  std::vector<std::string> methods;
};

const std::vector<Route> kAuthRoutes = {
    {"/auth/config", {"GET"}},     {"/auth/me", {"GET"}},           {"/auth/login", {"GET", "POST"}},
    {"/auth/refresh", {"POST"}},   {"/auth/activity", {"POST"}},    {"/auth/logout", {"GET"}},
    {"/auth/logout-all", {"GET"}}, {"/auth/verify-token", {"GET"}}, {"/auth/change-password", {"POST"}},
};

class DispatchTest : public ::testing::TestWithParam<Mode> {
 protected:
  testing::test_support::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ = std::make_shared<testing::fake_clock::FakeClock>();
};

TEST_P(DispatchTest, OptionsAndForeignMethodsAreAnsweredBeforeTheMode) {
  auto la = Open(dir_.path(), GetParam(), clock_);
  for (const Route& route : kAuthRoutes) {
    SCOPED_TRACE(route.path);
    const Reply options = Call(*la, Local("OPTIONS", route.path));
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.body, "");
    for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
      if (std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end()) continue;
      EXPECT_EQ(Call(*la, Local(method, route.path)).status, 405) << method;
    }
  }
}

TEST_P(DispatchTest, EachRouteAnswersByTheMode) {
  auto la = Open(dir_.path(), GetParam(), clock_);
  for (const Route& route : kAuthRoutes) {
    for (const std::string& method : route.methods) {
      SCOPED_TRACE(method + " " + route.path);
      const Reply reply = Call(*la, Local(method, route.path));
      switch (GetParam()) {
        case Mode::kFailedClosed:
          if (route.path == "/auth/me") {
            EXPECT_EQ(reply.status, 501);
            EXPECT_EQ(Code(reply.body), "ERR_LEGACY_AUTH");
          } else {
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(Code(reply.body), "ERR_ACCESS_CONTROL_UNAVAILABLE");
          }
          break;
        case Mode::kLegacy:
          if (route.path == "/auth/me" || route.path == "/auth/change-password") {
            EXPECT_EQ(reply.status, 501);
            EXPECT_EQ(Code(reply.body), "ERR_LEGACY_AUTH");
          } else if (route.path == "/auth/login" && method == "POST") {
            EXPECT_EQ(reply.status, 500) << reply.body;  // no body to read
          } else {
            // No settings password is required on a fresh device.
            EXPECT_LT(reply.status, 300) << reply.body;
          }
          break;
        case Mode::kActive:
          // Anonymous: what needs a session says so, the rest answers.
          if (route.path == "/auth/activity" || route.path == "/auth/verify-token" ||
              route.path == "/auth/change-password" || route.path == "/auth/refresh") {
            EXPECT_EQ(reply.status, 401) << reply.body;
          } else if (route.path == "/auth/login" && method == "POST") {
            EXPECT_EQ(reply.status, 400) << reply.body;  // no body
          } else {
            EXPECT_LT(reply.status, 300) << reply.body;
          }
          break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DispatchTest,
                         ::testing::Values(Mode::kActive, Mode::kFailedClosed, Mode::kLegacy),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           switch (mode.param) {
                             case Mode::kActive:
                               return "Modern";
                             case Mode::kFailedClosed:
                               return "FailedClosed";
                             case Mode::kLegacy:
                               return "Legacy";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace lumora::access_control::web
