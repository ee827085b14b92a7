#include "access_control/password/password.hpp"

#include <argon2.h>
#include <sys/mman.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "access_control/password/detail/gate.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"

namespace lumora::access_control::password {
namespace detail {

ComputeGate& Argon2Gate() {
  static ComputeGate gate(kMaxConcurrentArgon2);
  return gate;
}

}  // namespace detail

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";
constexpr std::string_view kBcryptPrefix = "$2";
constexpr std::uint32_t kArgon2Version = ARGON2_VERSION_13;  // 19
constexpr std::size_t kMinPasswordLength = 12;
constexpr std::size_t kMaxPasswordLength = 128;

// Wipes a byte buffer when it goes out of scope.
class Wiped {
 public:
  explicit Wiped(std::string& bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

 private:
  std::string& bytes_;
};

std::string EncodeRaw(std::string_view bytes) {
  std::string text = foundation::crypto::Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool IsStdBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Unpadded standard base64; nothing for any other text.
std::optional<std::string> DecodeRaw(std::string_view text) {
  if (text.size() % 4 == 1 || !std::all_of(text.begin(), text.end(), IsStdBase64Char)) return std::nullopt;
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = foundation::crypto::Decode(padded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A whole decimal number of type T (digits only, no sign, in range).
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(value);
}

// The text after `prefix` when `text` starts with it.
std::optional<std::string_view> After(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

struct Argon2Params {
  std::uint32_t memory = 0;
  std::uint32_t iterations = 0;
  std::uint8_t lanes = 0;
};

// "m=%d,t=%d,p=%d" with memory and time as 32-bit and lanes as 8-bit
// unsigned numbers.
std::optional<Argon2Params> ParseParams(std::string_view text) {
  const auto fields = Split(text, ',');
  if (fields.size() != 3) return std::nullopt;
  auto m = After(fields[0], "m=");
  auto t = After(fields[1], "t=");
  auto p = After(fields[2], "p=");
  if (!m || !t || !p) return std::nullopt;
  auto memory = ParseNumber<std::uint32_t>(*m);
  auto iterations = ParseNumber<std::uint32_t>(*t);
  auto lanes = ParseNumber<std::uint8_t>(*p);
  if (!memory || !iterations || !lanes) return std::nullopt;
  return Argon2Params{*memory, *iterations, *lanes};
}

// The working memory of derivations. Taken from the allocator, the 19 MiB
// of each would stay in the arena of every thread that ever hashed (a
// login flood on a pool of threads keeps hundreds of MiB). Instead each
// block is mapped for a derivation, and at most kMaxConcurrentArgon2 blocks
// of the size our parameters ask for are kept for the next ones (the gate
// lets no more run at once); every other block is unmapped at once.
class WorkingMemory {
 public:
  static int Allocate(std::uint8_t** memory, std::size_t bytes) {
    *memory = Instance().Take(bytes);
    return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
  }
  static void Free(std::uint8_t* memory, std::size_t bytes) {
    if (memory != nullptr) Instance().Give(memory, bytes);
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{argonMemory} * 1024;

  static WorkingMemory& Instance() {
    static WorkingMemory pool;
    return pool;
  }
  std::uint8_t* Take(std::size_t bytes) {
    if (bytes == kKeptBytes) {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        std::uint8_t* block = kept_.back();
        kept_.pop_back();
        return block;
      }
    }
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
  }
  // The library has wiped the block before it hands it back.
  void Give(std::uint8_t* block, std::size_t bytes) {
    if (bytes == kKeptBytes) {
      std::lock_guard lock(mu_);
      if (kept_.size() < static_cast<std::size_t>(kMaxConcurrentArgon2)) {
        kept_.push_back(block);
        return;
      }
    }
    ::munmap(block, bytes);
  }

  std::mutex mu_;
  std::vector<std::uint8_t*> kept_;  // guarded by mu_
};

// argon2id version 19 of the password, as argon2id_hash_raw computes it,
// with its working memory from WorkingMemory.
int Argon2idRaw(const Argon2Params& params, std::string_view password, std::string_view salt,
                std::string& key) {
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(key.data());
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  // The library reads the password and the salt only (no clearing flag).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.allocate_cbk = WorkingMemory::Allocate;
  ctx.free_cbk = WorkingMemory::Free;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.version = kArgon2Version;
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
      key.size() > ARGON2_MAX_OUTLEN) {
    return ARGON2_PWD_TOO_LONG;
  }
  return argon2_ctx(&ctx, Argon2_id);
}

// Why a derivation produced no key.
enum class DeriveFailure { kNone, kLibrary, kRefused };

// argon2id of the password into a key of `key_length` bytes, through the
// process-wide gate; nothing when the library refuses the parameters or
// `admit` (asked once the slot is held) says no.
std::optional<std::string> Derive(std::string_view password, std::string_view salt,
                                  const Argon2Params& params, std::size_t key_length,
                                  const std::function<bool()>* admit = nullptr,
                                  DeriveFailure* failure = nullptr) {
  std::string key(key_length, '\0');
  int rc = ARGON2_OK;
  {
    auto pass = detail::Argon2Gate().Enter();
    if (admit != nullptr && *admit && !(*admit)()) {
      if (failure != nullptr) *failure = DeriveFailure::kRefused;
      return std::nullopt;
    }
    rc = Argon2idRaw(params, password, salt, key);
  }
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    if (failure != nullptr) *failure = DeriveFailure::kLibrary;
    return std::nullopt;
  }
  return key;
}

Verification VerifyArgon2id(std::string_view encoded, std::string_view password,
                            const std::function<bool()>* admit) {
  // "", "argon2id", "v=19", "m=..,t=..,p=..", salt, key.
  const auto parts = Split(encoded, '$');
  if (parts.size() != 6) return {};
  const auto version = After(parts[2], "v=");
  if (!version || ParseNumber<std::uint32_t>(*version) != kArgon2Version) return {};
  const auto params = ParseParams(parts[3]);
  if (!params) return {};
  auto salt = DecodeRaw(parts[4]);
  auto stored = DecodeRaw(parts[5]);
  if (!salt || !stored || stored->empty()) return {};
  Wiped wipe_stored(*stored);
  if (params->memory > kMaxStoredMemory || params->iterations > kMaxStoredIterations) return {};

  DeriveFailure failure = DeriveFailure::kNone;
  auto derived = Derive(password, *salt, *params, stored->size(), admit, &failure);
  if (!derived) return {.refused = failure == DeriveFailure::kRefused};
  Wiped wipe_derived(*derived);
  const bool valid = CRYPTO_memcmp(derived->data(), stored->data(), stored->size()) == 0;
  const bool current = params->memory == argonMemory && params->iterations == argonIterations &&
                       params->lanes == argonParallelism && stored->size() == argonKeyLength;
  return {valid, valid && !current};
}

}  // namespace

Status ValidatePassword(std::string_view password) {
  std::size_t count = 0;
  bool lower = false;
  bool upper = false;
  bool digit = false;
  bool symbol = false;
  for (std::size_t at = 0; at < password.size(); ++count) {
    const foundation::text::DecodedRune rune = foundation::text::DecodeRune(password, at);
    at += rune.length;
    const char32_t c = rune.valid ? rune.code_point : foundation::text::kReplacementCharacter;
    if (c >= U'a' && c <= U'z') {
      lower = true;
    } else if (c >= U'A' && c <= U'Z') {
      upper = true;
    } else if (c >= U'0' && c <= U'9') {
      digit = true;
    } else {
      symbol = true;
    }
  }
  if (count < kMinPasswordLength || count > kMaxPasswordLength || !lower || !upper || !digit || !symbol)
    return Fail(std::string(kPasswordRuleMessage));
  return Ok();
}

Result<std::string> HashPassword(std::string_view password) {
  auto salt = foundation::crypto::GenerateRandomBytes(argonSaltLength);
  if (!salt) return std::move(salt).error();
  const Argon2Params params{argonMemory, argonIterations, argonParallelism};
  auto key = Derive(password, *salt, params, argonKeyLength);
  // The library refuses only lengths and costs out of its range; ours are
  // fixed and within it, so this is a failed allocation.
  if (!key) return Fail("argon2id: derivation failed");
  Wiped wipe_key(*key);
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgon2Version, params.memory, params.iterations,
                     params.lanes, EncodeRaw(*salt), EncodeRaw(*key));
}

Verification VerifyPassword(std::string_view encoded, std::string_view password) {
  return VerifyPassword(encoded, password, std::function<bool()>());
}

Verification VerifyPassword(std::string_view encoded, std::string_view password,
                            const std::function<bool()>& admit) {
  if (encoded.starts_with(kArgon2idPrefix)) return VerifyArgon2id(encoded, password, &admit);
  const auto refused = [&admit] { return admit && !admit(); };
  if (encoded.starts_with(kBcryptPrefix)) {
    // A "$2" text that is not of the bcrypt form never matches: it is not
    // taken for a plain password either.
    if (!foundation::crypto::IsBcryptHash(encoded)) return {};
    if (refused()) return {.refused = true};
    const bool valid = foundation::crypto::CheckPasswordHash(password, encoded);
    return {valid, valid};
  }
  if (encoded.empty()) return {};
  if (refused()) return {.refused = true};
  if (encoded.size() != password.size()) return {};
  const bool valid = CRYPTO_memcmp(encoded.data(), password.data(), encoded.size()) == 0;
  return {valid, valid};
}

}  // namespace lumora::access_control::password
