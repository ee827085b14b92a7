#include "app/routes/routes.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::app::routes {
namespace {

std::string Join(std::span<const std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

// Marks each reply with the wrapper that guarded it ("X-Wrapper").
class RecordingWrappers : public Wrappers {
 public:
  webserver::http::Handler authorize(std::string_view capability,
                                     webserver::http::Handler next) const override {
    return Mark("authorize(" + std::string(capability) + ")", std::move(next));
  }
  webserver::http::Handler authorizeAny(std::span<const std::string_view> capabilities,
                                        webserver::http::Handler next) const override {
    return Mark("authorizeAny(" + Join(capabilities) + ")", std::move(next));
  }
  webserver::http::Handler authorizeByMethod(std::span<const MethodCapability> capabilities,
                                             webserver::http::Handler next) const override {
    std::string text;
    for (const auto& mc : capabilities) {
      if (!text.empty()) text += ",";
      text += std::string(mc.method) + "=" + std::string(mc.capability);
    }
    return Mark("authorizeByMethod(" + text + ")", std::move(next));
  }
  webserver::http::Handler authorizeDynamic(webserver::http::Handler next) const override {
    return Mark("authorizeDynamic", std::move(next));
  }
  // Refuses every head with 401 and the path of the route it was made for.
  webserver::http::HeadGate headGate(const Route& route) const override {
    return [path = std::string(route.path)](webserver::http::ResponseWriter& w,
                                            const webserver::http::Request&) {
      webserver::http::Error(w, "head gate of " + path, 401);
      return false;
    };
  }

 private:
  static webserver::http::Handler Mark(std::string what, webserver::http::Handler next) {
    return [what = std::move(what), next = std::move(next)](webserver::http::ResponseWriter& w,
                                                            webserver::http::Request& r) {
      w.Header().Set("X-Wrapper", what);
      next(w, r);
    };
  }
};

webserver::http::Handler Stub(std::string name) {
  return [name = std::move(name)](webserver::http::ResponseWriter& w, webserver::http::Request&) {
    w.Write(name);
  };
}

webserver::http::BufferedResponse Send(const webserver::http::ServeMux& mux, std::string method,
                                       std::string target,
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  webserver::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [name, value] : headers) r.headers.Add(name, value);
  EXPECT_TRUE(webserver::http::ParseTarget(r)) << r.target;
  webserver::http::BufferedResponse w;
  mux.ServeHTTP(w, r);
  return w;
}

struct Expected {
  std::string path;
  std::vector<std::string> methods;
  std::string wrapper;     // "" for none
  std::string probe = "";  // a request path inside a subtree route
};

const std::string kDeviceCodes =
    "runtime.status.view,vpn.use,remote-desktop.view,remote-console.use,task-manager.view,vnc-gateway.use,"
    "rdp-gateway.use,web-bookmark.use,runtime-update.manage,device.manage,connections.disconnect,"
    "connections.manage,network.manage,routing.manage,connection-resources.manage,system-settings.manage,"
    "runtime-service.manage,developer.manage";

const std::vector<Expected> kMain = {
    {"/", {"GET", "POST", "PUT"}, ""},
    {"/auth/config", {"GET"}, ""},
    {"/announcements", {"GET"}, ""},
    {"/auth/me", {"GET"}, ""},
    {"/auth/change-password", {"POST"}, ""},
    {"/auth/login", {"GET", "POST"}, ""},
    {"/auth/refresh", {"POST"}, ""},
    {"/auth/activity", {"POST"}, ""},
    {"/auth/logout", {"GET"}, ""},
    {"/auth/logout-all", {"GET"}, ""},
    {"/auth/verify-token", {"GET"}, ""},
    {"/access-control/users", {"GET", "POST"}, "authorize(access-control.manage)"},
    {"/access-control/users/",
     {"GET", "PUT", "DELETE"},
     "authorize(access-control.manage)",
     "/access-control/users/7"},
    {"/access-control/groups", {"GET", "POST"}, "authorize(access-control.manage)"},
    {"/access-control/groups/",
     {"GET", "DELETE"},
     "authorize(access-control.manage)",
     "/access-control/groups/g"},
    {"/access-control/policies", {"GET", "PUT"}, "authorize(access-control.manage)"},
    {"/access-control/audit",
     {"GET", "DELETE"},
     "authorizeByMethod(GET=audit.view,DELETE=access-control.manage)"},
    {"/access-control/audit/", {"GET"}, "authorize(access-control.manage)", "/access-control/audit/e1"},
    {"/access-control/sessions", {"GET"}, "authorize()"},
    {"/access-control/sessions/", {"DELETE"}, "authorize()", "/access-control/sessions/s1"},
    {"/device", {"GET"}, "authorizeAny(" + kDeviceCodes + ")"},
    {"/device-details", {"GET"}, "authorizeAny(runtime.status.view,device.manage)"},
    {"/webrtc/ice-servers", {"GET"}, "authorize(remote-desktop.view)"},
    {"/register", {"POST"}, "authorize(device.manage)"},
    {"/preferences", {"POST"}, "authorizeDynamic"},
    {"/runtime-mode", {"GET", "POST"}, "authorizeByMethod(GET=runtime.status.view,POST=developer.manage)"},
    {"/disconnect-all", {"POST"}, "authorize(connections.disconnect)"},
    {"/ws", {"GET"}, "authorize(runtime-logs.view)"},
    {"/update", {"GET", "POST"}, "authorize(runtime-update.manage)"},
    {"/latest-releases", {"GET"}, "authorizeAny(runtime.status.view,runtime-update.manage)"},
    {"/releases", {"GET"}, "authorizeAny(runtime.status.view,runtime-update.manage)"},
    {"/signaling", {"GET"}, "authorizeAny(remote-desktop.view,file-transfer.read,file-transfer.write)"},
    {"/connection-alive", {"GET"}, ""},
    {"/vnc-gateway", {"GET"}, "authorize(vnc-gateway.use)"},
    {"/generic-vnc", {"GET"}, "authorizeAny(vnc-generic.use,network-proxy.ad-hoc)"},
    {"/rdp-gateway", {"GET"}, "authorize(rdp-gateway.use)"},
    {"/generic-rdp", {"GET"}, "authorize(network-proxy.ad-hoc)"},
    {"/command", {"POST"}, "authorizeDynamic"},
    {"/vpn-driver/reinstall", {"POST"}, "authorize(runtime-service.manage)"},
    {"/console", {"POST"}, "authorize(remote-console.use)"},
    {"/terminal", {"GET"}, "authorize(remote-console.use)"},
    {"/task-manager", {"GET"}, "authorize(task-manager.view)"},
    {"/task-manager/kill", {"POST"}, "authorize(task-manager.control)"},
    {"/task-manager/reboot", {"POST"}, "authorize(system.reboot)"},
    {"/near-runtimes", {"GET"}, "authorize(network-discovery.view)"},
    {"/discovered-devices", {"GET"}, "authorize(network-discovery.view)"},
    {"/network-interfaces", {"GET", "POST"}, "authorize(network.manage)"},
    {"/apn", {"GET"}, "authorize(network.manage)"},
    {"/timezones", {"GET"}, "authorize(system-settings.manage)"},
    {"/dhcp-leases", {"GET"}, "authorize(network.manage)"},
    {"/check-port", {"POST"}, "authorize(network-proxy.ad-hoc)"},
    {"/cert", {"GET"}, ""},
};

const std::vector<Expected> kLocal = {
    {"/client", {"GET"}, ""},         {"/client-token", {"GET"}, ""}, {"/disconnect-vpn", {"GET"}, ""},
    {"/disconnect-all", {"GET"}, ""}, {"/signaling", {"GET"}, ""},
};

class RoutesTest : public ::testing::Test {
 protected:
  // Every route gets a stub named after its server and path.
  static Handlers AllStubs() {
    Handlers h;
    for (const auto& e : kMain) h.main[e.path] = Stub("main" + e.path);
    for (const auto& e : kLocal) h.local[e.path] = Stub("local" + e.path);
    return h;
  }

