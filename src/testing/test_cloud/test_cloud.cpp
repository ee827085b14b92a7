#include "testing/test_cloud/test_cloud.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "foundation/text/text.hpp"
#include "testing/test_cloud/test_ca.hpp"

namespace lumora::testing::test_cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kIdleLimit{30};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Optional white space around HTTP field parts.
constexpr std::string_view kOptionalWhiteSpace = " \t";

int OpenSslVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls1_1:
      return TLS1_1_VERSION;
    case TlsVersion::kTls1_2:
      return TLS1_2_VERSION;
    case TlsVersion::kTls1_3:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

Reply NotFound(const RecordedRequest&) { return Reply{404, R"({"code":"ERR_NOT_FOUND"})", {}}; }

}  // namespace

FormFields ParseFormFields(std::string_view encoded) {
  FormFields out;
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = FormDecode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    out[name].push_back(value);
  }
  return out;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (foundation::text::EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (foundation::text::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

// The server side. One io_context serves both listeners; each connection
// is a coroutine on its own strand. Later services of the cloud (a broker,
// a signalling WebSocket endpoint) belong here beside the listeners, on the
// same io_context and with certificates from the same CA.
struct TestCloud::Impl {
  explicit Impl(TestCloudOptions opts) : options(opts) {}

  ~Impl() {
    broker.reset();
    ioc.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    // Open connections and their suspended coroutines go with the
    // io_context, which is destroyed before the TLS context they use.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  Status Init() {
    std::string pattern = (fs::temp_directory_path() / "lumora-test-cloud-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      return Fail(Error::FromErrno("create test cloud directory", errno));
    dir = pattern;

    auto created = TestCa::Create(dir);
    if (!created) return std::move(created).error();
    ca.emplace(std::move(*created));
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (options.bind_address != addresses.front()) addresses.push_back(options.bind_address);
    std::vector<std::string> dns_names = {"localhost"};
    dns_names.insert(dns_names.end(), options.extra_dns_names.begin(), options.extra_dns_names.end());
    auto server = ca->IssueServer("server", dns_names, addresses);
    if (!server) return std::move(server).error();

    boost::system::error_code ec;
    ssl.use_certificate_chain_file(server->cert_file.string(), ec);
    if (!ec) ssl.use_private_key_file(server->key_file.string(), asio::ssl::context::pem, ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("server certificate"));
    SSL_CTX* native = ssl.native_handle();
    if (options.https_min < TlsVersion::kTls1_2) {
      SSL_CTX_set_security_level(native, 0);
      SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
    }
    if (SSL_CTX_set_min_proto_version(native, OpenSslVersion(options.https_min)) != 1 ||
        SSL_CTX_set_max_proto_version(native, OpenSslVersion(options.https_max)) != 1) {
      return Fail("cannot set the offered TLS versions");
    }

    http_port = options.http_port;
    https_port = options.https_port;
    LUMORA_TRY(Listen(http_acceptor, options.bind_address, http_port));
    LUMORA_TRY(Listen(https_acceptor, options.bind_address, https_port));
    asio::co_spawn(ioc, Accept(http_acceptor, false), asio::detached);
    asio::co_spawn(ioc, Accept(https_acceptor, true), asio::detached);
    for (int i = 0; i < std::max(1, options.threads); ++i) {
      threads.emplace_back([this] { ioc.run(); });
    }
    return Ok();
  }

  // Listens on `address` at `port` (0: a free one, written back to `port`).
  static Status Listen(tcp::acceptor& acceptor, const std::string& address, std::uint16_t& port) {
    boost::system::error_code ec;
    const asio::ip::address_v4 ip = asio::ip::make_address_v4(address, ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("test cloud address " + address));
    const tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
    // A fixed port is taken again by the next cloud of the same test
    // program while connections of the last one linger in TIME_WAIT.
    if (!ec && port != 0) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("test cloud listen"));
    port = acceptor.local_endpoint(ec).port();
    return Ok();
  }

  asio::awaitable<void> Accept(tcp::acceptor& acceptor, bool tls) {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(ioc)), kUseTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      const std::uint64_t connection = ++accepted;
      auto executor = socket.get_executor();
      if (tls) {
        asio::co_spawn(executor, ServeTls(std::move(socket), connection), asio::detached);
      } else {
        asio::co_spawn(executor, ServePlain(std::move(socket), connection), asio::detached);
      }
    }
  }

  asio::awaitable<void> ServePlain(tcp::socket socket, std::uint64_t connection) {
    beast::tcp_stream stream(std::move(socket));
    co_await Serve(stream, false, connection);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> ServeTls(tcp::socket socket, std::uint64_t connection) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ssl);
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;
    co_await Serve(stream, true, connection);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kUseTuple);
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, bool tls, std::uint64_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::get_lowest_layer(stream).expires_after(kIdleLimit);
      auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, req, kUseTuple);
      if (read_ec) co_return;

      const Reply reply = Answer(Record(req, tls, connection));
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(reply.delay);
        co_await timer.async_wait(kUseTuple);
      }

      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      bool has_type = false;
      for (const auto& [name, value] : reply.headers) {
        res.insert(name, value);
        has_type = has_type || foundation::text::EqualFold(name, "Content-Type");
      }
      if (!has_type) res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      if (reply.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      // The answer to a HEAD declares the body's length without sending it.
      if (req.method() == http::verb::head) res.body().clear();
      beast::get_lowest_layer(stream).expires_after(kIdleLimit);
      auto [write_ec, write_bytes] = co_await http::async_write(stream, res, kUseTuple);
      if (write_ec || !res.keep_alive()) co_return;
    }
  }

  RecordedRequest Record(const http::request<http::string_body>& req, bool tls, std::uint64_t connection) {
    RecordedRequest rec;
    rec.tls = tls;
    rec.connection = connection;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    const auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    rec.query_fields = ParseFormFields(rec.query);
    rec.body = req.body();
    rec.form = ParseFormFields(rec.body);
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (!foundation::text::EqualFold(field.name_string(), "Cookie")) continue;
      std::string_view rest = field.value();
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view item = foundation::text::Trim(rest.substr(0, semi), kOptionalWhiteSpace);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const auto eq = item.find('=');
        if (item.empty() || eq == std::string_view::npos) continue;
        rec.cookies[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
      }
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    recorded.notify_all();
    return rec;
  }

  Reply Answer(const RecordedRequest& rec) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({rec.method, rec.path});
      handler = it != routes.end() ? it->second : fallback;
    }
    if (!handler) return NotFound(rec);
    try {
      return handler(rec);
    } catch (const std::exception& e) {
      return Reply{500, fmt::format(R"({{"code":"ERR_TEST_HANDLER","message":"{}"}})", e.what()), {}};
    }
  }

  TestCloudOptions options;
  fs::path dir;
  std::optional<TestCa> ca;
  std::mutex broker_mu;
  std::unique_ptr<TestBroker> broker;  // guarded by broker_mu
  // Declared before the io_context: live connections hold TLS streams made
  // from it.
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor http_acceptor{ioc};
  tcp::acceptor https_acceptor{ioc};
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> accepted{0};

  mutable std::mutex mu;
  mutable std::condition_variable recorded;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // guarded by mu
  Handler fallback = NotFound;                                    // guarded by mu
  std::vector<RecordedRequest> requests;                          // guarded by mu
};

