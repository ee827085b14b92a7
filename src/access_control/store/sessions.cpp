#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "access_control/store/capabilities.hpp"
#include "access_control/store/detail/internal.hpp"
#include "access_control/store/store.hpp"
#include "foundation/crypto/crypto.hpp"

namespace lumora::access_control::store {
namespace {

constexpr std::size_t kTokenBytes = 32;
// Replaced refresh tokens remembered per session. A client refreshes about
// every access-token lifetime while it is in use, so this covers hours of
// use; an older token is refused like any unknown one.
constexpr std::size_t kRotatedRefreshKept = 16;

store::User Public(store::User u) {
  u.PasswordHash.clear();
  return u;
}

}  // namespace

Result<std::string> Store::Private::RandomToken() {
  auto bytes = foundation::crypto::GenerateRandomBytes(kTokenBytes);
  if (!bytes) return bytes;
  return detail::EncodeRawURL(*bytes);
}

Status Store::Private::NewTokens(SessionTokens& out) {
  auto access = RandomToken();
  if (!access) return std::move(access).error();
  auto refresh = RandomToken();
  if (!refresh) return std::move(refresh).error();
  auto access_hash = TokenHash(*access);
  if (!access_hash) return std::move(access_hash).error();
  auto refresh_hash = TokenHash(*refresh);
  if (!refresh_hash) return std::move(refresh_hash).error();
  out.AccessToken = std::move(*access);
  out.RefreshToken = std::move(*refresh);
  out.Session.AccessHash = std::move(*access_hash);
  out.Session.RefreshHash = std::move(*refresh_hash);
  return Ok();
}

Result<std::string> Store::Private::TokenHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return Error("sha-256 failed");
  }
  return detail::EncodeRawURL(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Status Store::Private::PutSession(detail::Txn& txn, const Session& s) {
  LUMORA_TRY(txn.Put(bucket::kSessions, s.ID, detail::EncodeSession(s)));
  LUMORA_TRY(txn.Put(bucket::kSessionAccess, s.AccessHash, s.ID));
  for (const std::string& rotated : s.RotatedRefreshHashes) {
    LUMORA_TRY(txn.Put(bucket::kSessionRotated, rotated, s.ID));
  }
  return txn.Put(bucket::kSessionRefresh, s.RefreshHash, s.ID);
}

void Store::Private::DeleteIndexes(detail::Txn& txn, const Session& s) {
  // A missing index entry is no fault here: the session is being ended.
  if (!s.AccessHash.empty()) (void)txn.Del(bucket::kSessionAccess, s.AccessHash);
  if (!s.RefreshHash.empty()) (void)txn.Del(bucket::kSessionRefresh, s.RefreshHash);
  for (const std::string& rotated : s.RotatedRefreshHashes) (void)txn.Del(bucket::kSessionRotated, rotated);
}

Status Store::Private::RevokeRotated(Store& store, const std::string& hash) {
  bool known = false;
  LUMORA_TRY(store.db->View([&](detail::Txn& txn) -> Status {
    auto id = txn.Get(bucket::kSessionRotated, hash);
    if (!id) return std::move(id).error();
    known = id->has_value();
    return Ok();
  }));
  // Most refused tokens are simply unknown: no write for them.
  if (!known) return Ok();
  return store.db->Update([&](detail::Txn& txn) -> Status {
    auto id = txn.Get(bucket::kSessionRotated, hash);
    if (!id) return std::move(id).error();
    if (!*id) return Ok();
    auto s = ReadSession(txn, **id);
    if (!s) return std::move(s).error();
    const auto& rotated = s->RotatedRefreshHashes;
    if (s->Revoked || std::find(rotated.begin(), rotated.end(), hash) == rotated.end()) {
      (void)txn.Del(bucket::kSessionRotated, hash);
      return Ok();
    }
    s->Revoked = true;
    DeleteIndexes(txn, *s);
    return txn.Put(bucket::kSessions, s->ID, detail::EncodeSession(*s));
  });
}

Status Store::Private::RevokeUserSessions(detail::Txn& txn, std::string_view userID, std::string_view keep) {
  std::vector<Session> live;
  LUMORA_TRY(txn.ForEach(bucket::kSessions, [&](std::string_view, std::string_view v) -> Result<bool> {
    auto s = detail::DecodeSession(v);
    if (!s) return std::move(s).error();
    if (s->UserID == userID && !s->Revoked && (keep.empty() || s->ID != keep)) live.push_back(std::move(*s));
    return true;
  }));
  for (auto& s : live) {
    s.Revoked = true;
    DeleteIndexes(txn, s);
    LUMORA_TRY(txn.Put(bucket::kSessions, s.ID, detail::EncodeSession(s)));
  }
  return Ok();
}

Status Store::Private::PurgeExpiredSessions(detail::Txn& txn, foundation::clock::WallTime now) {
  std::vector<Session> dead;
  LUMORA_TRY(txn.ForEach(bucket::kSessions, [&](std::string_view, std::string_view v) -> Result<bool> {
    auto s = detail::DecodeSession(v);
    if (!s) return std::move(s).error();
    if (s->Revoked || s->ExpiresAt < now) dead.push_back(std::move(*s));
    return true;
  }));
  for (const auto& s : dead) {
    DeleteIndexes(txn, s);
    auto gone = txn.Del(bucket::kSessions, s.ID);
    if (!gone) return std::move(gone).error();
  }
  return Ok();
}

Result<SessionTokens> Store::CreateSession(std::string_view userID, bool remember,
                                           foundation::clock::WallTime now) {
  SessionTokens out;
  LUMORA_TRY(Private::NewTokens(out));
  Session& s = out.Session;
  s.ID = detail::NewUUID();
  s.UserID = std::string(userID);
  s.RememberMe = remember;
  s.CreatedAt = s.LastUsedAt = now;
  s.AccessExpiresAt = now + AccessTokenTTL;
  s.ExpiresAt = now + (remember ? std::chrono::duration_cast<std::chrono::minutes>(RememberRefreshTTL)
                                : std::chrono::duration_cast<std::chrono::minutes>(RefreshTokenTTL));

  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        auto user = Private::ReadUser(txn, userID);
        if (!user || !user->Enabled) return ErrInvalidCredentials;
        return Private::PutSession(txn, s);
      });
      !done) {
    return std::move(done).error();
  }
  return out;
}