  Status Register(const Handlers& handlers, bool ssl) {
    return RegisterRoutes(main_, local_, handlers, wrappers_, ssl);
  }

  webserver::http::ServeMux main_;
  webserver::http::ServeMux local_;
  RecordingWrappers wrappers_;
};

TEST_F(RoutesTest, TableOrderAndMethods) {
  ASSERT_EQ(MainRoutes().size(), kMain.size());
  for (std::size_t i = 0; i < kMain.size(); ++i) {
    EXPECT_EQ(MainRoutes()[i].path, kMain[i].path) << i;
    EXPECT_EQ(MainRoutes()[i].server, Server::kMain);
    EXPECT_EQ(MainRoutes()[i].tlsOnly, kMain[i].path == "/cert") << kMain[i].path;
  }
  ASSERT_EQ(LocalRoutes().size(), kLocal.size());
  for (std::size_t i = 0; i < kLocal.size(); ++i) {
    EXPECT_EQ(LocalRoutes()[i].path, kLocal[i].path) << i;
    EXPECT_EQ(LocalRoutes()[i].server, Server::kLocal);
    EXPECT_EQ(LocalRoutes()[i].wrapper, WrapperKind::kNone);
  }
  // Listed methods of the exact routes, as the handlers take them.
  for (std::size_t i = 0; i < kMain.size(); ++i) {
    const auto& e = kMain[i];
    if (e.path.back() == '/' || e.path == "/access-control/groups") continue;
    std::vector<std::string> methods(MainRoutes()[i].methods.begin(), MainRoutes()[i].methods.end());
    EXPECT_EQ(methods, e.methods) << e.path;
  }
}

TEST_F(RoutesTest, EveryPathAndMethodReachesItsHandlerBehindItsWrapper) {
  ASSERT_TRUE(Register(AllStubs(), true));
  for (const auto& [server, table, mux] :
       {std::tuple{"main", &kMain, &main_}, std::tuple{"local", &kLocal, &local_}}) {
    for (const auto& e : *table) {
      const std::string target = e.probe.empty() ? e.path : e.probe;
      for (const auto& method : e.methods) {
        auto w = Send(*mux, method, target);
        EXPECT_EQ(w.body(), std::string(server) + e.path) << server << " " << method << " " << target;
        EXPECT_EQ(w.headers().Get("X-Wrapper"), e.wrapper) << server << " " << method << " " << target;
      }
      // OPTIONS always reaches the route (the wrapper lets the handler answer it).
      EXPECT_EQ(Send(*mux, "OPTIONS", target).body(), std::string(server) + e.path) << target;
    }
  }
}

// A request with a body is judged on its head first: the wrapped routes by
// their wrapper's gate, and each route's body limit is the table's.
TEST_F(RoutesTest, BodyLimitsAndHeadGates) {
  ASSERT_TRUE(Register(AllStubs(), true));
  for (const auto& [server, table, mux] :
       {std::tuple{"main", &kMain, &main_}, std::tuple{"local", &kLocal, &local_}}) {
    for (const auto& e : *table) {
      const std::string target = e.probe.empty() ? e.path : e.probe;
      const bool json_body = mux == &main_ && (e.path == "/register" || e.path == "/preferences" ||
                                               e.path == "/command" || e.path == "/runtime-mode");
      EXPECT_EQ(mux->MaxBodyBytesFor(target), json_body ? kJSONBodyRouteBytes : 65'536u) << server << target;

      webserver::http::Request head;
      head.method = "POST";
      head.target = target;
      ASSERT_TRUE(webserver::http::ParseTarget(head));
      webserver::http::BufferedResponse w;
      const bool admitted = mux->AdmitHead(w, head);
      EXPECT_EQ(admitted, e.wrapper.empty()) << server << target;
      if (!admitted) {
        EXPECT_EQ(w.status(), 401) << target;
        EXPECT_EQ(w.body(), "head gate of " + e.path + "\n") << target;
      }
    }
  }
  // Paths the mux answers itself (redirects here) take the default limit.
  for (std::string target : {"/a/../register", "//preferences", "/preferences/."}) {
    EXPECT_EQ(main_.MaxBodyBytesFor(target), 65'536u) << target;
  }

  // Wrappers that give no gate fail closed.
  class NoGate final : public RecordingWrappers {
   public:
    webserver::http::HeadGate headGate(const Route&) const override { return nullptr; }
  };
  webserver::http::ServeMux main, local;
  ASSERT_TRUE(RegisterRoutes(main, local, AllStubs(), NoGate(), true));
  webserver::http::Request head;
  head.method = "POST";
  head.target = "/register";
  ASSERT_TRUE(webserver::http::ParseTarget(head));
  webserver::http::BufferedResponse w;
  EXPECT_FALSE(main.AdmitHead(w, head));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(
      w.body(),
      "{\"code\":\"ERR_ACCESS_CONTROL_UNAVAILABLE\",\"message\":\"Local access control is unavailable\"}\n");
}

TEST_F(RoutesTest, MissingHandlersAnswer501BehindTheirWrapper) {
  Handlers some;
  some.main["/device"] = Stub("device");
  ASSERT_TRUE(Register(some, false));
  EXPECT_EQ(Send(main_, "GET", "/device").body(), "device");

  for (const auto& [mux, target, wrapper] :
       {std::tuple{&main_, "/register", "authorize(device.manage)"},
        std::tuple{&main_, "/command", "authorizeDynamic"}, std::tuple{&main_, "/auth/login", ""},
        std::tuple{&main_, "/settings/network", ""}, std::tuple{&local_, "/client-token", ""}}) {
    auto w = Send(*mux, "POST", target);
    EXPECT_EQ(w.status(), 501) << target;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json") << target;
    EXPECT_EQ(w.body(), "{\"code\":\"ERR_NOT_IMPLEMENTED\",\"message\":\"Not implemented\"}\n") << target;
    EXPECT_EQ(w.headers().Get("X-Wrapper"), wrapper) << target;
  }
}

TEST_F(RoutesTest, FallbacksOfBothServers) {
  ASSERT_TRUE(Register(AllStubs(), true));
  for (std::string target : {"/settings/network", "/network", "/device/", "/access-control/usersx",
                             "/assets/index.js", "/client-token", "/client"}) {
    auto w = Send(main_, "GET", target);
    EXPECT_EQ(w.body(), "main/") << target;
    EXPECT_EQ(w.headers().Get("X-Wrapper"), "") << target;
  }
  for (std::string target : {"/", "/index.html", "/device", "/client/", "/client-token/x", "/cert", "/ws"}) {
    auto w = Send(local_, "GET", target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.body(), "404 page not found\n") << target;
  }
}

TEST(NavigationTest, OnlyABrowsersPageRequestIsANavigation) {
  constexpr std::string_view kChromium =
      "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool navigation;
  };
  const std::vector<Case> cases = {
      {"GET", {{"Accept", std::string(kChromium)}}, true},
      {"GET", {{"Accept", "TEXT/HTML"}}, true},
      {"GET", {{"Accept", "application/json"}, {"Accept", "text/html;level=1"}}, true},
      {"GET", {{"Accept", "text/html;q=0.5"}}, true},
      {"GET", {{"Accept", "text/html;q=0"}}, false},
      {"GET", {{"Accept", "text/html; q=0.000, application/json"}}, false},
      {"GET", {{"Accept", "*/*"}}, false},
      {"GET", {{"Accept", "application/json, text/plain, */*"}}, false},
      {"GET", {{"Accept", "text/htmlx"}}, false},
      {"GET", {}, false},
      {"GET",
       {{"Accept", std::string(kChromium)}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
       false},
      {"GET", {{"Accept", "text/html"}, {"Upgrade", "h2c, WebSocket"}}, false},
      {"POST", {{"Accept", std::string(kChromium)}}, false},
      {"HEAD", {{"Accept", std::string(kChromium)}}, false},
  };
  for (const auto& c : cases) {
    webserver::http::Request r;
    r.method = c.method;
    std::string text = c.method;
    for (const auto& [name, value] : c.headers) {
      r.headers.Add(name, value);
      text += " " + name + ": " + value;
    }
    EXPECT_EQ(IsNavigation(r), c.navigation) << text;
  }
}

// Every page address of the interface answers a browser's navigation with
// the interface, API route or not; the API's own requests on those paths
// reach the API exactly as before.
TEST_F(RoutesTest, PagesAndTheApiShareTheirPaths) {
  ASSERT_TRUE(Register(AllStubs(), true));
  const std::vector<std::pair<std::string, std::string>> navigation = {
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
  const std::vector<std::pair<std::string, std::string>> websocket = {
      {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Accept", "text/html"}};
  int shared = 0;
  for (std::string_view page : PageAddresses()) {
    const std::string path(page);
    auto w = Send(main_, "GET", path, navigation);
    EXPECT_EQ(w.body(), "main/") << path;
    EXPECT_EQ(w.headers().Get("X-Wrapper"), "") << path << ": no wrapper before the page";

    const auto api =
        std::find_if(kMain.begin(), kMain.end(), [&](const Expected& e) { return e.path == path; });
    if (api == kMain.end() || path == "/") continue;
    ++shared;
    for (const std::string& method : api->methods) {
      for (const auto& headers :
           {std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}},
            std::vector<std::pair<std::string, std::string>>{}, websocket}) {
        auto a = Send(main_, method, path, headers);
        EXPECT_EQ(a.body(), "main" + path) << method << " " << path;
        EXPECT_EQ(a.headers().Get("X-Wrapper"), api->wrapper) << method << " " << path;
      }
    }
    // A navigation is never refused on its head; the API's requests still are.
    for (const auto& [headers, admitted] :
         {std::pair{navigation, true},
          std::pair{std::vector<std::pair<std::string, std::string>>{}, false}}) {
      webserver::http::Request head;
      head.method = "GET";
      head.target = path;
      for (const auto& [name, value] : headers) head.headers.Add(name, value);
      ASSERT_TRUE(webserver::http::ParseTarget(head));
      webserver::http::BufferedResponse g;
      EXPECT_EQ(main_.AdmitHead(g, head), admitted) << path;
    }
  }
  EXPECT_EQ(shared, 3) << "/console, /vnc-gateway and /rdp-gateway";
  // Paths of the API that are no page keep their answer for a navigation.
  for (std::string path : {"/device", "/ws", "/auth/login", "/terminal"}) {
    EXPECT_EQ(Send(main_, "GET", path, navigation).body(), "main" + path) << path;
  }
}

TEST_F(RoutesTest, CertOnlyWithTLS) {
  ASSERT_TRUE(Register(AllStubs(), false));
  EXPECT_EQ(Send(main_, "GET", "/cert").body(), "main/");
  const auto patterns = main_.Patterns();
  EXPECT_EQ(std::count(patterns.begin(), patterns.end(), "/cert"), 0);
  EXPECT_EQ(patterns.size(), kMain.size() - 1);
  EXPECT_EQ(local_.Patterns().size(), kLocal.size());

  webserver::http::ServeMux tls_main;
  webserver::http::ServeMux tls_local;
  ASSERT_TRUE(RegisterRoutes(tls_main, tls_local, AllStubs(), wrappers_, true));
  EXPECT_EQ(Send(tls_main, "GET", "/cert").body(), "main/cert");
}

TEST_F(RoutesTest, HandlerForAnUnknownPathIsRefused) {
  Handlers typo = AllStubs();
  typo.main["/devices"] = Stub("x");
  Status s = Register(typo, true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("/devices"), std::string::npos);
  EXPECT_TRUE(main_.Patterns().empty());
  EXPECT_TRUE(local_.Patterns().empty());

  Handlers wrong_server;
  wrong_server.local["/device"] = Stub("x");
  EXPECT_FALSE(Register(wrong_server, true));
}

}  // namespace
}  // namespace lumora::app::routes
