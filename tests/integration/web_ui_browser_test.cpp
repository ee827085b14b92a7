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
#include "testing/test_support/test_support.hpp"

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
    // The served policy must let the interface load and work: the browser
    // reports every refusal of it on the console.
    if (browser_) {
      for (const std::string& line : browser_->ConsoleLines()) {
        EXPECT_EQ(line.find("Content Security Policy"), std::string::npos) << line;
      }
    }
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

  // The value of a cookie the page can read, "" when it has none.
  std::string PageCookie(std::string_view name) {
    auto r = browser_->Evaluate("(() => { const c = document.cookie.split('; ').find(c => c.startsWith(" +
                                json(std::string(name) + "=").dump() +
                                ")); return c ? decodeURIComponent(c.slice(c.indexOf('=') + 1)) : ''; })()");
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // Waits for the reachability banner to show `kind` ("waiting" or
  // "unreachable"), or to be gone ("").
  ::testing::AssertionResult Banner(std::string_view kind,
                                    std::chrono::milliseconds timeout = kPageDeadline) {
    const std::string any = "[data-field=\"reachability\"]";
    lumora::Status shown =
        kind.empty() ? browser_->WaitForSelector(any, "detached", timeout)
        : kind == "waiting"
            ? browser_->WaitForSelector("[data-field=\"reachability\"].info", "visible", timeout)
            : browser_->WaitForSelector("[data-field=\"reachability\"].error", "visible", timeout);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the reachability banner is not \"" << kind << "\": " << shown.error().message();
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

  // The signed-in administrator sets the device up there: the password it
  // chooses is in force at once, while the registration waits for a cloud
  // service that does not answer in this network.
  ASSERT_TRUE(OnPage("initialization"));
  constexpr std::string_view kChosenPassword = "Chosen-Passw0rd!42";
  ASSERT_TRUE(browser_->Fill("input[name=\"settingsPassword\"]", kChosenPassword));
  ASSERT_TRUE(browser_->Fill("input[name=\"confirmPassword\"]", kChosenPassword));
  ASSERT_TRUE(browser_->Click("[data-action=\"register\"]"));
  auto status = browser_->Text("[data-field=\"status\"]", kPageDeadline);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->empty());
  EXPECT_TRUE(lumora::testing::test_support::Eventually(
      [&] {
        const Reply login = runtime_->RemoteClient()->Call("POST", runtime_->Https("/auth/login"),
                                                           LoginBody("admin", kChosenPassword));
        return login.status == 200;
      },
      kPageDeadline))
      << "the registration set the chosen password";
  EXPECT_FALSE(browser_->Text("[data-field=\"error\"]", 1s)) << "the page shows no error";
}

// ---------------------------------------------------------------- pages

// Every address of the interface's page table, the older ones included.
const std::vector<std::string> kPageAddresses = {
    "/login",
    "/change-password",
    "/initialization",
    "/remote-desktop",
    "/remote-desktp",
    "/vnc",
    "/rdp",
    "/file-transfer",
    "/",
    "/tools",
    "/details",
    "/overview",
    "/dashboard/details",
    "/general",
    "/security",
    "/network",
    "/routing",
    "/vnc-gateway",
    "/rdp-gateway",
    "/web-bookmarks",
    "/console",
    "/logs",
    "/processes",
    "/settings",
    "/about",
    "/developer-mode",
    "/access-control",
    "/forbidden",
    "/dashboard/general",
    "/dashboard/security",
    "/dashboard/network",
    "/dashboard/routing",
    "/dashboard/vnc-gateway",
    "/dashboard/rdp-gateway",
    "/dashboard/web-bookmarks",
    "/dashboard/developer-mode",
    "/dashboard/about",
};

