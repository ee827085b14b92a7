#include "testing/browser/browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::testing::browser {
namespace {

namespace fs = std::filesystem;

TEST(InlinePageScripts, SharedScriptsTravelInsideThePage) {
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  test_support::WriteFile(dir.File("join.js"), "window.a = 1;\n");
  test_support::WriteFile(dir.File("more_2.js"), "window.b = 2;");
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"no script of the folder", "<p>x</p><script>window.c = 3;</script>",
       "<p>x</p><script>window.c = 3;</script>"},
      {"one script, the text kept around it", "<head></head><script src=\"join.js\"></script><p>after</p>",
       "<head></head><script>\nwindow.a = 1;\n</script><p>after</p>"},
      {"two scripts, and one twice, in order",
       "<script src=\"join.js\"></script><script src=\"more_2.js\"></script><script "
       "src=\"join.js\"></script>",
       "<script>\nwindow.a = 1;\n</script><script>\nwindow.b = 2;\n</script><script>\nwindow.a = "
       "1;\n</script>"},
      // Only a plain file name of the folder is taken; anything else is the
      // page's own business and stays as written.
      {"a path", "<script src=\"../join.js\"></script>", "<script src=\"../join.js\"></script>"},
      {"a URL", "<script src=\"http://192.0.2.1/join.js\"></script>",
       "<script src=\"http://192.0.2.1/join.js\"></script>"},
      {"not a .js name", "<script src=\"join\"></script>", "<script src=\"join\"></script>"},
      {"more attributes", "<script src=\"join.js\" defer></script>",
       "<script src=\"join.js\" defer></script>"},
      {"an unfinished element at the end", "<script src=\"join", "<script src=\"join"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> page = InlinePageScripts(c.html, dir.path());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(*page, c.want);
  }
}

TEST(InlinePageScripts, AScriptThatCannotTravelIsAnError) {
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  test_support::WriteFile(dir.File("ends.js"), "const s = '</SCRIPT>';\n");
  struct Case {
    const char* html;
    const char* names;
  };
  for (const Case& c : {Case{"<script src=\"missing.js\"></script>", "missing.js"},
                        Case{"<script src=\"ends.js\"></script>", "ends.js"}}) {
    SCOPED_TRACE(c.html);
    Result<std::string> page = InlinePageScripts(c.html, dir.path());
    ASSERT_FALSE(page) << *page;
    EXPECT_NE(page.error().message().find(c.names), std::string::npos) << page.error().message();
  }
}

// Every page of the tests opens: each shared script it names is there and
// is inlined.
TEST(InlinePageScripts, EveryTestPageInlines) {
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(BrowserPagesDir())) {
    if (entry.path().extension() != ".html") continue;
    ++pages;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string html = test_support::ReadFile(entry.path());
    Result<std::string> page = InlinePageScripts(html, BrowserPagesDir());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->find("<script src="), std::string::npos) << "a script of the page was left out";
  }
  EXPECT_GT(pages, 0) << "no pages in " << BrowserPagesDir();
}

// ---------------------------------------------------------------- the page driven as a person would

using namespace std::chrono_literals;

// A form that posts with a CSRF header, asks for a missing file, shows the
// result and moves the address client-side; a 45 s timer and a 1 s ticker.
constexpr std::string_view kFormPage = R"(<!doctype html><html><body>
<input name="who"><button data-action="go">Go</button>
<button data-action="ask">Ask</button><button data-action="socket">Socket</button>
<p data-field="out"></p><p data-field="timer">waiting</p><p data-field="ticks">0</p><p data-field="answer"></p>
<script>
document.querySelector('[data-action=ask]').addEventListener('click', () => {
  document.querySelector('[data-field=answer]').innerText = String(window.confirm('Sure?'));
});
document.querySelector('[data-action=socket]').addEventListener('click', () => {
  new WebSocket('ws://' + location.host + '/socket');
});
document.querySelector('[data-action=go]').addEventListener('click', async () => {
  const who = document.querySelector('input[name=who]').value;
  const r = await fetch('/api', {method: 'POST', headers: {'X-CSRF-Token': 'tok-' + who}, body: '{}'});
  await fetch('/missing');
  document.querySelector('[data-field=out]').innerText = who + ' ' + r.status;
  history.pushState({}, '', '/done?who=' + encodeURIComponent(who));
});
window.timerSetAt = Date.now();
setTimeout(() => { document.querySelector('[data-field=timer]').innerText = 'fired'; }, 45000);
let ticks = 0;
setInterval(() => { document.querySelector('[data-field=ticks]').innerText = String(++ticks); }, 1000);
</script></body></html>)";

