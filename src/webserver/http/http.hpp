#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::webserver::http {

// Header fields: names compared without regard to case, order kept.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Values a wrapper hands on to the handlers of one request (the caller's
// identity, for instance), keyed by a name of the component that owns them.
class Context {
 public:
  template <typename T>
  void Set(std::string_view key, T value) {
    values_[std::string(key)] = std::move(value);
  }
  template <typename T>
  const T* Get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool Has(std::string_view key) const { return values_.count(std::string(key)) != 0; }

 private:
  std::map<std::string, std::any> values_;
};

struct Request {
  std::string method;
  std::string target;        // request-target as received ("/a%20b?x=1")
  std::string path;          // decoded path ("/a b")
  std::string raw_path;      // path as received, percent-encoding kept
  std::string raw_query;     // query without the "?"
  bool force_query = false;  // the target ended with a "?" and no query
  int version = 11;          // 10 or 11
  Headers headers;
  std::string host;  // the Host header field
  std::string body;
  bool tls = false;
  std::string remote_addr;  // "ip:port", IPv6 as "[ip]:port"
  std::string local_addr;   // address the connection arrived on, same form
  Context context;
  // Stopped when the client goes away while a blocking handler runs: its
  // side of the connection ends (a close, a reset or a half-close) or the
  // server closes the connection. Never stopped for a non-blocking handler
  // or a request made by hand. Its callbacks run on a network thread: they
  // must not block.
  std::stop_token done;

  // The first value of a query parameter, or "" when absent.
  std::string QueryValue(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  std::string Cookie(std::string_view name) const;
  bool HasCookie(std::string_view name) const;
};

// What a handler writes its reply to. The header fields are final once the
// status is written; the first status written wins.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; writes status 200 first when none was written.
  virtual void Write(std::string_view data) = 0;
};