bool Store::Private::SessionLive(const Session& s, const store::User& u, bool access,
                                 foundation::clock::WallTime now) {
  if (s.Revoked || !u.Enabled || now > s.ExpiresAt) return false;
  if (access && now > s.AccessExpiresAt) return false;
  return s.RememberMe || now - s.LastUsedAt <= UnrememberedIdleTTL;
}

Result<Session> Store::Private::VerifySession(Store& store, const std::string& hash, bool access,
                                              foundation::clock::WallTime now, store::User* user_out) {
  Session session;
  const Status st = store.db->View([&](detail::Txn& txn) -> Status {
    auto id = txn.Get(access ? bucket::kSessionAccess : bucket::kSessionRefresh, hash);
    if (!id || !*id) return ErrSessionExpired;
    auto s = ReadSession(txn, **id);
    if (!s) return ErrSessionExpired;
    auto u = ReadUser(txn, s->UserID);
    if (!u) return ErrSessionExpired;
    if (!SessionLive(*s, *u, access, now)) return ErrSessionExpired;
    session = std::move(*s);
    if (user_out != nullptr) *user_out = Public(std::move(*u));
    return Ok();
  });
  if (!st) return ErrSessionExpired;
  return session;
}

Result<std::pair<store::User, Session>> Store::VerifyAccess(std::string_view token,
                                                            foundation::clock::WallTime now) {
  auto hash = Private::TokenHash(token);
  if (!hash) return std::move(hash).error();
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  // Every authenticated request comes this way: the records are read in
  // this snapshot as always, their decoding comes from the caches.
  detail::DecodeCaches& caches = *caches_;
  std::optional<std::pair<store::User, Session>> out;
  const Status st = db->View([&](detail::Txn& txn) -> Status {
    auto id = txn.GetView(bucket::kSessionAccess, *hash);
    if (!id || !*id) return ErrSessionExpired;
    auto s = Private::GetCached(txn, bucket::kSessions, **id, "session", caches.sessions);
    if (!s) return ErrSessionExpired;
    auto u = Private::GetCached(txn, bucket::kUsers, (*s)->UserID, "user", caches.users);
    if (!u) return ErrSessionExpired;
    if (!Private::SessionLive(**s, **u, /*access=*/true, now)) return ErrSessionExpired;
    out.emplace(**u, **s);
    return Ok();
  });
  if (!st || !out) return ErrSessionExpired;
  return std::move(*out);
}

Result<Store::VerifiedAccess> Store::VerifyAccessFor(std::string_view token, std::string_view capability,
                                                     foundation::clock::WallTime now) {
  auto hash = Private::TokenHash(token);
  if (!hash) return std::move(hash).error();
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  detail::DecodeCaches& caches = *caches_;
  VerifiedAccess out;
  const Status st = db->View([&](detail::Txn& txn) -> Status {
    auto id = txn.GetView(bucket::kSessionAccess, *hash);
    if (!id || !*id) return ErrSessionExpired;
    auto s = Private::GetCached(txn, bucket::kSessions, **id, "session", caches.sessions);
    if (!s) return ErrSessionExpired;
    auto u = Private::GetCached(txn, bucket::kUsers, (*s)->UserID, "user", caches.users);
    if (!u) return ErrSessionExpired;
    if (!Private::SessionLive(**s, **u, /*access=*/true, now)) return ErrSessionExpired;
    // The same decision as Allowed, on the records of this snapshot.
    auto p = Private::GetCached(txn, bucket::kPolicies, capability, "policy", caches.policies);
    std::shared_ptr<const Group> group;
    if (!(*u)->GroupID.empty()) {
      if (auto g = Private::GetCached(txn, bucket::kGroups, (*u)->GroupID, "group", caches.groups)) {
        group = std::move(*g);
      }
    }
    out.Allowed = store::Allowed(**u, group.get(), p ? p->get() : nullptr, capability);
    out.User = std::move(*u);
    out.Session = std::move(*s);
    return Ok();
  });
  if (!st) return ErrSessionExpired;
  return out;
}

