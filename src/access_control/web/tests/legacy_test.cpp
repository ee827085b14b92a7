#include "access_control/web/legacy.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access_control/web/detail/legacy_token.hpp"
#include "access_control/web/tests/shared_fixture.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/crypto/crypto.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"
#include "webserver/handler_pattern/access_gate.hpp"

namespace lumora::access_control::web {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Mode = WebAccessControl::Mode;
using foundation::clock::WallTime;
using testing::fake_clock::FakeClock;
using webserver::handler_pattern::verifyMiddleware;

using web_test::kLegacyPassword;
using web_test::kLegacyStart;
constexpr std::string_view kDeviceKey = "device-secret-0123456789abcdef";
constexpr std::string_view kAppName = "ZK Lumora Runtime";
constexpr std::int32_t kDeviceId = 7;

// ------------------------------------------------------------ token tools
// Written apart from the code under test, so that a token it reads or
// forges checks that code rather than repeating it.
std::string B64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string UnB64URL(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
  return std::string(reinterpret_cast<const char*>(mac), n);
}

std::string Sha256Hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// A compact token from raw header and claims texts, signed with HMAC-SHA256.
std::string Forge(std::string_view header, std::string_view claims, std::string_view key) {
  const std::string signing = B64URL(header) + "." + B64URL(claims);
  return signing + "." + B64URL(Hmac(key, signing));
}

struct Parts {
  json header;
  json claims;
  std::string signing;    // header.claims as sent
  std::string signature;  // raw bytes
};

Parts Split(const std::string& token) {
  const auto a = token.find('.');
  const auto b = token.find('.', a + 1);
  Parts p;
  p.header = json::parse(UnB64URL(token.substr(0, a)));
  p.claims = json::parse(UnB64URL(token.substr(a + 1, b - a - 1)));
  p.signing = token.substr(0, b);
  p.signature = UnB64URL(token.substr(b + 1));
  return p;
}

std::int64_t Unix(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ------------------------------------------------------------ fixtures
// A WebAccessControl in legacy mode: a directory stands where the key file
// belongs and no database exists, so the store cannot be opened or made.
class LegacyModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_->SetWallNow(kLegacyStart);
    std::filesystem::create_directory(dir_.path() / "access-control.key");
    prefs_ = std::make_shared<foundation::preferences::Preferences>();
    prefs_->fileName = dir_.File(".preferences.env");
    auto hash = foundation::crypto::HashPassword(kLegacyPassword);
    ASSERT_TRUE(hash);
    prefs_->Update([&](foundation::preferences::Values& v) {
      v.SettingsRequireAuth = true;
      v.SettingsPassword = *hash;
    });
    la_ = WebAccessControl::Initialize(WebAccessControlConfig{
        .DataPath = dir_.str(),
        .Preferences = prefs_,
        .Device =
            [] {
              return DeviceIdentity{.exists = true, .Id = kDeviceId, .SecretKey = std::string(kDeviceKey)};
            },
        .ApplicationName = std::string(kAppName),
        .Clock = clock_,
        .StoreOptions = {.lock_wait = 50ms, .durable = false},
    });
    ASSERT_TRUE(la_);
    ASSERT_EQ(la_->mode(), Mode::kLegacy);
  }

  void SetRequired(bool required) {
    prefs_->Update([&](foundation::preferences::Values& v) { v.SettingsRequireAuth = required; });
  }

  LegacyAuth& auth() { return la_->legacy(); }

  LegacyTokens Login(bool rememberMe) {
    auto t = auth().issueLogin(rememberMe);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : LegacyTokens{};
  }

  std::string Sid(const LegacyTokens& t) { return Split(t.AccessToken).claims.value("sid", ""); }

  // A request over TLS from a remote caller (the secure cookie profile).
  static http::Request Remote(std::string_view method = "GET", std::string_view path = "/api/thing") {
    http::Request r;
    r.method = std::string(method);
    r.path = std::string(path);
    r.tls = true;
    r.remote_addr = "192.0.2.2:40000";
    r.local_addr = "192.0.2.1:443";
    r.host = "192.0.2.1";
    return r;
  }
  // A plain-HTTP request on the machine itself (the local cookie profile).
  static http::Request LocalPlain(std::string_view method = "GET", std::string_view path = "/api/thing") {
    http::Request r = Remote(method, path);
    r.tls = false;
    r.remote_addr = "127.0.0.1:5000";
    r.local_addr = "127.0.0.1:8080";
    r.host = "localhost:8080";
    return r;
  }

