#include "foundation/request/request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"

namespace lumora::foundation::request {
namespace {

using namespace std::chrono_literals;
using lumora::testing::test_cloud::RecordedRequest;
using lumora::testing::test_cloud::Reply;
using lumora::testing::test_cloud::TestCloud;
using lumora::testing::test_cloud::TestCloudOptions;
using lumora::testing::test_cloud::TlsVersion;

constexpr auto kDeadline = 10s;
constexpr std::string_view kUnauthorizedBody = R"({"code":"ERR_UNAUTHORIZED","message":"login expired"})";

std::unique_ptr<TestCloud> StartCloud(TestCloudOptions options = {}) {
  auto cloud = TestCloud::Start(options);
  EXPECT_TRUE(cloud) << cloud.error().message();
  return cloud ? std::move(*cloud) : nullptr;
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = StartCloud();
    ASSERT_NE(cloud_, nullptr);
  }

  // A client of the plain HTTP endpoint under the base path /api/.
  Config HttpConfig() const {
    Config config;
    config.BaseURL = cloud_->HttpUrl() + "/api/";
    config.Timeout = kDeadline;
    config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
    return config;
  }

  RecordedRequest Only(std::string_view method, std::string_view path) const {
    auto found = cloud_->Requests(method, path);
    EXPECT_EQ(found.size(), 1u) << method << " " << path;
    return found.empty() ? RecordedRequest{} : found.front();
  }

  std::unique_ptr<TestCloud> cloud_;
};

TEST_F(RequestTest, EndpointGivesPathAndQueryUnderTheHostRoot) {
  struct Case {
    std::string_view endpoint;
    std::string_view path;
    std::string_view query;
  };
  const Case cases[] = {
      {"devices/requests?limit=5", "/devices/requests", "limit=5"},
      {"/devices/7/heart-beat", "/devices/7/heart-beat", "from=base"},  // no query piece: the base's stays
      {"a?b=1?c=2", "/a", "b=1"},                                       // a third piece is dropped
      {"files/a b%", "/files/a%20b%25", "from=base"},                   // path bytes are escaped
  };
  Config config = HttpConfig();
  config.BaseURL = cloud_->HttpUrl() + "/api/?from=base";
  Request client(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    cloud_->ClearRequests();
    EXPECT_FALSE(client.Get(c.endpoint, {}));  // unscripted: 404
    auto all = cloud_->Requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path, c.path);
    EXPECT_EQ(all[0].query, c.query);
  }
}

TEST_F(RequestTest, FormGoesInTheBodyOfEveryMethodWithContentTypeOnlyForPutPostDelete) {
  struct Case {
    std::string_view method;
    bool has_content_type;
  };
  const Case cases[] = {{"GET", false}, {"POST", true}, {"PUT", true}, {"DELETE", true}};
  const Form form{{"status", {"ok"}}, {"data", {"a b", "x/y&z=1"}}, {"none", {}}};
  Request client(HttpConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    cloud_->On(c.method, "/connections/1", Reply{200, "{}", {}});
    cloud_->ClearRequests();
    ASSERT_TRUE(client.New(c.method, "connections/1", form, nullptr, nullptr));
    const RecordedRequest r = Only(c.method, "/connections/1");
    EXPECT_EQ(r.body, "data=a+b&data=x%2Fy%26z%3D1&status=ok");
    EXPECT_EQ(r.form,
              (lumora::testing::test_cloud::FormFields{{"data", {"a b", "x/y&z=1"}}, {"status", {"ok"}}}));
    if (c.has_content_type) {
      EXPECT_EQ(r.HeaderValues("Content-Type"), std::vector<std::string>{std::string(kFormContentType)});
    } else {
      EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
    }
    EXPECT_EQ(r.Header("Expect"), std::nullopt);
  }
}

