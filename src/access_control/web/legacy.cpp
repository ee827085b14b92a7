#include "access_control/web/legacy.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "access_control/web/cookies.hpp"
#include "access_control/web/detail/legacy_token.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"

namespace lumora::access_control::web {
namespace {

using foundation::clock::WallTime;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::chrono::minutes kAccessLifetime{15};
constexpr std::chrono::hours kSessionLifetime{24};
constexpr std::chrono::hours kRememberedSessionLifetime{24 * 365};
// Without remember-me a session ends for refresh purposes after this long
// without a login, a refresh or reported activity.
constexpr std::chrono::minutes kIdleLimit{15};

// The most sessions the table holds. Dead ones (revoked, past their end, or
// idle past the limit without remember-me) are dropped at every login; when
// the live ones still fill the table, the least recently used one gives way.
// Refusing the login instead would let the table lock every browser out
// until the process restarts, since a remember-me session lives a year.
constexpr std::size_t kMaxSessions = 1000;

using detail::kRefreshKeySuffix;

// Our tokens are a few hundred bytes; anything far larger is refused before
// it is decoded.
constexpr std::size_t kMaxTokenBytes = 4096;
// Token headers and claims are flat objects.
constexpr std::size_t kMaxTokenJSONDepth = 4;
// Times beyond this many seconds from 1970 do not fit the clock's type.
constexpr double kMaxTokenSeconds = 9.0e9;

constexpr std::string_view kAlgHS256 = "HS256";
constexpr std::string_view kTypRefresh = "refresh";

const Error kErrTokenMalformed{"token is malformed"};
const Error kErrTokenSignature{"token signature is invalid"};
const Error kErrTokenAlgorithm{"token signing method is not HS256"};
const Error kErrTokenExpired{"token is expired"};
const Error kErrTokenClaims{"token claims are invalid"};
const Error kErrTokenIssuer{"token issuer is invalid"};
const Error kErrNoRefreshToken{"refresh token not provided"};
const Error kErrRefreshSession{"refresh session revoked or expired"};
const Error kErrRefreshIdle{"refresh session idle too long"};
const Error kErrRefreshRotated{"refresh token already used"};

std::string HexOf(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) return {};
  return HexOf(digest.data(), n);
}

Result<std::string> randomHex(std::size_t n) {
  auto bytes = foundation::crypto::GenerateRandomBytes(n);
  if (!bytes) return Unexpected(bytes.error());
  if (bytes->size() != n) return Fail("short random read");
  return HexOf(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
}

// ---------------------------------------------------------------- base64url
constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
    out += kBase64URL[(v >> 6) & 63];
    out += kBase64URL[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v =
        (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kBase64URL[(v >> 18) & 63];
    out += kBase64URL[(v >> 12) & 63];
    out += kBase64URL[(v >> 6) & 63];
  }
  return out;
}

int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url only; the unused low bits of the last character must
// be zero, so that each byte string has exactly one accepted text.
std::optional<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- HS256 JWT
std::string HmacSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &n) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), n);
}

Result<std::string> SignToken(const ojson& claims, std::string_view key) {
  std::string header_text;
  std::string claims_text;
  try {
    header_text = ojson{{"alg", kAlgHS256}, {"typ", "JWT"}}.dump();
    claims_text = claims.dump();
  } catch (const json::exception& e) {
    return Fail(std::string("token encoding failed: ") + e.what());
  }
  std::string signing = Base64URLEncode(header_text) + "." + Base64URLEncode(claims_text);
  const std::string mac = HmacSHA256(key, signing);
  if (mac.empty()) return Fail("token signing failed");
  signing += '.';
  signing += Base64URLEncode(mac);
  return signing;
}

std::int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime FromUnixSeconds(double seconds) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

// A JSON number as a double that the clock can hold, or nothing.
std::optional<double> TimeClaim(const json& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || std::fabs(v) > kMaxTokenSeconds) return std::nullopt;
  return v;
}