  std::string Secret() {
    auto s = auth().accessSecret();
    EXPECT_TRUE(s);
    return s ? *s : std::string();
  }

  // The claims of a valid access token issued now, for forging variants.
  json AccessClaims(std::string_view sid) {
    return json{{"id", kDeviceId},
                {"sid", sid},
                {"rememberMe", false},
                {"exp", Unix(clock_->WallNow()) + 900},
                {"iat", Unix(clock_->WallNow())},
                {"iss", kAppName}};
  }

  testing::test_support::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<foundation::preferences::Preferences> prefs_;
  std::shared_ptr<WebAccessControl> la_;
};

// ------------------------------------------------------------ tokens
TEST_F(LegacyModeTest, IssuedTokensCarryTheClaimTableAndTheSessionIsStored) {
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember ? "remember-me" : "browser session");
    const LegacyTokens t = Login(remember);
    const Parts access = Split(t.AccessToken);
    const Parts refresh = Split(t.RefreshToken);
    const json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    EXPECT_EQ(access.header, header);
    EXPECT_EQ(refresh.header, header);

    const std::string sid = access.claims.value("sid", "");
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::int64_t now = Unix(kLegacyStart);
    EXPECT_EQ(access.claims, (json{{"id", kDeviceId},
                                   {"sid", sid},
                                   {"rememberMe", remember},
                                   {"exp", now + 15 * 60},
                                   {"iat", now},
                                   {"iss", kAppName}}));
    const std::string jti = refresh.claims.value("jti", "");
    EXPECT_EQ(jti.size(), 32u);
    EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(jti, sid);
    const std::int64_t end = now + (remember ? 365 * 24 * 3600 : 24 * 3600);
    EXPECT_EQ(refresh.claims,
              (json{{"sid", sid}, {"typ", "refresh"}, {"jti", jti}, {"exp", end}, {"iat", now}}));

    // The access key is the secret itself; the refresh key is another one.
    const std::string secret = Secret();
    EXPECT_EQ(secret, kDeviceKey);
    EXPECT_EQ(access.signature, Hmac(secret, access.signing));
    EXPECT_NE(refresh.signature, Hmac(secret, refresh.signing));
    EXPECT_EQ(refresh.signature, Hmac(secret + std::string(detail::kRefreshKeySuffix), refresh.signing));

    EXPECT_EQ(t.AccessExpiresAt, kLegacyStart + 15min);
    EXPECT_EQ(t.SessionExpiresAt, WallTime(std::chrono::seconds(end)));
    EXPECT_EQ(t.RememberMe, remember);

    const auto session = auth().getSession(sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Sid, sid);
    EXPECT_EQ(session->RefreshJtiHash, Sha256Hex(jti));
    EXPECT_EQ(session->RememberMe, remember);
    EXPECT_EQ(session->ExpiresAt, t.SessionExpiresAt);
    EXPECT_EQ(session->LastUsedAt, kLegacyStart);
    EXPECT_FALSE(session->Revoked);

    auto verified = auth().verifyAccessToken(t.AccessToken);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->token.Token, t.AccessToken);
    EXPECT_EQ(verified->token.Sid, sid);
    EXPECT_EQ(verified->token.RememberMe, remember);
    EXPECT_EQ(verified->token.Id, kDeviceId);
    EXPECT_EQ(verified->created, kLegacyStart);
    EXPECT_EQ(verified->expiring, kLegacyStart + 15min);
  }
}

