#include "app/update_notice/update_notice.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/logger/logger.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::update_notice {
namespace {

struct Sent {
  std::string command;
  nlohmann::json message;
  std::string error;
};

TEST(UpdateNoticeTest, AnIntegrityBreachIsASecurityEventWithoutItsText) {
  testing::test_support::LogCapture log;
  foundation::logger::SetDebug(true);
  std::vector<Sent> sent;
  const BroadcastFn broadcast = [&](std::string_view command, const nlohmann::json& message,
                                    std::string_view error) {
    sent.push_back({std::string(command), message, std::string(error)});
  };
  notifyUpdateIntegrityViolation("beta", " 2.0.0 ",
                                 Fail(Error("fetch with token=hunter2: new file hash mismatch after patch")),
                                 broadcast);
  foundation::logger::SetDebug(false);

  EXPECT_TRUE(log.HasLine("error",
                          "SECURITY_EVENT update_integrity_violation channel=beta version=2.0.0 "
                          "error=update integrity verification failed"))
      << log.Text();
  EXPECT_EQ(log.Count("new file hash mismatch"), 1) << "only in the detail line";
  EXPECT_EQ(log.Count("hunter2"), 0) << log.Text();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "security-event");
  EXPECT_EQ(
      sent[0].message,
      (nlohmann::json{{"type", "update-integrity-violation"}, {"channel", "beta"}, {"version", "2.0.0"}}));
  EXPECT_EQ(sent[0].error, "update integrity verification failed");
}

TEST(UpdateNoticeTest, OtherFailuresAreNoSecurityEvent) {
  testing::test_support::LogCapture log;
  int calls = 0;
  const BroadcastFn count = [&](std::string_view, const nlohmann::json&, std::string_view) { ++calls; };
  notifyUpdateIntegrityViolation("beta", "2.0.0", Fail(Error("connection refused")), count);
  notifyUpdateIntegrityViolation("beta", "2.0.0", Ok(), count);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(log.Count("SECURITY_EVENT"), 0);
}

}  // namespace
}  // namespace lumora::app::update_notice
