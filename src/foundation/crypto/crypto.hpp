#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// Gateway-password encryption, base64, random values and the bcrypt hash of
// the stored connection and settings passwords. Byte strings are held in
// std::string.
namespace lumora::foundation::crypto {

// The name of the device's secret key, the key of the gateway-password
// encryption, as an environment variable. The runtime never sets it (the key
// is handed to whoever needs it); one inherited from the launching
// environment is kept out of the children's environments.
inline constexpr std::string_view kEnvSecretKey = "SECRET_KEY";

// The fixed initialisation vector of the gateway-password encryption.
inline constexpr unsigned char kGatewayPasswordIV[16] = {0x9b, 0x71, 0xc4, 0xd0, 0xf6, 0xa3, 0xe8, 0x52,
                                                         0x7d, 0x1f, 0xb9, 0xc6, 0x0e, 0x4a, 0x8d, 0x13};

// AES-CFB (128/192/256 by a key of 16/24/32 bytes) of the text's bytes with
// the fixed vector, in standard base64. Other key lengths fail with an empty
// result. The same text and key always give the same output.
Result<std::string> Encrypt(std::string_view text, std::string_view MySecret);
// Base64 decoding, then AES-CFB decryption. There is no integrity check: any
// base64 text decrypts to some bytes.
Result<std::string> Decrypt(std::string_view text, std::string_view MySecret);

// Standard base64 with padding.
std::string Encode(std::string_view bytes);
// Standard base64 with padding required; line breaks are skipped.
Result<std::string> Decode(std::string_view text);

// n bytes from the operating system's cryptographic random source.
Result<std::string> GenerateRandomBytes(std::size_t n);
// URL-safe base64 of n / 4 * 3 random bytes: n rounded down to a multiple of
// 4 characters, never padded.
Result<std::string> GenerateRandomStringURLSafe(std::size_t n);

// The bcrypt hash ("$2b$10$...") of the password. A password holding a NUL
// byte is refused: bcrypt would only see the part before it.
Result<std::string> HashPassword(std::string_view password);
// With a hash of the bcrypt form, the bcrypt comparison (false on any bcrypt
// failure); otherwise plain equality of the two texts. Both run in constant
// time with respect to the stored value's contents.
bool CheckPasswordHash(std::string_view password, std::string_view hash);
// The bcrypt-form test of CheckPasswordHash: "$2", optionally a, b or y, "$",
// one or two digits, "$", then exactly 53 characters of [./A-Za-z0-9].
bool IsBcryptHash(std::string_view hash);

}  // namespace lumora::foundation::crypto
