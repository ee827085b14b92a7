// The embedded web interface from end to end: headless Chromium on the pages
// the test build serves, inside a private network namespace. The browser
// reaches the device at its network address over HTTPS (a caller on the
// network), and at 127.0.0.1 over HTTPS and plain HTTP (the device itself);
// the test calls the same web API with libcurl to prepare users and to
// check what the pages did.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_runtime.hpp"
#include "local_access_harness.hpp"
#include "testing/browser/browser.hpp"
#include "testing/netns/netns.hpp"

namespace {

using ::lumora::integration::Client;
using ::lumora::integration::kDeviceAddress;
using ::lumora::integration::Reply;
using ::lumora::integration::SeedRegisteredDevice;
using ::lumora::integration::SeedSettingsPassword;
using ::lumora::integration::ServingRuntime;
using ::lumora::integration::SpkiHash;
using ::lumora::testing::browser::Browser;
using ::lumora::testing::browser::Request;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kExecutable = LUMORA_RUNTIME_TEST_EXE;
constexpr std::string_view kFactoryPassword = LUMORA_LEGACY_DEFAULT_PASSWORD;
constexpr std::string_view kAdminPassword = "Admin-Passw0rd!42";
constexpr std::string_view kViewerPassword = "Viewer-Passw0rd!42";
constexpr int kDeviceId = 4711;
// A page change, a login or a save: the page's own calls and a render.
constexpr auto kPageDeadline = 20s;

std::string LoginBody(std::string_view username, std::string_view password) {
  return json{{"username", username}, {"password", password}}.dump();
}

// The path of an absolute URL ("/settings" of "https://h:1/settings?x").
std::string PathOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return "/";
  std::string path = url.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

struct RuntimeSetup {
  // The older settings' password adopted for "admin" at the first start.
  std::string_view admin_password = kAdminPassword;
  bool registered = true;
  // No access-control store (the older single-password mode): where the
  // store's key file belongs stands a directory.
  bool legacy = false;
};

class WebUiBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    if (std::string why = lumora::testing::browser::BrowserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // A runtime over a data directory seeded as `setup` says, and a browser
  // that trusts its certificate (and nothing else).
  void Start(const RuntimeSetup& setup) {
    runtime_ = std::make_unique<ServingRuntime>(kExecutable, "web-ui-browser-");
    ASSERT_EQ(SeedSettingsPassword(runtime_->Data(), setup.admin_password), "");
    if (setup.legacy) {
      ASSERT_EQ(
          lumora::integration::PrepareDataDir(lumora::integration::AccessMode::kLegacy, runtime_->Data()),
          "");
    }
    if (setup.registered) {
      ASSERT_EQ(SeedRegisteredDevice(runtime_->Data(), kDeviceId), "");
    }
    // Ports of its own as a device has them (a port 0 would read as no
    // port to the settings page); free in the test's own network.
    ASSERT_EQ(runtime_->Start({"WEB_SERVER_PORT=8443", "LOCAL_WEB_SERVER_PORT=8444"}), "");
    const std::string leaf = SpkiHash(runtime_->Data() / "cert.crt");
    const std::string ca = SpkiHash(runtime_->Data() / "ca.crt");
    ASSERT_FALSE(leaf.empty());
    ::setenv("LUMORA_BROWSER_TRUSTED_SPKI", (leaf + "," + ca).c_str(), 1);
    lumora::testing::browser::BrowserOptions options;
    options.deadline = 4min;
    auto browser = Browser::Launch(options);
    ::unsetenv("LUMORA_BROWSER_TRUSTED_SPKI");
    ASSERT_TRUE(browser) << browser.error().message();
    browser_ = std::move(browser).value();
  }

  void TearDown() override {
    if (HasFailure() && browser_) {
      for (const std::string& line : browser_->ConsoleLines()) std::cerr << "page console: " << line << "\n";
      for (const Request& r : browser_->Requests()) {
        std::cerr << "page request: " << r.method << " " << r.url << " -> " << r.status << " " << r.failure
                  << "\n";
      }
      std::cerr << "page address: " << browser_->Url() << "\n";
    }
  }

  // The device at its network address (a caller on the network), and the
  // device itself over HTTPS and plain HTTP.
  std::string Network(std::string_view path) const {
    return "https://" + std::string(kDeviceAddress) + ":" + std::to_string(runtime_->port()) +
           std::string(path);
  }
  std::string LoopbackHttps(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(runtime_->port()) + std::string(path);
  }
  std::string LoopbackHttp(std::string_view path) const { return runtime_->HttpLoopback(path); }

  // Waits until the page shown is `name` (its root's data-page).
  ::testing::AssertionResult OnPage(std::string_view name,
                                    std::chrono::milliseconds timeout = kPageDeadline) {
    auto shown = browser_->Text("[data-page=\"" + std::string(name) + "\"]", timeout);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "page \"" << name << "\" not shown at " << browser_->Url() << ": " << shown.error().message();
  }

  // Waits until the address's path is exactly `path`.
  ::testing::AssertionResult AtPath(std::string_view path,
                                    std::chrono::milliseconds timeout = kPageDeadline) {
    auto url = browser_->WaitForUrl([&](const std::string& u) { return PathOf(u) == path; }, timeout);
    if (url) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not at " << path << ": " << url.error().message();
  }

  // Fills and sends the login form of the page shown.
  void SubmitLogin(std::string_view username, std::string_view password) {
    ASSERT_TRUE(OnPage("login"));
    ASSERT_TRUE(browser_->Fill("input[name=\"username\"]", username));
    ASSERT_TRUE(browser_->Fill("input[name=\"password\"]", password));
    ASSERT_TRUE(browser_->Click("[data-action=\"login\"]"));
  }

  // Opens the login page at `origin` and signs in; the page then leaves
  // /login.
  void LoginAt(const std::string& login_url, std::string_view username, std::string_view password) {
    ASSERT_TRUE(browser_->OpenUrl(login_url));
    ASSERT_NO_FATAL_FAILURE(SubmitLogin(username, password));
    auto left =
        browser_->WaitForUrl([](const std::string& u) { return PathOf(u) != "/login"; }, kPageDeadline);
    ASSERT_TRUE(left) << left.error().message();
  }

  // A client of the API signed in as `username`, and its CSRF token.
  std::unique_ptr<Client> ApiClient(std::string_view username, std::string_view password, std::string* csrf) {
    auto client = runtime_->RemoteClient();
    const Reply login = client->Call("POST", runtime_->Https("/auth/login"), LoginBody(username, password));
    EXPECT_EQ(login.status, 200) << login.error << login.body;
    *csrf = login.Json().value("csrfToken", "");
    return client;
  }

  // A user made by the administrator through the API, holding only
  // `capabilities`; its id.
  std::string CreateUser(std::string_view username, const std::vector<std::string>& capabilities) {
    std::string csrf;
    auto admin = ApiClient("admin", kAdminPassword, &csrf);
    json permissions = json::object();
    for (const std::string& c : capabilities) permissions[c] = true;
    const json body = {{"username", username},
                       {"displayName", "Viewer of the test"},
                       {"password", kViewerPassword},
                       {"permissions", permissions}};
    const Reply made =
        admin->Call("POST", runtime_->Https("/access-control/users"), body.dump(), {"X-CSRF-Token: " + csrf});
    EXPECT_EQ(made.status, 201) << made.body;
    return made.Json().value("id", "");
  }

  // The values of the attribute `name` of every element that has it.
  std::set<std::string> AttributeValues(std::string_view name) {
    const std::string n(name);
    auto r = browser_->Evaluate("[...document.querySelectorAll('[" + n + "]')].map(e => e.getAttribute('" +
                                n + "'))");
    std::set<std::string> out;
    if (r && r->is_array()) {
      for (const json& v : *r) {
        if (v.is_string()) out.insert(v.get<std::string>());
      }
    }
    return out;
  }

  std::unique_ptr<ServingRuntime> runtime_;
  std::unique_ptr<Browser> browser_;
};

// ---------------------------------------------------------------- guards

TEST_F(WebUiBrowser, APageOpenedWithoutLoginAsksForItAndOpensAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(browser_->OpenUrl(Network("/settings")));
  ASSERT_TRUE(AtPath("/login"));
  ASSERT_NO_FATAL_FAILURE(SubmitLogin("admin", kAdminPassword));
  EXPECT_TRUE(AtPath("/settings"));
  EXPECT_TRUE(OnPage("settings"));
}

// The older single-password mode: the device password alone signs in, a
// wrong one is refused with the reason shown and the input kept.
TEST_F(WebUiBrowser, TheLegacyModeSignsInWithTheDevicePasswordAlone) {
  ASSERT_NO_FATAL_FAILURE(Start({.legacy = true}));
  const Reply config = runtime_->RemoteClient()->Call("GET", runtime_->Https("/auth/config"));
  ASSERT_TRUE(config.Json().value("legacy", false)) << config.body;
  ASSERT_TRUE(browser_->OpenUrl(Network("/settings")));
  ASSERT_TRUE(AtPath("/login"));
  ASSERT_TRUE(OnPage("login"));
  EXPECT_TRUE(browser_->WaitForSelector("input[name=\"username\"]", "detached", 1s))
      << "no user name to give";
  ASSERT_TRUE(browser_->Fill("input[name=\"password\"]", "not-the-password"));
  ASSERT_TRUE(browser_->Click("[data-action=\"login\"]"));
  auto refused = browser_->Text("[data-field=\"error\"]", kPageDeadline);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->empty());
  EXPECT_TRUE(AtPath("/login", 1s));

