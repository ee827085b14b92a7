#pragma once

#include <array>
#include <string>
#include <string_view>

#include "access_control/store/detail/codec.hpp"
#include "access_control/store/detail/decode_cache.hpp"
#include "access_control/store/detail/files.hpp"
#include "access_control/store/detail/lmdb.hpp"
#include "access_control/store/store.hpp"

// What the store's source files share: the bucket list and the helpers
// that run inside a caller's transaction.
namespace lumora::access_control::store {

namespace bucket {
inline constexpr detail::Bucket kMetadata = 0;
inline constexpr detail::Bucket kUsers = 1;
inline constexpr detail::Bucket kGroups = 2;
inline constexpr detail::Bucket kUsernames = 3;
inline constexpr detail::Bucket kPolicies = 4;
inline constexpr detail::Bucket kSessions = 5;
inline constexpr detail::Bucket kSessionAccess = 6;
inline constexpr detail::Bucket kSessionRefresh = 7;
inline constexpr detail::Bucket kSecrets = 8;
inline constexpr detail::Bucket kAudit = 9;
// A replaced refresh token's hash -> the id of its session.
inline constexpr detail::Bucket kSessionRotated = 10;
}  // namespace bucket

// In creation order.
inline constexpr std::array<std::string_view, 11> kBucketNames = {
    "metadata",       "users",           "groups",  "usernames", "policies",       "sessions",
    "session-access", "session-refresh", "secrets", "audit",     "session-rotated"};

inline constexpr std::string_view kSchemaVersionKey = "schema-version";
inline constexpr std::string_view kStoreClosed = "access-control store is closed";

namespace detail {

// A user record as handed out: without its password hash.
inline Result<User> DecodePublicUser(std::string_view json) {
  auto user = DecodeUserRecord(json);
  if (user) user->PasswordHash.clear();
  return user;
}

// The decoded records VerifyAccessFor reads on every authorised request.
struct DecodeCaches {
  static constexpr std::size_t kCapacity = 1024;
  DecodeCache<User> users{&DecodePublicUser, kCapacity};
  DecodeCache<Group> groups{&DecodeGroup, kCapacity};
  DecodeCache<Session> sessions{&DecodeSession, kCapacity};
  DecodeCache<Policy> policies{&DecodePolicy, kCapacity};
};

}  // namespace detail

struct Store::Private {
  // A stored JSON record decoded; a missing key is the not-exist error.
  template <typename T, typename Decode>
  static Result<T> Get(detail::Txn& txn, detail::Bucket b, std::string_view key, std::string_view what,
                       Decode decode) {
    auto raw = txn.Get(b, key);
    if (!raw) return std::move(raw).error();
    if (!*raw) return detail::NotExist(std::string(what) + " " + std::string(key) + ": not found");
    return decode(**raw);
  }
  static Result<store::User> ReadUser(detail::Txn& txn, std::string_view id) {
    return Get<store::User>(txn, bucket::kUsers, id, "user", detail::DecodeUserRecord);
  }
  static Result<Group> ReadGroup(detail::Txn& txn, std::string_view id) {
    return Get<Group>(txn, bucket::kGroups, id, "group", detail::DecodeGroup);
  }
  static Result<Session> ReadSession(detail::Txn& txn, std::string_view id) {
    return Get<Session>(txn, bucket::kSessions, id, "session", detail::DecodeSession);
  }
  static Result<Policy> ReadPolicy(detail::Txn& txn, std::string_view code) {
    return Get<Policy>(txn, bucket::kPolicies, code, "policy", detail::DecodePolicy);
  }
  // Get through a decode cache: the stored bytes are read in txn as always,
  // only their decoding is saved when they are the same as before.
  template <typename T>
  static Result<std::shared_ptr<const T>> GetCached(detail::Txn& txn, detail::Bucket b, std::string_view key,
                                                    std::string_view what, detail::DecodeCache<T>& cache) {
    auto raw = txn.GetView(b, key);
    if (!raw) return std::move(raw).error();
    if (!*raw) return detail::NotExist(std::string(what) + " " + std::string(key) + ": not found");
    return cache.Get(key, **raw);
  }

  static Status PutUser(detail::Txn& txn, store::User user);
  static Status PutSession(detail::Txn& txn, const Session& session);
  static PermissionSet EffectiveUserPermissions(detail::Txn& txn, const store::User& user);
  static bool PermissionsReduced(detail::Txn& txn, const PermissionSet& before, const PermissionSet& after);
  // Every live session of the user but `keep` (none when empty).
  static Status RevokeUserSessions(detail::Txn& txn, std::string_view userID, std::string_view keep = {});
  static Status PurgeExpiredSessions(detail::Txn& txn, foundation::clock::WallTime now);
  static void DeleteIndexes(detail::Txn& txn, const Session& session);
  // Ends the live session a replaced refresh token (by its hash) belonged
  // to; nothing when the hash is no such token.
  static Status RevokeRotated(Store& store, const std::string& hash);
  static Result<Session> VerifySession(Store& store, const std::string& hash, bool access,
                                       foundation::clock::WallTime now, store::User* user_out);
  // Whether the session of an access (or refresh) token is in force for
  // its stored user at `now`.
  static bool SessionLive(const Session& session, const store::User& user, bool access,
                          foundation::clock::WallTime now);
  static Result<std::string> TokenHash(std::string_view token);
  static Result<std::string> RandomToken();
  // Fresh access and refresh tokens in `out`, their hashes in out.Session.
  static Status NewTokens(SessionTokens& out);
  static Result<std::string> NormalizeUsername(std::string_view username);

  static Status Ready(const Store& s) {
    if (!s.db) return Error(std::string(kStoreClosed));
    return Ok();
  }
};

// Leading and trailing Unicode white space removed.
std::string_view TrimUnicodeSpace(std::string_view text);
// Unicode lower case (GLib); the text must be valid UTF-8.
std::string UnicodeLower(std::string_view text);
// Unicode case folding (GLib); the text must be valid UTF-8.
std::string UnicodeFold(std::string_view text);

}  // namespace lumora::access_control::store
