#include "foundation/crypto/crypto.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "foundation/logger/logger.hpp"

namespace lumora::foundation::crypto {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';

constexpr std::string_view kBcryptPrefix = "$2b$";
constexpr unsigned long kBcryptCost = 10;
constexpr std::size_t kBcryptTailLength = 53;

std::string EncodeWith(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 0x3f];
    out += alphabet[v >> 12 & 0x3f];
    out += alphabet[v >> 6 & 0x3f];
    out += alphabet[v & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 0x3f];
  out += alphabet[v >> 12 & 0x3f];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3f];
  } else if (pad) {
    out += kPad;
  }
  if (pad) out += kPad;
  return out;
}

int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptInput(std::size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

Result<const EVP_CIPHER*> CipherFor(std::size_t key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return Fail(fmt::format("invalid key size {}", key_length));
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-CFB over the input with the fixed vector; encrypt or decrypt.
Result<std::string> ApplyCfb(std::string_view input, std::string_view key, bool encrypt) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return std::move(cipher).error();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        kGatewayPasswordIV, encrypt ? 1 : 0) != 1) {
    return Fail("aes-cfb: cipher set-up failed");
  }
  std::string out(input.size(), '\0');
  std::size_t done = 0;
  constexpr std::size_t kChunk = 1 << 20;
  while (done < input.size()) {
    const std::size_t n = std::min(kChunk, input.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &written,
                         reinterpret_cast<const unsigned char*>(input.data() + done),
                         static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return Fail("aes-cfb: cipher failed");
    }
    done += n;
  }
  // CFB is a stream mode: nothing is held back for the final call.
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  int tail_length = 0;
  if (EVP_CipherFinal_ex(ctx.get(), tail, &tail_length) != 1 || tail_length != 0) {
    return Fail("aes-cfb: cipher failed");
  }
  return out;
}

// Equality of two texts in time that depends on neither text's contents.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE];
  unsigned char db[EVP_MAX_MD_SIZE];
  unsigned int la = 0;
  unsigned int lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb) {
    return false;
  }
  // The digests decide; the length test guards against a digest collision
  // between texts of different lengths.
  return CRYPTO_memcmp(da, db, la) == 0 && a.size() == b.size();
}

// Runs bcrypt on the password with the setting; empty on failure.
std::string Bcrypt(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::string result;
  if (const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
      out != nullptr && out[0] != '*') {
    result = out;
  }
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

std::string Encode(std::string_view bytes) { return EncodeWith(bytes, kStdAlphabet, true); }

Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto skip_line_breaks = [&] {
    while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  for (;;) {
    std::array<std::uint32_t, 4> quantum{};
    std::size_t count = 0;
    std::size_t quantum_start = i;
    bool padded = false;
    while (count < 4) {
      skip_line_breaks();
      if (i == n) break;
      if (count == 0) quantum_start = i;
      const char c = text[i];
      if (c == kPad) {
        if (count < 2) return Fail(CorruptInput(i));
        ++i;
        if (count == 2) {
          skip_line_breaks();
          if (i == n) return Fail(CorruptInput(n));
          if (text[i] != kPad) return Fail(CorruptInput(i));
          ++i;
        }
        skip_line_breaks();
        if (i < n) return Fail(CorruptInput(i));
        padded = true;
        break;
      }
      const int v = StdValue(c);
      if (v < 0) return Fail(CorruptInput(i));
      quantum[count++] = static_cast<std::uint32_t>(v);
      ++i;
    }
    if (count == 0) break;
    if (count < 4 && !padded) return Fail(CorruptInput(count == 1 ? quantum_start : n));
    const std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (count >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (count == 4) out += static_cast<char>(v & 0xff);
    if (padded || i == n) break;
  }
  return out;
}

Result<std::string> Encrypt(std::string_view text, std::string_view MySecret) {
  auto cipher_text = ApplyCfb(text, MySecret, true);
  if (!cipher_text) {
    logger::Debug(cipher_text.error());
    return std::move(cipher_text).error();
  }
  return Encode(*cipher_text);
}

Result<std::string> Decrypt(std::string_view text, std::string_view MySecret) {
  auto cipher_text = Decode(text);
  if (!cipher_text) {
    logger::Debug(cipher_text.error());
    return std::move(cipher_text).error();
  }
  auto plain = ApplyCfb(*cipher_text, MySecret, false);
  if (!plain) {
    logger::Debug(plain.error());
    return std::move(plain).error();
  }
  return plain;
}

Result<std::string> GenerateRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

Result<std::string> GenerateRandomStringURLSafe(std::size_t n) {
  auto bytes = GenerateRandomBytes(n / 4 * 3);
  if (!bytes) return std::move(bytes).error();
  std::string text = EncodeWith(*bytes, kURLAlphabet, false);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return text;
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return Fail("password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const std::string prefix(kBcryptPrefix);
  if (crypt_gensalt_rn(prefix.c_str(), kBcryptCost, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    return Fail(Error::FromErrno("bcrypt salt", errno));
  }
  std::string phrase(password);
  std::string hash = Bcrypt(phrase, setting);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (hash.empty()) return Fail(Error::FromErrno("bcrypt", errno != 0 ? errno : EINVAL));
  return hash;
}

bool IsBcryptHash(std::string_view hash) {
  if (!hash.starts_with("$2")) return false;
  hash.remove_prefix(2);
  if (!hash.empty() && (hash.front() == 'a' || hash.front() == 'b' || hash.front() == 'y'))
    hash.remove_prefix(1);
  if (hash.empty() || hash.front() != '$') return false;
  hash.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < hash.size() && hash[digits] >= '0' && hash[digits] <= '9') ++digits;
  if (digits < 1 || digits > 2) return false;
  hash.remove_prefix(digits);
  if (hash.empty() || hash.front() != '$') return false;
  hash.remove_prefix(1);
  if (hash.size() != kBcryptTailLength) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  if (!IsBcryptHash(hash)) return ConstantTimeEquals(password, hash);
  // bcrypt sees a C string: a NUL byte would cut the password short.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string setting(hash);
  std::string phrase(password);
  const std::string computed = Bcrypt(phrase, setting.c_str());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (computed.size() != hash.size()) return false;
  return CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace lumora::foundation::crypto
