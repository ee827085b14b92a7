#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/result.hpp"
#include "webserver/http/http.hpp"

// The route table of the two web servers: every path with the methods its
// handler takes, the authorisation wrapper and the capability codes that
// guard it, in the order of registration. The table is fixed; a change of
// the access-control state changes what the wrappers do, not the table.
namespace lumora::app::routes {

enum class Server { kMain, kLocal };

enum class WrapperKind {
  kNone,               // the handler decides (some call verifyMiddleware)
  kAuthorize,          // one capability; an empty one admits any logged-in caller
  kAuthorizeAny,       // at least one of the capabilities, tried in order
  kAuthorizeByMethod,  // the capability listed for the request's method
  kAuthorizeDynamic,   // no capability at the route: the handler checks per request
};

struct MethodCapability {
  std::string_view method;
  std::string_view capability;
};

struct Route {
  Server server;
  std::string_view path;
  // The methods the handler takes besides OPTIONS; empty when they are the
  // handler's own (the subtree routes of access control) or any ("/").
  std::vector<std::string_view> methods;
  WrapperKind wrapper;
  // kAuthorize: exactly one entry (possibly ""); kAuthorizeAny: the list.
  std::vector<std::string_view> capabilities;
  // kAuthorizeByMethod only.
  std::vector<MethodCapability> byMethod;
  // Registered only when the main server carries TLS ("/cert").
  bool tlsOnly = false;
  // The largest request body the route takes; longer ones get 413 before
  // they are read. The API's small JSON bodies fit the default; a route
  // that takes more says so here.
  std::size_t maxBodyBytes = webserver::http::kDefaultMaxBodyBytes;
};

// The body limit of the routes whose handlers read a JSON body of the API
// (twice the body reader's limit; see routes.cpp).
inline constexpr std::size_t kJSONBodyRouteBytes = 2 * 1'048'576;

// The routes of the main and of the local server, each in registration
// order.
const std::vector<Route>& MainRoutes();
const std::vector<Route>& LocalRoutes();

// The page addresses of the embedded web interface's router (its pages and
// the older addresses it forwards), exact paths.
std::span<const std::string_view> PageAddresses();
bool IsPageAddress(std::string_view path);

// A browser's navigation to a page: a GET that is no WebSocket upgrade and
// whose Accept header lists "text/html" (with a non-zero weight). API
// clients and WebSockets never send that; "*/*" alone is not enough.
bool IsNavigation(const webserver::http::Request& r);

// The authorisation wrappers of the access-control layer. Each returns the
// handler that checks the request and then calls next.
class Wrappers {
 public:
  virtual ~Wrappers() = default;
  virtual webserver::http::Handler authorize(std::string_view capability,
                                             webserver::http::Handler next) const = 0;
  virtual webserver::http::Handler authorizeAny(std::span<const std::string_view> capabilities,
                                                webserver::http::Handler next) const = 0;
  virtual webserver::http::Handler authorizeByMethod(std::span<const MethodCapability> capabilities,
                                                     webserver::http::Handler next) const = 0;
  virtual webserver::http::Handler authorizeDynamic(webserver::http::Handler next) const = 0;
  // The wrapper's decision on the head of a request for `route` that
  // carries a body, taken before the body is read, so that an
  // unauthenticated peer never gets a body buffered: the caller's
  // authentication and the route's rights, as the wrapper will check them.
  // False, with the refusal written, ends the request unread; the wrapper
  // still runs before the handler. An empty gate refuses like a closed
  // store (503 ERR_ACCESS_CONTROL_UNAVAILABLE).
  virtual webserver::http::HeadGate headGate(const Route& route) const = 0;
};

// The handlers bound so far, by path, per server. A route without one
// answers 501 with the JSON error body {"ERR_NOT_IMPLEMENTED",
// "Not implemented"}, behind its wrapper all the same.
struct Handlers {
  std::map<std::string, webserver::http::Handler, std::less<>> main;
  std::map<std::string, webserver::http::Handler, std::less<>> local;
};

inline constexpr std::string_view kCodeNotImplemented = "ERR_NOT_IMPLEMENTED";
inline constexpr std::string_view kMessageNotImplemented = "Not implemented";

// The 501 reply of a route whose handler does not exist yet.
void NotImplemented(webserver::http::ResponseWriter& w, webserver::http::Request& r);

// Registers every route on the router of its server, wrapped as the table
// says, with its body limit and, for a wrapped route, the wrapper's head
// gate; on the main server, a route whose path is also a page address hands
// a navigation (IsNavigation) to the handler of "/" before its wrapper and
// its head gate run, every other request to its own chain; "/cert" only when ssl_enabled (the setup switch
// SSL_ENABLED). Fails, registering nothing, when a handler is given for a path that is not in the table.
Status RegisterRoutes(webserver::http::ServeMux& main, webserver::http::ServeMux& local,
                      const Handlers& handlers, const Wrappers& wrappers, bool ssl_enabled);

}  // namespace lumora::app::routes
