#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "foundation/base/result.hpp"

// The token handshake at the start of every privileged RPC connection, and
// the line framing it and the call use.
//
//   server -> client  challenge: 32 random bytes as 64 lower-case hex digits, "\n"
//   client -> server  answer:    HMAC-SHA256(token, challenge) as hex, "\n"
//   client -> server  nonce:     32 random bytes of the client as hex, "\n"
//   server -> client  proof:     HMAC-SHA256(token, kServerProofContext || nonce || challenge) as hex, "\n"
//
// The server checks the answer before it reads the nonce; the client checks
// the proof before it sends its call. Both compare in constant time. The
// proof's context keeps a proof from ever equalling an answer, so a process
// posing as the server cannot have a real client compute the proof for it.
namespace lumora::privileged::rpc::detail {

// Most bytes that may precede the newline of a handshake line.
inline constexpr std::size_t kAuthLineMax = 256;
// Raw bytes of the challenge and of the client's nonce.
inline constexpr std::size_t kNonceBytes = 32;
// Most bytes of the call line and of the reply line.
inline constexpr std::size_t kMessageMax = 4 * 1024 * 1024;
inline constexpr std::string_view kServerProofContext = "zk-lumora privileged RPC server proof\n";

inline constexpr std::string_view kErrAuthLineTooLong = "privileged RPC auth line is too long";
inline constexpr std::string_view kErrMessageTooLong = "privileged RPC message is too long";
inline constexpr std::string_view kErrTokenEmpty = "privileged RPC token is empty";
inline constexpr std::string_view kErrChallengeInvalidLength = "privileged RPC challenge has invalid length";
inline constexpr std::string_view kErrChallengeNotHex = "privileged RPC challenge is not hexadecimal";
inline constexpr std::string_view kErrServerProofInvalid = "privileged RPC server proof is invalid";

// HMAC-SHA256 of the message with the key; 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view message);
// The answer a token holder gives to the raw challenge, as lower-case hex.
std::string ChallengeAnswer(std::string_view token, std::string_view challenge);
// The server's proof for the client's raw nonce and the raw challenge of the
// same connection, as lower-case hex.
std::string ServerProof(std::string_view token, std::string_view nonce, std::string_view challenge);
// True when both are non-empty, of equal length and equal byte for byte; the
// time taken does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Reads "\n"-terminated lines from a stream. Bytes that arrive after a
// newline are kept for the next line, so the framing after the handshake
// continues where the handshake stopped.
class LineReader {
 public:
  explicit LineReader(boost::beast::tcp_stream& stream) : stream_(stream) {}

  // The next line without its newline, trimmed of surrounding white space
  // (so "\r\n" endings are accepted). When more than `max` bytes arrive
  // without a newline the read fails with `too_long`. A read error (the
  // stream's deadline included) is returned with its system error.
  boost::asio::awaitable<Result<std::string>> ReadLine(std::size_t max, std::string_view too_long);

  // Waits until at least one byte is buffered (at once when some already
  // is). A read error, end of stream or the stream's deadline is returned.
  boost::asio::awaitable<Status> AwaitData();

  // True when a whole line waits in the buffer.
  bool HasLine() const { return buffer_.find('\n') != std::string::npos; }

 private:
  boost::beast::tcp_stream& stream_;
  std::string buffer_;
};

// Writes all of `data`; a write error is returned with its system error.
boost::asio::awaitable<Status> WriteAll(boost::beast::tcp_stream& stream, std::string data);

struct ServerHandshakeLimits {
  // The whole exchange, from the challenge to the proof.
  std::chrono::milliseconds timeout{3000};
  // From the challenge to the peer's first bytes: a peer that answers takes a
  // round trip, so one that stays silent this long is cut early.
  std::chrono::milliseconds first_bytes_timeout{750};
};

// The server's side runs in two steps, so that the server can decide between
// them whether the connection may go on.
struct ServerChallenge {
  std::string key;                                 // the token, trimmed
  std::string challenge;                           // raw bytes
  std::chrono::steady_clock::time_point deadline;  // of the whole exchange
  ~ServerChallenge();
};

// Sends the challenge and waits for the peer's first bytes. Nothing when the
// token is empty (after trimming: every peer is refused), or the peer sent
// nothing within the first-bytes limit, or the stream failed.
boost::asio::awaitable<std::optional<ServerChallenge>> ServerOpenHandshake(boost::beast::tcp_stream& stream,
                                                                           LineReader& reader,
                                                                           std::string token,
                                                                           ServerHandshakeLimits limits);

// Reads the answer and the nonce and sends the proof, by the deadline of the
// exchange, calling `stepped` as each of the two lines has arrived. True when
// the peer proved the token (and was sent the proof).
boost::asio::awaitable<bool> ServerFinishHandshake(boost::beast::tcp_stream& stream, LineReader& reader,
                                                   const ServerChallenge& opened,
                                                   std::function<void()> stepped);

// The client's side of the handshake, within `timeout`: answers the
// challenge and checks the server's proof.
boost::asio::awaitable<Status> ClientHandshake(boost::beast::tcp_stream& stream, LineReader& reader,
                                               std::string token, std::chrono::milliseconds timeout);

}  // namespace lumora::privileged::rpc::detail