TEST_F(LegacyModeTest, VerificationRefusesEveryTokenThatIsNotOursAndCurrent) {
  const LegacyTokens t = Login(false);
  const std::string sid = Sid(t);
  const std::string secret = Secret();
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const auto with = [&](const char* member, json value) {
    json c = AccessClaims(sid);
    c[member] = std::move(value);
    return Forge(hs256, c.dump(), secret);
  };
  const auto without = [&](const char* member) {
    json c = AccessClaims(sid);
    c.erase(member);
    return Forge(hs256, c.dump(), secret);
  };
  std::string deep_header =
      R"({"alg":"HS256","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string deep_claims = AccessClaims(sid).dump();
  deep_claims.insert(1, R"("x":)" + std::string(100000, '[') + std::string(100000, ']') + ",");
  std::string flipped = t.AccessToken;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const Parts p = Split(t.AccessToken);
  json other_sid = p.claims;
  other_sid["sid"] = std::string(32, 'a');

  struct Case {
    const char* what;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"alg none, no signature",
       B64URL(R"({"alg":"none","typ":"JWT"})") + "." + B64URL(AccessClaims(sid).dump()) + "."},
      {"alg none, signed", Forge(R"({"alg":"none","typ":"JWT"})", AccessClaims(sid).dump(), secret)},
      {"alg HS512", Forge(R"({"alg":"HS512","typ":"JWT"})", AccessClaims(sid).dump(), secret)},
      {"alg missing", Forge(R"({"typ":"JWT"})", AccessClaims(sid).dump(), secret)},
      {"other key", Forge(hs256, AccessClaims(sid).dump(), "another-secret")},
      {"claims changed after signing", p.signing.substr(0, p.signing.find('.') + 1) +
                                           B64URL(other_sid.dump()) +
                                           t.AccessToken.substr(t.AccessToken.rfind('.'))},
      {"signature changed", flipped},
      {"signature padded", t.AccessToken + "="},
      {"expired", with("exp", Unix(kLegacyStart) - 1)},
      {"exp missing", without("exp")},
      {"exp a text", with("exp", std::to_string(Unix(kLegacyStart) + 900))},
      {"exp beyond the clock", with("exp", 1e300)},
      {"other issuer", with("iss", "Another Runtime")},
      {"issuer missing", without("iss")},
      {"sid missing", without("sid")},
      {"sid empty", with("sid", "")},
      {"sid a number", with("sid", 5)},
      {"id a text", with("id", "7")},
      {"id missing", without("id")},
      {"id too large", with("id", 1e30)},
      {"iat missing", without("iat")},
      {"refresh token", t.RefreshToken},
      {"two parts", p.signing},
      {"four parts", t.AccessToken + ".x"},
      {"empty", ""},
      {"not base64", "e30*.e30.AAAA"},
      {"claims an array", Forge(hs256, "[1,2]", secret)},
      {"claims a text", Forge(hs256, R"("sid")", secret)},
      {"claims not JSON", Forge(hs256, "{\"sid\":", secret)},
      {"header not an object", Forge("[]", AccessClaims(sid).dump(), secret)},
      {"header nested deeply", Forge(deep_header, AccessClaims(sid).dump(), secret)},
      {"claims nested deeply", Forge(hs256, deep_claims, secret)},
      {"huge", std::string(4 << 20, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = auth().verifyAccessToken(c.token);
    EXPECT_FALSE(v);
  }

  // The forging tools themselves make tokens that pass, so each refusal
  // above comes from the one change the case makes.
  EXPECT_TRUE(auth().verifyAccessToken(Forge(hs256, AccessClaims(sid).dump(), secret)));
  // rememberMe of another type counts as false; float times are numbers.
  auto loose = auth().verifyAccessToken(with("rememberMe", "yes"));
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->token.RememberMe);
  json floats = AccessClaims(sid);
  floats["exp"] = Unix(kLegacyStart) + 900.5;
  floats["id"] = 7.0;
  auto f = auth().verifyAccessToken(Forge(hs256, floats.dump(), secret));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->token.Id, 7);

  // Tokens end 15 minutes after their issue.
  clock_->Advance(15min);
  EXPECT_TRUE(auth().verifyAccessToken(t.AccessToken));
  clock_->Advance(1s);
  EXPECT_FALSE(auth().verifyAccessToken(t.AccessToken));
}

