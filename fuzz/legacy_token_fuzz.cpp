// The legacy mode's token parser: the bytes a browser sends as its access
// token (cookie or "x-access-token") and as its refresh cookie.
//
// The first byte picks how the rest is used:
//   0: the rest is a compact token, verified as an access token and sent
//      as the refresh cookie;
//   1: the rest is "header\nclaims", both signed with the right keys, so
//      that the JSON of a hostile but signed header and claim set reaches
//      the claim checks ("@sid@" in the claims becomes the id of a live
//      session, so that signed refresh tokens reach the session checks);
//   other: the rest is the whole Cookie header of a refresh request.
//
// Properties: no crash; a verified token is the text given, names a
// session and came with an HS256 header; nothing unsigned verifies.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "access_control/web/detail/legacy_token.hpp"
#include "access_control/web/legacy.hpp"
#include "common/fuzz_support.hpp"
#include "foundation/clock/clock.hpp"
#include "webserver/http/http.hpp"

namespace {

namespace web = lumora::access_control::web;
namespace http = lumora::webserver::http;
using lumora::foundation::clock::SteadyTime;
using lumora::foundation::clock::WallTime;

constexpr std::string_view kKey = "fuzz-device-secret-key";
constexpr std::string_view kIssuer = "ZK Lumora Runtime";

// Time stands still at a fixed date, so that a run does not depend on
// when it happens.
class FixedClock final : public lumora::foundation::clock::Clock {
 public:
  SteadyTime Now() override { return SteadyTime(std::chrono::hours(1)); }
  WallTime WallNow() override { return WallTime(std::chrono::seconds(1780308000)); }
  bool SleepUntil(SteadyTime, std::stop_token) override { return true; }
};

web::LegacyAuth& Auth() {
  static web::LegacyAuth* auth = new web::LegacyAuth({
      .DeviceSecretKey = [] { return std::string(kKey); },
      .DeviceId = [] { return std::int64_t{42}; },
      .ApplicationName = std::string(kIssuer),
      .Clock = std::make_shared<FixedClock>(),
  });
  return *auth;
}

// The id of one session made at the first call; a signed refresh token
// with a wrong "jti" never rotates it, so it stays live for the whole run.
const std::string& LiveSid() {
  static const std::string* sid = [] {
    auto login = Auth().issueLogin(true);
    LUMORA_FUZZ_CHECK(login.has_value());
    auto verified = Auth().verifyAccessToken(login->AccessToken);
    LUMORA_FUZZ_CHECK(verified.has_value());
    return new std::string(verified->token.Sid);
  }();
  return *sid;
}

std::string B64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string Sign(std::string_view header, std::string_view claims, const std::string& key) {
  const std::string signing = B64URL(header) + "." + B64URL(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &n);
  return signing + "." + B64URL(std::string_view(reinterpret_cast<const char*>(mac), n));
}

http::Request RefreshRequest(std::string cookie_header) {
  http::Request r;
  r.method = "POST";
  r.path = "/auth/refresh";
  r.tls = true;
  r.remote_addr = "192.0.2.2:40000";
  r.local_addr = "192.0.2.1:443";
  r.host = "192.0.2.1";
  r.headers.Add("Cookie", std::move(cookie_header));
  return r;
}

// A token that verifies is the text given, names a session, has not
// expired and came with an HS256 header.
void CheckVerified(std::string_view token, bool signed_by_us, std::string_view header_text) {
  auto verified = Auth().verifyAccessToken(token);
  if (!verified) return;
  LUMORA_FUZZ_CHECK(signed_by_us);
  LUMORA_FUZZ_CHECK(verified->token.Token == token);
  LUMORA_FUZZ_CHECK(!verified->token.Sid.empty());
  LUMORA_FUZZ_CHECK(verified->expiring >= FixedClock().WallNow());
  const auto header = nlohmann::json::parse(header_text, nullptr, /*allow_exceptions=*/false);
  LUMORA_FUZZ_CHECK(header.is_object() && header.contains("alg") && header["alg"] == "HS256");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumora::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest = lumora::fuzz::AsText(data + 1, size - 1);
  if (mode == 0) {
    // Nothing we did not sign verifies: the seed corpus holds no token
    // signed with this key that is current at the fixed time.
    CheckVerified(rest, false, {});
    (void)Auth().refreshFromRequest(RefreshRequest("x-refresh-token=" + std::string(rest)));
    return 0;
  }
  if (mode == 1) {
    const auto nl = rest.find('\n');
    const std::string_view header = rest.substr(0, nl);
    std::string claims = nl == std::string_view::npos ? std::string() : std::string(rest.substr(nl + 1));
    const auto sid_at = claims.find("@sid@");
    if (sid_at != std::string::npos) claims.replace(sid_at, 5, LiveSid());
    const std::string key(kKey);
    CheckVerified(Sign(header, claims, key), true, header);
    (void)Auth().refreshFromRequest(
        RefreshRequest("x-refresh-token=" + Sign(header, claims, key + std::string(web::detail::kRefreshKeySuffix))));
    return 0;
  }
  (void)Auth().refreshFromRequest(RefreshRequest(std::string(rest)));
  return 0;
}
