// The task manager's endpoints of a serving App over the real local access
// control: the preference checks, listing, ending real child processes and
// the refusals. The reboot runs only where the real program is out of reach
// (not here).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_access/tests/api_fixture.hpp"

namespace lumora::app::task_manager_routes {
namespace {

using namespace local_access::api_test;

namespace prefs = foundation::preferences;

class TaskManagerApiTest : public ApiTest {
 protected:
  void StartWith(bool enabled, bool requireAuth) {
    Start({.preferences = [=](prefs::Preferences& p) {
      p.RemoteConsoleEnabled = enabled;
      p.SettingsRequireAuth = requireAuth;
    }});
  }
};

TEST_F(TaskManagerApiTest, ThePreferencesGateEveryEndpoint) {
  struct Case {
    bool enabled;
    bool requireAuth;
    std::string body;
  };
  const std::vector<Case> cases = {
      {false, true, "Remote administrative tools disabled\n"},
      {true, false, "Task manager requires settings authentication\n"},
  };
  StartWith(true, true);
  const Caller caller = SignIn({"task-manager.view", "task-manager.control", "system.reboot"});
  for (const Case& c : cases) {
    // The handlers read the preferences at each request.
    preferences_->Update([&c](prefs::Values& v) {
      v.RemoteConsoleEnabled = c.enabled;
      v.SettingsRequireAuth = c.requireAuth;
    });
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/task-manager"}, {"POST", "/task-manager/kill"}, {"POST", "/task-manager/reboot"}}) {
      const Reply reply = Http(method, path, "{}", caller);
      EXPECT_EQ(reply.status, 403) << path;
      EXPECT_EQ(reply.body, c.body) << path;
    }
  }
}

TEST_F(TaskManagerApiTest, ListsTheProcesses) {
  StartWith(true, true);
  EXPECT_EQ(Http("GET", "/task-manager", "", SignIn({"task-manager.control"})).status, 403);
  const Reply reply = Http("GET", "/task-manager", "", SignIn({"task-manager.view"}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(reply.body.back(), '\n');
  const nlohmann::json body = reply.json();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["total"], body["processes"].size());
  bool self = false;
  for (const auto& p : body["processes"]) self = self || p["pid"] == ::getpid();
  EXPECT_TRUE(self);
}

TEST_F(TaskManagerApiTest, KillEndsAProcessOrRefuses) {
  StartWith(true, true);
  const Caller caller = SignIn({"task-manager.control"});
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const Reply killed =
      Http("POST", "/task-manager/kill", nlohmann::json{{"pid", child}, {"force", true}}.dump(), caller);
  EXPECT_EQ(killed.status, 200) << killed.body;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(killed.json(), nlohmann::json::parse(R"({"success":true,"pid":)" + std::to_string(child) +
                                                 R"(,"generated":"0001-01-01T00:00:00Z"})"));

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"pid":0})", 400, "invalid pid\n"},
      {R"({"pid":-4})", 400, "invalid pid\n"},
      {R"({"pid":1})", 400, "protected process cannot be killed\n"},
      {nlohmann::json{{"pid", ::getpid()}}.dump(), 400, "runtime process cannot kill itself\n"},
      // The child is gone and reaped.
      {nlohmann::json{{"pid", child}}.dump(), 500, "task manager request failed\n"},
      {R"({"pid":)", 400, "Error parsing the data\n"},
      // Nested deeper than outside JSON may be; and over the route's limit.
      {R"({"pid":)" + std::to_string(child) + R"(,"x":)" + std::string(100, '[') + std::string(100, ']') +
           "}",
       400, "Error parsing the data\n"},
      {R"({"pid":)" + std::to_string(child) + R"(,"x":")" + std::string(70000, 'x') + "\"}", 413,
       "Request Entity Too Large\n"},
  };
  for (const Case& c : cases) {
    const Reply reply = Http("POST", "/task-manager/kill", c.body, caller);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
  }
}

}  // namespace
}  // namespace lumora::app::task_manager_routes
