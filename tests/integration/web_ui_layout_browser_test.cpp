// The embedded web interface's layout on a phone (390 × 844) and on a
// laptop (1366 × 768): headless Chromium takes every page of the interface
// at both sizes and fails where the page scrolls sideways or the header
// breaks onto a second line; on the phone the menu drawer opens below the
// header with a backdrop, and both its close button and the backdrop close
// it. Runs inside a private network namespace like the other page tests.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_runtime.hpp"
#include "local_access_harness.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"

namespace {

using ::lumora::integration::kDeviceAddress;
using ::lumora::integration::Reply;
using ::lumora::integration::SeedRegisteredDevice;
using ::lumora::integration::SeedSettingsPassword;
using ::lumora::integration::ServingRuntime;
using ::lumora::integration::SpkiHash;
using ::lumora::testing::browser::Browser;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr std::string_view kAdminPassword = "Admin-Passw0rd!42";
constexpr int kDeviceId = 4711;
constexpr auto kPageDeadline = 20s;

struct Size {
  const char* name;
  int width;
  int height;
};
constexpr Size kSizes[] = {{"phone", 390, 844}, {"laptop", 1366, 768}};

// Waits until the page's requests have been quiet for 400 ms (at most 8 s),
// lets it lay out, then measures: whether the document is wider than the
// window (and the widest offenders), and whether the header's items share
// one line.
constexpr std::string_view kMeasure = R"js((async () => {
  const deadline = Date.now() + 8000;
  let seen = performance.getEntriesByType('resource').length;
  let since = Date.now();
  while (Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
    const now = performance.getEntriesByType('resource').length;
    if (now !== seen) { seen = now; since = Date.now(); } else if (Date.now() - since >= 400) break;
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const root = document.documentElement;
  const width = root.clientWidth;
  const name = (e) => e.tagName.toLowerCase() + (e.className && typeof e.className === 'string'
      ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  const wide = [...document.querySelectorAll('body *')]
      .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.right > width + 1; })
      .slice(0, 6).map((e) => name(e) + ' right=' + Math.round(e.getBoundingClientRect().right));
  const header = document.querySelector('header.top');
  let headerLines = 0;
  if (header) {
    const tops = [...header.children]
        .map((e) => e.getBoundingClientRect())
        .filter((r) => r.width > 0 && r.height > 0)
        .map((r) => r.top + r.height / 2);
    headerLines = tops.length && Math.max(...tops) - Math.min(...tops) > 16 ? 2 : 1;
  }
  const page = document.querySelector('[data-page]');
  return { scrollWidth: root.scrollWidth, width, wide, headerLines,
           page: page ? page.getAttribute('data-page') : '', path: location.pathname };
})())js";

class WebUiLayoutBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  void Start(bool registered) {
    runtime_ = std::make_unique<ServingRuntime>(kExecutable, "web-ui-layout-");
    ASSERT_EQ(SeedSettingsPassword(runtime_->Data(), kAdminPassword), "");
    if (registered) {
      ASSERT_EQ(SeedRegisteredDevice(runtime_->Data(), kDeviceId), "");
    }
    ASSERT_EQ(runtime_->Start({"WEB_SERVER_PORT=8443", "LOCAL_WEB_SERVER_PORT=8444"}), "");
    const std::string leaf = SpkiHash(runtime_->Data() / "cert.crt");
    const std::string ca = SpkiHash(runtime_->Data() / "ca.crt");
    ASSERT_FALSE(leaf.empty());
    ::setenv("LUMORA_BROWSER_TRUSTED_SPKI", (leaf + "," + ca).c_str(), 1);
    lumora::testing::browser::BrowserOptions options;
    options.deadline = 5min;
    auto browser = Browser::Launch(options);
    ::unsetenv("LUMORA_BROWSER_TRUSTED_SPKI");
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = std::move(browser).value();
  }

  void TearDown() override {
    if (HasFailure() && browser_) {
      for (const std::string& line : browser_->ConsoleLines()) std::cerr << "page console: " << line << "\n";
      std::cerr << "page address: " << browser_->Url() << "\n";
    }
  }

  std::string Network(std::string_view path) const {
    return "https://" + std::string(kDeviceAddress) + ":" + std::to_string(runtime_->port()) +
           std::string(path);
  }

  // A user beside the administrator, with a long name, so that the tables
  // of the access-control page and the audit log have rows to lay out.
  void AddUser() {
    auto client = runtime_->RemoteClient();
    const Reply login = client->Call("POST", runtime_->Https("/auth/login"),
                                     json{{"username", "admin"}, {"password", kAdminPassword}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string csrf = login.Json().value("csrfToken", "");
    const json body = {{"username", "operator-with-a-rather-long-user-name"},
                       {"displayName", "An operator whose display name is long enough to wrap on a phone"},
                       {"password", "Operator-Passw0rd!42"},
                       {"permissions", {{"runtime.status.view", true}, {"runtime-logs.view", true}}}};
    const Reply made = client->Call("POST", runtime_->Https("/access-control/users"), body.dump(),
                                    {"X-CSRF-Token: " + csrf});
    ASSERT_EQ(made.status, 201) << made.body;
  }

  void Login() {
    ASSERT_TRUE(browser_->OpenUrl(Network("/login")));
    ASSERT_TRUE(browser_->Text("[data-page=\"login\"]", kPageDeadline));
    ASSERT_TRUE(browser_->Fill("input[name=\"username\"]", "admin"));
    ASSERT_TRUE(browser_->Fill("input[name=\"password\"]", kAdminPassword));
    ASSERT_TRUE(browser_->Click("[data-action=\"login\"]"));
    auto left = browser_->WaitForUrl(
        [](const std::string& u) { return u.find("/login") == std::string::npos; }, kPageDeadline);
    ASSERT_TRUE(left) << left.error().message();
  }

  // Moves the interface to `path` through its own router (as its links do),
  // so that every address of the page table shows the interface's page.
  void Go(std::string_view path) {
    auto moved = browser_->Evaluate(
        "(async () => { performance.clearResourceTimings();"
        " const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router;"
        " await router.push(" +
        json(std::string(path)).dump() + "); return true; })()");
    ASSERT_TRUE(moved) << moved.error().message();
  }

  // The page shown fits the window's width, and its header is one line.
  void ExpectFits(const Size& size, std::string_view path) {
    SCOPED_TRACE(std::string(size.name) + " " + std::string(path));
    ASSERT_TRUE(browser_->Text("[data-page]", kPageDeadline)) << "no page shown";
    auto measured = browser_->Evaluate(kMeasure, 30s);
    ASSERT_TRUE(measured) << measured.error().message();
    const json& m = *measured;
    EXPECT_LE(m.value("scrollWidth", 0), m.value("width", 0))
        << "the page \"" << m.value("page", "") << "\" at " << m.value("path", "")
        << " scrolls sideways; wide elements: " << m["wide"].dump();
    EXPECT_LE(m.value("headerLines", 0), 1) << "the header of \"" << m.value("page", "") << "\" breaks";
  }

  std::unique_ptr<ServingRuntime> runtime_;
  std::unique_ptr<Browser> browser_;
};

// Every address of the page table a signed-in administrator can open (the
// planned pages included), an unknown address and the refusal page.
const std::vector<std::string_view> kSignedInPages = {
    "/details",   "/general",        "/security",       "/settings",
    "/about",     "/developer-mode", "/access-control", "/change-password",
    "/forbidden", "/no/such/page",   "/remote-desktop", "/vnc",
    "/rdp",       "/file-transfer",  "/tools",          "/network",
    "/routing",   "/vnc-gateway",    "/rdp-gateway",    "/web-bookmarks",
    "/console",
};

TEST_F(WebUiLayoutBrowser, EveryPageFitsAPhoneAndALaptopWithoutScrollingSideways) {
  ASSERT_NO_FATAL_FAILURE(Start(/*registered=*/true));
  ASSERT_NO_FATAL_FAILURE(AddUser());
  for (const Size& size : kSizes) {
    ASSERT_TRUE(browser_->SetViewport(size.width, size.height));
    // The login page, signed out.
    ASSERT_TRUE(browser_->OpenUrl(Network("/login")));
    ASSERT_NO_FATAL_FAILURE(ExpectFits(size, "/login"));
    ASSERT_NO_FATAL_FAILURE(Login());
    for (std::string_view path : kSignedInPages) {
      ASSERT_NO_FATAL_FAILURE(Go(path));
      ASSERT_NO_FATAL_FAILURE(ExpectFits(size, path));
    }
    // Signed out for the next size.
    ASSERT_NO_FATAL_FAILURE(Go("/details"));
    ASSERT_TRUE(browser_->Click("[data-action=\"logout\"]", kPageDeadline));
    auto out = browser_->WaitForUrl(
        [](const std::string& u) { return u.find("/login") != std::string::npos; }, kPageDeadline);
    ASSERT_TRUE(out) << out.error().message();
  }
}

TEST_F(WebUiLayoutBrowser, TheRegistrationPageFitsAPhoneAndALaptop) {
  ASSERT_NO_FATAL_FAILURE(Start(/*registered=*/false));
  ASSERT_NO_FATAL_FAILURE(Login());
  for (const Size& size : kSizes) {
    ASSERT_TRUE(browser_->SetViewport(size.width, size.height));
    ASSERT_TRUE(browser_->OpenUrl(Network("/initialization")));
    ASSERT_TRUE(browser_->Text("[data-page=\"initialization\"]", kPageDeadline));
    ASSERT_NO_FATAL_FAILURE(ExpectFits(size, "/initialization"));
  }
}

// On the phone the pages are a drawer: it opens below the header (which
// stays one line and in view) over a backdrop, and its close button, the
// backdrop and a page chosen in it each close it.
TEST_F(WebUiLayoutBrowser, OnAPhoneTheMenuIsADrawerWithABackdropAndACloseButton) {
  ASSERT_NO_FATAL_FAILURE(Start(/*registered=*/true));
  ASSERT_TRUE(browser_->SetViewport(390, 844));
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(Go("/details"));
  ASSERT_TRUE(browser_->Text("[data-page=\"details\"]", kPageDeadline));
  const std::string drawer = "nav.nav";
  ASSERT_TRUE(browser_->WaitForSelector(drawer, "hidden", kPageDeadline));

  const auto open = [&] {
    ASSERT_TRUE(browser_->Click("[data-action=\"open-menu\"]"));
    ASSERT_TRUE(browser_->WaitForSelector(drawer, "visible", kPageDeadline));
    ASSERT_TRUE(browser_->WaitForSelector("[data-field=\"menu-backdrop\"]", "visible", kPageDeadline));
    auto placed = browser_->Evaluate(
        "(() => { const h = document.querySelector('header.top').getBoundingClientRect();"
        " const n = document.querySelector('nav.nav').getBoundingClientRect();"
        " return { below: n.top >= h.bottom - 1, headerVisible: h.height > 0 && h.top >= 0 }; })()");
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_TRUE(placed->value("below", false)) << "the drawer covers the header";
    EXPECT_TRUE(placed->value("headerVisible", false));
  };

  // The close button.
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(browser_->Click("[data-action=\"close-menu\"]"));
  EXPECT_TRUE(browser_->WaitForSelector(drawer, "hidden", kPageDeadline));
  EXPECT_TRUE(browser_->WaitForSelector("[data-field=\"menu-backdrop\"]", "detached", kPageDeadline));

  // The backdrop (tapped beside the drawer).
  ASSERT_NO_FATAL_FAILURE(open());
  auto tapped = browser_->Evaluate(
      "(() => { const b = document.querySelector('[data-field=\"menu-backdrop\"]');"
      " const at = document.elementFromPoint(370, 600); if (at !== b) return false; b.click(); return true; "
      "})()");
  ASSERT_TRUE(tapped) << tapped.error().message();
  EXPECT_TRUE(tapped->get<bool>()) << "the backdrop is not what a tap beside the drawer reaches";
  EXPECT_TRUE(browser_->WaitForSelector(drawer, "hidden", kPageDeadline));

  // A page chosen in it.
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(browser_->Click("[data-nav=\"general\"]"));
  ASSERT_TRUE(browser_->Text("[data-section=\"logs\"]", kPageDeadline));
  EXPECT_TRUE(browser_->WaitForSelector(drawer, "hidden", kPageDeadline));
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