TEST_F(LegacyModeTest, RefreshNeedsARefreshTokenOfALiveSessionAndWorksOnce) {
  const LegacyTokens t = Login(false);
  const auto refresh_with = [&](std::string cookie, bool local = false) {
    http::Request r = local ? LocalPlain("POST", "/auth/refresh") : Remote("POST", "/auth/refresh");
    r.headers.Add("Cookie", std::move(cookie));
    return auth().refreshFromRequest(r);
  };
  EXPECT_FALSE(refresh_with("x-refresh-token=" + t.AccessToken)) << "access token as refresh token";
  EXPECT_FALSE(refresh_with("x-local-refresh-token=" + t.RefreshToken)) << "cookie of the other profile";
  EXPECT_FALSE(refresh_with("x-refresh-token=")) << "empty cookie";
  // A refresh token signed with the access key (the key a leaked access
  // secret would give) and one without "typ" are refused.
  const Parts rp = Split(t.RefreshToken);
  EXPECT_FALSE(
      refresh_with("x-refresh-token=" + Forge(R"({"alg":"HS256","typ":"JWT"})", rp.claims.dump(), Secret())));
  json untyped = rp.claims;
  untyped.erase("typ");
  EXPECT_FALSE(
      refresh_with("x-refresh-token=" + Forge(R"({"alg":"HS256","typ":"JWT"})", untyped.dump(), Secret())));

  clock_->Advance(1min);
  auto first = refresh_with("x-refresh-token=" + t.RefreshToken);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->AccessExpiresAt, kLegacyStart + 1min + 15min);
  EXPECT_EQ(first->SessionExpiresAt, t.SessionExpiresAt);
  EXPECT_FALSE(first->RememberMe);
  EXPECT_EQ(auth().getSession(Sid(t))->LastUsedAt, kLegacyStart + 1min);
  auto next = refresh_with("x-refresh-token=" + first->RefreshToken);
  ASSERT_TRUE(next) << next.error().message();
  // A second use of a replaced token ends the session.
  EXPECT_FALSE(refresh_with("x-refresh-token=" + t.RefreshToken)) << "second use of one token";
  EXPECT_TRUE(auth().getSession(Sid(t))->Revoked);
  EXPECT_FALSE(refresh_with("x-refresh-token=" + next->RefreshToken));

  // The local profile reads its own cookie.
  const LegacyTokens local = Login(false);
  EXPECT_TRUE(refresh_with("x-local-refresh-token=" + local.RefreshToken, true));
  // A revoked session refreshes no more.
  const LegacyTokens revoked = Login(false);
  auth().revokeSession(Sid(revoked));
  EXPECT_FALSE(refresh_with("x-refresh-token=" + revoked.RefreshToken));
}

TEST_F(LegacyModeTest, ConcurrentRefreshesWithOneTokenLetExactlyOneThrough) {
  constexpr int kRounds = 40;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    const LegacyTokens t = Login(true);
    http::Request r = Remote("POST", "/auth/refresh");
    r.headers.Add("Cookie", "x-refresh-token=" + t.RefreshToken);
    std::atomic<int> successes{0};
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (auth().refreshFromRequest(r)) successes.fetch_add(1);
      });
    }
    threads.clear();
    ASSERT_EQ(successes.load(), 1) << "round " << round;
  }
}

TEST_F(LegacyModeTest, DeadSessionsArePurgedAndTheTableIsCapped) {
  // Revoked, past the absolute end, and idle too long without remember-me:
  // gone at the next login. A remember-me session idle as long stays.
  const std::string revoked = Sid(Login(false));
  auth().revokeSession(revoked);
  const std::string idle = Sid(Login(false));
  const std::string remembered = Sid(Login(true));
  clock_->Advance(16min);
  const std::string fresh = Sid(Login(false));
  EXPECT_FALSE(auth().getSession(revoked));
  EXPECT_FALSE(auth().getSession(idle));
  EXPECT_TRUE(auth().getSession(remembered));
  EXPECT_TRUE(auth().getSession(fresh));

  // Full of live sessions: the least recently used one gives way.
  auth().revokeAllSessions();
  std::vector<std::string> sids;
  for (int i = 0; i < 1000; ++i) {
    sids.push_back(Sid(Login(true)));
    clock_->Advance(1s);
  }
  auth().touchSession(sids[0]);  // now the most recent
  const std::string newest = Sid(Login(true));
  EXPECT_TRUE(auth().getSession(newest));
  EXPECT_TRUE(auth().getSession(sids[0]));
  EXPECT_FALSE(auth().getSession(sids[1])) << "least recently used";
  for (std::size_t i = 2; i < sids.size(); ++i) ASSERT_TRUE(auth().getSession(sids[i])) << i;
}

