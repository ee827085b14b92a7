#include "testing/test_cloud/test_cloud.hpp"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace lumora::testing::test_cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDeadline = 10s;

struct ClientReply {
  std::string error;  // empty on success
  http::response<http::string_body> res;
};

template <class Stream>
asio::awaitable<ClientReply> Exchange(Stream& stream, http::request<http::string_body> req) {
  ClientReply out;
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, kUseTuple);
  if (wec) {
    out.error = "write: " + wec.message();
    co_return out;
  }
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await http::async_read(stream, buffer, out.res, kUseTuple);
  if (rec) out.error = "read: " + rec.message();
  co_return out;
}

asio::awaitable<ClientReply> PlainCall(std::uint16_t port, http::request<http::string_body> req) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kDeadline);
  auto [ec] =
      co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
  if (ec) co_return ClientReply{"connect: " + ec.message(), {}};
  co_return co_await Exchange(stream, std::move(req));
}

asio::awaitable<ClientReply> TlsCall(std::uint16_t port, asio::ssl::context& ctx, std::string host,
                                     http::request<http::string_body> req) {
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, ctx);
  beast::get_lowest_layer(stream).expires_after(kDeadline);
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [ec] = co_await beast::get_lowest_layer(stream).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
  if (ec) co_return ClientReply{"connect: " + ec.message(), {}};
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) co_return ClientReply{"handshake: " + hec.message(), {}};
  co_return co_await Exchange(stream, std::move(req));
}

// Runs one client coroutine to its end, within the deadline.
ClientReply RunClient(asio::awaitable<ClientReply> call) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, std::move(call), asio::use_future);
  ioc.run_for(kDeadline);
  if (done.wait_for(0s) != std::future_status::ready) return ClientReply{"deadline passed", {}};
  return done.get();
}

class TestCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestCloud::Start();
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(*started);
  }
  std::unique_ptr<TestCloud> cloud_;
};

TEST_F(TestCloudTest, RecordsTheRequestAndAnswersFromTheScript) {
  cloud_->On("POST", "/devices/7/login", [](const RecordedRequest& r) {
    return Reply{201,
                 R"({"ok":true,"who":")" + r.form.at("name").front() + "\"}",
                 {{"Set-Cookie", "x-access-token=abc; Path=/"}}};
  });

  http::request<http::string_body> req{http::verb::post, "/devices/7/login?limit=5&q=a+b", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::cookie, "k=v; session=s1");
  req.set("X-Extra", "one");
  req.body() = "name=dev+one&tag=a%2Fb&tag=%C3%BC&empty=";
  const ClientReply scripted = RunClient(PlainCall(cloud_->HttpPort(), req));
  ASSERT_EQ(scripted.error, "");
  EXPECT_EQ(scripted.res.result_int(), 201u);
  EXPECT_EQ(scripted.res.body(), R"({"ok":true,"who":"dev one"})");
  EXPECT_EQ(scripted.res[http::field::set_cookie], "x-access-token=abc; Path=/");
  EXPECT_EQ(scripted.res[http::field::content_type], "application/json");

  http::request<http::string_body> other{http::verb::get, "/nowhere", 11};
  other.set(http::field::host, "127.0.0.1");
  const ClientReply unscripted = RunClient(PlainCall(cloud_->HttpPort(), other));
  ASSERT_EQ(unscripted.error, "");
  EXPECT_EQ(unscripted.res.result_int(), 404u);
  EXPECT_EQ(unscripted.res.body(), R"({"code":"ERR_NOT_FOUND"})");

  ASSERT_TRUE(cloud_->WaitForRequests(2, kDeadline));
  const auto all = cloud_->Requests();
  ASSERT_EQ(all.size(), 2u);
  const RecordedRequest& r = all[0];
  EXPECT_FALSE(r.tls);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/devices/7/login");
  EXPECT_EQ(r.query, "limit=5&q=a+b");
  EXPECT_EQ(r.query_fields, (FormFields{{"limit", {"5"}}, {"q", {"a b"}}}));
  EXPECT_EQ(r.form, (FormFields{{"empty", {""}}, {"name", {"dev one"}}, {"tag", {"a/b", "\xC3\xBC"}}}));
  EXPECT_EQ(r.cookies, (std::map<std::string, std::string>{{"k", "v"}, {"session", "s1"}}));
  EXPECT_EQ(r.Header("x-extra"), "one");
  EXPECT_EQ(cloud_->Requests("GET", "/nowhere").size(), 1u);
}

TEST_F(TestCloudTest, HttpsIsVerifiedWithTheTestCaForLocalhostAndLoopback) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(cloud_->CaFile());
    http::request<http::string_body> req{http::verb::get, "/devices", 11};
    req.set(http::field::host, host);
    const ClientReply reply = RunClient(TlsCall(cloud_->HttpsPort(), ctx, host, req));
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.res.result_int(), 404u);
  }
  ASSERT_TRUE(cloud_->WaitForRequests(2, kDeadline));
  EXPECT_TRUE(cloud_->Requests().front().tls);

  // A client that trusts only the system's CAs refuses the certificate.
  asio::ssl::context untrusting(asio::ssl::context::tls_client);
  untrusting.set_default_verify_paths();
  http::request<http::string_body> req{http::verb::get, "/devices", 11};
  const ClientReply refused = RunClient(TlsCall(cloud_->HttpsPort(), untrusting, "localhost", req));
  EXPECT_NE(refused.error.find("handshake"), std::string::npos) << refused.error;
}

}  // namespace
}  // namespace lumora::testing::test_cloud
