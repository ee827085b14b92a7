// Local sign-in as headless Chromium does it, against the runtime's test
// build inside a private network namespace: the page of the device's own
// HTTPS origin signs in with fetch, cannot read the access and refresh
// cookies from script but can read the CSRF cookie, repeats it for the
// double submit, and the browser never sends the Secure cookies over plain
// HTTP to the same host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_runtime.hpp"
#include "local_access_harness.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"

namespace {

namespace fs = std::filesystem;
using ::lumora::integration::BrowserOnServingRuntime;
using ::lumora::integration::kDeviceAddress;
using ::lumora::integration::ReadAll;
using ::lumora::integration::ServingRuntime;
using ::lumora::testing::browser::Browser;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr auto kDeadline = 20s;

// base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo: the
// form in which the browser is told which key to accept.
// A plain-HTTP server on the device's network address that answers every
// request with a tiny page and keeps the Cookie header of each GET: what
// the browser sends to this host without TLS.
class CookieEcho {
 public:
  CookieEcho() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, std::string(kDeviceAddress).c_str(), &addr.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CookieEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  int port() const { return port_; }

  // The Cookie header of the first GET of `path` (empty when it had none),
  // nothing when none came within the deadline.
  std::optional<std::string> AwaitCookieOf(const std::string& path) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, kDeadline, [&] {
      for (const auto& [p, cookie] : requests_) {
        if (p == path) found = cookie;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string head;
      char buf[4096];
      ssize_t n;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
             (n = ::recv(c, buf, sizeof(buf), 0)) > 0) {
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Anything but a plain GET (a TLS hello of an upgrade attempt) is
      // closed unanswered.
      if (head.starts_with("GET ")) {
        const std::string path = head.substr(4, head.find(' ', 4) - 4);
        std::string cookie;
        for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
          const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
          if (line.size() > 7 && ::strncasecmp(line.c_str(), "cookie:", 7) == 0) {
            cookie = line.substr(line.find_first_not_of(' ', 7));
          }
        }
        {
          std::lock_guard lock(mu_);
          requests_.emplace_back(path, cookie);
        }
        cv_.notify_all();
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

class LocalAccessBrowser : public BrowserOnServingRuntime {
 protected:
  LocalAccessBrowser() : BrowserOnServingRuntime(kExecutable, "local-access-browser-") {}
  CookieEcho echo_;
};

TEST_F(LocalAccessBrowser, ThePageSignsInHoldsItsTokensOutOfReachAndRepeatsTheCSRFCookie) {
  ASSERT_TRUE(browser_->OpenUrl(Origin() + "/")) << "the device's page did not open over HTTPS";
  const std::string helpers = ReadAll(lumora::testing::browser::BrowserPagesDir() / "local_access.js");
  ASSERT_FALSE(helpers.empty());
  ASSERT_EQ(Eval(helpers), json(true));

  // The configuration sets the CSRF cookie, which the page can read.
  json config = Eval("localAccess.call('GET', '/auth/config')");
  ASSERT_EQ(config["status"], 200) << config;
  const std::string token = config["json"].value("csrfToken", "");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(Eval("localAccess.cookie('x-csrf-token')"), json(token));

  json login = Eval("localAccess.call('POST', '/auth/login', {body: " +
                    json({{"username", "admin"}, {"password", password_}}).dump() + "})");
  ASSERT_EQ(login["status"], 200) << login;
  // Signed in, yet the two token cookies are not visible to script.
  json me = Eval("localAccess.call('GET', '/auth/me')");
  EXPECT_EQ(me["json"].value("authenticated", false), true) << me;
  const json names = Eval("localAccess.cookieNames()");
  EXPECT_THAT(names, Contains("x-csrf-token"));
  EXPECT_THAT(names, Not(Contains("x-access-token"))) << names;
  EXPECT_THAT(names, Not(Contains("x-refresh-token"))) << names;

  // The double submit: with the header repeating the cookie the call
  // passes, without it the wrapper refuses.
  json with = Eval("localAccess.submit('POST', '/auth/activity')");
  EXPECT_EQ(with["status"], 204) << with;
  json without = Eval("localAccess.call('POST', '/auth/activity')");
  EXPECT_EQ(without["status"], 403) << without;
  EXPECT_EQ(without["json"].value("code", ""), "ERR_CSRF");
  json forged = Eval("localAccess.call('POST', '/auth/activity', {csrf: 'x'.repeat(32)})");
  EXPECT_EQ(forged["status"], 403) << forged;

  // Plain HTTP to the same host: the Secure cookies stay behind, a cookie
  // without Secure goes along (so the check sees cookies at all).
  Eval("document.cookie = 'probe=1; Path=/'");
  const int echo_port = echo_.port();
  ASSERT_GT(echo_port, 0);
  ASSERT_TRUE(browser_->OpenUrl("http://" + std::string(kDeviceAddress) + ":" + std::to_string(echo_port) +
                                "/after-login"));
  const auto sent = echo_.AwaitCookieOf("/after-login");
  ASSERT_TRUE(sent) << "the browser did not ask the plain-HTTP server";
  EXPECT_THAT(*sent, HasSubstr("probe=1"));
  for (const char* name : {"x-access-token", "x-refresh-token", "x-csrf-token"}) {
    EXPECT_THAT(*sent, Not(HasSubstr(std::string(name) + "="))) << name;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
