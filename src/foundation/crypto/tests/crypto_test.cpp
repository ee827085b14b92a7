#include "foundation/crypto/crypto.hpp"

#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace lumora::foundation::crypto {
namespace {

TEST(CryptoTest, EncryptMatchesAesCfbWithTheFixedVector) {
  // Keys 00 01 02 ... of 16 and 32 bytes.
  std::string key128;
  std::string key256;
  for (char c = 0; c < 0x20; ++c) {
    if (c < 0x10) key128 += c;
    key256 += c;
  }
  ASSERT_EQ(key128.size(), 16u);
  ASSERT_EQ(key256.size(), 32u);
  // Reference values from an independent AES-CFB128 implementation.
  EXPECT_EQ(Encrypt("p@ssw0rd", key128).value_or("<error>"), "ZBZX/vt6hls=");
  EXPECT_EQ(Encrypt("p@ssw0rd with more than one block!", key256).value_or("<error>"),
            "nwi6hhz2jUInOmf+JHIxsgMaPRCvl+OpOG3hK0iMWAy7qQ==");
}

TEST(CryptoTest, EncryptIsDeterministicAndDecryptRoundTrips) {
  for (const std::string& key : {std::string(16, 'k'), std::string(24, 'k'), std::string(32, 'k')}) {
    for (const std::string& text : {std::string(), std::string("secret"), std::string(1000, '\xfe')}) {
      auto a = Encrypt(text, key);
      auto b = Encrypt(text, key);
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_TRUE(b);
      EXPECT_EQ(*a, *b);
      auto back = Decrypt(*a, key);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, text) << "key length " << key.size();
    }
  }
  // Without an integrity check, a wrong key still gives some bytes.
  auto cipher = Encrypt("secret", std::string(16, 'a'));
  ASSERT_TRUE(cipher);
  auto wrong = Decrypt(*cipher, std::string(16, 'b'));
  ASSERT_TRUE(wrong);
  EXPECT_NE(*wrong, "secret");
}

TEST(CryptoTest, BadKeysAndBadBase64Fail) {
  for (std::size_t length : {0u, 10u, 15u, 17u, 31u, 33u}) {
    auto r = Encrypt("secret", std::string(length, 'k'));
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().message(), "invalid key size " + std::to_string(length));
    EXPECT_FALSE(Decrypt("c2VjcmV0", std::string(length, 'k'))) << length;
  }
  auto r = Decrypt("not base64!", std::string(16, 'k'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 3");
}

TEST(CryptoTest, Base64) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Encode(plain), encoded);
    EXPECT_EQ(Decode(encoded).value_or("<error>"), plain) << encoded;
  }
  EXPECT_EQ(Decode("Zm9v\r\nYmFy\n").value_or("<error>"), "foobar");
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9", "Zm9vY", "Zg==Zg==", "Zm9v-_8", "Zg==x", "=Zg="}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

TEST(CryptoTest, RandomValues) {
  auto bytes = GenerateRandomBytes(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(*bytes, GenerateRandomBytes(32).value_or(""));

  const std::pair<std::size_t, std::size_t> lengths[] = {{32, 32}, {10, 8}, {0, 0},
                                                         {3, 0},   {4, 4},  {101, 100}};
  const std::regex url_safe("^[A-Za-z0-9_-]*$");
  for (const auto& [n, want] : lengths) {
    auto s = GenerateRandomStringURLSafe(n);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), want) << n;
    EXPECT_TRUE(std::regex_match(*s, url_safe)) << *s;
  }
}

TEST(CryptoTest, PasswordHashes) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(IsBcryptHash(*hash));
  EXPECT_NE(*hash, HashPassword("correct horse").value_or(""));  // salted

  struct Case {
    const char* name;
    std::string password;
    std::string stored;
    bool want;
  };
  const Case cases[] = {
      {"own hash, right", "correct horse", *hash, true},
      {"own hash, wrong", "correct horsE", *hash, false},
      {"own hash, empty", "", *hash, false},
      {"cost 10 from elsewhere, right", "correct horse",
       "$2b$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu", true},
      {"cost 10 from elsewhere, wrong", "correct horse!",
       "$2b$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu", false},
      {"2y variant", "x", "$2y$10$abcdefghijklmnopqrstuu4T826PRnz0Hu6YlprUuxkZxOOj5Fw5S", true},
      {"2a variant, cost 5", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
      {"NUL byte cannot shorten the password", std::string("correct horse\0tail", 18), *hash, false},
      {"plain text, equal", "hunter2", "hunter2", true},
      {"plain text, different", "hunter2", "hunter3", false},
      {"plain text, prefix", "hunter", "hunter2", false},
      {"both empty", "", "", true},
      {"bcrypt-like but 52 characters compares as text",
       "$2b$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3X",
       "$2b$10$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3X", true},
      {"bcrypt form with a cost bcrypt refuses", "x",
       "$2b$99$abcdefghijklmnopqrstuu23JPZtHcGhwXSF41f93o/7vBdDut3Xu", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPasswordHash(c.password, c.stored), c.want) << c.name;

  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)));
}

TEST(CryptoTest, BcryptForm) {
  const std::string tail(53, 'a');
  const std::pair<std::string, bool> forms[] = {
      {"$2$10$" + tail, true},
      {"$2a$10$" + tail, true},
      {"$2b$1$" + tail, true},
      {"$2y$07$" + tail, true},
      {"$2x$10$" + tail, false},
      {"$2b$100$" + tail, false},
      {"$2b$$" + tail, false},
      {"$2b$10$" + tail + "a", false},
      {"$2b$10$" + tail.substr(1), false},
      {"$2b$10$" + std::string(52, 'a') + "!", false},
      {" $2b$10$" + tail, false},
  };
  for (const auto& [form, want] : forms) EXPECT_EQ(IsBcryptHash(form), want) << form;
}

}  // namespace
}  // namespace lumora::foundation::crypto
