#include "tunnel/rdpbridge/error.hpp"

#include <array>
#include <utility>

namespace lumora::tunnel::rdpbridge {
namespace {

constexpr std::string_view kCodePrefix = "RDP_";

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTexts{{
    {kConfig, kConfigText},
    {kWorkerMissing, kWorkerMissingText},
    {kWorkerEnv, kWorkerEnvText},
    {kTimeout, kTimeoutText},
    {kProtocol, kProtocolText},
    {kConnect, kConnectText},
    {kAuth, kAuthText},
    {kCertificate, kCertificateText},
}};

class NativeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "rdp worker"; }
  std::string message(int value) const override {
    return "RDP worker error " + std::to_string(static_cast<std::uint32_t>(value));
  }
};

}  // namespace

const std::error_category& nativeCategory() {
  static const NativeCategory category;
  return category;
}

std::string_view PublicText(std::string_view code) {
  for (const auto& [known, text] : kTexts) {
    if (known == code) return text;
  }
  return kConnectText;
}

std::string Error::message() const { return std::string(PublicText(Code)); }

lumora::Error Error::ToError() const {
  if (NativeCode == 0) return lumora::Error(message(), Code);
  return lumora::Error(message(), std::error_code(static_cast<int>(NativeCode), nativeCategory()))
      .WithCode(Code);
}

std::optional<Error> Error::From(const lumora::Error& error) {
  if (!std::string_view(error.code()).starts_with(kCodePrefix)) return std::nullopt;
  Error out{.Code = error.code()};
  if (error.sys().category() == nativeCategory())
    out.NativeCode = static_cast<std::uint32_t>(error.sys().value());
  return out;
}

std::string PublicError(const lumora::Error& error) {
  if (auto bridge = Error::From(error)) return bridge->message();
  if (error.Is(std::errc::timed_out)) return std::string(kTimeoutText);
  return std::string(kConnectText);
}

std::string PublicError(const Status& status) {
  if (status) return std::string(kConnectText);
  return PublicError(status.error());
}

}  // namespace lumora::tunnel::rdpbridge
