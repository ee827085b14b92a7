#include "update/updateauth/updateauth.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "update/selfupdate/install.hpp"

namespace lumora::update::updateauth {
namespace {

TEST(UpdateAuth, TheBuiltInKeyIsAnAcceptedRsaKey) {
  auto key = PublicKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_NE(key->find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
}

// A build without a named key signs its test releases with the private half
// of the key generated for it; the built-in key must verify them.
TEST(UpdateAuth, TheGeneratedKeyVerifiesItsOwnSignatures) {
#ifndef LUMORA_UPDATE_PRIVATE_KEY_FILE
  GTEST_SKIP() << "this build names its own update key; its private half is not here";
#else
  std::FILE* file = std::fopen(LUMORA_UPDATE_PRIVATE_KEY_FILE, "r");
  ASSERT_NE(file, nullptr) << LUMORA_UPDATE_PRIVATE_KEY_FILE;
  EVP_PKEY* raw = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(raw, nullptr);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> signer(raw, EVP_PKEY_free);

  const std::string data = "release artifact";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signer.get()), 1);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);

  auto key = PublicKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(selfupdate::verifySignature(*key, data, sig));
  EXPECT_FALSE(selfupdate::verifySignature(*key, data + "!", sig));
#endif
}

}  // namespace
}  // namespace lumora::update::updateauth