TEST_F(RequestTest, ConfiguredHeadersAndUserAgent) {
  cloud_->On("GET", "/ua", Reply{200, "{}", {}});
  cloud_->On("POST", "/ua", Reply{200, "{}", {}});
  {
    Request client(HttpConfig());
    ASSERT_TRUE(client.Get("ua", {}));
    EXPECT_EQ(Only("GET", "/ua").HeaderValues("User-Agent"), std::vector<std::string>{"ZK Lumora"});
  }
  cloud_->ClearRequests();
  {
    Config config = HttpConfig();
    config.Headers = {{"user-agent", {"Probe/1"}}, {"X-Multi", {"one", "two"}}, {"X-Empty", {""}}};
    Request client(config);
    ASSERT_TRUE(client.Post("ua", {}));
    const RecordedRequest r = Only("POST", "/ua");
    EXPECT_EQ(r.HeaderValues("User-Agent"), std::vector<std::string>{"Probe/1"});
    EXPECT_EQ(r.HeaderValues("X-Multi"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.HeaderValues("X-Empty"), std::vector<std::string>{""});
  }
  {
    Config config = HttpConfig();
    config.Headers = {{"X-Bad", {"a\r\nInjected: yes"}}};
    Request client(config);
    EXPECT_FALSE(client.Prepare("GET", "x", {}));
  }
}

TEST_F(RequestTest, CookieSetByOneReplyIsSentOnTheNextCall) {
  cloud_->On("POST", "/devices/7/login",
             Reply{200, R"({"ok":true})", {{"Set-Cookie", "x-access-token=abc; Path=/; HttpOnly"}}});
  cloud_->On("GET", "/devices/requests", Reply{200, "[]", {}});
  Request client(HttpConfig());
  EXPECT_EQ(client.Cookie("x-access-token"), std::nullopt);

  ASSERT_TRUE(client.PostUnauthenticated("devices/7/login", {{"password", {"p"}}}));
  EXPECT_EQ(client.Cookie("x-access-token"), "abc");
  EXPECT_EQ(client.Cookie("missing"), std::nullopt);
  ASSERT_TRUE(client.Get("devices/requests", {}));
  EXPECT_EQ(Only("GET", "/devices/requests").cookies,
            (std::map<std::string, std::string>{{"x-access-token", "abc"}}));
}

TEST_F(RequestTest, CookieForAUrlFollowsTheJarsDomainPathAndSecureRules) {
  cloud_->On("POST", "/devices/7/login",
             Reply{200,
                   "{}",
                   {{"Set-Cookie", "x-access-token=root; Path=/; HttpOnly"},
                    {"Set-Cookie", "scoped=api; Path=/api"},
                    {"Set-Cookie", "tls-only=s; Path=/; Secure"},
                    {"Set-Cookie", "empty=; Path=/"}}});
  Request client(HttpConfig());
  ASSERT_TRUE(client.PostUnauthenticated("devices/7/login", {}));
  const std::string base = cloud_->HttpUrl();
  const std::string host = base.substr(std::string_view("http://").size());
  struct Case {
    std::string url;
    std::string name;
    std::optional<std::string> value;
  };
  for (const Case& c : {
           Case{base + "/", "x-access-token", "root"},
           Case{base + "/api/", "x-access-token", "root"},
           Case{base + "/", "scoped", std::nullopt},
           Case{base + "/api", "scoped", "api"},
           Case{base + "/api/devices", "scoped", "api"},
           Case{base + "/apix", "scoped", std::nullopt},
           Case{base + "/", "tls-only", std::nullopt},
           Case{"https://" + host + "/", "tls-only", "s"},
           Case{base + "/", "empty", ""},
           Case{"http://localhost:1/", "x-access-token", std::nullopt},
           Case{base + "/", "missing", std::nullopt},
       }) {
    SCOPED_TRACE(c.url + " " + c.name);
    auto found = client.CookieFor(c.url, c.name);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.value);
  }
  EXPECT_FALSE(client.CookieFor("http://[bad", "x-access-token"));
}

