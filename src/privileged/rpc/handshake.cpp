#include "privileged/rpc/detail/handshake.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"
#include "privileged/rpc/detail/text.hpp"

namespace lumora::privileged::rpc::detail {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 4096;

Error StreamError(std::string_view what, const boost::system::error_code& ec) {
  return Error::FromCode(std::error_code(ec)).Wrap(fmt::format("privileged RPC {}", what));
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string ChallengeAnswer(std::string_view token, std::string_view challenge) {
  const std::string mac = HmacSha256(foundation::text::TrimSpace(token), challenge);
  return mac.empty() ? std::string() : HexLower(mac);
}

std::string ServerProof(std::string_view token, std::string_view nonce, std::string_view challenge) {
  std::string message(kServerProofContext);
  message.append(nonce);
  message.append(challenge);
  const std::string mac = HmacSha256(foundation::text::TrimSpace(token), message);
  return mac.empty() ? std::string() : HexLower(mac);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

asio::awaitable<Result<std::string>> LineReader::ReadLine(std::size_t max, std::string_view too_long) {
  for (;;) {
    // Only the first max + 1 bytes can hold the newline of an allowed line.
    const std::string_view window = std::string_view(buffer_).substr(0, max + 1);
    if (const auto newline = window.find('\n'); newline != std::string_view::npos) {
      std::string line(foundation::text::TrimSpace(window.substr(0, newline)));
      buffer_.erase(0, newline + 1);
      co_return line;
    }
    if (buffer_.size() > max) co_return Fail(std::string(too_long));
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer_.data() + old_size, kReadChunk), kNoThrow);
    buffer_.resize(old_size + n);
    if (ec) co_return StreamError("read", ec);
  }
}

asio::awaitable<Status> LineReader::AwaitData() {
  if (!buffer_.empty()) co_return Ok();
  buffer_.resize(kReadChunk);
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_.data(), kReadChunk), kNoThrow);
  buffer_.resize(n);
  if (ec) co_return StreamError("read", ec);
  co_return Ok();
}

asio::awaitable<Status> WriteAll(boost::beast::tcp_stream& stream, std::string data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), kNoThrow);
  if (ec) co_return StreamError("write", ec);
  co_return Ok();
}

ServerChallenge::~ServerChallenge() { OPENSSL_cleanse(key.data(), key.size()); }

asio::awaitable<std::optional<ServerChallenge>> ServerOpenHandshake(boost::beast::tcp_stream& stream,
                                                                    LineReader& reader, std::string token,
                                                                    ServerHandshakeLimits limits) {
  std::optional<ServerChallenge> opened;
  opened.emplace();
  opened->key = std::string(foundation::text::TrimSpace(token));
  OPENSSL_cleanse(token.data(), token.size());
  if (opened->key.empty()) co_return std::nullopt;
  // The system's steady clock, here and below: the socket's expiry timer
  // waits on it.
  opened->deadline = std::chrono::steady_clock::now() + limits.timeout;
  stream.expires_at(opened->deadline);

  auto challenge = foundation::crypto::GenerateRandomBytes(kNonceBytes);
  if (!challenge) co_return std::nullopt;
  opened->challenge = std::move(*challenge);
  if (!co_await WriteAll(stream, HexLower(opened->challenge) + "\n")) co_return std::nullopt;

  // A silent peer is cut at the shorter limit; one that has begun to answer
  // keeps the rest of the whole exchange's time.
  stream.expires_at(
      std::min(opened->deadline, std::chrono::steady_clock::now() + limits.first_bytes_timeout));
  if (!co_await reader.AwaitData()) co_return std::nullopt;
  stream.expires_at(opened->deadline);
  co_return opened;
}

asio::awaitable<bool> ServerFinishHandshake(boost::beast::tcp_stream& stream, LineReader& reader,
                                            const ServerChallenge& opened, std::function<void()> stepped) {
  stream.expires_at(opened.deadline);
  auto answer = co_await reader.ReadLine(kAuthLineMax, kErrAuthLineTooLong);
  if (!answer) co_return false;
  if (stepped) stepped();
  if (!ConstantTimeEqual(*answer, ChallengeAnswer(opened.key, opened.challenge))) co_return false;

  // The peer holds the token: prove that this end holds it too.
  auto nonce_line = co_await reader.ReadLine(kAuthLineMax, kErrAuthLineTooLong);
  if (!nonce_line) co_return false;
  if (stepped) stepped();
  const auto nonce = DecodeHex(*nonce_line);
  if (!nonce || nonce->size() != kNonceBytes) co_return false;
  if (!co_await WriteAll(stream, ServerProof(opened.key, *nonce, opened.challenge) + "\n")) co_return false;

  stream.expires_never();
  co_return true;
}

asio::awaitable<Status> ClientHandshake(boost::beast::tcp_stream& stream, LineReader& reader,
                                        std::string token, std::chrono::milliseconds timeout) {
  const std::string key(foundation::text::TrimSpace(token));
  OPENSSL_cleanse(token.data(), token.size());
  if (key.empty()) co_return Fail(std::string(kErrTokenEmpty));
  stream.expires_after(timeout);
  // Every return below clears the deadline.
  struct ClearDeadline {
    boost::beast::tcp_stream& stream;
    ~ClearDeadline() { stream.expires_never(); }
  } clear{stream};

  auto line = co_await reader.ReadLine(kAuthLineMax, kErrAuthLineTooLong);
  if (!line) co_return std::move(line).error();
  const auto challenge = DecodeHex(*line);
  if (!challenge) co_return Fail(std::string(kErrChallengeNotHex));
  if (challenge->size() != kNonceBytes) co_return Fail(std::string(kErrChallengeInvalidLength));

  auto nonce = foundation::crypto::GenerateRandomBytes(kNonceBytes);
  if (!nonce) co_return std::move(nonce).error();
  Status written =
      co_await WriteAll(stream, ChallengeAnswer(key, *challenge) + "\n" + HexLower(*nonce) + "\n");
  if (!written) co_return written;

  auto proof = co_await reader.ReadLine(kAuthLineMax, kErrAuthLineTooLong);
  if (!proof) co_return std::move(proof).error();
  if (!ConstantTimeEqual(*proof, ServerProof(key, *nonce, *challenge))) {
    co_return Fail(std::string(kErrServerProofInvalid));
  }
  co_return Ok();
}

}  // namespace lumora::privileged::rpc::detail