// A reload of any page address shows the interface, also where an API
// route shares the address; the API's own requests there get the API.
TEST_F(WebUiBrowser, EveryPageAddressLoadsThePageAndTheApiStaysTheApi) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  for (const std::string& page : kPageAddresses) {
    ASSERT_TRUE(browser_->OpenUrl(Network(page))) << page;
    auto shell = browser_->Evaluate("document.contentType + ' ' + (document.getElementById('app') !== null)");
    ASSERT_TRUE(shell) << page << ": " << shell.error().message();
    EXPECT_EQ(*shell, "text/html true") << page;
  }

  std::string csrf;
  auto api = ApiClient("admin", kAdminPassword, &csrf);
  const std::string navigation = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  for (const std::string& page : kPageAddresses) {
    const Reply nav = api->Call("GET", runtime_->Https(page), "", {navigation});
    EXPECT_EQ(nav.status, 200) << page << nav.error;
    EXPECT_EQ(nav.Header("content-type"), "text/html; charset=utf-8") << page;
    EXPECT_EQ(nav.Header("cache-control"), "no-cache") << page;
    EXPECT_THAT(nav.body, HasSubstr("id=\"app\"")) << page;
  }
  // The three addresses that are API routes too answer their clients as
  // the API: the console's command, and the gateways' WebSockets (refused
  // here, no gateway being configured, but never with the page).
  const Reply console = api->Call("POST", runtime_->Https("/console"), R"({"command":"help"})",
                                  {"X-CSRF-Token: " + csrf, "Accept: application/json"});
  EXPECT_EQ(console.status, 403) << console.body;
  EXPECT_EQ(console.body, "Remote console disabled\n") << "the console's own refusal";
  for (std::string socket : {"/vnc-gateway?name=none", "/rdp-gateway?name=none"}) {
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{"Accept: application/json"},
          std::vector<std::string>{navigation, "Connection: Upgrade", "Upgrade: websocket",
                                   "Sec-WebSocket-Version: 13",
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}}) {
      const Reply r = api->Call("GET", runtime_->Https(socket), "", headers);
      EXPECT_EQ(r.error, "") << socket;
      EXPECT_THAT(r.Header("content-type"), testing::Not(HasSubstr("text/html")))
          << socket << " " << r.status;
      EXPECT_THAT(r.body, testing::Not(HasSubstr("id=\"app\""))) << socket;
    }
  }
  // Paths of the API alone keep their answer for a navigation too.
  const Reply device = api->Call("GET", runtime_->Https("/device"), "", {navigation});
  EXPECT_EQ(device.status, 200);
  EXPECT_EQ(device.Json().value("device", json::object()).value("id", 0), kDeviceId) << device.body;
}

// The bundles travel compressed where the browser takes it and are kept
// for good; the page shell is revalidated with its entity tag.
TEST_F(WebUiBrowser, TheInterfaceTravelsCompressedAndCached) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  auto client = runtime_->RemoteClient();
  const Reply shell = client->Call("GET", runtime_->Https("/login"), "", {"Accept-Encoding: identity"});
  ASSERT_EQ(shell.status, 200);
  std::smatch bundle;
  ASSERT_TRUE(std::regex_search(shell.body, bundle, std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)")))
      << shell.body;
  const std::string etag = shell.Header("etag");
  ASSERT_FALSE(etag.empty());
  const Reply again = client->Call("GET", runtime_->Https("/login"), "",
                                   {"Accept-Encoding: identity", "If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  for (const auto& [accept, coding] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", "gzip"}, {"gzip, br", "br"}, {"identity", ""}}) {
    const Reply js = client->Call("GET", runtime_->Https(bundle.str()), "", {"Accept-Encoding: " + accept});
    EXPECT_EQ(js.status, 200) << accept;
    EXPECT_EQ(js.Header("content-encoding"), coding) << accept;
    EXPECT_EQ(js.Header("vary"), "Accept-Encoding") << accept;
    EXPECT_EQ(js.Header("cache-control"), "public, max-age=31536000, immutable") << accept;
  }
}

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