std::optional<std::string> TextClaim(const json& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The object of one token part, or nothing.
std::optional<json> DecodePart(std::string_view part) {
  auto bytes = Base64URLDecode(part);
  if (!bytes) return std::nullopt;
  auto parsed = foundation::json_input::Parse(*bytes, kMaxTokenJSONDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Checks the form, the algorithm, the signature and the expiry of a compact
// HS256 token and returns its claims.
Result<json> ParseAndVerify(std::string_view token, std::string_view key, WallTime now) {
  if (token.empty() || token.size() > kMaxTokenBytes) return Unexpected(kErrTokenMalformed);
  const auto first = token.find('.');
  if (first == std::string_view::npos) return Unexpected(kErrTokenMalformed);
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Unexpected(kErrTokenMalformed);
  }
  const std::string_view header_part = token.substr(0, first);
  const std::string_view claims_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  // The header names the algorithm; only HS256 is ever accepted, whatever
  // it says ("none" included), so the key alone decides.
  const std::optional<json> header = DecodePart(header_part);
  if (!header) return Unexpected(kErrTokenMalformed);
  const auto alg = TextClaim(*header, "alg");
  if (!alg || *alg != kAlgHS256) return Unexpected(kErrTokenAlgorithm);

  const std::optional<std::string> signature = Base64URLDecode(signature_part);
  if (!signature) return Unexpected(kErrTokenMalformed);
  const std::string expected = HmacSHA256(key, token.substr(0, second));
  if (expected.empty() || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Unexpected(kErrTokenSignature);
  }

  std::optional<json> claims = DecodePart(claims_part);
  if (!claims) return Unexpected(kErrTokenMalformed);
  const std::optional<double> exp = TimeClaim(*claims, "exp");
  if (!exp) return Unexpected(kErrTokenClaims);
  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (now_seconds > *exp) return Unexpected(kErrTokenExpired);
  return std::move(*claims);
}

// The `id` claim as an integer, when it is a number the type holds.
std::optional<std::int64_t> IdClaim(const json& claims) {
  auto it = claims.find("id");
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  const double v = it->get<double>();
  // 2^63 is the first double outside the type.
  if (!std::isfinite(v) || v >= 9.2233720368547758e18 || v < -9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool Dead(const authSession& s, WallTime now) {
  return s.Revoked || now > s.ExpiresAt || (!s.RememberMe && now - s.LastUsedAt > kIdleLimit);
}

}  // namespace

struct LegacyAuth::State {
  LegacyAuthConfig config;
  // authMu: the token secret and the session table; no other lock is taken
  // while it is held.
  mutable std::shared_mutex authMu;
  std::string authSecret;
  std::map<std::string, authSession, std::less<>> authSessions;

  WallTime Now() const { return config.Clock->WallNow(); }
  std::string DeviceKey() const {
    if (!config.DeviceSecretKey) return {};
    return std::string(foundation::text::TrimSpace(config.DeviceSecretKey()));
  }
  std::int64_t DeviceId() const { return config.DeviceId ? config.DeviceId() : 0; }
};

LegacyAuth::LegacyAuth(LegacyAuthConfig config) : s_(std::make_unique<State>()) {
  s_->config = std::move(config);
  s_->authSecret = initialAuthSecret(s_->DeviceKey());
}

LegacyAuth::~LegacyAuth() = default;

// The device's key is not copied into the environment: other threads read
// the environment at any time (setenv is not safe against them), and every
// child would inherit the key.
std::string LegacyAuth::initialAuthSecret(std::string_view deviceSecretKey) {
  const std::string_view key = foundation::text::TrimSpace(deviceSecretKey);
  if (!key.empty()) return std::string(key);
  const char* env = std::getenv(std::string(foundation::crypto::kEnvSecretKey).c_str());
  return env ? std::string(foundation::text::TrimSpace(env)) : std::string();
}

void LegacyAuth::setAuthSecret(std::string_view secret) {
  const std::string_view trimmed = foundation::text::TrimSpace(secret);
  if (trimmed.empty()) return;
  std::unique_lock lock(s_->authMu);
  s_->authSecret = std::string(trimmed);
}

Result<std::string> LegacyAuth::accessSecret() {
  if (std::string key = s_->DeviceKey(); !key.empty()) {
    setAuthSecret(key);
    return key;
  }
  {
    std::shared_lock lock(s_->authMu);
    if (!s_->authSecret.empty()) return s_->authSecret;
  }
  const char* env = std::getenv(std::string(foundation::crypto::kEnvSecretKey).c_str());
  std::string secret = env ? std::string(foundation::text::TrimSpace(env)) : std::string();
  if (secret.empty()) {
    auto random = foundation::crypto::GenerateRandomStringURLSafe(32);
    if (!random) return Unexpected(random.error());
    secret = std::move(*random);
  }
  // Two first calls at once must end with one secret, or the tokens signed
  // under the loser's would never verify.
  std::unique_lock lock(s_->authMu);
  if (s_->authSecret.empty()) s_->authSecret = std::move(secret);
  return s_->authSecret;
}

namespace {

struct SignedAccess {
  std::string token;
  WallTime expiry;
};

Result<SignedAccess> CreateAccessToken(std::string_view secret, std::string_view sid, bool rememberMe,
                                       std::int64_t deviceId, const std::string& issuer, WallTime now) {
  const std::int64_t iat = UnixSeconds(now);
  const WallTime issued = WallTime(std::chrono::seconds(iat));
  const WallTime expiry = issued + kAccessLifetime;
  ojson claims = {
      {"id", deviceId}, {"sid", sid}, {"rememberMe", rememberMe}, {"exp", UnixSeconds(expiry)}, {"iat", iat}};
  if (!issuer.empty()) claims["iss"] = issuer;
  auto token = SignToken(claims, secret);
  if (!token) return Unexpected(token.error());
  return SignedAccess{std::move(*token), expiry};
}

Result<std::string> CreateRefreshToken(std::string_view secret, std::string_view sid, std::string_view jti,
                                       WallTime expiresAt, WallTime now) {
  const ojson claims = {{"sid", sid},
                        {"typ", kTypRefresh},
                        {"jti", jti},
                        {"exp", UnixSeconds(expiresAt)},
                        {"iat", UnixSeconds(now)}};
  return SignToken(claims, std::string(secret) + std::string(kRefreshKeySuffix));
}

}  // namespace

Result<LegacyTokens> LegacyAuth::issueLogin(bool rememberMe) {
  auto secret = accessSecret();
  if (!secret) return Unexpected(secret.error());
  auto sid = randomHex(16);
  if (!sid) return Unexpected(sid.error());
  auto jti = randomHex(16);
  if (!jti) return Unexpected(jti.error());
  const WallTime now = s_->Now();
  authSession session{.Sid = *sid,
                      .RefreshJtiHash = sha256Hex(*jti),
                      .RememberMe = rememberMe,
                      .ExpiresAt = now + (rememberMe ? kRememberedSessionLifetime : kSessionLifetime),
                      .LastUsedAt = now,
                      .Revoked = false};
  {
    std::unique_lock lock(s_->authMu);
    auto& table = s_->authSessions;
    std::erase_if(table, [now](const auto& entry) { return Dead(entry.second, now); });
    if (table.size() >= kMaxSessions) {
      auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.LastUsedAt < b.second.LastUsedAt;
      });
      table.erase(oldest);
    }
    table[session.Sid] = session;
  }
  auto access =
      CreateAccessToken(*secret, session.Sid, rememberMe, s_->DeviceId(), s_->config.ApplicationName, now);
  if (!access) return Unexpected(access.error());
  auto refresh = CreateRefreshToken(*secret, session.Sid, *jti, session.ExpiresAt, now);
  if (!refresh) return Unexpected(refresh.error());
  return LegacyTokens{.AccessToken = std::move(access->token),
                      .RefreshToken = std::move(*refresh),
                      .RememberMe = rememberMe,
                      .AccessExpiresAt = access->expiry,
                      .SessionExpiresAt = session.ExpiresAt};
}

Result<LegacyTokens> LegacyAuth::refreshFromRequest(const http::Request& r) {
  const std::string cookie = r.Cookie(cookiesForRequest(r).refresh);
  if (cookie.empty()) return Unexpected(kErrNoRefreshToken);
  auto secret = accessSecret();
  if (!secret) return Unexpected(secret.error());
  const std::string refresh_key = *secret + std::string(kRefreshKeySuffix);
  auto claims = ParseAndVerify(cookie, refresh_key, s_->Now());
  if (!claims) return Unexpected(claims.error());
  const auto typ = TextClaim(*claims, "typ");
  const auto sid = TextClaim(*claims, "sid");
  const auto jti = TextClaim(*claims, "jti");
  if (!typ || *typ != kTypRefresh || !sid || sid->empty() || !jti || jti->empty()) {
    return Unexpected(kErrTokenClaims);
  }
  // Drawn before the lock is taken, so the lock section stays short.
  auto next_jti = randomHex(16);
  if (!next_jti) return Unexpected(next_jti.error());

  // The checks and the rotation are one lock section: of two refreshes
  // with the same token, exactly one finds its hash still current.
  authSession session;
  const WallTime now = s_->Now();
  {
    std::unique_lock lock(s_->authMu);
    auto it = s_->authSessions.find(*sid);
    if (it == s_->authSessions.end() || it->second.Revoked || now > it->second.ExpiresAt) {
      return Unexpected(kErrRefreshSession);
    }
    authSession& stored = it->second;
    if (!stored.RememberMe && now - stored.LastUsedAt > kIdleLimit) return Unexpected(kErrRefreshIdle);
    if (sha256Hex(*jti) != stored.RefreshJtiHash) {
      // Signed by us for this session, and no longer its current one: a
      // refresh token presented again after its refresh has been copied,
      // so the session ends for whoever holds its successor too.
      stored.Revoked = true;
      return Unexpected(kErrRefreshRotated);
    }
    stored.RefreshJtiHash = sha256Hex(*next_jti);
    stored.LastUsedAt = now;
    session = stored;
  }
  auto access = CreateAccessToken(*secret, session.Sid, session.RememberMe, s_->DeviceId(),
                                  s_->config.ApplicationName, now);
  if (!access) return Unexpected(access.error());
  auto refresh = CreateRefreshToken(*secret, session.Sid, *next_jti, session.ExpiresAt, now);
  if (!refresh) return Unexpected(refresh.error());
  return LegacyTokens{.AccessToken = std::move(access->token),
                      .RefreshToken = std::move(*refresh),
                      .RememberMe = session.RememberMe,
                      .AccessExpiresAt = access->expiry,
                      .SessionExpiresAt = session.ExpiresAt};
}

Result<VerifiedAccessToken> LegacyAuth::verifyAccessToken(std::string_view token) {
  auto secret = accessSecret();
  if (!secret) return Unexpected(secret.error());
  auto claims = ParseAndVerify(token, *secret, s_->Now());
  if (!claims) return Unexpected(claims.error());
  const auto sid = TextClaim(*claims, "sid");
  if (!sid || sid->empty()) return Unexpected(kErrTokenClaims);
  if (!s_->config.ApplicationName.empty()) {
    const auto iss = TextClaim(*claims, "iss");
    if (!iss || *iss != s_->config.ApplicationName) return Unexpected(kErrTokenIssuer);
  }
  bool rememberMe = false;
  if (auto it = claims->find("rememberMe"); it != claims->end() && it->is_boolean())
    rememberMe = it->get<bool>();
  const auto id = IdClaim(*claims);
  const auto iat = TimeClaim(*claims, "iat");
  const auto exp = TimeClaim(*claims, "exp");
  if (!id || !iat || !exp) return Unexpected(kErrTokenClaims);
  return VerifiedAccessToken{
      .token = authToken{.Token = std::string(token), .Sid = *sid, .RememberMe = rememberMe, .Id = *id},
      .created = FromUnixSeconds(*iat),
      .expiring = FromUnixSeconds(*exp)};
}

std::optional<authSession> LegacyAuth::getSession(std::string_view sid) const {
  std::shared_lock lock(s_->authMu);
  auto it = s_->authSessions.find(sid);
  if (it == s_->authSessions.end()) return std::nullopt;
  return it->second;
}

void LegacyAuth::touchSession(std::string_view sid) {
  const WallTime now = s_->Now();
  std::unique_lock lock(s_->authMu);
  auto it = s_->authSessions.find(sid);
  if (it != s_->authSessions.end()) it->second.LastUsedAt = now;
}

void LegacyAuth::revokeSession(std::string_view sid) {
  std::unique_lock lock(s_->authMu);
  auto it = s_->authSessions.find(sid);
  if (it != s_->authSessions.end()) it->second.Revoked = true;
}

void LegacyAuth::revokeAllSessions() {
  std::unique_lock lock(s_->authMu);
  s_->authSessions.clear();
}

void LegacyAuth::setAuthContext(http::Request& r, const authToken& token) {
  r.context.Set(authContextKey, token);
}

const authToken* LegacyAuth::getAuthContext(const http::Request& r) {
  return r.context.Get<authToken>(authContextKey);
}

}  // namespace lumora::access_control::web