TEST_F(LegacyModeTest, SessionTableOperations) {
  const std::string a = Sid(Login(false));
  const std::string b = Sid(Login(false));
  clock_->Advance(3min);
  auth().touchSession(a);
  auth().touchSession("unknown");
  EXPECT_EQ(auth().getSession(a)->LastUsedAt, kLegacyStart + 3min);
  EXPECT_EQ(auth().getSession(b)->LastUsedAt, kLegacyStart);
  EXPECT_FALSE(auth().getSession("unknown"));
  auth().revokeSession(a);
  auth().revokeSession("unknown");
  EXPECT_TRUE(auth().getSession(a)->Revoked);
  EXPECT_FALSE(auth().getSession(b)->Revoked);
  auth().revokeAllSessions();
  EXPECT_FALSE(auth().getSession(a));
  EXPECT_FALSE(auth().getSession(b));

  http::Request r = Remote();
  EXPECT_EQ(LegacyAuth::getAuthContext(r), nullptr);
  LegacyAuth::setAuthContext(r, authToken{.Token = "t", .Sid = "s", .RememberMe = true, .Id = 3});
  ASSERT_NE(LegacyAuth::getAuthContext(r), nullptr);
  EXPECT_EQ(LegacyAuth::getAuthContext(r)->Sid, "s");
  EXPECT_TRUE(LegacyAuth::getAuthContext(r)->RememberMe);
}

// ------------------------------------------------------------ token secret
TEST(LegacyAuthSecret, DeviceKeyElseEnvironmentElseRandom) {
  auto clock = std::make_shared<FakeClock>();
  struct Case {
    const char* what;
    std::string device;
    const char* env;
    std::string want;  // "" = a random 32-character text
  };
  const std::vector<Case> cases = {
      {"device key, trimmed", "  dev-key \n", "env-key", "dev-key"},
      {"environment, trimmed", "", " env-key\t", "env-key"},
      {"blank device key", "   ", "env-key", "env-key"},
      {"neither", "", nullptr, ""},
      {"blank environment", "", "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::test_support::ScopedEnv env("SECRET_KEY", c.env);
    EXPECT_EQ(LegacyAuth::initialAuthSecret(c.device), c.want);
    LegacyAuth auth({.DeviceSecretKey = [&c] { return c.device; }, .Clock = clock});
    auto secret = auth.accessSecret();
    ASSERT_TRUE(secret);
    if (c.want.empty()) {
      EXPECT_EQ(secret->size(), 32u);
      EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    } else {
      EXPECT_EQ(*secret, c.want);
    }
    EXPECT_EQ(*auth.accessSecret(), *secret) << "stable";
    // The key never goes into the environment, where every child would
    // inherit it.
    const char* after = std::getenv("SECRET_KEY");
    EXPECT_EQ(after ? std::string(after) : std::string("<unset>"), c.env ? std::string(c.env) : "<unset>");
  }
}

TEST(LegacyAuthSecret, ADeviceKeyThatArrivesLaterReplacesTheSecret) {
  testing::test_support::ScopedEnv env("SECRET_KEY", nullptr);
  auto clock = std::make_shared<FakeClock>();
  std::string device;
  LegacyAuth auth({.DeviceSecretKey = [&device] { return device; }, .Clock = clock});
  auth.setAuthSecret("   ");  // ignored
  auth.setAuthSecret(" stored ");
  EXPECT_EQ(*auth.accessSecret(), "stored");
  auto before = auth.issueLogin(false);
  ASSERT_TRUE(before);
  EXPECT_TRUE(auth.verifyAccessToken(before->AccessToken));
  // Without an application name there is no issuer claim and no check.
  EXPECT_FALSE(Split(before->AccessToken).claims.contains("iss"));
  EXPECT_EQ(Split(before->AccessToken).claims["id"], 0);

  device = "registered-key";
  EXPECT_EQ(*auth.accessSecret(), "registered-key");
  EXPECT_FALSE(auth.verifyAccessToken(before->AccessToken)) << "signed under the old secret";
  device.clear();
  EXPECT_EQ(*auth.accessSecret(), "registered-key") << "the stored secret stays";
}

TEST(LegacyAuthSecret, FirstCallsAtOnceAgreeOnOneRandomSecret) {
  testing::test_support::ScopedEnv env("SECRET_KEY", nullptr);
  for (int round = 0; round < 20; ++round) {
    LegacyAuth auth({.Clock = std::make_shared<FakeClock>()});
    constexpr int kThreads = 4;
    std::array<std::string, kThreads> got;
    std::barrier start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          got[i] = auth.accessSecret().value_or("");
        });
      }
    }
    for (const auto& s : got) ASSERT_EQ(s, got[0]);
    ASSERT_EQ(*auth.accessSecret(), got[0]);
  }
}