// A settings save from the device itself over plain HTTP and HTTPS, and
// from the network over HTTPS: the page repeats the CSRF cookie of its own
// scheme in X-CSRF-Token and the runtime accepts the save.
TEST_F(WebUiBrowser, ASettingsSaveCarriesTheCsrfTokenOfItsOrigin) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  struct Case {
    const char* name;
    std::string login;
    std::string settings;
    const char* cookie;
    const char* port;
  };
  const Case cases[] = {
      {"plain HTTP from the device", LoopbackHttp("/login"), LoopbackHttp("/settings"), "x-local-csrf-token",
       "41001"},
      {"HTTPS from the device", LoopbackHttps("/login"), LoopbackHttps("/settings"), "x-csrf-token", "41002"},
      {"HTTPS from the network", Network("/login"), Network("/settings"), "x-csrf-token", "41003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(LoginAt(c.login, "admin", kAdminPassword));
    ASSERT_TRUE(browser_->OpenUrl(c.settings));
    ASSERT_TRUE(OnPage("settings"));
    // Change one value (a save sends changed keys only): the discovery
    // broadcast's port, which takes effect at the next start only.
    ASSERT_TRUE(browser_->Fill("[data-page=\"settings\"] input[name=\"udpBroadcastPort\"]", c.port));
    browser_->ClearRequests();
    ASSERT_TRUE(browser_->Click("[data-action=\"save-settings\"]"));
    auto save = browser_->WaitForRequest(
        [](const Request& r) {
          return r.method != "GET" && r.method != "OPTIONS" && PathOf(r.url) == "/preferences";
        },
        kPageDeadline);
    ASSERT_TRUE(save) << save.error().message();
    EXPECT_EQ(save->status, 200) << save->method << " " << save->url;
    const std::string cookie = PageCookie(c.cookie);
    EXPECT_FALSE(cookie.empty()) << "the page has no " << c.cookie;
    EXPECT_EQ(save->Header("x-csrf-token"), cookie);
    // The next case starts signed out.
    ASSERT_TRUE(browser_->Click("[data-action=\"logout\"]"));
    ASSERT_TRUE(AtPath("/login"));
  }
}

// ---------------------------------------------------------------- what happened

// The live regions the interface keeps from the start: "polite" for
// successes and notices, "assertive" for errors. Waits until `region`
// holds exactly `text`.
::testing::AssertionResult Says(Browser& browser, std::string_view region, const std::string& text) {
  auto said = browser.Evaluate("(async () => { const el = document.querySelector('[data-live=\"" +
                                   std::string(region) +
                                   "\"]'); const end = Date.now() + 15000; while (Date.now() < end) {"
                                   " if (el && el.textContent.trim() === " +
                                   json(text).dump() +
                                   ") return true; await new Promise((r) => setTimeout(r, 50)); }"
                                   " return el ? el.textContent : null; })()",
                               20s);
  if (!said) return ::testing::AssertionFailure() << said.error().message();
  if (said->is_boolean() && said->get<bool>()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the " << region << " region says " << said->dump() << ", not \"" << text << "\"";
}

// The password change is reached from the user menu; its refusal, its
// success and the sign-out afterwards are each shown and read out.
TEST_F(WebUiBrowser, ThePasswordChangeIsInTheUserMenuAndEachOutcomeIsSaid) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  ASSERT_TRUE(OnPage("details"));
  ASSERT_TRUE(browser_->Click("[data-action=\"user-menu\"]"));
  ASSERT_TRUE(browser_->Click("[data-action=\"open-change-password\"]"));
  ASSERT_TRUE(AtPath("/change-password"));

  constexpr std::string_view kNewPassword = "Changed-Passw0rd!43";
  const auto submit = [&](std::string_view current) {
    ASSERT_TRUE(browser_->Fill("input[name=\"currentPassword\"]", current));
    ASSERT_TRUE(browser_->Fill("input[name=\"newPassword\"]", kNewPassword));
    ASSERT_TRUE(browser_->Fill("input[name=\"confirmPassword\"]", kNewPassword));
    ASSERT_TRUE(browser_->Click("[data-action=\"change-password\"]"));
  };

  // Refused: the page's error, read out at once.
  ASSERT_NO_FATAL_FAILURE(submit("Not-The-Passw0rd!1"));
  auto refused = browser_->Text("[data-field=\"error\"]", kPageDeadline);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(Says(*browser_, "assertive", std::string(*refused)));

  // Taken: signed in again with the new password, the next page says so.
  ASSERT_NO_FATAL_FAILURE(submit(kAdminPassword));
  ASSERT_TRUE(OnPage("details"));
  auto changed = browser_->Text("[data-field=\"flash\"]", kPageDeadline);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, "Your password has been changed.");
  EXPECT_TRUE(Says(*browser_, "polite", "Your password has been changed."));

  // Signed out: the login page says that too.
  ASSERT_TRUE(browser_->Click("[data-action=\"logout\"]"));
  ASSERT_TRUE(AtPath("/login"));
  auto out = browser_->Text("[data-field=\"flash\"]", kPageDeadline);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "You are signed out.");
  EXPECT_TRUE(Says(*browser_, "polite", "You are signed out."));
  ASSERT_NO_FATAL_FAILURE(SubmitLogin("admin", kNewPassword));
  EXPECT_TRUE(OnPage("details"));
}