// A plain-HTTP server on 127.0.0.1 (a free port): the page at "/", 200 with
// a JSON body for POST "/api", 404 for everything else.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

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
      std::string status = "404 Not Found", type = "text/plain", body = "missing";
      if (head.starts_with("GET / ")) {
        status = "200 OK", type = "text/html", body = std::string(kFormPage);
      } else if (head.starts_with("POST /api ")) {
        status = "200 OK", type = "application/json", body = R"({"ok":true})";
      }
      const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DrivenPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_GT(server_.port(), 0);
    auto browser = Browser::Launch();
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = std::move(browser).value();
  }

  PageServer server_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(DrivenPage, FillClickReadAndFollowTheAddressWithEveryRequestLogged) {
  ASSERT_TRUE(browser_->OpenUrl(server_.Url("/"))) << "a plain-HTTP page of 127.0.0.1 opens";
  EXPECT_EQ(browser_->Url(), server_.Url("/")) << "not upgraded to HTTPS";
  browser_->ClearRequests();

  ASSERT_TRUE(browser_->Fill("input[name=who]", "ann <b>"));
  ASSERT_TRUE(browser_->Click("[data-action=go]"));
  auto url = browser_->WaitForUrl("/done?who=");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, server_.Url("/done?who=ann%20%3Cb%3E"));
  EXPECT_TRUE(browser_->WaitForUrl(std::regex(R"(/done\?who=ann)"), 1s));
  EXPECT_TRUE(browser_->WaitForUrl([](const std::string& u) { return u.ends_with("%3E"); }, 1s));
  auto out = browser_->Text("[data-field=out]");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ann <b> 200");

  auto post = browser_->WaitForRequest([](const Request& r) { return r.method == "POST"; });
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->url, server_.Url("/api"));
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->Header("x-csrf-token"), "tok-ann <b>");
  EXPECT_EQ(post->Header("no-such-header"), "");
  auto missing = browser_->WaitForRequest([](const Request& r) { return r.url.ends_with("/missing"); });
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->method, "GET");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(browser_->Requests().size(), 2u) << "the page made two requests since the clear";

  // Dialogs are dismissed unless the test accepts them, and logged.
  ASSERT_TRUE(browser_->Click("[data-action=ask]"));
  EXPECT_EQ(browser_->Text("[data-field=answer]").value_or(""), "false");
  ASSERT_TRUE(browser_->AcceptDialogs(true));
  ASSERT_TRUE(browser_->Click("[data-action=ask]"));
  EXPECT_EQ(browser_->Text("[data-field=answer]").value_or(""), "true");
  const auto lines = browser_->ConsoleLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "dialog: confirm: Sure?"), 2);

  // A WebSocket of the page is reported when it opens and when it closes
  // (here at once: the server refuses the upgrade).
  ASSERT_TRUE(browser_->Click("[data-action=socket]"));
  for (const char* state : {"open", "closed"}) {
    auto e = browser_->WaitForEvent(
        [state](const nlohmann::json& ev) {
          return ev.value("type", "") == "websocket" && ev.value("state", "") == state;
        },
        10s);
    ASSERT_TRUE(e) << state << ": " << e.error().message();
    EXPECT_EQ(e->value("url", ""), "ws://127.0.0.1:" + std::to_string(server_.port()) + "/socket");
  }

  // A wait that is not met says so in time, naming where the page is.
  auto never = browser_->WaitForUrl("/elsewhere", 300ms);
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().message().find("/done?who="), std::string::npos) << never.error().message();
  EXPECT_FALSE(browser_->Text("[data-field=none]", 300ms));
  EXPECT_TRUE(browser_->WaitForSelector("[data-field=none]", "detached", 300ms));
  EXPECT_FALSE(browser_->WaitForSelector("[data-field=out]", "detached", 300ms));
  EXPECT_FALSE(browser_->Click("[data-action=none]", 300ms));
  browser_->ClearRequests();
  EXPECT_TRUE(browser_->Requests().empty());
  EXPECT_FALSE(browser_->WaitForRequest([](const Request&) { return true; }, 200ms));
}

TEST_F(DrivenPage, TheFakeClockRunsThePagesTimers) {
  ASSERT_TRUE(browser_->InstallClock(0));
  ASSERT_TRUE(browser_->OpenUrl(server_.Url("/")));
  EXPECT_EQ(browser_->Evaluate("Date.now() < 10000").value_or(false), true) << "the page's clock starts at 0";

  // Paused, the time moves only when the test moves it: each tick on the
  // way runs.
  ASSERT_TRUE(browser_->PauseClock());
  const int before = std::stoi(browser_->Text("[data-field=ticks]").value_or("0"));
  ASSERT_TRUE(browser_->RunFor(3000ms));
  EXPECT_EQ(std::stoi(browser_->Text("[data-field=ticks]").value_or("0")), before + 3);
  // Fast-forward: the 45 s timer fires once its time has come, not before
  // (counted from when the page set it: the fake time flowed with the real
  // one until the pause).
  const auto elapsed = browser_->Evaluate("Date.now() - window.timerSetAt");
  ASSERT_TRUE(elapsed);
  const auto left = std::chrono::milliseconds(45000 - elapsed->get<std::int64_t>());
  ASSERT_GT(left, 2000ms);
  ASSERT_TRUE(browser_->FastForward(left - 1000ms));
  EXPECT_EQ(browser_->Text("[data-field=timer]").value_or(""), "waiting");
  ASSERT_TRUE(browser_->FastForward(2000ms));
  EXPECT_EQ(browser_->Text("[data-field=timer]").value_or(""), "fired");
}

}  // namespace
}  // namespace lumora::testing::browser