TEST_F(RequestTest, RedirectIsRefusedAndNotFollowed) {
  cloud_->On("GET", "/target", Reply{200, "{}", {}});
  Request client(HttpConfig());
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    cloud_->On("GET", "/moved", Reply{status, "{}", {{"Location", cloud_->HttpUrl() + "/target"}}});
    int code = 0;
    const Status st = client.Get("moved", {}, &code);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "API redirect refused");
    const auto re = AsResponseError(st.error());
    ASSERT_TRUE(re);
    EXPECT_EQ(re->StatusCode, status);
    EXPECT_EQ(re->Code, "ERR_API_REDIRECT");
    EXPECT_EQ(re->Error(), "API redirect refused");
  }
  EXPECT_TRUE(cloud_->Requests("GET", "/target").empty());
}

TEST_F(RequestTest, ReplyDecoding) {
  cloud_->On("GET", "/json", Reply{201, R"({"id":7})", {}});
  cloud_->On("GET", "/text", Reply{200, "<html>", {}});
  cloud_->On("GET", "/gone", Reply{410, R"({"code":"ERR_GONE","message":"gone"})", {}});
  cloud_->On("GET", "/broken", Reply{500, "oops", {}});
  Request client(HttpConfig());

  int code = 0;
  nlohmann::json result;
  ASSERT_TRUE(client.Get("json", {}, &code, &result));
  EXPECT_EQ(code, 201);
  EXPECT_EQ(result, nlohmann::json({{"id", 7}}));

  // A success that is not JSON fails when a result was asked for; the
  // status is still given and the result is left alone.
  code = 0;
  const Status text = client.Get("text", {}, &code, &result);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "invalid JSON reply");
  EXPECT_FALSE(AsResponseError(text.error()));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(result, nlohmann::json({{"id", 7}}));
  EXPECT_TRUE(client.Get("text", {}, &code, nullptr));

  // A reply nested deeper than any cloud document is refused as invalid
  // JSON when read, never handed on to be copied or compared.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  cloud_->On("GET", "/deep", Reply{200, deep, {}});
  const Status refused = client.Get("deep", {}, &code, &result);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid JSON reply");
  EXPECT_EQ(result, nlohmann::json({{"id", 7}}));
  cloud_->On("GET", "/deep-error", Reply{410, R"({"code":"ERR_GONE","x":)" + deep + "}", {}});
  const Status deep_error = client.Get("deep-error", {}, nullptr, &result);
  ASSERT_FALSE(deep_error);
  const auto deep_response = AsResponseError(deep_error.error());
  ASSERT_TRUE(deep_response);
  EXPECT_EQ(deep_response->StatusCode, 410);
  EXPECT_EQ(deep_response->Code, "") << "no code is read from a body refused as too deep";

  const Status gone = client.Get("gone", {}, nullptr, &result);
  ASSERT_FALSE(gone);
  const auto re = AsResponseError(gone.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->StatusCode, 410);
  EXPECT_EQ(re->Code, "ERR_GONE");
  EXPECT_EQ(re->body, R"({"code":"ERR_GONE","message":"gone"})");
  EXPECT_EQ(gone.error().message(), re->body);
  // Context added by a caller keeps the status and the code.
  const auto wrapped = AsResponseError(gone.error().Wrap("poll"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->StatusCode, 410);
  EXPECT_EQ(wrapped->Code, "ERR_GONE");

  const Status broken = client.Get("broken", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(AsResponseError(broken.error())->Code, "");
  EXPECT_EQ(broken.error().message(), "oops");
}

// The cloud side of a login that expired: GET /devices/requests answers
// 401 "ERR_UNAUTHORIZED" unless the request carries the renewed cookie,
// which POST /devices/7/login sets.
class RenewalTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    cloud_->On("GET", "/devices/requests", [](const RecordedRequest& r) {
      auto it = r.cookies.find("x-access-token");
      if (it != r.cookies.end() && it->second == "renewed") return Reply{200, R"({"ok":true})", {}};
      return Reply{401, std::string(kUnauthorizedBody), {}};
    });
    cloud_->On("POST", "/devices/7/login",
               Reply{200, R"({"ok":true})", {{"Set-Cookie", "x-access-token=renewed; Path=/"}}});
  }

  std::size_t Polls() const { return cloud_->Requests("GET", "/devices/requests").size(); }
  std::size_t Logins() const { return cloud_->Requests("POST", "/devices/7/login").size(); }
};

