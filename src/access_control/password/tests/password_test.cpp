#include "access_control/password/password.hpp"

#include <argon2.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access_control/password/detail/gate.hpp"
#include "foundation/crypto/crypto.hpp"

namespace lumora::access_control::password {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Correct horse 9";

// n copies of a text.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The encoded argon2id value that the library itself writes for these
// parameters and a fixed salt: an encoder independent of ours.
std::string LibraryEncoded(std::string_view password, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                           std::size_t key_length) {
  const std::string salt = "0123456789abcdef";
  std::string out(argon2_encodedlen(t, m, p, salt.size(), key_length, Argon2_id), '\0');
  const int rc = argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                                       key_length, out.data(), out.size());
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  out.resize(out.find('\0'));
  return out;
}

// The value with the first `from` replaced by `to`.
std::string Replace(std::string value, std::string_view from, std::string_view to) {
  const auto at = value.find(from);
  EXPECT_NE(at, std::string::npos) << value;
  if (at != std::string::npos) value.replace(at, from.size(), to);
  return value;
}

TEST(PasswordTest, RuleCountsCodePointsAndNeedsEveryClass) {
  struct Case {
    std::string password;
    bool accepted;
    const char* why;
  };
  const Case cases[] = {
      {"Abcdefghi1!", false, "11 code points with every class"},
      {"Abcdefghij1!", true, "12 code points with every class"},
      {"Aa1!" + Repeat("x", 124), true, "128 code points"},
      {"Aa1!" + Repeat("x", 125), false, "129 code points"},
      {"Aa1" + Repeat("\xc3\xa9", 9), true, "12 code points in 21 bytes"},
      {"Aa1" + Repeat("\xc3\xa9", 125), true, "128 two-byte code points"},
      {"Aa1" + Repeat("\xc3\xa9", 126), false, "129 two-byte code points"},
      {"Aa1\xc3\xa9"
       "bcdefgh",
       false, "11 code points in 12 bytes"},
      {"Aa1" + Repeat("\xff", 9), true, "each byte that is not UTF-8 is one symbol"},
      {"ABCDEFGHIJ1\xc3\xa9", false, "an accented e is not a lower-case letter"},
      {"Abcdefghij1\xc3\xa9", true, "an accented e is a symbol"},
      {"Abcdefghij 1", true, "a space is a symbol"},
      {"abcdefghij1!", false, "no upper-case letter"},
      {"ABCDEFGHIJ1!", false, "no lower-case letter"},
      {"Abcdefghijk!", false, "no digit"},
      {"Abcdefghijk1", false, "no symbol"},
      {"Abcdefghij\xd9\xa3!", false, "an Arabic-Indic digit is a symbol, not a digit"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) {
    const Status s = ValidatePassword(c.password);
    EXPECT_EQ(s.has_value(), c.accepted) << c.why;
    if (!s) {
      EXPECT_EQ(s.error().message(), kPasswordRuleMessage) << c.why;
    }
  }
}

TEST(PasswordTest, HashIsTheStandardArgon2idTextWithAFreshSalt) {
  auto a = HashPassword(kPassword);
  auto b = HashPassword(kPassword);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  for (const std::string& hash : {*a, *b}) {
    EXPECT_EQ(hash.size(), kEncodedHashLength) << hash;
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
    EXPECT_EQ(hash.find('=', hash.find("p=") + 2), std::string::npos) << "base64 is unpadded: " << hash;
    // The library's own verifier reads our text form.
    EXPECT_EQ(argon2id_verify(hash.c_str(), kPassword.data(), kPassword.size()), ARGON2_OK) << hash;
    const Verification v = VerifyPassword(hash, kPassword);
    EXPECT_TRUE(v.valid);
    EXPECT_FALSE(v.needsRehash);
    EXPECT_FALSE(VerifyPassword(hash, "Correct horse 8").valid);
  }
  EXPECT_NE(*a, *b);
  // The library writes the same form for our parameters.
  EXPECT_EQ(LibraryEncoded(kPassword, argonIterations, argonMemory, argonParallelism, argonKeyLength).size(),
            kEncodedHashLength);
}

TEST(PasswordTest, VerificationOfStoredForms) {
  const std::string current = LibraryEncoded(kPassword, 2, 19456, 1, 32);
  const std::string salt_and_key = current.substr(current.rfind('$', current.rfind('$') - 1));
  auto bcrypt = foundation::crypto::HashPassword(kPassword);
  ASSERT_TRUE(bcrypt) << bcrypt.error().message();

  struct Case {
    std::string stored;
    std::string password;
    bool valid;
    bool needs_rehash;
    const char* why;
  };
  const Case cases[] = {
      {current, std::string(kPassword), true, false, "argon2id with the current parameters"},
      {current, "Correct horse 8", false, false, "argon2id, wrong password"},
      {LibraryEncoded(kPassword, 2, 65536, 1, 32), std::string(kPassword), true, true, "memory 65536"},
      {LibraryEncoded(kPassword, 3, 19456, 1, 32), std::string(kPassword), true, true, "three passes"},
      {LibraryEncoded(kPassword, 2, 19456, 2, 32), std::string(kPassword), true, true, "two lanes"},
      {LibraryEncoded(kPassword, 2, 19456, 1, 16), std::string(kPassword), true, true, "16-byte key"},
      {LibraryEncoded(kPassword, 2, 65536, 1, 32), "Correct horse 8", false, false, "memory 65536, wrong"},
      {Replace(current, "v=19", "v=16"), std::string(kPassword), false, false, "version 16"},
      {Replace(current, "$v=19", ""), std::string(kPassword), false, false, "no version part"},
      {current + "$", std::string(kPassword), false, false, "seven parts"},
      {current.substr(0, current.rfind('$') + 1), std::string(kPassword), false, false, "empty key"},
      {Replace(current, "p=1", "p=256"), std::string(kPassword), false, false, "lanes beyond 8 bits"},
      {Replace(current, "m=19456", "m=-19456"), std::string(kPassword), false, false, "signed memory"},
      {Replace(current, "t=2,p=1", "t=2"), std::string(kPassword), false, false, "two parameters"},
      {Replace(current, "m=19456", "m=4294967295"), std::string(kPassword), false, false,
       "memory beyond the stored-value ceiling"},
      {Replace(current, "t=2", "t=4294967295"), std::string(kPassword), false, false,
       "passes beyond the stored-value ceiling"},
      {current + "=", std::string(kPassword), false, false, "padded base64"},
      {Replace(current, salt_and_key, "$*$*"), std::string(kPassword), false, false, "not base64"},
      {*bcrypt, std::string(kPassword), true, true, "bcrypt"},
      {*bcrypt, "Correct horse 8", false, false, "bcrypt, wrong password"},
      {"$2b$10$not-a-bcrypt-value", "$2b$10$not-a-bcrypt-value", false, false,
       "a malformed bcrypt text is not a plain password"},
      {"Plain password 1", "Plain password 1", true, true, "plain text"},
      {"Plain password 1", "Plain password 2", false, false, "plain text, other password"},
      {"Plain password 1", "Plain password 1 ", false, false, "plain text, other length"},
      {"", "", false, false, "empty stored value, empty password"},
      {"", std::string(kPassword), false, false, "empty stored value"},
  };
  for (const Case& c : cases) {
    const Verification v = VerifyPassword(c.stored, c.password);
    EXPECT_EQ(v.valid, c.valid) << c.why << ": " << c.stored;
    EXPECT_EQ(v.needsRehash, c.needs_rehash) << c.why << ": " << c.stored;
  }
}

TEST(PasswordTest, DerivationsLeaveNoWorkingMemoryWithTheAllocator) {
  // Each derivation works in 19 MiB. Taken from the allocator, that memory
  // stays with the allocator's arena of every thread that ever hashed (a
  // login flood on a pool of threads holds hundreds of MiB).
  const auto held_free = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.fordblks + info.fsmblks;
  };
  const std::size_t before = held_free();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([] { ASSERT_TRUE(HashPassword("Correct-horse-9")); });
    }
    for (auto& t : threads) t.join();
  }
  const std::size_t after = held_free();
  EXPECT_LT(after, before + std::size_t{argonMemory} * 1024 / 2)
      << "free memory kept by the allocator: " << before << " -> " << after << " bytes";
}