// ------------------------------------------------------------ verifyMiddleware
TEST_F(LegacyModeTest, VerifyMiddlewareAdmitsALiveSessionsAccessToken) {
  const LegacyTokens t = Login(false);
  const LegacyTokens local = Login(false);
  const LegacyTokens revoked = Login(false);
  auth().revokeSession(Sid(revoked));
  struct Case {
    const char* what;
    bool required;
    bool local;
    std::string cookie;  // Cookie field, "" = none
    std::string header;  // "x-access-token", "" = none
    int status;          // 0 = admitted
    std::string body;
    std::string error;
    std::string sid;  // of the context's token when admitted
  };
  const std::vector<Case> cases = {
      {"not required, nothing", false, false, "", "", 0, "", "", ""},
      {"not required, garbage", false, false, "x-access-token=garbage", "", 0, "", "", ""},
      {"cookie", true, false, "x-access-token=" + t.AccessToken, "", 0, "", "", Sid(t)},
      {"header", true, false, "", t.AccessToken, 0, "", "", Sid(t)},
      {"local cookie", true, true, "x-local-access-token=" + local.AccessToken, "", 0, "", "", Sid(local)},
      {"cookie of the other profile", true, true, "x-access-token=" + t.AccessToken, "", 401,
       "No token provided\n", "token not provided", ""},
      {"nothing", true, false, "", "", 401, "No token provided\n", "token not provided", ""},
      {"garbage", true, false, "x-access-token=garbage", "", 401, "Failed to authenticate token\n", "", ""},
      {"refresh token", true, false, "x-access-token=" + t.RefreshToken, "", 401,
       "Failed to authenticate token\n", "", ""},
      {"revoked", true, false, "x-access-token=" + revoked.AccessToken, "", 401,
       "Session revoked or expired\n", "session revoked or expired", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRequired(c.required);
    http::Request r = c.local ? LocalPlain() : Remote();
    if (!c.cookie.empty()) r.headers.Add("Cookie", c.cookie);
    if (!c.header.empty()) r.headers.Add("x-access-token", c.header);
    http::BufferedResponse w;
    const Status st = verifyMiddleware(la_->gate(), w, r);
    EXPECT_EQ(static_cast<bool>(st), c.status == 0);
    if (c.status == 0) {
      EXPECT_FALSE(w.status_written());
      const authToken* held = LegacyAuth::getAuthContext(r);
      if (c.sid.empty()) {
        EXPECT_EQ(held, nullptr);
      } else {
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->Sid, c.sid);
        EXPECT_EQ(held->Id, kDeviceId);
      }
      continue;
    }
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(LegacyAuth::getAuthContext(r), nullptr);
  }

  // A session past its absolute end refuses a token that still verifies:
  // a remember-me session refreshed just before its end.
  SetRequired(true);
  const LegacyTokens year = Login(true);
  clock_->Advance(365 * 24h - 5min);
  http::Request refresh = Remote("POST", "/auth/refresh");
  refresh.headers.Add("Cookie", "x-refresh-token=" + year.RefreshToken);
  auto last = auth().refreshFromRequest(refresh);
  ASSERT_TRUE(last) << last.error().message();
  clock_->Advance(6min);
  ASSERT_TRUE(auth().verifyAccessToken(last->AccessToken));
  http::Request r = Remote();
  r.headers.Add("x-access-token", last->AccessToken);
  http::BufferedResponse w;
  EXPECT_FALSE(verifyMiddleware(la_->gate(), w, r));
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "Session revoked or expired\n");
}