Result<std::pair<SessionTokens, store::User>> Store::Refresh(std::string_view token,
                                                             foundation::clock::WallTime now) {
  auto hash = Private::TokenHash(token);
  if (!hash) return std::move(hash).error();
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  auto verified = Private::VerifySession(*this, *hash, /*access=*/false, now, nullptr);
  if (!verified) {
    // A refresh token works once. Presented again after its refresh, it has
    // been copied: whoever holds the current one may not be the owner, so
    // the session ends for both.
    LUMORA_TRY(Private::RevokeRotated(*this, *hash));
    return std::move(verified).error();
  }

  const Session old = *verified;
  SessionTokens out;
  out.Session = old;
  LUMORA_TRY(Private::NewTokens(out));
  out.Session.AccessExpiresAt = now + AccessTokenTTL;
  out.Session.LastUsedAt = now;
  auto& rotated = out.Session.RotatedRefreshHashes;
  rotated.push_back(old.RefreshHash);
  if (rotated.size() > kRotatedRefreshKept) {
    rotated.erase(rotated.begin(), rotated.end() - static_cast<std::ptrdiff_t>(kRotatedRefreshKept));
  }

  store::User user;
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        auto current = Private::ReadSession(txn, old.ID);
        // Revoked or rotated since the check: a concurrent refresh has won.
        // Both presented the token before either replaced it (two tabs of
        // one browser), which is no sign of a copy: this one fails alone.
        if (!current || current->Revoked || current->RefreshHash != old.RefreshHash) return ErrSessionExpired;
        auto u = Private::ReadUser(txn, current->UserID);
        if (!u || !u->Enabled) return ErrSessionExpired;
        Private::DeleteIndexes(txn, old);
        LUMORA_TRY(Private::PutSession(txn, out.Session));
        user = Public(std::move(*u));
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  return std::make_pair(std::move(out), std::move(user));
}

Status Store::TouchSession(std::string_view id, foundation::clock::WallTime now) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  return db->Update([&](detail::Txn& txn) -> Status {
    auto s = Private::ReadSession(txn, id);
    if (!s) return std::move(s).error();
    s->LastUsedAt = now;
    // The record only: its index entries stay as they are (a revoked
    // session has none, and must not get them back).
    return txn.Put(bucket::kSessions, s->ID, detail::EncodeSession(*s));
  });
}

Status Store::RevokeSession(std::string_view id) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  return db->Update([&](detail::Txn& txn) -> Status {
    auto s = Private::ReadSession(txn, id);
    if (!s) return std::move(s).error();
    s->Revoked = true;
    Private::DeleteIndexes(txn, *s);
    return txn.Put(bucket::kSessions, s->ID, detail::EncodeSession(*s));
  });
}

Status Store::RevokeUserSessions(std::string_view userID) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  return db->Update([&](detail::Txn& txn) { return Private::RevokeUserSessions(txn, userID); });
}

Result<std::vector<Session>> Store::Sessions(std::string_view userID) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  std::vector<Session> out;
  if (Status done = db->View([&](detail::Txn& txn) -> Status {
        out.clear();
        return txn.ForEach(bucket::kSessions, [&](std::string_view, std::string_view v) -> Result<bool> {
          auto s = detail::DecodeSession(v);
          if (!s) return std::move(s).error();
          if (s->UserID == userID && !s->Revoked) {
            s->AccessHash.clear();
            s->RefreshHash.clear();
            s->RotatedRefreshHashes.clear();
            out.push_back(std::move(*s));
          }
          return true;
        });
      });
      !done) {
    return std::move(done).error();
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.LastUsedAt > b.LastUsedAt; });
  return out;
}

bool Store::SessionActive(std::string_view sessionID, std::string_view userID,
                          foundation::clock::WallTime now) {
  std::shared_lock lock(mu_);
  if (!Private::Ready(*this)) return false;
  bool active = false;
  (void)db->View([&](detail::Txn& txn) -> Status {
    auto s = Private::ReadSession(txn, sessionID);
    auto u = Private::ReadUser(txn, userID);
    active = s && u && s->UserID == userID && !s->Revoked && u->Enabled && now < s->ExpiresAt;
    return Ok();
  });
  return active;
}

}  // namespace lumora::access_control::store