TEST(PasswordTest, DerivationsWaitForAFreeSlot) {
  // With every slot of the process-wide gate taken, a hash cannot start.
  std::vector<detail::ComputeGate::Pass> held;
  for (int i = 0; i < kMaxConcurrentArgon2; ++i) held.push_back(detail::Argon2Gate().Enter());
  auto hash = std::async(std::launch::async, [] { return HashPassword(kPassword); });
  auto verify = std::async(std::launch::async, [] {
    return VerifyPassword("$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$AAAAAAAAAAAAAAAAAAAAAA",
                          kPassword);
  });
  EXPECT_EQ(hash.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(verify.wait_for(0ms), std::future_status::timeout);
  // One free slot lets both through, one after the other.
  held.pop_back();
  ASSERT_EQ(hash.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(verify.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(hash.get());
  EXPECT_FALSE(verify.get().valid);
}

TEST(PasswordTest, AdmissionIsAskedWhenTheCheckStarts) {
  auto hash = HashPassword(kPassword);
  ASSERT_TRUE(hash);
  auto bcrypt = foundation::crypto::HashPassword(kPassword);
  ASSERT_TRUE(bcrypt);
  struct Case {
    const char* what;
    std::string stored;
    bool admit;
    bool asked;
    bool valid;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"argon2id admitted", *hash, true, true, true, false},
      {"argon2id refused", *hash, false, true, false, true},
      {"bcrypt admitted", *bcrypt, true, true, true, false},
      {"bcrypt refused", *bcrypt, false, true, false, true},
      {"plain refused", std::string(kPassword), false, true, false, true},
      {"plain of another length admitted", "short", true, true, false, false},
      {"malformed argon2id is not asked", "$argon2id$v=19$m=1", false, false, false, false},
      {"malformed bcrypt is not asked", "$2b$garbage", false, false, false, false},
      {"empty is not asked", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    const Verification v = VerifyPassword(c.stored, kPassword, [&] {
      ++asked;
      return c.admit;
    });
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(v.valid, c.valid);
    EXPECT_EQ(v.refused, c.refused);
  }
}

TEST(PasswordTest, AdmissionOfAQueuedCheckSeesWhatChangedWhileItWaited) {
  auto hash = HashPassword(kPassword);
  ASSERT_TRUE(hash);
  std::vector<detail::ComputeGate::Pass> held;
  for (int i = 0; i < kMaxConcurrentArgon2; ++i) held.push_back(detail::Argon2Gate().Enter());
  std::atomic<bool> blocked{false};
  auto verify = std::async(std::launch::async,
                           [&] { return VerifyPassword(*hash, kPassword, [&] { return !blocked.load(); }); });
  ASSERT_EQ(verify.wait_for(100ms), std::future_status::timeout);
  // Set while the check waits for its slot: the check must not run.
  blocked = true;
  held.clear();
  ASSERT_EQ(verify.wait_for(30s), std::future_status::ready);
  const Verification v = verify.get();
  EXPECT_TRUE(v.refused);
  EXPECT_FALSE(v.valid);
}

}  // namespace
}  // namespace lumora::access_control::password
