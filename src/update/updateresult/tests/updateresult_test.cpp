#include "update/updateresult/updateresult.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::update::updateresult {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_clock::FakeClock;
using testing::test_support::ReadFile;
using testing::test_support::TempDir;
using testing::test_support::WriteFile;

class UpdateResultsTest : public ::testing::Test {
 protected:
  UpdateResultsTest() { clock_.SetWallNow(std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 10h); }

  UpdateResults Results(std::string version = "1.4.0") {
    return UpdateResults({.dataPath = dir_.str(),
                          .currentVersion = std::move(version),
                          .clock = &clock_,
                          .random = [this](std::size_t n) -> Result<std::string> {
                            ++draws_;
                            return std::string(n, static_cast<char>(draws_));
                          }});
  }
  fs::path File() const { return dir_.path() / kResultFileName; }
  nlohmann::json Stored() const { return nlohmann::json::parse(ReadFile(File())); }

  TempDir dir_{"lumora-update-result-"};
  FakeClock clock_{FakeClock::Mode::kAutoAdvance};
  int draws_ = 0;
};

TEST_F(UpdateResultsTest, AttemptsOfOneConnectionChannelAndTargetShareOneId) {
  UpdateResults results = Results();
  const storedUpdateResult first = results.beginUpdateResult(" beta ", " 2.0.0 ", 7);
  EXPECT_EQ(first.result.id, "0101010101010101");
  EXPECT_EQ(first.result.status, "pending");
  EXPECT_EQ(first.result.channel, "beta");
  EXPECT_EQ(first.result.fromVersion, "1.4.0");

  clock_.Advance(29min);
  EXPECT_EQ(results.beginUpdateResult("beta", "2.0.0", 7).result.id, first.result.id);
  // An empty target takes the stored one over.
  const storedUpdateResult open = results.beginUpdateResult("beta", "", 7);
  EXPECT_EQ(open.result.id, first.result.id);
  EXPECT_EQ(open.result.targetVersion, "2.0.0");

  EXPECT_NE(results.beginUpdateResult("stable", "2.0.0", 7).result.id, first.result.id);
  const storedUpdateResult other = results.beginUpdateResult("stable", "2.0.0", 8);
  clock_.Advance(31min);
  EXPECT_NE(results.beginUpdateResult("stable", "2.0.0", 8).result.id, other.result.id);
}

TEST_F(UpdateResultsTest, TheFileIsOneCompactObjectAndTheGuardsFormReadsAlike) {
  UpdateResults results = Results();
  storedUpdateResult pending = results.beginUpdateResult("beta", "2.0.0", 7);
  const UpdateResult failed = results.finishUpdateResult(pending, kStatusFailed, Fail(Error("i/o timeout")));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(
      ReadFile(File()),
      R"({"id":"0101010101010101","status":"failed","code":"update-download-failed",)"
      R"("message":"The runtime could not download the update package.","channel":"beta",)"
      R"("fromVersion":"1.4.0","targetVersion":"2.0.0","timestamp":"2026-12-18T10:00:00Z","connectionId":7})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1)
      << "no temporary left";

  // The guard rewrites it sorted and indented, and may leave "code" empty.
  WriteFile(File(), R"({
  "channel": "beta",
  "code": "",
  "connectionId": 7,
  "id": "0101010101010101",
  "remoteReported": true,
  "status": "installed",
  "targetVersion": "2.0.0",
  "timestamp": "2026-12-18T10:00:00.5Z"
}
)");
  std::lock_guard lock(results.updateResultMu);
  auto read = results.readStoredUpdateResultLocked();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->result.id, failed.id);
  EXPECT_EQ(read->result.status, "installed");
  EXPECT_TRUE(read->result.code.empty());
  EXPECT_TRUE(read->remoteReported);
  EXPECT_EQ(read->connectionId, 7);
}