  ASSERT_TRUE(browser_->Fill("input[name=\"password\"]", kAdminPassword));
  ASSERT_TRUE(browser_->Click("[data-action=\"login\"]"));
  EXPECT_TRUE(AtPath("/settings"));
  EXPECT_TRUE(OnPage("settings"));
}

TEST_F(WebUiBrowser, AUserSeesOnlyItsPagesAndIsRefusedTheOthers) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_FALSE(CreateUser("viewer", {"runtime.status.view", "runtime-logs.view"}).empty());
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "viewer", kViewerPassword));
  ASSERT_TRUE(OnPage("details")) << "the first page the user may open";

  // The navigation offers the built pages of these two rights only.
  EXPECT_EQ(AttributeValues("data-nav"), (std::set<std::string>{"details", "general", "about"}));

  ASSERT_TRUE(browser_->OpenUrl(Network("/settings")));
  EXPECT_TRUE(AtPath("/forbidden"));
  EXPECT_TRUE(OnPage("forbidden"));
}

TEST_F(WebUiBrowser, AnUnregisteredDeviceOpensItsInitialization) {
  ASSERT_NO_FATAL_FAILURE(Start({.registered = false}));
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  EXPECT_TRUE(AtPath("/initialization"));
  EXPECT_TRUE(OnPage("initialization"));
  ASSERT_TRUE(browser_->OpenUrl(Network("/settings")));
  EXPECT_TRUE(AtPath("/initialization")) << "every other page leads there too";
}

