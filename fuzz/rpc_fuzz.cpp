// The privileged RPC: the call and reply lines (DecodeCall, DecodeReply),
// the line framing and the client's side of the token handshake against a
// server that sends the fuzzer's bytes, and the token file.
//
// The first byte chooses the part; the rest is its input.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <nlohmann/json.hpp>

#include "common/fuzz_support.hpp"
#include "foundation/text/text.hpp"
#include "privileged/rpc/detail/handshake.hpp"
#include "privileged/rpc/detail/protocol.hpp"
#include "privileged/rpc/detail/text.hpp"
#include "privileged/rpc/token.hpp"

namespace {

namespace asio = boost::asio;
namespace detail = lumora::privileged::rpc::detail;
using tcp = asio::ip::tcp;

constexpr std::string_view kToken = "5f0c7d1e9a2b4c6d8e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d";

void Lines(std::string_view text) {
  if (auto call = detail::DecodeCall(text)) {
    // What decodes is a call that encodes and decodes to itself.
    auto again = detail::DecodeCall(detail::EncodeCall(call->method, call->params));
    LUMORA_FUZZ_CHECK(again.has_value() && again->method == call->method);
  }
  (void)detail::DecodeReply(text);
  if (auto hex = detail::DecodeHex(text)) LUMORA_FUZZ_CHECK(detail::HexLower(*hex).size() == text.size());
}

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// The fuzzer's bytes are what the server sends; the client answers the
// challenge they hold and waits for a proof, which can only be wrong.
void Handshake(std::string_view server_bytes) {
  static Loopback* loop = new Loopback();
  loop->io.restart();
  boost::beast::tcp_stream client(loop->io);
  tcp::socket server(loop->io);
  client.socket().connect(loop->acceptor.local_endpoint());
  loop->acceptor.accept(server);
  const std::string bytes(server_bytes);
  asio::async_write(server, asio::buffer(bytes), [&server](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    server.shutdown(tcp::socket::shutdown_send, ignored);
  });
  bool done = false;
  detail::LineReader reader(client);
  asio::co_spawn(
      loop->io,
      [&]() -> asio::awaitable<void> {
        auto status =
            co_await detail::ClientHandshake(client, reader, std::string(kToken), std::chrono::seconds(5));
        LUMORA_FUZZ_CHECK(!status);  // no proof in the fuzzer's bytes can hold
        done = true;
      },
      asio::detached);
  loop->io.run();
  LUMORA_FUZZ_CHECK(done);
}

void TokenFile(std::string_view content) {
  static const std::string path = [] {
    char dir[] = "/tmp/lumora-fuzz-token-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    return std::string(dir) + "/token";
  }();
  ::unlink(path.c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), 0600);
  ::unsetenv(std::string(lumora::privileged::rpc::kEnvToken).c_str());
  ::setenv(std::string(lumora::privileged::rpc::kEnvTokenFile).c_str(), path.c_str(), 1);
  const auto status = lumora::privileged::rpc::AdoptAuthTokenFromFile();
  const std::string_view trimmed = lumora::foundation::text::TrimSpace(content);
  if (status) {
    LUMORA_FUZZ_CHECK(!trimmed.empty() && trimmed.size() <= lumora::privileged::rpc::kTokenFileMax);
    LUMORA_FUZZ_CHECK(lumora::privileged::rpc::CurrentAuthToken() == trimmed);
    LUMORA_FUZZ_CHECK(::access(path.c_str(), F_OK) != 0);  // the file is gone
  } else {
    LUMORA_FUZZ_CHECK(lumora::privileged::rpc::CurrentAuthToken().empty());
  }
  ::unsetenv(std::string(lumora::privileged::rpc::kEnvTokenFile).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = lumora::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Lines(rest);
      break;
    case 1:
      Handshake(rest);
      break;
    default:
      TokenFile(rest);
  }
  return 0;
}
