#include "update/updatecheck/updatecheck.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::update::updatecheck {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using selfupdate::ChannelResults;
using selfupdate::Info;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::fake_clock::FakeClock;
using testing::test_support::Scaled;
using namespace std::chrono_literals;

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

Info Release(std::string version) {
  Info info;
  info.version = std::move(version);
  info.path = "zk-" + info.version + ".zip";
  info.sha256 = std::string(32, '\7');
  return info;
}

std::vector<std::string> Keys(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// A catalogue whose answers the test gives one by one. A fetch may be held
// until the test opens its gate.
struct ScriptedCatalogue {
  std::atomic<int> fetches{0};
  std::mutex mu;
  std::deque<ChannelResults<Info>> answers;  // guarded by mu
  std::shared_ptr<Gate> gate;                // set: each fetch waits for one open
  std::stop_token last_context;              // guarded by mu

  static asio::awaitable<ChannelResults<Info>> Fetch(ScriptedCatalogue* self, std::stop_token context) {
    ++self->fetches;
    {
      std::lock_guard lock(self->mu);
      self->last_context = context;
    }
    if (self->gate) co_await self->gate->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(self->mu);
    if (self->answers.empty()) co_return ChannelResults<Info>{};
    auto answer = std::move(self->answers.front());
    self->answers.pop_front();
    co_return answer;
  }

  FetchFunc Func() {
    return [this](std::stop_token context) { return Fetch(this, std::move(context)); };
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~CheckerTest() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  std::unique_ptr<Checker> Make() {
    Snapshot initial;
    initial.Status.AutomaticChecks = true;
    initial.Status.IntervalSeconds = kCheckInterval.count();
    return std::make_unique<Checker>(catalogue_.Func(), clock_, kMinFetchInterval, std::move(initial));
  }

  std::future<Snapshot> Spawn(Checker& checker, std::stop_token context = {}) {
    return asio::co_spawn(io_, checker.Refresh(std::move(context)), asio::use_future);
  }

  Snapshot Wait(std::future<Snapshot> future) {
    if (future.wait_for(Scaled(10s)) != std::future_status::ready) {
      ADD_FAILURE() << "refresh did not finish in time";
      return {};
    }
    return future.get();
  }

  Snapshot RefreshNow(Checker& checker, std::stop_token context = {}) {
    return Wait(Spawn(checker, std::move(context)));
  }

  // Runs `step` on the io thread after everything posted before it.
  void OnIoThread(std::function<void()> step) {
    std::promise<void> done;
    asio::post(io_, [&] {
      step();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(Scaled(10s)), std::future_status::ready);
  }

  void Open() { catalogue_.gate->try_send(boost::system::error_code{}); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  ScriptedCatalogue catalogue_;
};

TEST_F(CheckerTest, ConcurrentRefreshesShareOneFetch) {
  auto checker = Make();
  catalogue_.gate = std::make_shared<Gate>(io_, 1);
  catalogue_.answers.push_back({.values = {{"stable", Release("1.10.0")}}, .errors = {}});

  auto first = Spawn(*checker);
  auto second = Spawn(*checker);
  OnIoThread([&] {
    // Both have started: one fetches, the other waits for it.
    EXPECT_EQ(catalogue_.fetches, 1);
    EXPECT_NE(second.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(checker->Current().Status.Checking);
    Open();
  });
  const Snapshot a = Wait(std::move(first));
  const Snapshot b = Wait(std::move(second));
  EXPECT_EQ(catalogue_.fetches, 1);
  EXPECT_THAT(Keys(a.Available), ElementsAre("stable"));
  EXPECT_THAT(Keys(b.Available), ElementsAre("stable"));
  EXPECT_EQ(b.Available.at("stable").version, "1.10.0");
  EXPECT_FALSE(a.Status.Checking);
  EXPECT_FALSE(b.Status.Checking);
  EXPECT_EQ(a.Status.LastSuccessAt, b.Status.LastSuccessAt);
  // The fetch's own context has ended with it.
  std::lock_guard lock(catalogue_.mu);
  EXPECT_TRUE(catalogue_.last_context.stop_requested());
}

TEST_F(CheckerTest, WaiterWhoseContextEndsGetsTheCachedSnapshot) {
  auto checker = Make();
  catalogue_.gate = std::make_shared<Gate>(io_, 1);
  std::stop_source impatient;
  std::stop_source owner;

  auto fetching = Spawn(*checker, owner.get_token());
  auto waiting = Spawn(*checker, impatient.get_token());
  OnIoThread([&] { impatient.request_stop(); });
  const Snapshot early = Wait(std::move(waiting));
  EXPECT_TRUE(early.Status.Checking);
  EXPECT_EQ(catalogue_.fetches, 1);
  {
    // The waiter's end does not reach the fetch; its caller's end does.
    std::lock_guard lock(catalogue_.mu);
    EXPECT_FALSE(catalogue_.last_context.stop_requested());
    owner.request_stop();
    EXPECT_TRUE(catalogue_.last_context.stop_requested());
  }

  Open();
  EXPECT_FALSE(Wait(std::move(fetching)).Status.Checking);
}

TEST_F(CheckerTest, AbandonedFetchLeavesTheCheckerIdle) {
  auto checker = Make();
  {
    asio::io_context doomed;
    catalogue_.gate = std::make_shared<Gate>(doomed, 1);
    asio::co_spawn(doomed, checker->Refresh({}), asio::detached);
    doomed.poll();
    EXPECT_EQ(catalogue_.fetches, 1);
    EXPECT_TRUE(checker->Current().Status.Checking);
    catalogue_.gate.reset();
  }  // the io_context goes away with the suspended fetch
  EXPECT_FALSE(checker->Current().Status.Checking);

  clock_->Advance(kMinFetchInterval);
  const Snapshot after = RefreshNow(*checker);
  EXPECT_EQ(catalogue_.fetches, 2);
  EXPECT_FALSE(after.Status.Checking);
}

TEST_F(CheckerTest, FetchesAreThrottledOnTheMonotonicClock) {
  auto checker = Make();
  catalogue_.answers.push_back(
      {.values = {}, .errors = {{"stable", Error("update catalogue HTTP status 500")}}});

  const auto first_wall = clock_->WallNow();
  const Snapshot failed = RefreshNow(*checker);
  EXPECT_EQ(catalogue_.fetches, 1);
  EXPECT_EQ(failed.Status.LastAttemptAt, first_wall);

  // Within 30 s of an attempt, also a failed one, the cache answers.
  clock_->Advance(10s);
  EXPECT_EQ(RefreshNow(*checker).Status.LastAttemptAt, first_wall);
  EXPECT_EQ(catalogue_.fetches, 1);

  // Setting the calendar clock back neither holds the next fetch back nor
  // lets one through early; the times shown follow the calendar clock.
  clock_->SetWallNow(clock_->WallNow() - 1h);
  clock_->Advance(19s);
  RefreshNow(*checker);
  EXPECT_EQ(catalogue_.fetches, 1);
  clock_->Advance(1s);
  const auto set_back_wall = clock_->WallNow();
  const Snapshot again = RefreshNow(*checker);
  EXPECT_EQ(catalogue_.fetches, 2);
  EXPECT_EQ(again.Status.LastAttemptAt, set_back_wall);
  EXPECT_EQ(again.Status.LastSuccessAt, set_back_wall);

  // An ended context never starts a fetch.
  clock_->Advance(1min);
  std::stop_source ended;
  ended.request_stop();
  EXPECT_EQ(RefreshNow(*checker, ended.get_token()).Status.LastAttemptAt, set_back_wall);
  EXPECT_EQ(catalogue_.fetches, 2);
}

TEST_F(CheckerTest, FailedChannelKeepsItsReleaseAndIsReported) {
  auto checker = Make();
  catalogue_.answers.push_back(
      {.values = {{"stable", Release("1.10.0")}, {"beta", Release("1.11.0-beta.1")}}, .errors = {}});
  // Stable answered with nothing newer; beta failed.
  catalogue_.answers.push_back(
      {.values = {}, .errors = {{"beta", Error("update catalogue HTTP status 500")}}});
  catalogue_.answers.push_back({.values = {{"beta", Release("1.11.0-beta.2")}},
                                .errors = {{"stable", Error("update catalogue HTTP status 502")},
                                           {"alpha", Error("update catalogue HTTP status 503")}}});

  const Snapshot ok = RefreshNow(*checker);
  ASSERT_TRUE(ok.Status.LastSuccessAt.has_value());
  EXPECT_TRUE(ok.Status.ErrorCode.empty());
  const auto success_at = *ok.Status.LastSuccessAt;

  clock_->Advance(31s);
  const Snapshot beta_failed = RefreshNow(*checker);
  EXPECT_THAT(Keys(beta_failed.Available), ElementsAre("beta"));
  EXPECT_EQ(beta_failed.Available.at("beta").version, "1.11.0-beta.1");
  EXPECT_THAT(Keys(beta_failed.Errors), ElementsAre("beta"));
  EXPECT_EQ(beta_failed.Errors.at("beta").message(), "update catalogue HTTP status 500");
  EXPECT_EQ(beta_failed.Status.ErrorCode, "UPDATE_CHECK_FAILED");
  EXPECT_THAT(beta_failed.Status.FailedChannels, ElementsAre("beta"));
  EXPECT_EQ(beta_failed.Status.LastSuccessAt, success_at);
  EXPECT_NE(beta_failed.Status.LastAttemptAt, success_at);

  clock_->Advance(31s);
  const Snapshot two_failed = RefreshNow(*checker);
  EXPECT_THAT(two_failed.Status.FailedChannels, ElementsAre("alpha", "stable"));
  EXPECT_EQ(two_failed.Available.at("beta").version, "1.11.0-beta.2");
  json out;
  StatusToJson(two_failed.Status, out);
  EXPECT_EQ(out["failedChannels"], json({"alpha", "stable"}));
  EXPECT_EQ(out["errorCode"], "UPDATE_CHECK_FAILED");
  EXPECT_EQ(out["lastSuccessAt"], foundation::clock::FormatRFC3339(success_at));

  // What a caller holds is its own.
  Snapshot mine = checker->Current();
  mine.Available.clear();
  mine.Status.FailedChannels.clear();
  EXPECT_THAT(Keys(checker->Current().Available), ElementsAre("beta"));
  EXPECT_THAT(checker->Current().Status.FailedChannels, ElementsAre("alpha", "stable"));
}

TEST_F(CheckerTest, PeriodicChecksLogWhatChanged) {
  auto checker = Make();
  const ChannelResults<Info> two = {.values = {{"stable", Release("1.10.0")}, {"alpha", Release("2.0.0")}},
                                    .errors = {}};
  catalogue_.answers = {
      two, two,
      ChannelResults<Info>{.values = {{"stable", Release("1.11.0")}},
                           .errors = {{"alpha", Error("update catalogue HTTP status 500")}}}};

  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::atomic<int> refreshed{0};
  std::stop_source app;
  const PeriodicChecks checks{.checker = checker.get(),
                              .executor = io_.get_executor(),
                              .context = app.get_token(),
                              .interval = kCheckInterval,
                              .clock = clock_,
                              .log =
                                  [&](std::string_view line) {
                                    std::lock_guard lock(mu);
                                    lines.emplace_back(line);
                                  },
                              .refreshed = [&](const Snapshot&) { ++refreshed; }};
  auto Lines = [&] {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  };
  std::jthread task([&checks] { RunPeriodicChecks(checks); });

  // The first check runs at once, then one every 6 hours.
  ASSERT_TRUE(clock_->WaitForSleep(1, Scaled(10s)));
  EXPECT_THAT(Lines(), UnorderedElementsAre("New version 1.10.0 (stable) available",
                                            "New version 2.0.0 (alpha) available"));
  EXPECT_EQ(clock_->Sleeps().back(), kCheckInterval);
  clock_->Advance(kCheckInterval);
  ASSERT_TRUE(clock_->WaitForSleep(2, Scaled(10s)));
  EXPECT_THAT(Lines(), IsEmpty());  // unchanged
  clock_->Advance(kCheckInterval);
  ASSERT_TRUE(clock_->WaitForSleep(3, Scaled(10s)));
  EXPECT_THAT(Lines(), ElementsAre("New version 1.11.0 (stable) available",
                                   "Update catalogue check incomplete (UPDATE_CHECK_FAILED)"));
  EXPECT_EQ(catalogue_.fetches, 3);
  EXPECT_EQ(refreshed, 3);

  app.request_stop();
  task.join();
  EXPECT_EQ(catalogue_.fetches, 3);
}

TEST(StatusJson, OptionalMembersOnlyWhenSet) {
  const auto when = foundation::clock::WallTime{} + std::chrono::seconds(1767323045) + 500ms;
  struct Case {
    const char* name;
    Status status;
    json want;
  };
  const Case cases[] = {
      {"initial", Status{.AutomaticChecks = true, .IntervalSeconds = 21600},
       json{{"automaticChecks", true}, {"intervalSeconds", 21600}, {"checking", false}}},
      {"failed",
       Status{.AutomaticChecks = true,
              .IntervalSeconds = 21600,
              .Checking = true,
              .LastAttemptAt = when,
              .LastSuccessAt = when - 500ms,
              .ErrorCode = "UPDATE_CHECK_FAILED",
              .FailedChannels = {"alpha", "beta"}},
       json{{"automaticChecks", true},
            {"intervalSeconds", 21600},
            {"checking", true},
            {"lastAttemptAt", "2026-01-02T03:04:05.5Z"},
            {"lastSuccessAt", "2026-01-02T03:04:05Z"},
            {"errorCode", "UPDATE_CHECK_FAILED"},
            {"failedChannels", {"alpha", "beta"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out;
    StatusToJson(c.status, out);
    EXPECT_EQ(out, c.want);
  }
}

// The checker over the real catalogue reader and a release server.
class CheckerCatalogueTest : public CheckerTest {
 protected:
  static constexpr std::string_view kRoot = "/v48817/63";

  void SetUp() override {
    auto cloud = testing::test_cloud::TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    config_.CurrentVersion = "1.9.0";
    config_.ApiURL = cloud_->HttpsUrl() + std::string(kRoot);
    config_.Platform = "linux-arm";
    config_.Channel = selfupdate::Type("beta");
    config_.Logger = downloader::LineLogger{};
    config_.Clock = std::make_shared<FakeClock>();
    config_.MetadataHTTPClient = selfupdate::HTTPClient{.CaFile = cloud_->CaFile()};
  }

  void Serve(std::string_view path, testing::test_cloud::Reply reply) {
    cloud_->On("GET", std::string(kRoot) + "/linux-arm" + std::string(path), std::move(reply));
  }

  static testing::test_cloud::Reply Latest(std::string_view version) {
    return {.status = 200,
            .body = json{{"version", version},
                         {"path", "zk-" + std::string(version) + ".zip"},
                         {"sha256", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="},
                         {"size", 10},
                         {"modTime", "2026-01-02T03:04:05Z"}}
                        .dump()};
  }

  std::unique_ptr<testing::test_cloud::TestCloud> cloud_;
  selfupdate::Config config_;
};

TEST_F(CheckerCatalogueTest, ReadsOnceAndKeepsAFailedChannel) {
  Serve("/latest.json", Latest("1.10.0"));
  Serve("/beta/latest.json", Latest("1.11.0"));
  const selfupdate::SelfUpdate updater = selfupdate::SelfUpdate::NewForExecutable(config_, {});
  std::shared_mutex config_mu;
  Checker checker(CatalogueFetch(updater, config_mu), clock_, kMinFetchInterval);

  auto first = Spawn(checker);
  auto second = Spawn(checker);
  const Snapshot a = Wait(std::move(first));
  const Snapshot b = Wait(std::move(second));
  EXPECT_THAT(Keys(a.Available), ElementsAre("beta", "stable"));
  EXPECT_THAT(Keys(b.Available), ElementsAre("beta", "stable"));
  EXPECT_THAT(a.Errors, IsEmpty());
  EXPECT_EQ(cloud_->Requests().size(), 2u);  // one read of each channel

  Serve("/beta/latest.json", {.status = 500, .body = "{}"});
  clock_->Advance(kMinFetchInterval);
  const Snapshot failed = RefreshNow(checker);
  EXPECT_EQ(cloud_->Requests().size(), 4u);
  EXPECT_EQ(failed.Available.at("beta").version, "1.11.0");
  EXPECT_THAT(Keys(failed.Errors), ElementsAre("beta"));
  EXPECT_THAT(failed.Status.FailedChannels, ElementsAre("beta"));
  EXPECT_EQ(failed.Status.ErrorCode, "UPDATE_CHECK_FAILED");
  EXPECT_EQ(failed.Status.LastSuccessAt, a.Status.LastSuccessAt);

  // Each read takes the settings as they are then, and leaves the updater
  // as it was.
  {
    std::unique_lock lock(config_mu);
    config_.Channel = selfupdate::Type("stable");
  }
  cloud_->ClearRequests();
  clock_->Advance(kMinFetchInterval);
  const Snapshot stable_only = RefreshNow(checker);
  ASSERT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_EQ(cloud_->Requests().front().path, std::string(kRoot) + "/linux-arm/latest.json");
  EXPECT_THAT(stable_only.Errors, IsEmpty());
  EXPECT_FALSE(updater.Context().stop_possible());
}

}  // namespace
}  // namespace lumora::update::updatecheck