// ---------------------------------------------------------------- pages

TEST_F(WebUiBrowser, DetailsShowTheVersionAndTheDeviceId) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  std::string csrf;
  auto admin = ApiClient("admin", kAdminPassword, &csrf);
  const Reply device = admin->Call("GET", runtime_->Https("/device"));
  ASSERT_EQ(device.status, 200) << device.body;
  const std::string version = device.Json()["general"].value("version", "");
  ASSERT_FALSE(version.empty()) << device.body;

  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  ASSERT_TRUE(browser_->OpenUrl(Network("/details")));
  ASSERT_TRUE(OnPage("details"));
  auto shown_version = browser_->Text("[data-field=\"version\"]");
  ASSERT_TRUE(shown_version) << shown_version.error().message();
  EXPECT_THAT(*shown_version, HasSubstr(version));
  auto shown_id = browser_->Text("[data-field=\"device-id\"]");
  ASSERT_TRUE(shown_id) << shown_id.error().message();
  EXPECT_THAT(*shown_id, HasSubstr(std::to_string(kDeviceId)));
}

TEST_F(WebUiBrowser, TenLogoPressesOpenDeveloperModeCountingDownTheLastThree) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  ASSERT_TRUE(browser_->OpenUrl(Network("/about")));
  ASSERT_TRUE(OnPage("about"));
  // What the countdown says after each press ("" while it is not shown).
  std::vector<std::string> countdown;
  for (int press = 1; press <= 10 && PathOf(browser_->Url()) == "/about"; ++press) {
    ASSERT_TRUE(browser_->Click("[data-action=\"about-logo\"]")) << "press " << press;
    auto shown = browser_->Evaluate(
        "(() => { const e = document.querySelector('[data-field=\"developer-countdown\"]'); return e ? "
        "e.innerText : ''; })()");
    ASSERT_TRUE(shown);
    countdown.push_back(shown->is_string() ? shown->get<std::string>() : "");
  }
  ASSERT_GE(countdown.size(), 9u) << "the page left /about early";
  for (int press = 1; press <= 6; ++press) EXPECT_EQ(countdown[press - 1], "") << "press " << press;
  // Presses 7, 8 and 9 count 3, 2, 1 (the last may be said in words).
  EXPECT_THAT(countdown[6], HasSubstr("3"));
  EXPECT_THAT(countdown[7], HasSubstr("2"));
  EXPECT_NE(countdown[8], "");
  EXPECT_FALSE(std::regex_search(countdown[8], std::regex("[02-9]"))) << countdown[8];
  EXPECT_NE(countdown[8], countdown[7]);
  EXPECT_TRUE(AtPath("/developer-mode"));
  EXPECT_TRUE(OnPage("developer-mode"));
}

