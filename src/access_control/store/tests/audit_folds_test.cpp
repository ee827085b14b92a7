#include "access_control/store/audit_folds.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::access_control::store {
namespace {

using namespace std::chrono_literals;

const foundation::clock::SteadyTime kStart = foundation::clock::SteadyTime{} + 1h;

int serial = 0;

AuditEvent Refusal(std::string ip, std::string resource, std::string correlation = "") {
  AuditEvent e;
  e.ID = "id-" + std::to_string(++serial);
  e.SourceIP = std::move(ip);
  e.Action = "authorize";
  e.Resource = std::move(resource);
  e.Result = "denied";
  e.Reason = "ERR_UNAUTHORIZED";
  e.CorrelationID = std::move(correlation);
  return e;
}

TEST(AuditFoldsTest, RepeatsOfAKindBecomeOneSummaryAtTheEndOfTheirWindow) {
  AuditFolds folds;
  std::vector<AuditEvent> due;
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.1", "device.manage"), kStart, due));
  AuditEvent last;
  for (int i = 0; i < 3; ++i) {
    last = Refusal("192.0.2.1", "device.manage", "corr");
    EXPECT_FALSE(folds.Fold(last, kStart + std::chrono::seconds(i), due));
  }
  // Another address, another resource and another reason are other kinds.
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.2", "device.manage"), kStart, due));
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.1", "audit.view"), kStart, due));
  AuditEvent csrf = Refusal("192.0.2.1", "device.manage");
  csrf.Reason = "invalid csrf token";
  EXPECT_TRUE(folds.Fold(csrf, kStart, due));
  EXPECT_EQ(folds.size(), 4u);

  folds.Expire(kStart + kAuditFoldWindow - 1ns, due);
  EXPECT_TRUE(due.empty());
  folds.Expire(kStart + kAuditFoldWindow, due);
  ASSERT_EQ(due.size(), 1u) << "a kind without repeats leaves no summary";
  EXPECT_EQ(due[0].Count, 3u);
  EXPECT_EQ(due[0].ID, last.ID);
  EXPECT_EQ(due[0].SourceIP, "192.0.2.1");
  EXPECT_EQ(due[0].Resource, "device.manage");
  EXPECT_EQ(due[0].CorrelationID, "corr");
  EXPECT_EQ(folds.size(), 0u);

  // The next one opens a new window and is recorded again.
  due.clear();
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.1", "device.manage"), kStart + kAuditFoldWindow, due));
  EXPECT_TRUE(due.empty());
}

TEST(AuditFoldsTest, ASummaryKeepsOnlyWhatItsEventsHaveInCommon) {
  AuditFolds folds({.max_entries = 1, .max_kinds_per_address = 1});
  std::vector<AuditEvent> due;
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.1", "a"), kStart, due));
  // Past the caps: by address without the resource, then by kind alone.
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.2", "b", "c1"), kStart, due));
  EXPECT_FALSE(folds.Fold(Refusal("192.0.2.3", "b", "c1"), kStart, due));
  EXPECT_FALSE(folds.Fold(Refusal("192.0.2.4", "c", "c1"), kStart, due));
  folds.Expire(kStart + kAuditFoldWindow, due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Count, 2u);
  EXPECT_EQ(due[0].SourceIP, "");
  EXPECT_EQ(due[0].Resource, "");
  EXPECT_EQ(due[0].CorrelationID, "c1");
  EXPECT_EQ(due[0].Action, "authorize");
  EXPECT_EQ(due[0].Result, "denied");
  EXPECT_EQ(due[0].Reason, "ERR_UNAUTHORIZED");
}

// A peer that varies what it sends cannot grow the table or push another
// peer's kinds out of it, and what it sends still folds.
TEST(AuditFoldsTest, TheTableStaysBoundedAndNoPeerEvictsAnother) {
  AuditFolds folds({.max_entries = 8, .max_kinds_per_address = 2, .max_text_bytes = 16});
  std::vector<AuditEvent> due;
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.9", "mine"), kStart, due));
  int recorded = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i % 200);
    if (folds.Fold(Refusal(ip, "user-" + std::to_string(i)), kStart, due)) ++recorded;
  }
  EXPECT_LE(folds.size(), 8u + 1u);
  EXPECT_LE(recorded, 9);
  EXPECT_FALSE(folds.Fold(Refusal("192.0.2.9", "mine"), kStart, due)) << "still in the table";
  EXPECT_TRUE(due.empty());

  // A resource too long to be a key folds by address, and a summary keeps
  // no long text.
  AuditFolds fresh({.max_text_bytes = 16});
  const std::string longText(17, 'x');
  EXPECT_TRUE(fresh.Fold(Refusal("192.0.2.1", longText), kStart, due));
  EXPECT_FALSE(fresh.Fold(Refusal("192.0.2.1", longText, longText), kStart, due));
  EXPECT_FALSE(fresh.Fold(Refusal("192.0.2.1", longText, longText), kStart, due));
  EXPECT_EQ(fresh.size(), 1u);
  fresh.Drain(due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Count, 2u);
  EXPECT_EQ(due[0].Resource, "");
  EXPECT_EQ(due[0].CorrelationID, "");
  EXPECT_EQ(due[0].SourceIP, "192.0.2.1");
}

TEST(AuditFoldsTest, DrainGivesTheCountsSoFarAndForgetDropsThem) {
  AuditFolds folds;
  std::vector<AuditEvent> due;
  EXPECT_TRUE(folds.Fold(Refusal("192.0.2.1", "r"), kStart, due));
  EXPECT_FALSE(folds.Fold(Refusal("192.0.2.1", "r"), kStart, due));
  EXPECT_FALSE(folds.Fold(Refusal("192.0.2.1", "r"), kStart, due));
  folds.Drain(due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Count, 2u);
  due.clear();
  folds.Drain(due);
  EXPECT_TRUE(due.empty()) << "nothing new was counted";

  // The window stays open and counts again.
  EXPECT_FALSE(folds.Fold(Refusal("192.0.2.1", "r"), kStart + 1s, due));
  folds.Forget();
  folds.Expire(kStart + kAuditFoldWindow, due);
  EXPECT_TRUE(due.empty());
  EXPECT_EQ(folds.size(), 0u);
}

}  // namespace
}  // namespace lumora::access_control::store