TEST(DecodeStoredUpdateResultTest, InvalidRecordsReadAsNoResult) {
  const std::string good = R"({"id":"a","status":"failed","timestamp":"2026-12-18T10:00:00Z"})";
  ASSERT_TRUE(DecodeStoredUpdateResult(good));
  EXPECT_TRUE(DecodeStoredUpdateResult(good + "\n{\"second\":1}")) << "only the first value is read";
  const std::string cases[] = {
      R"({"status":"failed","timestamp":"2026-12-18T10:00:00Z"})",
      R"({"id":"a","status":"failed"})",
      R"({"id":"a","timestamp":"0001-01-01T00:00:00Z"})",
      R"({"id":"a","timestamp":"1970-01-01T00:00:00Z"})",
      R"({"id":7,"timestamp":"2026-12-18T10:00:00Z"})",
      R"({"id":"a","timestamp":"2026-12-18T10:00:00Z","connectionId":"7"})",
      R"(["id"])",
      "not json",
      // Past the size limit the record is cut and no longer reads.
      R"({"id":"a","timestamp":"2026-12-18T10:00:00Z","message":")" + std::string(updateResultMaxBytes, 'x') +
          R"("})",
  };
  for (const std::string& text : cases) {
    auto read = DecodeStoredUpdateResult(text);
    ASSERT_FALSE(read) << text.substr(0, 80);
    EXPECT_EQ(read.error().message(), kErrInvalidResult);
  }
}

TEST_F(UpdateResultsTest, APendingResultOfTheRunningVersionReadsInstalled) {
  Results("1.4.0").beginUpdateResult("beta", "v2.0.0", 7);
  clock_.Advance(5min);
  UpdateResults restarted = Results("2.0.0");
  auto latest = restarted.latestUpdateResult();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, "installed");
  EXPECT_EQ(latest->timestamp, clock_.WallNow());
  EXPECT_EQ(Stored()["status"], "installed") << "written back";

  clock_.Advance(24h * 7 + 1s);
  EXPECT_FALSE(restarted.latestUpdateResult()) << "older than a week is not shown";
  fs::remove(File());
  EXPECT_FALSE(restarted.latestUpdateResult());
  EXPECT_FALSE(UpdateResults({.dataPath = " ", .clock = &clock_}).updateResultPath());
}

TEST(UpdateFailureForErrorTest, TheFirstFittingClassWins) {
  struct Case {
    Status error;
    std::string_view code;
  };
  const Case cases[] = {
      {Fail(Error("new file hash mismatch after patch")), kCodeIntegrity},
      {Fail(Error("update package manifest does not list x: permission denied")), kCodeIntegrity},
      {Fail(Error("update release is incompatible with this host: arch \"arm64\" is required")),
       kCodeIncompatible},
      {Fail(Error("update compatibility metadata is required")), kCodeIncompatible},
      {Fail(Error("staged runtime compatibility probe timed out")), kCodeIncompatible},
      {Fail(Error(
           "staged runtime platform \"linux-arm64\" does not match host update platform \"linux-arm\"")),
       kCodeIncompatible},
      {Fail(Error("download x: Permission Denied")), kCodePermission},
      {Fail(Error("rename: failed", std::make_error_code(std::errc::operation_not_permitted))),
       kCodePermission},
      {Fail(Error("GET \"https://r/x.zip\": i/o timeout")), kCodeDownload},
      {Fail(Error("bad http status from https://r: 502 Bad Gateway")), kCodeDownload},
      {Fail(Error("disk full")), kCodeInstallation},
      {Ok(), kCodeInstallation},
  };
  for (const Case& c : cases) {
    const UpdateResult failure = updateFailureForError(c.error);
    EXPECT_EQ(failure.code, c.code) << (c.error ? "no error" : c.error.error().message());
    EXPECT_EQ(failure.status, "failed");
    EXPECT_FALSE(failure.message.empty());
  }
}

TEST_F(UpdateResultsTest, AFailureAnsweredTwiceWithinAMinuteKeepsItsId) {
  UpdateResults results = Results();
  const Status error = Fail(Error("connection refused"));
  const UpdateResult stored =
      results.finishUpdateResult(results.beginUpdateResult("beta", "2.0.0", 0), kStatusFailed, error);
  clock_.Advance(30s);
  EXPECT_EQ(results.publicUpdateFailure(error).id, stored.id);
  EXPECT_EQ(results.publicUpdateFailure(error).channel, "beta");
  EXPECT_TRUE(results.publicUpdateFailure(Fail(Error("disk full"))).id.empty()) << "another code";
  clock_.Advance(31s);
  EXPECT_TRUE(results.publicUpdateFailure(error).id.empty());
}

struct Sent {
  std::int64_t connection;
  nlohmann::json data;
};