// ---------------------------------------------------------------- the factory-default password

TEST_F(WebUiBrowser, TheFactoryDefaultPasswordIsReplacedOnTheDeviceBeforeAnythingElse) {
  ASSERT_NO_FATAL_FAILURE(Start({.admin_password = kFactoryPassword}));

  // From the network the login is refused with the reason shown.
  ASSERT_TRUE(browser_->OpenUrl(Network("/login")));
  ASSERT_NO_FATAL_FAILURE(SubmitLogin("admin", kFactoryPassword));
  auto refused = browser_->Text("[data-field=\"error\"]", kPageDeadline);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_THAT(*refused, HasSubstr("Replace the default password locally"));
  EXPECT_TRUE(AtPath("/login", 1s));

  // On the device the password change is the only page open.
  ASSERT_TRUE(browser_->OpenUrl(LoopbackHttp("/login")));
  ASSERT_NO_FATAL_FAILURE(SubmitLogin("admin", kFactoryPassword));
  ASSERT_TRUE(AtPath("/change-password"));
  ASSERT_TRUE(OnPage("change-password"));
  ASSERT_TRUE(browser_->OpenUrl(LoopbackHttp("/settings")));
  EXPECT_TRUE(AtPath("/change-password"));

  const std::string fresh = "Fresh-Passw0rd!42";
  ASSERT_TRUE(OnPage("change-password"));
  ASSERT_TRUE(browser_->Fill("input[name=\"currentPassword\"]", kFactoryPassword));
  ASSERT_TRUE(browser_->Fill("input[name=\"newPassword\"]", fresh));
  ASSERT_TRUE(browser_->Fill("input[name=\"confirmPassword\"]", fresh));
  ASSERT_TRUE(browser_->Click("[data-action=\"change-password\"]"));
  auto left = browser_->WaitForUrl([](const std::string& u) { return PathOf(u) != "/change-password"; },
                                   kPageDeadline);
  ASSERT_TRUE(left) << left.error().message();
  // The change ends the session: the new password signs in again when the
  // page asks for it, and then the default page opens.
  if (PathOf(*left) == "/login") {
    ASSERT_NO_FATAL_FAILURE(SubmitLogin("admin", fresh));
  }
  EXPECT_TRUE(AtPath("/details"));
  EXPECT_TRUE(OnPage("details"));
}

}  // namespace

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
