#include "app/announcements/announcements.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/http/http.hpp"

namespace lumora::app::announcements {
namespace {

using namespace std::chrono_literals;
using lumora::testing::fake_clock::FakeClock;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using json = nlohmann::json;

constexpr std::string_view kFeedPath = "/api/announcements";
constexpr std::string_view kServerTime = "2026-03-01T12:00:00Z";

TEST(FeedURLTest, MadeFromTheRestBaseURL) {
  struct Case {
    std::string base;
    std::string url;
  };
  const Case cases[] = {
      {"https://cloud.example/api/", "https://cloud.example/api/announcements?target=runtime"},
      {"https://cloud.example/api//", "https://cloud.example/api/announcements?target=runtime"},
      {"https://cloud.example", "https://cloud.example/announcements?target=runtime"},
      {"https://cloud.example/", "https://cloud.example/announcements?target=runtime"},
      {"HTTP://cloud.example:8080/v1?x=1#top", "http://cloud.example:8080/v1/announcements?target=runtime"},
      {"https://cloud.example#frag/", "https://cloud.example/announcements?target=runtime"},
      {"http://127.0.0.1:9/a%2Fb/c d", "http://127.0.0.1:9/a%2Fb/c%20d/announcements?target=runtime"},
      {"https://[2001:db8::1]:443/api", "https://[2001:db8::1]:443/api/announcements?target=runtime"},
      // Not configured: user information, another scheme, no host, no URL.
      {"https://user:secret@cloud.example/api/", ""},
      {"https://@cloud.example/api/", ""},
      {"ftp://cloud.example/api/", ""},
      {"https:///api/", ""},
      {"https:cloud.example/api", ""},
      {"https://:443/api", ""},
      {"cloud.example/api", ""},
      {"", ""},
      {"https://cloud example/", ""},
      {"https://cloud.example:port/", ""},
      {"https://cloud.example/a%zz", ""},
      {"https://cloud.example/a\nb", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FeedURL(c.base), c.url) << c.base;
}

std::string Feed(std::string_view serverTime, std::string_view items = R"([{"id":"a1","title":"Hello"}])",
                 std::string_view nextChangeAt = "") {
  std::string body = R"({"serverTime":")" + std::string(serverTime) + "\"";
  if (!nextChangeAt.empty()) body += R"(,"nextChangeAt":")" + std::string(nextChangeAt) + "\"";
  return body + R"(,"items":)" + std::string(items) + "}";
}

struct Answer {
  int status = 0;
  std::string body;
  webserver::http::Headers headers;
  json JSON() const { return json::parse(body, nullptr, false); }
};

class AnnouncementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
    cloud_->On("GET", kFeedPath, Reply{200, Feed(kServerTime)});
  }

  std::unique_ptr<Handler> Make(const std::string& base) {
    return std::make_unique<Handler>(base, Options{.clock = clock_, .caFile = cloud_->CaFile()});
  }

  static Answer Serve(Handler& h, std::string method = "GET", std::string query = "") {
    webserver::http::Request r;
    r.method = std::move(method);
    r.raw_query = std::move(query);
    r.target = "/announcements" + (r.raw_query.empty() ? std::string() : "?" + r.raw_query);
    r.path = "/announcements";
    webserver::http::BufferedResponse w;
    h.ServeHTTP(w, r);
    return {w.status(), w.body(), w.headers()};
  }

  std::size_t Fetches() const { return cloud_->Requests("GET", kFeedPath).size(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FakeClock::Mode::kManual);
  std::unique_ptr<TestCloud> cloud_;
};

TEST_F(AnnouncementsTest, RelaysTheFeedOverHttpAndHttps) {
  for (const std::string& base : {cloud_->HttpUrl() + "/api/", cloud_->HttpsUrl() + "/api"}) {
    SCOPED_TRACE(base);
    cloud_->ClearRequests();
    auto h = Make(base);
    const Answer a = Serve(*h);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.body, R"({"serverTime":"2026-03-01T12:00:00Z","nextChangeAt":null,)"
                      R"("items":[{"id":"a1","title":"Hello"}]})"
                      "\n");
    const auto fetches = cloud_->Requests("GET", kFeedPath);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].query, "target=runtime");
    EXPECT_EQ(fetches[0].Header("Accept"), "application/json");
    EXPECT_EQ(fetches[0].tls, base.starts_with("https"));
  }
}