TEST_F(UpdateResultsTest, StoredFailuresAreReportedOnceWithTwoRetries) {
  struct Case {
    std::string what;
    std::vector<std::string> answers;  // "" for success
    std::size_t attempts;
    bool marked;
  };
  const Case cases[] = {
      {"success", {""}, 1, true},
      {"not found counts as reported", {"PUT connections/7: Connection Not Found"}, 1, true},
      {"third time lucky", {"HTTP 502", "HTTP 502", ""}, 3, true},
      {"never", {"HTTP 502", "HTTP 502", "HTTP 502"}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateResults results = Results();
    results.finishUpdateResult(results.beginUpdateResult("beta", "2.0.0", 7), kStatusFailed,
                               Fail(Error("x")));
    std::vector<Sent> sent;
    const std::size_t sleepsBefore = clock_.Sleeps().size();
    results.reportStoredUpdateFailure([&](std::int64_t id, const std::string& data) -> Status {
      sent.push_back({id, nlohmann::json::parse(data)});
      const std::string& answer = c.answers[sent.size() - 1];
      return answer.empty() ? Ok() : Fail(Error(answer));
    });
    ASSERT_EQ(sent.size(), c.attempts);
    EXPECT_EQ(sent[0].connection, 7);
    EXPECT_EQ(sent[0].data["error"], "update-installation-failed");
    EXPECT_EQ(sent[0].data["updateResult"]["status"], "failed");
    EXPECT_EQ(Stored().value("remoteReported", false), c.marked);
    const std::vector<std::chrono::nanoseconds> all = clock_.Sleeps();
    const std::vector<std::chrono::nanoseconds> sleeps(
        all.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), all.end());
    if (c.attempts == 3) {
      EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
    }

    // Reported once: a second run sends nothing more.
    const std::size_t before = sent.size();
    results.reportStoredUpdateFailure([&](std::int64_t, const std::string&) -> Status {
      sent.push_back({});
      return Ok();
    });
    EXPECT_EQ(sent.size(), before + (c.marked ? 0 : 1));
  }
}

TEST_F(UpdateResultsTest, OldRolledBackOrUnrequestedResultsAreNotReported) {
  int calls = 0;
  const ReportFn count = [&](std::int64_t, const std::string&) {
    ++calls;
    return Ok();
  };
  UpdateResults results = Results();
  results.finishUpdateResult(results.beginUpdateResult("beta", "2.0.0", 7), kStatusFailed, Fail(Error("x")));
  clock_.Advance(25h);
  results.reportStoredUpdateFailure(count);
  results.finishUpdateResult(results.beginUpdateResult("beta", "2.0.0", 7), kStatusRolledBack);
  results.reportStoredUpdateFailure(count);
  results.finishUpdateResult(results.beginUpdateResult("beta", "2.0.0", 0), kStatusFailed, Fail(Error("x")));
  results.reportStoredUpdateFailure(count);
  EXPECT_EQ(calls, 0);
}

TEST_F(UpdateResultsTest, ACloudRequestedFailureIsReportedAndMarked) {
  UpdateResults results = Results();
  const Status error = Fail(Error("new file signature mismatch after patch"));
  results.finishUpdateResult(results.beginUpdateResult("beta", "2.0.0", 7), kStatusFailed, error);
  std::vector<Sent> sent;
  results.manageUpdateError(7, error, [&](std::int64_t id, const std::string& data) {
    sent.push_back({id, nlohmann::json::parse(data)});
    return Ok();
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data["error"], "update-integrity-verification-failed");
  EXPECT_EQ(sent[0].data["message"], "The downloaded update package failed integrity verification.");
  EXPECT_EQ(sent[0].data["updateResult"]["id"], Stored()["id"]);
  EXPECT_EQ(Stored()["remoteReported"], true);
  results.manageUpdateError(0, error, [&](std::int64_t, const std::string&) {
    ADD_FAILURE() << "no connection, no report";
    return Ok();
  });
}

TEST_F(UpdateResultsTest, TheMonitorWaitsForItsConnectionsOutcome) {
  UpdateResults results = Results();
  using Step = UpdateResults::MonitorStep;
  EXPECT_EQ(results.monitorUpdateResultStep(0), Step::kDone);
  EXPECT_EQ(results.monitorUpdateResultStep(7), Step::kWait) << "nothing stored yet";
  storedUpdateResult pending = results.beginUpdateResult("beta", "2.0.0", 7);
  EXPECT_EQ(results.monitorUpdateResultStep(7), Step::kWait);
  EXPECT_EQ(results.monitorUpdateResultStep(8), Step::kWait) << "another connection's result";
  results.finishUpdateResult(pending, kStatusFailed, Fail(Error("x")));
  EXPECT_EQ(results.monitorUpdateResultStep(7), Step::kReport);
  results.finishUpdateResult(pending, kStatusInstalled);
  EXPECT_EQ(results.monitorUpdateResultStep(7), Step::kDone);
}

}  // namespace
}  // namespace lumora::update::updateresult