TEST(LocalAccessGate, FailedClosedAnswers503AndModernNeedsAPrincipal) {
  testing::test_support::TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  const auto make = [&](const std::string& path) {
    auto prefs = std::make_shared<foundation::preferences::Preferences>();
    prefs->fileName = path + "/.preferences.env";
    return WebAccessControl::Initialize(
        WebAccessControlConfig{.DataPath = path,
                               .Preferences = prefs,
                               .Clock = clock,
                               .StoreOptions = {.lock_wait = 50ms, .durable = false}});
  };
  // A database that exists but is not one.
  const std::string closed = dir.File("closed");
  std::filesystem::create_directory(closed);
  std::ofstream(closed + "/access-control.db") << std::string(8192, 'x');
  auto fc = make(closed);
  ASSERT_EQ(fc->mode(), Mode::kFailedClosed);
  for (bool required : {false, true}) {
    fc->config().Preferences->Update(
        [&](foundation::preferences::Values& v) { v.SettingsRequireAuth = required; });
    http::Request r;
    r.method = "GET";
    r.path = "/api/thing";
    r.remote_addr = "127.0.0.1:5000";
    http::BufferedResponse w;
    const Status st = verifyMiddleware(fc->gate(), w, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "local access control unavailable");
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(json::parse(w.body()), (json{{"code", "ERR_ACCESS_CONTROL_UNAVAILABLE"},
                                           {"message", "Local access control is unavailable"}}));
  }

  // Modern: the store's sessions decide; a principal found is kept in the
  // request's context for the handler.
  const std::string modern = dir.File("modern");
  std::filesystem::create_directory(modern);
  auto ma = make(modern);
  ASSERT_EQ(ma->mode(), Mode::kActive);
  auto user = ma->store()->CreateUserWithGroup("operator", "", "Operator-pass-1", {}, "");
  ASSERT_TRUE(user) << user.error().message();
  auto session = ma->store()->CreateSession(user->ID, false, clock->WallNow());
  ASSERT_TRUE(session);
  {
    http::Request r;
    r.method = "GET";
    r.path = "/api/thing";
    r.remote_addr = "192.0.2.2:5000";
    r.tls = true;
    http::BufferedResponse w;
    const Status st = verifyMiddleware(ma->gate(), w, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), store::ErrSessionExpired.message());
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(json::parse(w.body())["code"], "ERR_UNAUTHORIZED");

    r.headers.Add("Cookie", "x-access-token=" + session->AccessToken);
    http::BufferedResponse ok;
    ASSERT_TRUE(verifyMiddleware(ma->gate(), ok, r));
    EXPECT_FALSE(ok.status_written());
    const auto* held = r.context.Get<std::shared_ptr<const accessPrincipal>>(accessPrincipalKey);
    ASSERT_TRUE(held && *held && (*held)->User);
    EXPECT_EQ((*held)->User->Username, "operator");
  }
  // A principal already in the context (a wrapper's) whose user must
  // replace the password passes only for the calls left to it.
  auto restricted = std::make_shared<accessPrincipal>();
  auto must_change = *user;
  must_change.MustChangePassword = true;
  restricted->User = std::make_shared<const store::User>(must_change);
  for (const auto& [path, admitted] :
       std::vector<std::pair<std::string, bool>>{{"/api/thing", false}, {"/auth/me", true}}) {
    SCOPED_TRACE(path);
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.remote_addr = "192.0.2.2:5000";
    r.tls = true;
    Access::setContextPrincipal(r, restricted);
    http::BufferedResponse w;
    const Status st = verifyMiddleware(ma->gate(), w, r);
    EXPECT_EQ(static_cast<bool>(st), admitted);
    if (!admitted) {
      EXPECT_EQ(st.error().message(), store::ErrPermissionDenied.message());
      EXPECT_EQ(w.status(), 403);
      EXPECT_EQ(json::parse(w.body())["code"], "ERR_PASSWORD_CHANGE_REQUIRED");
    }
  }
  EXPECT_TRUE(ma->Close());
}

}  // namespace
}  // namespace lumora::access_control::web