TEST_F(RenewalTest, ConcurrentUnauthorizedCallsShareOneRenewal) {
  constexpr int kCalls = 10;
  std::atomic<int> renewals{0};
  Request* client_ptr = nullptr;
  Config config = HttpConfig();
  config.RecoverAuthentication = [&]() -> Status {
    ++renewals;
    // Log in only once every call has had its 401.
    if (!cloud_->WaitFor([](const auto& all) { return all.size() >= kCalls; }, kDeadline)) {
      return Fail("not all calls arrived");
    }
    return client_ptr->PostUnauthenticated("devices/7/login", {});
  };
  Request client(config);
  client_ptr = &client;

  std::vector<Status> outcomes(kCalls);
  std::vector<nlohmann::json> results(kCalls);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back(
          [&, i] { outcomes[i] = client.Get("devices/requests", {}, nullptr, &results[i]); });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i]) << outcomes[i].error().message();
    EXPECT_EQ(results[i], nlohmann::json({{"ok", true}}));
  }
  EXPECT_EQ(renewals.load(), 1);
  EXPECT_EQ(Logins(), 1u);
  const auto polls = cloud_->Requests("GET", "/devices/requests");
  ASSERT_EQ(polls.size(), 2u * kCalls);
  std::size_t renewed = 0;
  for (const auto& p : polls) renewed += p.cookies.count("x-access-token");
  EXPECT_EQ(renewed, static_cast<std::size_t>(kCalls));
}

