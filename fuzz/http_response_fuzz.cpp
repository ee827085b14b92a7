// What a release server answers, as the update path's HTTP client reads it:
// the status line, the header and a body of any framing (length, chunks or
// the connection's end), from a loopback server that sends the fuzzer's
// bytes and closes; and the references and URLs it resolves and parses.
//
// The first line of the input is also taken as a Location against a fixed
// base and as a URL of its own; redirects are never followed, so the client
// only ever talks to the loopback server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/fuzz_support.hpp"
#include "update/http_fetch/http_fetch.hpp"

namespace {

namespace asio = boost::asio;
namespace hf = lumora::update::http_fetch;
using tcp = asio::ip::tcp;

// The most body a run reads before it stops.
constexpr std::size_t kMaxBody = 1 << 20;

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

void References(std::string_view line) {
  if (auto url = hf::ParseUrl(line)) {
    LUMORA_FUZZ_CHECK(url->scheme == "http" || url->scheme == "https");
    LUMORA_FUZZ_CHECK(!url->host.empty() && !url->port.empty() && url->target.starts_with("/"));
  }
  if (auto resolved = hf::ResolveReference("http://127.0.0.1:8080/a/b?c=d", line)) {
    // What a reference resolves to parses again, unless it is not http.
    (void)hf::ParseUrl(*resolved);
  }
}

void Exchange(std::string_view answer) {
  static Loopback* loop = new Loopback();
  loop->io.restart();
  const std::string bytes(answer);
  const std::string url = "http://127.0.0.1:" + std::to_string(loop->acceptor.local_endpoint().port()) + "/r";

  asio::co_spawn(
      loop->io,
      [&]() -> asio::awaitable<void> {
        tcp::socket server = co_await loop->acceptor.async_accept(asio::use_awaitable);
        // The request is read only as far as it comes; the answer goes out
        // whatever it was, and the connection ends.
        std::vector<char> request(4096);
        boost::system::error_code ec;
        (void)co_await server.async_read_some(asio::buffer(request),
                                              asio::redirect_error(asio::use_awaitable, ec));
        (void)co_await asio::async_write(server, asio::buffer(bytes),
                                         asio::redirect_error(asio::use_awaitable, ec));
        server.shutdown(tcp::socket::shutdown_both, ec);
      },
      asio::detached);

  bool done = false;
  asio::co_spawn(
      loop->io,
      [&]() -> asio::awaitable<void> {
        hf::Request request;
        request.url = url;
        hf::Options options;
        options.max_redirects = 0;
        options.proxy_from_environment = false;
        options.timeout = std::chrono::seconds(5);
        std::stop_source stop;
        auto opened = co_await hf::Open(request, options, stop.get_token());
        if (opened) {
          hf::Response& response = **opened;
          const int status = response.StatusCode();
          LUMORA_FUZZ_CHECK(status >= 0 && status <= 999);
          (void)response.Header("Location");
          const auto length = response.ContentLength();
          std::vector<char> chunk(16 * 1024);
          std::size_t total = 0;
          for (;;) {
            auto n = co_await response.Read(chunk);
            if (!n || *n == 0) break;
            LUMORA_FUZZ_CHECK(*n <= chunk.size());
            total += *n;
            if (total > kMaxBody) break;
          }
          // A declared length is never exceeded by what is delivered.
          if (length) LUMORA_FUZZ_CHECK(total <= *length);
        } else {
          LUMORA_FUZZ_CHECK(!opened.error().message().empty());
        }
        done = true;
      },
      asio::detached);
  loop->io.run();
  LUMORA_FUZZ_CHECK(done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lumora::fuzz::AsText(data, size);
  References(text.substr(0, std::min(text.find('\n'), text.size())));
  Exchange(text);
  return 0;
}