TEST_F(AnnouncementsTest, OnlyAPlainGetIsServed) {
  auto h = Make(cloud_->HttpUrl() + "/api/");
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
    const Answer a = Serve(*h, method);
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.headers.Get("Allow"), "GET") << method;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << method;
    EXPECT_EQ(a.body, "Method not allowed\n") << method;
  }
  const Answer query = Serve(*h, "GET", "x=1");
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(query.body, "Invalid announcement query\n");
  EXPECT_EQ(query.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(query.headers.Has("Allow"));
  EXPECT_EQ(Fetches(), 0u);
}

TEST_F(AnnouncementsTest, WithoutAFeedURLEveryGetIsUnavailable) {
  for (const std::string& base :
       {std::string("ftp://127.0.0.1/api/"), "http://user:pw@" + cloud_->HttpUrl().substr(7) + "/api/"}) {
    auto h = Make(base);
    EXPECT_EQ(h->url(), "");
    for (int i = 0; i < 2; ++i) {
      const Answer a = Serve(*h);
      EXPECT_EQ(a.status, 503) << base;
      EXPECT_EQ(a.body, "Announcements unavailable\n");
      EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
      clock_->Advance(6s);
    }
    auto got = h->get({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kErrNotConfigured);
  }
  EXPECT_TRUE(cloud_->Requests().empty());
}

// A good feed is kept for 15 s and answered with its server time moved on.
TEST_F(AnnouncementsTest, AGoodFeedIsKeptFifteenSecondsWithItsTimeMovingOn) {
  auto h = Make(cloud_->HttpUrl() + "/api/");
  EXPECT_EQ(Serve(*h).JSON()["serverTime"], kServerTime);
  clock_->Advance(10s);
  const Answer later = Serve(*h);
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.JSON()["serverTime"], "2026-03-01T12:00:10Z");
  EXPECT_EQ(Fetches(), 1u);
  clock_->Advance(4999ms);
  EXPECT_EQ(Serve(*h).JSON()["serverTime"], "2026-03-01T12:00:14.999Z");
  EXPECT_EQ(Fetches(), 1u);
  // Due again: fetched anew.
  cloud_->On("GET", kFeedPath, Reply{200, Feed("2026-03-01T12:00:16Z", "[]")});
  clock_->Advance(1ms);
  EXPECT_EQ(Serve(*h).body, R"({"serverTime":"2026-03-01T12:00:16Z","nextChangeAt":null,"items":[]})"
                            "\n");
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(AnnouncementsTest, ANearChangeEndsTheCacheAtTheChange) {
  cloud_->On("GET", kFeedPath, Reply{200, Feed(kServerTime, "[]", "2026-03-01T14:00:03+02:00")});
  auto h = Make(cloud_->HttpUrl() + "/api/");
  const Answer first = Serve(*h);
  EXPECT_EQ(first.JSON()["nextChangeAt"], "2026-03-01T14:00:03+02:00");
  clock_->Advance(2999ms);
  EXPECT_EQ(Serve(*h).status, 200);
  EXPECT_EQ(Fetches(), 1u);
  clock_->Advance(1ms);
  EXPECT_EQ(Serve(*h).status, 200);
  EXPECT_EQ(Fetches(), 2u);

  // A change already past: every request fetches; a change far off keeps
  // the 15 s.
  cloud_->On("GET", kFeedPath, Reply{200, Feed(kServerTime, "[]", "2026-03-01T11:00:00Z")});
  clock_->Advance(3s);
  Serve(*h);
  Serve(*h);
  EXPECT_EQ(Fetches(), 4u);
  cloud_->On("GET", kFeedPath, Reply{200, Feed(kServerTime, "[]", "2026-03-02T12:00:00Z")});
  Serve(*h);
  clock_->Advance(14s);
  Serve(*h);
  EXPECT_EQ(Fetches(), 5u);
}

// Every upstream failure is a 503, and no new fetch is made for 5 s.
TEST_F(AnnouncementsTest, AFailedFetchBlocksTheNextForFiveSeconds) {
  const std::string oversize = Feed(kServerTime, "[" + std::string(kMaxFeedBytes, ' ') + "]");
  const std::vector<std::pair<std::string, Reply>> failures = {
      {"status 500", Reply{500, Feed(kServerTime)}},
      {"status 204", Reply{204, ""}},
      {"redirect", Reply{302, "", {{"Location", "/api/elsewhere"}}}},
      {"not JSON", Reply{200, "<html>maintenance</html>", {{"Content-Type", "text/html"}}}},
      {"no items", Reply{200, R"({"serverTime":"2026-03-01T12:00:00Z"})"}},
      {"null items", Reply{200, R"({"serverTime":"2026-03-01T12:00:00Z","items":null})"}},
      {"zero time", Reply{200, Feed("0001-01-01T00:00:00Z")}},
      {"oversize", Reply{200, oversize}},
  };
  auto h = Make(cloud_->HttpUrl() + "/api/");
  std::size_t fetches = 0;
  for (const auto& [name, reply] : failures) {
    SCOPED_TRACE(name);
    cloud_->On("GET", kFeedPath, reply);
    clock_->Advance(5s);
    const Answer a = Serve(*h);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "Announcements unavailable\n");
    EXPECT_EQ(Fetches(), ++fetches);
    // Blocked: the next requests within 5 s fetch nothing, even when the
    // upstream is good again.
    cloud_->On("GET", kFeedPath, Reply{200, Feed(kServerTime)});
    clock_->Advance(4999ms);
    EXPECT_EQ(Serve(*h).status, 503);
    auto got = h->get({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kErrUnavailable);
    EXPECT_EQ(Fetches(), fetches);
    clock_->Advance(1ms);
  }
  EXPECT_TRUE(cloud_->Requests("GET", "/api/elsewhere").empty());
  EXPECT_EQ(Serve(*h).status, 200);
}

TEST_F(AnnouncementsTest, UpstreamErrorsKeepTheirReasonInside) {
  auto h = Make(cloud_->HttpUrl() + "/api/");
  const std::vector<std::pair<Reply, std::string_view>> cases = {
      {Reply{503, "{}"}, kErrUpstreamUnavailable},
      {Reply{200, Feed(kServerTime, "[" + std::string(kMaxFeedBytes, '0') + "]")}, kErrInvalidResponseSize},
      {Reply{200, "[]"}, kErrInvalidResponse},
  };
  for (const auto& [reply, text] : cases) {
    cloud_->On("GET", kFeedPath, reply);
    clock_->Advance(5s);
    auto got = h->get({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), text);
  }
}

TEST_F(AnnouncementsTest, TheBodyIsBoundedAtOneMebibyte) {
  const std::string head = R"({"serverTime":"2026-03-01T12:00:00Z","items":[)";
  const std::string tail = "]}";
  const std::string exact = head + std::string(kMaxFeedBytes - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(exact.size(), kMaxFeedBytes);
  auto h = Make(cloud_->HttpUrl() + "/api/");
  cloud_->On("GET", kFeedPath, Reply{200, exact});
  const Answer a = Serve(*h);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.JSON()["items"], json::array());

  cloud_->On("GET", kFeedPath,
             Reply{200, head + std::string(kMaxFeedBytes - head.size() - tail.size() + 1, ' ') + tail});
  clock_->Advance(15s);
  EXPECT_EQ(Serve(*h).status, 503);
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(AnnouncementsTest, AnUnknownCertificateAuthorityIsRefused) {
  auto h = std::make_unique<Handler>(cloud_->HttpsUrl() + "/api/", Options{.clock = clock_});
  EXPECT_EQ(Serve(*h).status, 503);
  EXPECT_EQ(Fetches(), 0u);
}

// Concurrent requests wait for one fetch instead of starting several.
TEST_F(AnnouncementsTest, ConcurrentRequestsShareOneFetch) {
  cloud_->On("GET", kFeedPath, Reply{200, Feed(kServerTime), {}, 200ms});
  auto h = Make(cloud_->HttpUrl() + "/api/");
  std::vector<int> statuses(4);
  {
    std::vector<std::jthread> callers;
    for (int& status : statuses) callers.emplace_back([&h, &status] { status = Serve(*h).status; });
  }
  for (int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(AnnouncementsTest, TheContextEndsAFetchInProgress) {
  cloud_->On("GET", kFeedPath, Reply{200, Feed(kServerTime), {}, 3s});
  std::stop_source ctx;
  auto h = std::make_unique<Handler>(cloud_->HttpUrl() + "/api/",
                                     Options{.clock = clock_, .ctx = ctx.get_token()});
  // Ended once the upstream has the request.
  std::jthread stopper([this, &ctx] {
    cloud_->WaitForRequests(1, lumora::testing::test_support::Scaled(10s));
    ctx.request_stop();
  });
  // Not the feed, which comes 3 s late: the end cut the fetch short.
  EXPECT_EQ(Serve(*h).status, 503);
}

// The server's side of a deferred reply as a web server keeps it: the
// reply, once delivered, is written into a buffer of its own.
class RecordingDeferral final : public webserver::http::ReplyDeferral {
 public:
  bool Claim() override { return !claimed_.exchange(true); }
  void Deliver(std::function<void(webserver::http::ResponseWriter&)> write) override {
    std::lock_guard lock(mu_);
    if (answer_) return;
    webserver::http::BufferedResponse w;
    write(w);
    answer_ = Answer{w.status(), w.body(), w.headers()};
  }
  std::optional<Answer> answer() {
    std::lock_guard lock(mu_);
    return answer_;
  }

 private:
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::optional<Answer> answer_;
};

// A request whose reply may be left for later; true when its handler
// answered it at once (into `now`).
bool ServeDeferrable(Handler& h, const std::shared_ptr<RecordingDeferral>& deferral, Answer& now) {
  webserver::http::Request r;
  r.method = "GET";
  r.target = r.path = "/announcements";
  r.context.Set<std::shared_ptr<webserver::http::ReplyDeferral>>(webserver::http::kReplyDeferralKey,
                                                                 deferral);
  webserver::http::BufferedResponse w;
  h.ServeHTTP(w, r);
  now = {w.status(), w.body(), w.headers()};
  return w.status_written();
}

// A request that finds nothing kept waits for the upstream without its
// handler thread: the fetch runs on a task of the starter, which answers
// every request that waits for it; a kept feed is answered at once.
TEST_F(AnnouncementsTest, RequestsWaitForTheFetchWithoutAHandlerThread) {
  std::vector<std::function<void()>> tasks;
  const auto h = std::make_shared<Handler>(
      cloud_->HttpUrl() + "/api/",
      Options{.clock = clock_, .caFile = cloud_->CaFile(), .start = [&tasks](std::function<void()> fn) {
                tasks.push_back(std::move(fn));
                return true;
              }});
  const auto first = std::make_shared<RecordingDeferral>();
  const auto second = std::make_shared<RecordingDeferral>();
  Answer now;
  EXPECT_FALSE(ServeDeferrable(*h, first, now)) << "answered on the handler thread: " << now.status;
  EXPECT_FALSE(ServeDeferrable(*h, second, now)) << "answered on the handler thread: " << now.status;
  ASSERT_EQ(tasks.size(), 1u) << "the second request joins the first one's fetch";
  EXPECT_EQ(Fetches(), 0u);
  EXPECT_FALSE(first->answer());

  tasks.front()();
  for (const auto& deferral : {first, second}) {
    const std::optional<Answer> a = deferral->answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(a->JSON()["serverTime"], kServerTime);
  }
  EXPECT_EQ(Fetches(), 1u);

  // Kept now: answered at once, with no task.
  EXPECT_TRUE(ServeDeferrable(*h, std::make_shared<RecordingDeferral>(), now));
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(tasks.size(), 1u);
}

// A starter that refuses (the runtime stopping) answers the waiting
// request as unavailable, with no fetch.
TEST_F(AnnouncementsTest, ARefusedFetchTaskAnswersUnavailable) {
  const auto h = std::make_shared<Handler>(
      cloud_->HttpUrl() + "/api/",
      Options{.clock = clock_, .start = [](std::function<void()>) { return false; }});
  const auto deferral = std::make_shared<RecordingDeferral>();
  Answer now;
  EXPECT_FALSE(ServeDeferrable(*h, deferral, now));
  const std::optional<Answer> a = deferral->answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, "Announcements unavailable\n");
  EXPECT_EQ(Fetches(), 0u);
}

}  // namespace
}  // namespace lumora::app::announcements
