// The fixture's HTTP client, compiled once for every test program that uses
// the fixture (Beast's request and response code is heavy to build).

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/local_access/tests/api_fixture.hpp"

namespace lumora::app::local_access::api_test {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Reply ApiTest::Http(std::string_view method, std::string_view target, const std::string& body,
                    const Caller& caller, bool local, const std::map<std::string, std::string>& headers) {
  const int port = local ? app_->LocalWebServer()->RealPort() : app_->WebServer()->RealPort();
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(testing::test_support::Scaled(20s));
  beast::error_code ec;
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(port)),
                 ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return {};
  }
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), std::string(target), 11);
  req.set(bhttp::field::host, "localhost:" + std::to_string(port));
  if (!caller.token.empty()) {
    req.set(bhttp::field::cookie,
            "x-local-access-token=" + caller.token + "; x-local-csrf-token=" + caller.csrf);
    req.set("X-CSRF-Token", caller.csrf);
  }
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.set(bhttp::field::content_type, "application/json");
    req.prepare_payload();
  }
  bhttp::write(stream, req, ec);
  if (ec) {
    ADD_FAILURE() << "write: " << ec.message();
    return {};
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(stream, buffer, parser, ec);
  if (ec) {
    ADD_FAILURE() << "read: " << ec.message();
    return {};
  }
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = parser.get().body();
  for (const auto& field : parser.get()) reply.headers[std::string(field.name_string())] = field.value();
  return reply;
}

}  // namespace lumora::app::local_access::api_test
