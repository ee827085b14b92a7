#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/web/cookies.hpp"
#include "access_control/web/tests/login_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/network_records/records.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "webserver/webserver/webserver.hpp"

// The login cookies through a real HTTP client's cookie engine and a real
// server: what the client keeps, sends back and drops.
namespace lumora::access_control::web::testing_login {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One browser: a client whose cookie engine lives as long as it does, with
// the given host names resolved to the loopback address.
class Browser {
 public:
  Browser(int port, const std::vector<std::string>& names) : port_(port) {
    curl_ = curl_easy_init();
    for (const auto& name : names) {
      resolve_ = curl_slist_append(resolve_, (name + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // the engine, in memory
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Append);
  }
  ~Browser() {
    curl_slist_free_all(resolve_);
    curl_easy_cleanup(curl_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  struct Reply {
    long status = 0;
    nlohmann::json body;
  };

  Reply Call(const std::string& name, const std::string& method, const std::string& path,
             const std::string& body = {}) {
    std::string out;
    const std::string url = "http://" + name + ":" + std::to_string(port_) + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
    if (method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    Reply reply;
    const CURLcode rc = curl_easy_perform(curl_);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = nlohmann::json::parse(out, nullptr, false);
    return reply;
  }

  // The cookies the client holds, one Netscape-format line each.
  std::vector<std::string> Cookies() {
    curl_slist* list = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &list);
    std::vector<std::string> out;
    for (curl_slist* at = list; at != nullptr; at = at->next) out.emplace_back(at->data);
    curl_slist_free_all(list);
    return out;
  }

  // The line of the named cookie, "" when the client has none.
  std::string Cookie(std::string_view name) {
    for (const auto& line : Cookies()) {
      if (line.find("\t" + std::string(name) + "\t") != std::string::npos) return line;
    }
    return {};
  }
  // The value the client would send for the cookie ("" when none: a
  // deleted cookie may linger in the list with an empty value).
  std::string Value(std::string_view name) {
    const std::string line = Cookie(name);
    const auto tab = line.rfind('\t');
    return tab == std::string::npos ? std::string() : line.substr(tab + 1);
  }

 private:
  int port_;
  CURL* curl_ = nullptr;
  curl_slist* resolve_ = nullptr;
};

class LoginServerTest : public LoginFixture {
 protected:
  void SetUp() override {
    LoginFixture::SetUp();
    // Cookie expiries are judged by the client against its own clock.
    clock_->SetWallNow(std::chrono::system_clock::now());
    webserver::Config config;
    config.Name = "login test server";
    config.Host = "127.0.0.1";
    config.Port = FreePort();
    config.RetryFirstAvailable = true;
    webserver::Options options;
    options.interfaces = [] {
      return Result<std::vector<foundation::network_records::NetworkInterface>>(
          std::vector<foundation::network_records::NetworkInterface>{});
    };
    options.colour_console = false;
    options.certificate_options.clock = foundation::clock::SystemClock();
    server_ = std::make_unique<webserver::WebServer>(
        config, testing::test_executors::TestExecutors::Get().io(),
        testing::test_executors::TestExecutors::Get().blocking(), options);
    auto la = la_;
    server_->AddHandlerFunc("/auth/login",
                            [la](http::ResponseWriter& w, http::Request& r) { la->modernLogin(w, r); });
    server_->AddHandlerFunc("/auth/refresh",
                            [la](http::ResponseWriter& w, http::Request& r) { la->modernRefresh(w, r); });
    server_->AddHandlerFunc(
        "/auth/logout", [la](http::ResponseWriter& w, http::Request& r) { la->modernLogout(w, r, false); });
    server_->AddHandlerFunc("/auth/me",
                            [la](http::ResponseWriter& w, http::Request& r) { la->MeHandler(w, r); });
    server_->Start();
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (server_->RealPort() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    port_ = server_->RealPort();
    ASSERT_NE(port_, 0) << "the server did not start";
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<webserver::WebServer> server_;
  int port_ = 0;
};

TEST_F(LoginServerTest, APageOnTheDeviceKeepsItsLoginInTheLocalCookies) {
  Browser browser(port_, {"localhost"});
  auto me = browser.Call("localhost", "GET", "/auth/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["authenticated"], false);
  EXPECT_EQ(me.body["csrfToken"].get<std::string>().size(), kCSRFTokenLength);

  auto login = browser.Call("localhost", "POST", "/auth/login", LoginBody("", admin_password_));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.body["csrfToken"], me.body["csrfToken"]) << "a sign-in renews the CSRF cookie";
  EXPECT_EQ(browser.Value("x-local-csrf-token"), login.body["csrfToken"]);
  const std::string access = browser.Cookie("x-local-access-token");
  ASSERT_FALSE(access.empty());
  EXPECT_TRUE(access.starts_with("#HttpOnly_")) << access;
  EXPECT_NE(access.find("\tFALSE\t"), std::string::npos) << "not Secure: " << access;
  EXPECT_FALSE(browser.Value("x-local-refresh-token").empty());
  EXPECT_TRUE(browser.Cookie("x-access-token").empty());

  me = browser.Call("localhost", "GET", "/auth/me");
  EXPECT_EQ(me.body["authenticated"], true);
  EXPECT_EQ(me.body["csrfToken"], login.body["csrfToken"]) << "the new CSRF cookie was sent back and kept";
  EXPECT_EQ(me.body["user"]["username"], "admin");
  const std::string session = me.body["session"]["id"];

  auto refresh = browser.Call("localhost", "POST", "/auth/refresh");
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  EXPECT_EQ(refresh.body["session"]["id"], session);
  EXPECT_NE(browser.Cookie("x-local-access-token"), access) << "the rotated token replaced the old one";

  EXPECT_EQ(browser.Call("localhost", "GET", "/auth/logout").status, 204);
  for (const char* name : {"x-local-access-token", "x-local-refresh-token", "x-local-csrf-token"}) {
    EXPECT_TRUE(browser.Value(name).empty()) << browser.Cookie(name);
  }
  me = browser.Call("localhost", "GET", "/auth/me");
  EXPECT_EQ(me.body["authenticated"], false);
  EXPECT_EQ(me.body["refreshAvailable"], false);
  EXPECT_TRUE(st().Sessions(login.body["user"]["id"].get<std::string>())->empty());
}

TEST_F(LoginServerTest, SecureCookiesAreNotKeptOverPlainHTTPToAnotherName) {
  // Not a local request (another host name): the secure profile, whose
  // cookies a client keeps only from HTTPS.
  Browser browser(port_, {"device.test"});
  auto login = browser.Call("device.test", "POST", "/auth/login", LoginBody("admin", admin_password_));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_TRUE(browser.Cookie("x-access-token").empty());
  EXPECT_TRUE(browser.Cookie("x-local-access-token").empty());
  EXPECT_EQ(browser.Call("device.test", "GET", "/auth/me").body["authenticated"], false);
}

}  // namespace
}  // namespace lumora::access_control::web::testing_login