// A reply kept in memory; the servers use it for every handler and tests use
// it to call handlers directly.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  bool status_written() const { return status_ != 0; }
  const Headers& headers() const { return headers_; }
  Headers& mutable_headers() { return headers_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// ------------------------------------------------------ deferred replies
//
// A handler whose reply waits for something that takes long and is not
// its own work (another service answering, a task started elsewhere)
// leaves the reply for later instead of holding its handler thread: it
// calls DeferReply, returns, and finishes the reply from any thread once it
// is ready. The connection waits for it on its network thread, holding no
// thread, and writes the reply as it writes any other.

// The server's side of one request's deferred reply, held by the request's
// context under kReplyDeferralKey. Any thread.
class ReplyDeferral {
 public:
  virtual ~ReplyDeferral() = default;
  // Marks the reply as left for later. False when it can no longer be
  // (claimed already, or the handler has returned).
  virtual bool Claim() = 0;
  // Hands over the writer of the reply; only the first call counts, and a
  // call after the connection stopped waiting (it closed) does nothing.
  virtual void Deliver(std::function<void(ResponseWriter&)> write) = 0;
};

inline constexpr std::string_view kReplyDeferralKey = "webserver.reply-deferral";

// A reply left for later (DeferReply). Any thread.
class DeferredReply {
 public:
  DeferredReply(std::shared_ptr<ReplyDeferral> deferral, std::stop_token done);
  // A reply dropped unfinished is answered 500 "Internal Server Error", so
  // that no connection waits for ever.
  ~DeferredReply();
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;

  // Finishes the reply: `write` runs once, on the connection's network
  // thread, with the writer the handler had (the header fields its
  // wrappers set are there), so it must not block. Later calls do nothing.
  void Finish(std::function<void(ResponseWriter&)> write);
  // The request's Request::done: stopped when the client goes away.
  std::stop_token done() const { return done_; }

 private:
  std::shared_ptr<ReplyDeferral> Release();

  std::mutex mu_;
  std::shared_ptr<ReplyDeferral> deferral_;  // guarded by mu_; null once finished
  const std::stop_token done_;
};

// Leaves the reply to `r` for later: the handler returns without writing
// it, and finishes it through the returned object. Call it in the handler
// itself, before it returns. Null, with nothing changed, when the request
// did not come through a server that can wait for a reply (a request made
// by hand) or was deferred already: the handler then answers as usual.
std::shared_ptr<DeferredReply> DeferReply(Request& r);

// Whether a handler may block: wait for a process, a file, a lock held for
// long, another service. The servers run blocking handlers on the blocking
// pool and non-blocking ones directly on the strand of the connection,
// which saves two thread hand-offs per request.
enum class HandlerKind { kBlocking, kNonBlocking };

// The largest request body of a route that does not declare its own.
inline constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024;

// A decision on the head of a request (method, target, header fields and
// addresses; the body not read yet). True lets the request go on; false
// refuses it with the reply written to `w`, and its body is never read. A
// gate that admits a caller for less than the route's body limit (one who
// has not signed in) says so with LowerBodyLimit.
using HeadGate = std::function<bool(ResponseWriter& w, const Request& head)>;

// The body limit of a request whose head is being judged: the server puts
// one into the head's context before it runs the gate, and after the gate
// refuses a longer body (413) and reads no more than it allows.
struct BodyLimit {
  std::size_t bytes = 0;
};
inline constexpr std::string_view kBodyLimitKey = "webserver.http.body_limit";

// Lowers the body limit of the request whose head a gate is judging to at
// most `bytes`; without one in its context (a request made by hand, a
// handler after its body was read) nothing.
void LowerBodyLimit(const Request& head, std::size_t bytes);

// What a route asks of the server besides its handler.
struct RouteOptions {
  HandlerKind kind = HandlerKind::kBlocking;
  // Requests with a longer body get 413 without reaching the route.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Runs on the head of every request for the route that carries a body,
  // before that body is read (where the handler would run: see `kind`);
  // empty: none. The handler chain still runs in full once the body is in.
  HeadGate head_gate;
};

// The standard plain-text error reply: "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", the text and a newline.
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to `url` with the given status. A URL with a scheme is sent as
// it is; anything else is a path on this server, made absolute against the
// request's path when relative and cleaned, so that the Location never
// starts with "//" or with "/" and a backslash.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
std::string_view StatusText(int status);

// The content type a reply without one gets: HTML, plain UTF-8 text or
// binary, judged from the first bytes of the body.
std::string DetectContentType(std::string_view body);

// Cleans a URL path: resolves "." and "..", collapses repeated "/", keeps a
// trailing "/", always starts with "/".
std::string CleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location header or a link: letters,
// digits and "-._~$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// Decodes %XX escapes; false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space = false);
// Splits "a=1&b=2" into decoded pairs (malformed pairs are skipped).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// Fills path, raw_path, raw_query and force_query from target. False when
// the target is not an origin-form path.
bool ParseTarget(Request& r);

// The path-to-handler multiplexer. A pattern ending in "/" covers its whole
// subtree, any other pattern only its exact path; the longest match wins. A
// request for an unclean path is redirected (301) to its clean form, and
// "/tree" is redirected to "/tree/" when only the subtree is registered; the
// Location carries the path percent-encoded (EscapePath).
class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler, HandlerKind kind = HandlerKind::kBlocking);
  void Handle(std::string pattern, Handler handler, RouteOptions options);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The largest body ServeHTTP takes for a request with this decoded path
  // (any method but CONNECT):
  // the limit of the route that would serve it, kDefaultMaxBodyBytes where
  // the mux answers itself (a redirect, 404).
  std::size_t MaxBodyBytesFor(std::string_view path) const;
  // The head gate of the route that would serve the request, run on its
  // head; true where there is none or the mux answers itself.
  bool AdmitHead(ResponseWriter& w, const Request& head) const;
  // The handler and pattern that would serve a path (no redirects).
  std::pair<const Handler*, std::string> Match(std::string_view path) const;
  // kNonBlocking when ServeHTTP calls no handler that may block for a
  // request with this decoded path: the matching route is non-blocking, or
  // no route matches (ServeHTTP then answers itself).
  HandlerKind KindFor(std::string_view path) const;
  std::vector<std::string> Patterns() const;

 private:
  struct Route {
    Handler handler;
    RouteOptions options;
  };
  // The route that serves a path (no redirects), or null.
  const std::pair<const std::string, Route>* Find(std::string_view path) const;
  // The route whose handler ServeHTTP calls for a path; null when it
  // answers itself.
  const std::pair<const std::string, Route>* Serving(std::string_view method, std::string_view path,
                                                     std::string* redirect) const;

  std::map<std::string, Route, std::less<>> routes_;
};

// Host and port of "host:port" or "[host]:port" as network addresses are
// written (peer and local addresses, Host headers): the port separator is
// required, an IPv6 host must be bracketed and brackets appear nowhere
// else. The port may be empty; both views point into `address`.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view address);

}  // namespace lumora::webserver::http
