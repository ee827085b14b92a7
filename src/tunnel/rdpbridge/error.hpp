#pragma once

// The one error value of the RDP bridge. Every failure of a bridge session
// is reported with a short code; the viewer is shown the sentence of that
// code (PublicError), and a WebSocket viewer receives the code alone as its
// close reason.
//
// Inside the runtime the value travels as a lumora::Error (ToError): its
// text is the public sentence, its code the bridge code, and the worker's
// native error number, when there is one, its std::error_code in the
// category nativeCategory(). Wrapping such an error keeps all three, so
// PublicError still finds it under any context a caller adds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/base/result.hpp"

namespace lumora::tunnel::rdpbridge {

// The eight codes.
inline constexpr std::string_view kConfig = "RDP_CONFIG";
inline constexpr std::string_view kWorkerMissing = "RDP_WORKER_MISSING";
inline constexpr std::string_view kWorkerEnv = "RDP_WORKER_ENV";
inline constexpr std::string_view kTimeout = "RDP_TIMEOUT";
inline constexpr std::string_view kProtocol = "RDP_PROTOCOL";
inline constexpr std::string_view kConnect = "RDP_CONNECT";
inline constexpr std::string_view kAuth = "RDP_AUTH";
inline constexpr std::string_view kCertificate = "RDP_CERTIFICATE";

// Their public sentences.
inline constexpr std::string_view kConfigText =
    "RDP_CONFIG: invalid RDP destination, certificate fingerprint or display size";
inline constexpr std::string_view kWorkerMissingText =
    "RDP_WORKER_MISSING: reinstall a complete Runtime package";
inline constexpr std::string_view kWorkerEnvText =
    "RDP_WORKER_ENV: the Runtime service account needs an accessible home directory";
inline constexpr std::string_view kTimeoutText = "RDP_TIMEOUT: the RDP server did not become ready in time";
inline constexpr std::string_view kProtocolText = "RDP_PROTOCOL: unsupported or invalid RDP bridge data";
inline constexpr std::string_view kConnectText =
    "RDP_CONNECT: the RDP session could not be established or was closed by the server";
inline constexpr std::string_view kAuthText =
    "RDP_AUTH: the RDP server rejected the credentials or account policy";
inline constexpr std::string_view kCertificateText =
    "RDP_CERTIFICATE: server certificate is not trusted; configure its verified SHA-256 fingerprint";

// The category of the worker's native error numbers.
const std::error_category& nativeCategory();

struct Error {
  std::string Code;
  // The worker's own error number from an error packet; 0 for errors the
  // runtime raises itself.
  std::uint32_t NativeCode = 0;

  // The public sentence of the code; a code outside the eight has the
  // RDP_CONNECT sentence.
  std::string message() const;
  // The value as the runtime's error (see above).
  lumora::Error ToError() const;
  // The bridge error an error carries, if any: one whose code begins with
  // "RDP_" (a code of this component), with the native number of its
  // std::error_code when that is in nativeCategory().
  static std::optional<Error> From(const lumora::Error& error);

  friend bool operator==(const Error&, const Error&) = default;
};

// The public sentence of the code (RDP_CONNECT's for an unknown code).
std::string_view PublicText(std::string_view code);

// The sentence for the viewer: the text of the bridge error the error
// carries; else the RDP_TIMEOUT sentence when it is a deadline expiry (an
// std::errc::timed_out error code); else, also for success, RDP_CONNECT's.
std::string PublicError(const Status& status);
std::string PublicError(const lumora::Error& error);

}  // namespace lumora::tunnel::rdpbridge
