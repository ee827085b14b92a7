#include "entry/admin_console/admin_console.hpp"

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_control/store/store.hpp"
#include "foundation/clock/clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::admin_console {
namespace {

namespace store = access_control::store;

// A data directory whose store was created (and closed) by a first start.
class ShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        store::Store::Open(dir_.str(), {}, {.clock = foundation::clock::SystemClock(), .durable = false});
    ASSERT_TRUE(opened) << opened.error().message();
    auto pw = (*opened)->InitialAdminPassword();
    ASSERT_TRUE(pw) << pw.error().message();
    password_ = *pw;
    ASSERT_TRUE((*opened)->Close());
  }

  ShowRequest Terminal() const { return ShowRequest{.dataPath = dir_.str(), .stdoutIsTerminal = true}; }

  testing::test_support::TempDir dir_;
  std::string password_;
};

TEST(InitialPasswordHint, NamesTheCommandWithShellSafeWords) {
  struct Case {
    std::string executable;
    std::string data;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"/opt/zk/bin/zk-lumora-runtime", "/var/lib/zk",
       "DATA_PATH=/var/lib/zk /opt/zk/bin/zk-lumora-runtime -show-initial-admin-password"},
      {"/home/a b/rt", "/tmp/it's", "DATA_PATH='/tmp/it'\\''s' '/home/a b/rt' -show-initial-admin-password"},
      {"", "/d;rm -rf ~", "DATA_PATH='/d;rm -rf ~' zk-lumora-runtime -show-initial-admin-password"},
  };
  for (const auto& c : cases) {
    const std::string hint = initialPasswordHint(c.executable, c.data);
    EXPECT_TRUE(hint.ends_with("run in a terminal: " + c.command)) << hint;
    EXPECT_NE(hint.find("\"admin\""), std::string::npos) << hint;
  }
}

TEST_F(ShowTest, PrintsTheGeneratedPasswordToAPlainTerminalOnly) {
  struct Case {
    const char* what;
    std::function<void(ShowRequest&)> change;
    int status;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"terminal", [](ShowRequest&) {}, 0, true},
      {"not a terminal", [](ShowRequest& r) { r.stdoutIsTerminal = false; }, 1, false},
      {"with -reset-local-admin", [](ShowRequest& r) { r.resetLocalAdmin = true; }, 1, false},
      {"service control", [](ShowRequest& r) { r.serviceControlMode = true; }, 1, false},
      {"from the service", [](ShowRequest& r) { r.fromService = true; }, 1, false},
      {"privileged helper", [](ShowRequest& r) { r.privilegedHelper = true; }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShowRequest request = Terminal();
    c.change(request);
    std::ostringstream out, err;
    EXPECT_EQ(showInitialAdminPassword(request, out, err), c.status);
    if (c.shown) {
      EXPECT_EQ(out.str(), std::string(kAdministratorLine) + "\n" + password_ + "\n");
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), std::string(kShowRefused) + "\n");
    }
  }
}

TEST_F(ShowTest, AChangedPasswordOrAnotherDirectoryIsUnavailable) {
  testing::test_support::TempDir empty;
  ShowRequest elsewhere = Terminal();
  elsewhere.dataPath = empty.str();
  {
    auto opened =
        store::Store::Open(dir_.str(), {}, {.clock = foundation::clock::SystemClock(), .durable = false});
    ASSERT_TRUE(opened);
    // A running runtime holds the store: the password is not read then.
    std::ostringstream out, err;
    EXPECT_EQ(showInitialAdminPassword(Terminal(), out, err), 1);
    EXPECT_EQ(err.str(), std::string(kShowUnavailable) + "\n");
    auto admin = (*opened)->UserByUsername("admin");
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*opened)->SetPassword(admin->ID, "Another-horse-7", false));
    ASSERT_TRUE((*opened)->Close());
  }
  for (const ShowRequest& request : {Terminal(), elsewhere}) {
    SCOPED_TRACE(request.dataPath);
    std::ostringstream out, err;
    EXPECT_EQ(showInitialAdminPassword(request, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), std::string(kShowUnavailable) + "\n");
  }
}

}  // namespace
}  // namespace lumora::entry::admin_console