// Before anything is sent, the registration page says that it sets the
// administrator's password; and a user who does not want to wait for the
// cloud service can sign out and leave.
TEST_F(WebUiBrowser, TheRegistrationPageSaysItSetsTheAdministratorPasswordAndCanBeLeft) {
  ASSERT_NO_FATAL_FAILURE(Start({.registered = false}));
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  ASSERT_TRUE(OnPage("initialization"));
  auto notice = browser_->Text("[data-field=\"sets-admin-password\"]", kPageDeadline);
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_THAT(*notice, HasSubstr("\"admin\""));
  ASSERT_TRUE(browser_->Click("[data-page=\"initialization\"] [data-action=\"logout\"]"));
  EXPECT_TRUE(AtPath("/login"));
  EXPECT_TRUE(OnPage("login"));
}

// While the registration waits for a cloud service that cannot be
// reached, the page shows the reason the runtime logged for the failed
// attempt, and the user can still sign out.
TEST_F(WebUiBrowser, AWaitingRegistrationShowsWhyItsLatestAttemptFailed) {
  ASSERT_NO_FATAL_FAILURE(Start({.registered = false}));
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  ASSERT_TRUE(OnPage("initialization"));
  ASSERT_TRUE(browser_->Fill("input[name=\"settingsPassword\"]", kAdminPassword));
  ASSERT_TRUE(browser_->Fill("input[name=\"confirmPassword\"]", kAdminPassword));
  ASSERT_TRUE(browser_->Click("[data-action=\"register\"]"));
  auto reason = browser_->Text("[data-field=\"registration-error\"]", 60s);
  ASSERT_TRUE(reason) << reason.error().message();
  EXPECT_THAT(*reason, HasSubstr("latest attempt"));
  // The runtime's own words for it, as logged.
  auto logged = browser_->Text("[data-field=\"registration-error\"] .mono", kPageDeadline);
  ASSERT_TRUE(logged) << logged.error().message();
  EXPECT_FALSE(logged->empty());
  ASSERT_TRUE(browser_->Click("[data-page=\"initialization\"] [data-action=\"logout\"]"));
  EXPECT_TRUE(AtPath("/login"));
}

// ---------------------------------------------------------------- a restart