TestCloud::TestCloud(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestCloud::~TestCloud() = default;

Result<std::unique_ptr<TestCloud>> TestCloud::Start(TestCloudOptions options) {
  try {
    auto impl = std::make_unique<Impl>(options);
    LUMORA_TRY(impl->Init());
    return std::unique_ptr<TestCloud>(new TestCloud(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail(fmt::format("start test cloud: {}", e.what()));
  }
}

void TestCloud::On(std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::string(method), std::string(path)}] = std::move(handler);
}

void TestCloud::On(std::string_view method, std::string_view path, Reply reply) {
  On(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestCloud::SetDefault(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = handler ? std::move(handler) : Handler(NotFound);
}

std::vector<RecordedRequest> TestCloud::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::uint64_t TestCloud::AcceptedConnections() const { return impl_->accepted.load(); }

std::vector<RecordedRequest> TestCloud::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void TestCloud::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool TestCloud::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([n](const std::vector<RecordedRequest>& all) { return all.size() >= n; }, timeout);
}

bool TestCloud::WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, timeout, [&] { return done(impl_->requests); });
}

std::string TestCloud::HttpUrl() const {
  return fmt::format("http://{}:{}", impl_->options.bind_address, impl_->http_port);
}
std::string TestCloud::HttpsUrl() const {
  return fmt::format("https://{}:{}", impl_->options.bind_address, impl_->https_port);
}
std::uint16_t TestCloud::HttpPort() const { return impl_->http_port; }
std::uint16_t TestCloud::HttpsPort() const { return impl_->https_port; }
std::string TestCloud::CaFile() const { return impl_->ca->ca_file().string(); }
const std::filesystem::path& TestCloud::Dir() const { return impl_->dir; }

Result<TestBroker*> TestCloud::StartBroker(TestBrokerOptions options) {
  std::lock_guard lock(impl_->broker_mu);
  if (impl_->broker) return Fail("the test cloud's broker runs already");
  // Beside the cloud's directory, not in it: the broker may run as another
  // user, who cannot enter that one.
  auto started = TestBroker::Start(*impl_->ca, fs::temp_directory_path(), std::move(options));
  if (!started) return std::move(started).error();
  impl_->broker = std::move(started).value();
  return impl_->broker.get();
}

TestBroker* TestCloud::Broker() const {
  std::lock_guard lock(impl_->broker_mu);
  return impl_->broker.get();
}

}  // namespace lumora::testing::test_cloud
