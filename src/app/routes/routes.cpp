#include "app/routes/routes.hpp"

#include <array>
#include <utility>

#include "foundation/text/text.hpp"

#include "webserver/handler_pattern/access_gate.hpp"
#include "webserver/handler_pattern/handler_pattern.hpp"

namespace lumora::app::routes {
namespace {

using W = WrapperKind;

constexpr std::string_view kAccessControlManage = "access-control.manage";

Route None(std::string_view path, std::vector<std::string_view> methods) {
  return {Server::kMain, path, std::move(methods), W::kNone, {}, {}};
}
Route Authorize(std::string_view path, std::vector<std::string_view> methods, std::string_view capability) {
  return {Server::kMain, path, std::move(methods), W::kAuthorize, {capability}, {}};
}
Route AuthorizeAny(std::string_view path, std::vector<std::string_view> methods,
                   std::vector<std::string_view> capabilities) {
  return {Server::kMain, path, std::move(methods), W::kAuthorizeAny, std::move(capabilities), {}};
}
Route AuthorizeByMethod(std::string_view path, std::vector<MethodCapability> by_method) {
  std::vector<std::string_view> methods;
  for (const auto& m : by_method) methods.push_back(m.method);
  return {Server::kMain, path, std::move(methods), W::kAuthorizeByMethod, {}, std::move(by_method)};
}
Route AuthorizeDynamic(std::string_view path, std::vector<std::string_view> methods) {
  return {Server::kMain, path, std::move(methods), W::kAuthorizeDynamic, {}, {}};
}
Route Local(std::string_view path, std::vector<std::string_view> methods) {
  return {Server::kLocal, path, std::move(methods), W::kNone, {}, {}};
}

// A route whose handler reads a JSON body of up to the body reader's limit.
// The server takes up to twice that, so that a body just over the limit
// reaches the handler, which refuses it as unreadable ("Error parsing the
// data") with nothing applied; anything larger is refused (413) unread.
Route JSONBody(Route route) {
  route.maxBodyBytes = kJSONBodyRouteBytes;
  return route;
}

std::vector<Route> BuildMainRoutes() {
  Route cert = None("/cert", {"GET"});
  cert.tlsOnly = true;
  return {
      None("/", {}),
      None("/auth/config", {"GET"}),
      None("/announcements", {"GET"}),
      None("/auth/me", {"GET"}),
      None("/auth/change-password", {"POST"}),
      None("/auth/login", {"GET", "POST"}),
      None("/auth/refresh", {"POST"}),
      None("/auth/activity", {"POST"}),
      None("/auth/logout", {"GET"}),
      None("/auth/logout-all", {"GET"}),
      None("/auth/verify-token", {"GET"}),
      Authorize("/access-control/users", {"GET", "POST"}, kAccessControlManage),
      Authorize("/access-control/users/", {}, kAccessControlManage),
      Authorize("/access-control/groups", {}, kAccessControlManage),
      Authorize("/access-control/groups/", {}, kAccessControlManage),
      Authorize("/access-control/policies", {"GET", "PUT"}, kAccessControlManage),
      AuthorizeByMethod("/access-control/audit", {{"GET", "audit.view"}, {"DELETE", kAccessControlManage}}),
      Authorize("/access-control/audit/", {}, kAccessControlManage),
      Authorize("/access-control/sessions", {"GET"}, ""),
      Authorize("/access-control/sessions/", {}, ""),
      AuthorizeAny("/device", {"GET"},
                   {"runtime.status.view", "vpn.use", "remote-desktop.view", "remote-console.use",
                    "task-manager.view", "vnc-gateway.use", "rdp-gateway.use", "web-bookmark.use",
                    "runtime-update.manage", "device.manage", "connections.disconnect", "connections.manage",
                    "network.manage", "routing.manage", "connection-resources.manage",
                    "system-settings.manage", "runtime-service.manage", "developer.manage"}),
      AuthorizeAny("/device-details", {"GET"}, {"runtime.status.view", "device.manage"}),
      Authorize("/webrtc/ice-servers", {"GET"}, "remote-desktop.view"),
      // Registration and the preferences update carry the whole preferences
      // record (rule and bookmark lists included).
      JSONBody(Authorize("/register", {"POST"}, "device.manage")),
      JSONBody(AuthorizeDynamic("/preferences", {"POST"})),
      JSONBody(
          AuthorizeByMethod("/runtime-mode", {{"GET", "runtime.status.view"}, {"POST", "developer.manage"}})),
      Authorize("/disconnect-all", {"POST"}, "connections.disconnect"),
      Authorize("/ws", {"GET"}, "runtime-logs.view"),
      Authorize("/update", {"GET", "POST"}, "runtime-update.manage"),
      AuthorizeAny("/latest-releases", {"GET"}, {"runtime.status.view", "runtime-update.manage"}),
      AuthorizeAny("/releases", {"GET"}, {"runtime.status.view", "runtime-update.manage"}),
      AuthorizeAny("/signaling", {"GET"},
                   {"remote-desktop.view", "file-transfer.read", "file-transfer.write"}),
      None("/connection-alive", {"GET"}),
      Authorize("/vnc-gateway", {"GET"}, "vnc-gateway.use"),
      AuthorizeAny("/generic-vnc", {"GET"}, {"vnc-generic.use", "network-proxy.ad-hoc"}),
      Authorize("/rdp-gateway", {"GET"}, "rdp-gateway.use"),
      Authorize("/generic-rdp", {"GET"}, "network-proxy.ad-hoc"),
      JSONBody(AuthorizeDynamic("/command", {"POST"})),
      Authorize("/vpn-driver/reinstall", {"POST"}, "runtime-service.manage"),
      Authorize("/console", {"POST"}, "remote-console.use"),
      Authorize("/terminal", {"GET"}, "remote-console.use"),
      Authorize("/task-manager", {"GET"}, "task-manager.view"),
      Authorize("/task-manager/kill", {"POST"}, "task-manager.control"),
      Authorize("/task-manager/reboot", {"POST"}, "system.reboot"),
      Authorize("/near-runtimes", {"GET"}, "network-discovery.view"),
      Authorize("/discovered-devices", {"GET"}, "network-discovery.view"),
      Authorize("/network-interfaces", {"GET", "POST"}, "network.manage"),
      Authorize("/apn", {"GET"}, "network.manage"),
      Authorize("/timezones", {"GET"}, "system-settings.manage"),
      Authorize("/dhcp-leases", {"GET"}, "network.manage"),
      Authorize("/check-port", {"POST"}, "network-proxy.ad-hoc"),
      std::move(cert),
  };
}

std::vector<Route> BuildLocalRoutes() {
  return {
      Local("/client", {"GET"}),         Local("/client-token", {"GET"}), Local("/disconnect-vpn", {"GET"}),
      Local("/disconnect-all", {"GET"}), Local("/signaling", {"GET"}),
  };
}

webserver::http::Handler Wrap(const Route& route, webserver::http::Handler handler,
                              const Wrappers& wrappers) {
  switch (route.wrapper) {
    case W::kNone:
      return handler;
    case W::kAuthorize:
      return wrappers.authorize(route.capabilities.empty() ? std::string_view() : route.capabilities.front(),
                                std::move(handler));
    case W::kAuthorizeAny:
      return wrappers.authorizeAny(route.capabilities, std::move(handler));
    case W::kAuthorizeByMethod:
      return wrappers.authorizeByMethod(route.byMethod, std::move(handler));
    case W::kAuthorizeDynamic:
      return wrappers.authorizeDynamic(std::move(handler));
  }
  return handler;
}

constexpr std::array<std::string_view, 37> kPageAddresses = {
    "/",
    "/login",
    "/change-password",
    "/initialization",
    "/remote-desktop",
    "/remote-desktp",
    "/vnc",
    "/rdp",
    "/file-transfer",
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

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated header value lists `token` (any letter case),
// each element taken up to its first ";".
bool ListsToken(std::string_view value, std::string_view token, bool honour_weight) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t semi = element.find(';');
    if (!EqualsIgnoringCase(foundation::text::Trim(element.substr(0, semi), " \t"), token)) continue;
    if (!honour_weight || semi == std::string_view::npos) return true;
    // "q=0" (or 0.0, 0.00, 0.000) refuses the type.
    bool refused = false;
    std::string_view params = element.substr(semi + 1);
    while (!params.empty()) {
      const std::size_t next = params.find(';');
      const std::string_view param = foundation::text::Trim(params.substr(0, next), " \t");
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      const std::string_view q = param.substr(2);
      refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    if (!refused) return true;
  }
  return false;
}

// Hands a navigation to `page`, everything else to `api`.
webserver::http::Handler PageOr(webserver::http::Handler page, webserver::http::Handler api) {
  return [page = std::move(page), api = std::move(api)](webserver::http::ResponseWriter& w,
                                                        webserver::http::Request& r) {
    if (IsNavigation(r)) {
      page(w, r);
    } else {
      api(w, r);
    }
  };
}

webserver::http::HeadGate PageOr(webserver::http::HeadGate gate) {
  return [gate = std::move(gate)](webserver::http::ResponseWriter& w, const webserver::http::Request& head) {
    return IsNavigation(head) || gate(w, head);
  };
}

bool InTable(const std::vector<Route>& table, std::string_view path) {
  for (const Route& r : table) {
    if (r.path == path) return true;
  }
  return false;
}

// The 503 of a closed store, for a wrapped route whose wrappers gave no head
// gate.
bool RefuseHead(webserver::http::ResponseWriter& w, const webserver::http::Request&) {
  webserver::handler_pattern::writeAccessError(w, 503,
                                               webserver::handler_pattern::kCodeAccessControlUnavailable,
                                               webserver::handler_pattern::kMessageAccessControlUnavailable);
  return false;
}

void RegisterTable(webserver::http::ServeMux& mux, const std::vector<Route>& table,
                   const std::map<std::string, webserver::http::Handler, std::less<>>& handlers,
                   const Wrappers& wrappers, bool ssl_enabled) {
  // The interface's own handler serves the pages that share an API route's
  // path.
  webserver::http::Handler pages;
  if (auto it = handlers.find("/"); it != handlers.end()) pages = it->second;
  for (const Route& route : table) {
    if (route.tlsOnly && !ssl_enabled) continue;
    webserver::http::Handler handler = NotImplemented;
    if (auto it = handlers.find(route.path); it != handlers.end() && it->second) handler = it->second;
    webserver::http::RouteOptions options;
    options.max_body_bytes = route.maxBodyBytes;
    if (route.wrapper != W::kNone) {
      options.head_gate = wrappers.headGate(route);
      if (!options.head_gate) options.head_gate = RefuseHead;
    }
    webserver::http::Handler chain = Wrap(route, std::move(handler), wrappers);
    if (pages && route.server == Server::kMain && route.path != "/" && IsPageAddress(route.path)) {
      chain = PageOr(pages, std::move(chain));
      if (options.head_gate) options.head_gate = PageOr(std::move(options.head_gate));
    }
    mux.Handle(std::string(route.path), std::move(chain), std::move(options));
  }
}

}  // namespace

const std::vector<Route>& MainRoutes() {
  static const std::vector<Route> routes = BuildMainRoutes();
  return routes;
}

const std::vector<Route>& LocalRoutes() {
  static const std::vector<Route> routes = BuildLocalRoutes();
  return routes;
}

std::span<const std::string_view> PageAddresses() { return kPageAddresses; }

bool IsPageAddress(std::string_view path) {
  for (std::string_view page : kPageAddresses) {
    if (page == path) return true;
  }
  return false;
}

bool IsNavigation(const webserver::http::Request& r) {
  if (r.method != "GET") return false;
  for (const std::string& upgrade : r.headers.Values("Upgrade")) {
    if (ListsToken(upgrade, "websocket", false)) return false;
  }
  for (const std::string& accept : r.headers.Values("Accept")) {
    if (ListsToken(accept, "text/html", true)) return true;
  }
  return false;
}

void NotImplemented(webserver::http::ResponseWriter& w, webserver::http::Request&) {
  webserver::handler_pattern::writeAccessError(w, 501, kCodeNotImplemented, kMessageNotImplemented);
}

Status RegisterRoutes(webserver::http::ServeMux& main, webserver::http::ServeMux& local,
                      const Handlers& handlers, const Wrappers& wrappers, bool ssl_enabled) {
  for (const auto& [path, handler] : handlers.main) {
    if (!InTable(MainRoutes(), path)) return Fail("no route of the web server for " + path);
  }
  for (const auto& [path, handler] : handlers.local) {
    if (!InTable(LocalRoutes(), path)) return Fail("no route of the local web server for " + path);
  }
  RegisterTable(main, MainRoutes(), handlers.main, wrappers, ssl_enabled);
  RegisterTable(local, LocalRoutes(), handlers.local, wrappers, ssl_enabled);
  return Ok();
}

}  // namespace lumora::app::routes
