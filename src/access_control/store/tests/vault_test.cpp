#include "access_control/store/vault.hpp"

#include <string>

#include <gtest/gtest.h>

namespace lumora::access_control::store {
namespace {

// The key 00 01 02 ... 1f.
std::string TestKey() {
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  return key;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(VaultTest, SealedPayloadsOpenUnderTheirName) {
  const std::string key = TestKey();
  for (const std::string& plaintext :
       {std::string(), std::string("Initial-Pa55word!"), std::string(3 << 20, '\xa5')}) {
    auto a = sealSecret(key, kSecretVncGateways, plaintext);
    auto b = sealSecret(key, kSecretVncGateways, plaintext);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->size(), plaintext.size() + 28);
    EXPECT_NE(a->substr(0, kSecretNonceSize), b->substr(0, kSecretNonceSize)) << "a fresh nonce every time";
    EXPECT_NE(*a, *b);
    for (const std::string& payload : {*a, *b}) {
      auto opened = OpenSecret(key, kSecretVncGateways, payload);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST(VaultTest, OpensAPayloadSealedElsewhere) {
  // Sealed by an independent AES-GCM implementation: nonce a0..ab, the
  // additional data "v48817.63/access-control/initial-admin-password".
  const std::string payload =
      FromHex("a0a1a2a3a4a5a6a7a8a9aaabaf7615592caa6e923204b2e67015b2ba510be9f73d038646b6f40106f5d73ea6ba");
  auto opened = OpenSecret(TestKey(), kSecretInitialAdminPassword, payload);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "Initial-Pa55word!");
}

TEST(VaultTest, PayloadsThatDoNotOpen) {
  const std::string key = TestKey();
  auto sealed = sealSecret(key, kSecretVncGateways, "vnc=10.0.0.5:5900|secret");
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto flipped = [&](std::size_t at) {
    std::string p = *sealed;
    p[at] = static_cast<char>(p[at] ^ 0x01);
    return p;
  };
  std::string other_key = key;
  other_key[0] = '\x7f';

  struct Case {
    const char* why;
    std::string key;
    std::string_view name;
    std::string payload;
    std::string_view error;
  };
  const Case cases[] = {
      {"empty payload", key, kSecretVncGateways, "", kInvalidEncryptedSecret},
      {"11 bytes", key, kSecretVncGateways, sealed->substr(0, 11), kInvalidEncryptedSecret},
      {"12 bytes: a nonce without a tag", key, kSecretVncGateways, sealed->substr(0, 12),
       kSecretAuthenticationFailed},
      {"27 bytes: a tag cut short", key, kSecretVncGateways, sealed->substr(0, 27),
       kSecretAuthenticationFailed},
      {"moved to another name", key, kSecretRdpGateways, *sealed, kSecretAuthenticationFailed},
      {"another key", other_key, kSecretVncGateways, *sealed, kSecretAuthenticationFailed},
      {"altered nonce", key, kSecretVncGateways, flipped(0), kSecretAuthenticationFailed},
      {"altered ciphertext", key, kSecretVncGateways, flipped(kSecretNonceSize + 3),
       kSecretAuthenticationFailed},
      {"altered tag", key, kSecretVncGateways, flipped(sealed->size() - 1), kSecretAuthenticationFailed},
      {"one byte more", key, kSecretVncGateways, *sealed + "x", kSecretAuthenticationFailed},
  };
  for (const Case& c : cases) {
    auto opened = OpenSecret(c.key, c.name, c.payload);
    ASSERT_FALSE(opened) << c.why;
    EXPECT_EQ(opened.error().message(), c.error) << c.why;
  }
}

TEST(VaultTest, KeysOfAnotherLengthAreRefused) {
  for (std::size_t length : {0u, 16u, 31u, 33u}) {
    const std::string key(length, 'k');
    EXPECT_FALSE(sealSecret(key, kSecretVncGateways, "x")) << length;
    EXPECT_FALSE(OpenSecret(key, kSecretVncGateways, std::string(40, 'x'))) << length;
  }
}

}  // namespace
}  // namespace lumora::access_control::store