TEST_F(RenewalTest, NoRenewalWhenTheReplyOrTheRequestDoesNotQualify) {
  cloud_->On("GET", "/devices/other", Reply{401, R"({"code":"ERR_TOKEN_INVALID"})", {}});
  cloud_->On("POST", "/devices/requests", Reply{401, std::string(kUnauthorizedBody), {}});
  struct Case {
    std::string_view name;
    HeaderTable headers;
    std::string_view path;
    bool unauthenticated;
    std::string_view code;
  };
  const Case cases[] = {
      {"other code", {}, "devices/other", false, "ERR_TOKEN_INVALID"},
      {"authorization header",
       {{"Authorization", {"Bearer t"}}},
       "devices/requests",
       false,
       "ERR_UNAUTHORIZED"},
      {"access token header", {{"x-access-token", {"t"}}}, "devices/requests", false, "ERR_UNAUTHORIZED"},
      {"cookie header", {{"Cookie", {"a=b"}}}, "devices/requests", false, "ERR_UNAUTHORIZED"},
      {"unauthenticated call", {}, "devices/requests", true, "ERR_UNAUTHORIZED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->ClearRequests();
    int renewals = 0;
    Config config = HttpConfig();
    config.Headers = c.headers;
    config.RecoverAuthentication = [&] {
      ++renewals;
      return Ok();
    };
    Request client(config);
    const Status st = c.unauthenticated ? client.PostUnauthenticated(c.path, {}) : client.Get(c.path, {});
    ASSERT_FALSE(st);
    const auto re = AsResponseError(st.error());
    ASSERT_TRUE(re);
    EXPECT_EQ(re->StatusCode, 401);
    EXPECT_EQ(re->Code, c.code);
    EXPECT_EQ(renewals, 0);
    EXPECT_EQ(cloud_->Requests().size(), 1u);
  }
}

TEST_F(RenewalTest, RepeatedRequestThatFailsAgainIsNotRenewedTwice) {
  cloud_->On("GET", "/devices/requests", Reply{401, std::string(kUnauthorizedBody), {}});
  int renewals = 0;
  Config config = HttpConfig();
  config.RecoverAuthentication = [&] {
    ++renewals;
    return Ok();
  };
  Request client(config);
  const Status st = client.Get("devices/requests", {});
  ASSERT_FALSE(st);
  const auto re = AsResponseError(st.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->StatusCode, 401);
  EXPECT_EQ(re->Code, "ERR_UNAUTHORIZED");
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(Polls(), 2u);
}

TEST_F(RenewalTest, FailedRenewalIsRememberedForFiveSeconds) {
  auto clock =
      std::make_shared<testing::fake_clock::FakeClock>(testing::fake_clock::FakeClock::Mode::kManual);
  int renewals = 0;
  bool login_works = false;
  Request* client_ptr = nullptr;
  Config config = HttpConfig();
  config.Clock = clock;
  config.RecoverAuthentication = [&]() -> Status {
    ++renewals;
    if (!login_works) return Fail("device login failed");
    return client_ptr->PostUnauthenticated("devices/7/login", {});
  };
  Request client(config);
  client_ptr = &client;

  // The renewal's error comes back in place of the 401.
  Status st = client.Get("devices/requests", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device login failed");
  EXPECT_EQ(renewals, 1);

  // 2 s later: the stored error at once, the request not repeated.
  clock->Advance(std::chrono::milliseconds(2000));
  login_works = true;
  st = client.Get("devices/requests", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device login failed");
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(Polls(), 2u);

  // 5 s after the failed attempt: a new renewal, and the call goes through.
  clock->Advance(std::chrono::milliseconds(3000));
  st = client.Get("devices/requests", {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(renewals, 2);
  EXPECT_EQ(Logins(), 1u);
}

TEST_F(RequestTest, HttpsIsVerifiedAgainstTheGivenCa) {
  cloud_->On("GET", "/devices", Reply{200, R"({"tls":true})", {}});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Config config;
    config.BaseURL = "https://" + host + ":" + std::to_string(cloud_->HttpsPort());
    config.Timeout = kDeadline;
    config.CaFile = cloud_->CaFile();
    config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
    Request client(config);
    nlohmann::json result;
    const Status st = client.Get("devices", {}, nullptr, &result);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(result, nlohmann::json({{"tls", true}}));
  }

  Config untrusting;
  untrusting.BaseURL = cloud_->HttpsUrl();
  untrusting.Timeout = kDeadline;
  Request client(untrusting);
  const Status st = client.Get("devices", {});
  ASSERT_FALSE(st);
  EXPECT_FALSE(AsResponseError(st.error()));
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();
  EXPECT_EQ(cloud_->Requests().size(), 2u);
}

// Calls one after another reuse one kept-alive TLS connection, whatever
// their method or reply, and the cookie jar works over it as before; calls
// from several threads at once open no more connections than run at once.
TEST_F(RequestTest, CallsReuseOneTlsConnection) {
  cloud_->On("POST", "/devices/7/login",
             Reply{200, R"({"ok":true})", {{"Set-Cookie", "x-access-token=abc; Path=/; HttpOnly"}}});
  cloud_->On("GET", "/devices/requests", Reply{200, "[]", {}});
  cloud_->On("PUT", "/devices/7", Reply{200, "{}", {}});
  cloud_->On("DELETE", "/connections/3/device", Reply{204, "", {}});
  Config config;
  config.BaseURL = cloud_->HttpsUrl();
  config.Timeout = kDeadline;
  config.CaFile = cloud_->CaFile();
  config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
  Request client(config);

  ASSERT_TRUE(client.PostUnauthenticated("devices/7/login", {{"password", {"p"}}}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get("devices/requests", {}));
  ASSERT_TRUE(client.Put("devices/7", {{"name", {"n"}}}));
  EXPECT_FALSE(client.Get("missing", {})) << "a 404 reply keeps the connection too";
  ASSERT_TRUE(client.Delete("connections/3/device", {}));

  const auto requests = cloud_->Requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.connection, requests.front().connection) << r.method << " " << r.path;
  }
  EXPECT_EQ(cloud_->AcceptedConnections(), 1u);
  for (const auto& r : cloud_->Requests("GET", "/devices/requests")) {
    EXPECT_EQ(r.cookies, (std::map<std::string, std::string>{{"x-access-token", "abc"}}));
  }

  constexpr int kThreads = 4;
  constexpr int kCallsEach = 5;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          if (!client.Get("devices/requests", {})) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(cloud_->AcceptedConnections(), 1u + kThreads);
  EXPECT_EQ(cloud_->Requests().size(), 7u + kThreads * kCallsEach);
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

TEST(RequestTlsTest, ServerOfferingOnlyTls11IsRefused) {
  TestCloudOptions options;
  options.https_min = TlsVersion::kTls1_1;
  options.https_max = TlsVersion::kTls1_1;
  auto cloud = StartCloud(options);
  ASSERT_NE(cloud, nullptr);
  Config config;
  config.BaseURL = cloud->HttpsUrl();
  config.Timeout = kDeadline;
  config.CaFile = cloud->CaFile();
  config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
  Request client(config);

  // First make sure this machine's OpenSSL can speak TLS 1.1 at all, with a
  // client that allows it.
  CURL* probe = curl_easy_init();
  ASSERT_NE(probe, nullptr);
  const std::string url = cloud->HttpsUrl() + "/probe";
  curl_easy_setopt(probe, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      probe, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_1) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
  curl_easy_setopt(probe, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
  curl_easy_setopt(probe, CURLOPT_CAINFO, config.CaFile.c_str());
  curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(probe, CURLOPT_WRITEFUNCTION, &Discard);
  const CURLcode probed = curl_easy_perform(probe);
  curl_easy_cleanup(probe);
  if (probed != CURLE_OK) {
    GTEST_SKIP() << "the local OpenSSL cannot make a TLS 1.1 connection: " << curl_easy_strerror(probed);
  }
  ASSERT_TRUE(cloud->WaitForRequests(1, kDeadline));

  const Status st = client.Get("devices", {});
  ASSERT_FALSE(st);
  EXPECT_FALSE(AsResponseError(st.error()));
  EXPECT_EQ(cloud->Requests("GET", "/devices").size(), 0u);
}

TEST_F(RequestTest, TransportFailuresComeBackAsErrors) {
  // Time limit of the whole request.
  cloud_->On("GET", "/slow", Reply{200, "{}", {}, 5s});
  Config config = HttpConfig();
  config.Timeout = 200ms;
  Request slow(config);
  const auto start = std::chrono::steady_clock::now();
  const Status timed_out = slow.Get("slow", {});
  ASSERT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_NE(timed_out.error().message().find("timed out"), std::string::npos) << timed_out.error().message();
  EXPECT_FALSE(AsResponseError(timed_out.error()));

  // Nothing listening: a port held bound but not listening refuses.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Config nowhere = HttpConfig();
  nowhere.BaseURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/";
  Request refused(nowhere);
  const Status st = refused.Get("devices", {});
  close(holder);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("onnect"), std::string::npos) << st.error().message();
  EXPECT_FALSE(AsResponseError(st.error()));

  // A base URL that does not parse.
  Config broken = HttpConfig();
  broken.BaseURL = "not a url";
  Request invalid(broken);
  EXPECT_FALSE(invalid.Get("devices", {}));
}

}  // namespace
}  // namespace lumora::foundation::request
