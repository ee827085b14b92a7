#include "access_control/store/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "foundation/crypto/crypto.hpp"

namespace lumora::access_control::store {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A context set up for AES-256-GCM with the key and a 12-byte nonce, its
// additional data already fed in.
Result<CipherCtx> SetUp(std::string_view key, std::string_view nonce, std::string_view name, bool encrypt) {
  if (key.size() != masterKeySize)
    return Fail(fmt::format("aes-256-gcm: key of {} bytes, not {}", key.size(), masterKeySize));
  const std::string aad = std::string(kSecretContext) + std::string(name);
  if (aad.size() > INT_MAX) return Fail("aes-256-gcm: secret name too long");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int unused = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSecretNonceSize), nullptr) !=
          1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &unused, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail("aes-256-gcm: cipher set-up failed");
  }
  return ctx;
}

// Runs the cipher over `input` into `out` (same length), in pieces that
// fit the library's int lengths.
bool Apply(EVP_CIPHER_CTX* ctx, std::string_view input, unsigned char* out) {
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t n = std::min(kChunk, input.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, Bytes(input) + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

Result<std::string> sealSecret(std::string_view master_key, std::string_view name,
                               std::string_view plaintext) {
  auto nonce = foundation::crypto::GenerateRandomBytes(kSecretNonceSize);
  if (!nonce) return std::move(nonce).error();
  auto ctx = SetUp(master_key, *nonce, name, true);
  if (!ctx) return std::move(ctx).error();

  std::string payload = *nonce;
  payload.resize(kSecretNonceSize + plaintext.size() + kSecretTagSize);
  unsigned char* body = Bytes(payload) + kSecretNonceSize;
  int tail = 0;
  if (!Apply(ctx->get(), plaintext, body) ||
      EVP_EncryptFinal_ex(ctx->get(), body + plaintext.size(), &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSecretTagSize),
                          body + plaintext.size()) != 1) {
    return Fail("aes-256-gcm: sealing failed");
  }
  return payload;
}

Result<std::string> OpenSecret(std::string_view master_key, std::string_view name, std::string_view payload) {
  if (master_key.size() != masterKeySize)
    return Fail(fmt::format("aes-256-gcm: key of {} bytes, not {}", master_key.size(), masterKeySize));
  if (payload.size() < kSecretNonceSize) return Fail(std::string(kInvalidEncryptedSecret));
  if (payload.size() < kSecretNonceSize + kSecretTagSize)
    return Fail(std::string(kSecretAuthenticationFailed));

  auto ctx = SetUp(master_key, payload.substr(0, kSecretNonceSize), name, false);
  if (!ctx) return std::move(ctx).error();
  const std::string_view sealed = payload.substr(kSecretNonceSize);
  const std::string_view cipher_text = sealed.substr(0, sealed.size() - kSecretTagSize);
  std::string tag(sealed.substr(cipher_text.size()));

  std::string plaintext(cipher_text.size(), '\0');
  int tail = 0;
  if (!Apply(ctx->get(), cipher_text, Bytes(plaintext)) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSecretTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx->get(), Bytes(plaintext) + plaintext.size(), &tail) != 1 || tail != 0) {
    // Nothing of an unauthenticated plaintext leaves here.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Fail(std::string(kSecretAuthenticationFailed));
  }
  return plaintext;
}

}  // namespace lumora::access_control::store