// "restart" from /general: the page waits for the runtime (polling every
// second on its fake clock), and takes its state again when the runtime
// answers; a runtime still away after 45 s is reported unreachable, and
// the page recovers by itself once the runtime is back.
TEST_F(WebUiBrowser, ARestartIsWaitedForAndARuntimeAwayFor45SecondsIsReportedUnreachable) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_TRUE(browser_->InstallClock());
  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "admin", kAdminPassword));
  ASSERT_TRUE(browser_->OpenUrl(Network("/general")));
  ASSERT_TRUE(OnPage("general"));
  ASSERT_TRUE(browser_->AcceptDialogs(true));
  {
    auto paused = browser_->PauseClock();
    ASSERT_TRUE(paused) << paused.error().message();
  }

  const auto restart = [&] {
    browser_->ClearRequests();
    lumora::Status clicked = browser_->Click("[data-command=\"restart\"]", 30s);
    ASSERT_TRUE(clicked) << clicked.error().message();
    auto sent = browser_->WaitForRequest(
        [](const Request& r) { return r.method == "POST" && PathOf(r.url) == "/command"; }, kPageDeadline);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->status, 200);
    ASSERT_TRUE(Banner("waiting"));
    // The harness ends the runtime within its restart delay (the stop
    // cancels the restart) and plays the service manager that starts it
    // again, so that the page's fake clock meets a runtime that is away:
    // the runtime's own restart may come after the page's first poll,
    // which the fake clock sends at once.
    ASSERT_EQ(runtime_->Stop(), "");
    // The first poll, a second later, finds nobody.
    ASSERT_TRUE(browser_->RunFor(1000ms));
    auto missed = browser_->WaitForRequest(
        [](const Request& r) { return PathOf(r.url) == "/auth/login" && r.status == 0; }, kPageDeadline);
    ASSERT_TRUE(missed) << missed.error().message();
  };
  // Moves the fake time on in steps of `step` until the banner is gone.
  const auto await_back = [&](std::chrono::milliseconds step) {
    browser_->ClearRequests();
    bool back = false;
    for (int i = 0; i < 6 && !back; ++i) {
      ASSERT_TRUE(browser_->RunFor(step));
      back = Banner("", 3s);
    }
    ASSERT_TRUE(back) << "the page did not see the runtime again";
    // Its state is taken again, and the page stays where it was.
    auto reloaded = browser_->WaitForRequest(
        [](const Request& r) { return PathOf(r.url).starts_with("/auth/") && r.status == 200; },
        kPageDeadline);
    EXPECT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_TRUE(OnPage("general"));
  };

  // Back within the 45 s: waiting, then the page goes on.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_EQ(runtime_->StartAgain(), "");
  ASSERT_NO_FATAL_FAILURE(await_back(1000ms));

  // Away for longer: reported unreachable at 45 s, then polled every 5 s.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(browser_->RunFor(43000ms));
  EXPECT_TRUE(Banner("waiting", 1s)) << "not before the 45 s";
  ASSERT_TRUE(browser_->RunFor(1500ms));
  ASSERT_TRUE(Banner("unreachable"));
  ASSERT_EQ(runtime_->StartAgain(), "");
  ASSERT_NO_FATAL_FAILURE(await_back(5000ms));
}

// ---------------------------------------------------------------- the log view of a revoked session

TEST_F(WebUiBrowser, ARevokedSessionLosesItsLogViewAtOnceAndThePageAsksForALogin) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_FALSE(CreateUser("viewer", {"runtime.status.view", "runtime-logs.view"}).empty());
  // The user's own API session, to revoke the browser's with.
  std::string csrf;
  auto own = ApiClient("viewer", kViewerPassword, &csrf);
  const Reply before = own->Call("GET", runtime_->Https("/access-control/sessions"));
  ASSERT_EQ(before.status, 200) << before.body;
  std::set<std::string> known;
  const json listed = before.Json();
  for (const json& session : listed["sessions"]) known.insert(session.value("id", ""));
  ASSERT_EQ(known.size(), 1u) << before.body;

  ASSERT_NO_FATAL_FAILURE(LoginAt(Network("/login"), "viewer", kViewerPassword));
  ASSERT_TRUE(browser_->OpenUrl(Network("/general")));
  ASSERT_TRUE(OnPage("general"));
  const auto is_log_socket = [](std::string_view state) {
    return [state = std::string(state)](const json& e) {
      return e.value("type", "") == "websocket" && e.value("state", "") == state &&
             PathOf(e.value("url", "")) == "/ws";
    };
  };
  auto opened = browser_->WaitForEvent(is_log_socket("open"), kPageDeadline);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(browser_->WaitForSelector("[data-field=\"logs\"] > *", "attached", kPageDeadline))
      << "the recent lines are shown";

  const Reply after = own->Call("GET", runtime_->Https("/access-control/sessions"));
  std::string browsers;
  const json now_listed = after.Json();
  for (const json& session : now_listed["sessions"]) {
    if (!known.contains(session.value("id", ""))) browsers = session.value("id", "");
  }
  ASSERT_FALSE(browsers.empty()) << after.body;
  const Reply revoked = own->Call("DELETE", runtime_->Https("/access-control/sessions/" + browsers), "",
                                  {"X-CSRF-Token: " + csrf});
  ASSERT_EQ(revoked.status, 204) << revoked.body;

  // The runtime's session watch closes the channel (nothing else would).
  auto closed = browser_->WaitForEvent(is_log_socket("closed"), 10s);
  ASSERT_TRUE(closed) << closed.error().message();
  // The page finds the session gone by itself and asks for a login.
  EXPECT_TRUE(AtPath("/login", 5s));
  EXPECT_TRUE(OnPage("login"));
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
