#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/rdpbridge/error.hpp"
#include "tunnel/rdpbridge/fingerprint.hpp"

namespace lumora::tunnel::rdpbridge {
namespace {

// 32 bytes: 00 01 02 ... 1f.
std::string Bytes(std::string_view separator, bool upper = false) {
  static constexpr std::string_view kLower = "0123456789abcdef";
  static constexpr std::string_view kUpper = "0123456789ABCDEF";
  const std::string_view digits = upper ? kUpper : kLower;
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i > 0) out += separator;
    out += digits[i / 16];
    out += digits[i % 16];
  }
  return out;
}

TEST(NormalizeFingerprint, AcceptsTheCommonNotationsAndRefusesEverythingElse) {
  const std::string canonical = Bytes("");
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {canonical, true, canonical},
      {" SHA256:" + Bytes(":", true), true, canonical},
      {"sha256:" + Bytes(" ") + "\n", true, canonical},
      {Bytes(":", true) + "  ", true, canonical},
      {"", true, ""},
      {"sha256:", true, ""},
      {" : : ", true, ""},
      // One prefix only.
      {"sha256:sha256:" + canonical, false, ""},
      {canonical.substr(0, 62), false, ""},         // 31 bytes
      {canonical + "20", false, ""},                // 33 bytes
      {canonical.substr(0, 63), false, ""},         // half a byte short
      {Bytes("\t"), false, ""},                     // a tab between the bytes
      {canonical.substr(0, 62) + "zz", false, ""},  // not hexadecimal
      {"md5:" + canonical, false, ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeFingerprint(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << "'" << c.in << "'";
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << "'" << c.in << "'";
    } else {
      EXPECT_EQ(got.error().code(), kConfig);
      EXPECT_EQ(got.error().message(), kConfigText);
      EXPECT_EQ(PublicError(got.error()), kConfigText);
    }
  }
}

TEST(BridgeError, EveryCodeHasItsSentenceAndAnUnknownOneTheConnectSentence) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {kConfig, kConfigText},   {kWorkerMissing, kWorkerMissingText}, {kWorkerEnv, kWorkerEnvText},
      {kTimeout, kTimeoutText}, {kProtocol, kProtocolText},           {kConnect, kConnectText},
      {kAuth, kAuthText},       {kCertificate, kCertificateText},     {"RDP_SOMETHING_NEW", kConnectText},
  };
  for (const auto& [code, text] : table) {
    const Error e{.Code = std::string(code)};
    EXPECT_EQ(e.message(), text) << code;
    EXPECT_EQ(PublicError(e.ToError()), text) << code;
  }
}

TEST(BridgeError, PublicErrorFindsTheBridgeErrorUnderAddedContext) {
  const lumora::Error wrapped =
      Error{.Code = std::string(kAuth), .NativeCode = 5}.ToError().Wrap("gateway").Wrap("session 7");
  EXPECT_EQ(PublicError(wrapped), kAuthText);
  const auto back = Error::From(wrapped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Error{.Code = std::string(kAuth), .NativeCode = 5}));
  Status failed = Fail(wrapped);
  EXPECT_EQ(PublicError(failed), kAuthText);
}

TEST(BridgeError, OtherErrorsGetTheTimeoutOrTheConnectSentence) {
  EXPECT_EQ(PublicError(Ok()), kConnectText);
  EXPECT_EQ(PublicError(lumora::Error("connection refused")), kConnectText);
  EXPECT_EQ(PublicError(lumora::Error("unrelated", std::string("ERR_OTHER"))), kConnectText);
  EXPECT_FALSE(Error::From(lumora::Error("unrelated", std::string("ERR_OTHER"))).has_value());
  const lumora::Error deadline =
      lumora::Error("read", std::make_error_code(std::errc::timed_out)).Wrap("first bitmap");
  EXPECT_EQ(PublicError(deadline), kTimeoutText);
  // A bridge error is preferred to the deadline it may also carry.
  EXPECT_EQ(
      PublicError(
          lumora::Error("x", std::make_error_code(std::errc::timed_out)).WithCode(std::string(kProtocol))),
      kProtocolText);
}

}  // namespace
}  // namespace lumora::tunnel::rdpbridge
