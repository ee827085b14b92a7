#include <algorithm>
#include <map>
#include <mutex>

#include "access_control/password/password.hpp"
#include "access_control/store/capabilities.hpp"
#include "access_control/store/detail/internal.hpp"
#include "access_control/store/detail/legacy_default.hpp"
#include "access_control/store/store.hpp"
#include "access_control/store/vault.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/text/text.hpp"

namespace lumora::access_control::store {
namespace {

constexpr std::size_t kMaxGroupName = 100;
constexpr std::size_t kMaxGroupDescription = 1000;
constexpr std::size_t kMaxGroups = 128;

constexpr std::string_view kInvalidUsername = "invalid username";
constexpr std::string_view kInvalidGroup = "invalid group";
constexpr std::string_view kBuiltInGroup = "built-in administrator cannot inherit a group";
constexpr std::string_view kChooseMode = "choose keep or clear for individual permissions";
constexpr std::string_view kBuiltInDelete = "built-in administrator cannot be deleted";
constexpr std::string_view kTooManyGroups = "too many local groups";
constexpr std::string_view kGroupNameExists = "group name already exists";

// The form handed out: never the hash.
store::User Public(store::User u) {
  u.PasswordHash.clear();
  return u;
}

// A display text as it is stored: trimmed, and valid UTF-8 so that it can
// always be written as JSON.
std::string CleanText(std::string_view text) { return foundation::text::ToValidUtf8(TrimUnicodeSpace(text)); }

// Code points a user or group name must not hold: they would change how the
// name, or the text after it, looks in a log, a terminal or a page, so that
// one name could pass for another ("admin" followed by a zero-width space).
bool ForbiddenInName(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;  // C0, DEL, C1
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
      c == 0x061C) {
    return true;  // bidirectional embeddings, overrides, isolates and marks
  }
  return (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;  // zero-width characters
}

// The one check of the characters of every user and group name that is
// created or renamed: valid UTF-8 and nothing ForbiddenInName refuses.
bool NameCharactersValid(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    const foundation::text::DecodedRune rune = foundation::text::DecodeRune(name, at);
    if (!rune.valid || ForbiddenInName(rune.code_point)) return false;
    at += rune.length;
  }
  return true;
}

// A well-formed hash with the current parameters of a password nobody
// knows: an unknown or disabled name is checked against it, so that the
// answer takes as long as for a wrong password of an existing account.
const std::string& DummyPasswordHash() {
  static const std::string hash = [] {
    auto secret = foundation::crypto::GenerateRandomBytes(password::argonKeyLength);
    auto made = password::HashPassword(secret ? *secret : std::string("unknown account"));
    return made ? *made : std::string();
  }();
  return hash;
}

Status ValidateUserGroup(detail::Txn& txn, const store::User& user, std::string_view groupID) {
  if (groupID.empty()) return Ok();
  if (user.BuiltIn) return Error(std::string(kBuiltInGroup));
  auto g = txn.Get(bucket::kGroups, groupID);
  if (!g) return std::move(g).error();
  if (!*g) return ErrGroupNotFound;
  return Ok();
}

}  // namespace

Result<std::string> NormalizeUsername(std::string_view username) {
  if (!foundation::text::IsValidUtf8(username)) return Error(std::string(kInvalidUsername));
  return UnicodeLower(TrimUnicodeSpace(username));
}

Result<std::string> Store::Private::NormalizeUsername(std::string_view username) {
  return store::NormalizeUsername(username);
}

Status Store::Private::PutUser(detail::Txn& txn, store::User user) {
  if (auto n = NormalizeUsername(user.Username)) user.Username = std::move(*n);
  LUMORA_TRY(txn.Put(bucket::kUsers, user.ID, detail::EncodeUserRecord(user)));
  return txn.Put(bucket::kUsernames, user.Username, user.ID);
}

PermissionSet Store::Private::EffectiveUserPermissions(detail::Txn& txn, const store::User& user) {
  if (user.GroupID.empty()) return effectiveUserPermissions(user, nullptr);
  auto g = ReadGroup(txn, user.GroupID);
  return effectiveUserPermissions(user, g ? &*g : nullptr);
}

bool Store::Private::PermissionsReduced(detail::Txn& txn, const PermissionSet& before,
                                        const PermissionSet& after) {
  return permissionsReduced(before, after, [&](std::string_view code) {
    auto p = ReadPolicy(txn, code);
    return p && p->Public;
  });
}

Result<std::vector<store::User>> Store::Users() {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  std::vector<store::User> out;
  if (Status done = db->View([&](detail::Txn& txn) -> Status {
        out.clear();
        return txn.ForEach(bucket::kUsers, [&](std::string_view, std::string_view v) -> Result<bool> {
          auto u = detail::DecodeUserRecord(v);
          if (!u) return std::move(u).error();
          out.push_back(Public(std::move(*u)));
          return true;
        });
      });
      !done) {
    return std::move(done).error();
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Username < b.Username; });
  return out;
}

Result<store::User> Store::User(std::string_view id) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  store::User out;
  const Status st = db->View([&](detail::Txn& txn) -> Status {
    auto u = Private::ReadUser(txn, id);
    if (!u) return std::move(u).error();
    out = Public(std::move(*u));
    return Ok();
  });
  if (!st) return ErrUserNotFound;
  return out;
}

Result<store::User> Store::UserByUsername(std::string_view username) {
  auto name = Private::NormalizeUsername(username);
  if (!name) return ErrUserNotFound;
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  store::User out;
  if (Status done = db->View([&](detail::Txn& txn) -> Status {
        auto id = txn.Get(bucket::kUsernames, *name);
        if (!id) return std::move(id).error();
        if (!*id) return ErrUserNotFound;
        auto u = Private::ReadUser(txn, **id);
        if (!u) return std::move(u).error();
        out = Public(std::move(*u));
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  return out;
}

Result<store::User> Store::CreateUserWithGroup(std::string_view username, std::string_view displayName,
                                               std::string_view password, const PermissionSet& permissions,
                                               std::string_view groupID) {
  auto name = Private::NormalizeUsername(username);
  if (!name) return std::move(name).error();
  if (name->empty() || name->size() > kMaxUsernameBytes || !NameCharactersValid(*name)) {
    return Error(std::string(kInvalidUsername));
  }
  LUMORA_TRY(password::ValidatePassword(password));
  auto hash = password::HashPassword(password);
  if (!hash) return std::move(hash).error();

  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  store::User record;
  record.ID = detail::NewUUID();
  record.Username = *name;
  record.DisplayName = CleanText(displayName);
  record.Enabled = true;
  record.Permissions = sanitizePermissions(permissions);
  record.CreatedAt = record.UpdatedAt = clock_->WallNow();
  record.PasswordHash = std::move(*hash);
  record.GroupID = std::string(groupID);
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        LUMORA_TRY(ValidateUserGroup(txn, record, groupID));
        auto taken = txn.Get(bucket::kUsernames, record.Username);
        if (!taken) return std::move(taken).error();
        if (*taken) return ErrUsernameExists;
        return Private::PutUser(txn, record);
      });
      !done) {
    return std::move(done).error();
  }
  return Public(std::move(record));
}

Result<store::User> Store::UpdateUserWithGroup(std::string_view id, std::string_view displayName,
                                               bool enabled, const std::optional<PermissionSet>& permissions,
                                               const std::optional<std::string>& groupID,
                                               std::string_view mode) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  const auto now = clock_->WallNow();
  store::User written;
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        auto read = Private::ReadUser(txn, id);
        if (!read) return ErrUserNotFound;
        store::User user = std::move(*read);
        const PermissionSet before = Private::EffectiveUserPermissions(txn, user);
        PermissionSet perms = permissions.value_or(PermissionSet{});
        if (groupID && *groupID != user.GroupID) {
          LUMORA_TRY(ValidateUserGroup(txn, user, *groupID));
          if (mode != kModeKeep && mode != kModeClear) return Error(std::string(kChooseMode));
          if (mode == kModeClear) perms.clear();
          user.GroupID = *groupID;
        }
        bool now_enabled = enabled;
        if (user.BuiltIn) {
          now_enabled = true;
          perms[std::string(kCapabilityAccessControlManage)] = true;
        }
        user.DisplayName = CleanText(displayName);
        user.Enabled = now_enabled;
        user.Permissions = sanitizePermissions(perms);
        user.UpdatedAt = now;
        LUMORA_TRY(Private::PutUser(txn, user));
        const PermissionSet after = Private::EffectiveUserPermissions(txn, user);
        if (!user.Enabled || Private::PermissionsReduced(txn, before, after)) {
          LUMORA_TRY(Private::RevokeUserSessions(txn, user.ID));
        }
        written = Public(std::move(user));
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  return written;
}

Status Store::SetPassword(std::string_view id, std::string_view password, bool allowDefault,
                          std::string_view keepSessionID) {
  if (!allowDefault) LUMORA_TRY(password::ValidatePassword(password));
  auto hash = password::HashPassword(password);
  if (!hash) return std::move(hash).error();
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  const auto now = clock_->WallNow();
  return db->Update([&](detail::Txn& txn) -> Status {
    auto user = Private::ReadUser(txn, id);
    if (!user) return ErrUserNotFound;
    user->PasswordHash = *hash;
    user->MustChangePassword = user->BuiltIn && password == detail::kLegacyDefaultPassword;
    user->UpdatedAt = now;
    LUMORA_TRY(Private::PutUser(txn, *user));
    if (user->BuiltIn) {
      auto gone = txn.Del(bucket::kSecrets, kSecretInitialAdminPassword);
      if (!gone) return std::move(gone).error();
    }
    return Private::RevokeUserSessions(txn, user->ID, keepSessionID);
  });
}

Result<store::User> Store::Authenticate(std::string_view username, std::string_view password,
                                        const std::function<bool()>& admit) {
  auto name = Private::NormalizeUsername(username);
  if (!name) return ErrInvalidCredentials;
  store::User found;
  bool known = false;
  {
    std::shared_lock lock(mu_);
    LUMORA_TRY(Private::Ready(*this));
    const Status st = db->View([&](detail::Txn& txn) -> Status {
      auto id = txn.Get(bucket::kUsernames, *name);
      if (!id || !*id) return ErrInvalidCredentials;
      auto u = Private::ReadUser(txn, **id);
      if (!u) return ErrInvalidCredentials;
      found = std::move(*u);
      return Ok();
    });
    known = st && found.Enabled;
  }
  if (!known) {
    // The same work and the same answers as a wrong password: the time
    // taken does not tell which names exist.
    const auto check = password::VerifyPassword(DummyPasswordHash(), password, admit);
    if (check.refused) return ErrLoginRefused;
    return ErrInvalidCredentials;
  }

  // The slow part runs outside every transaction (and outside the close
  // lock, so that a flood of logins never holds up a Close).
  const auto check = password::VerifyPassword(found.PasswordHash, password, admit);
  if (check.refused) return ErrLoginRefused;
  if (!check.valid) return ErrInvalidCredentials;
  const std::string original = found.PasswordHash;
  std::string stored = original;
  if (check.needsRehash) {
    auto fresh = password::HashPassword(password);
    if (!fresh) return std::move(fresh).error();
    stored = std::move(*fresh);
  }
  if (on_password_checked_) on_password_checked_();

  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  const auto now = clock_->WallNow();
  store::User written;
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        auto user = Private::ReadUser(txn, found.ID);
        // Disabled or given a new password since the check: this login fails.
        if (!user || !user->Enabled || user->PasswordHash != original) return ErrInvalidCredentials;
        user->PasswordHash = stored;
        user->LastLoginAt = now;
        user->UpdatedAt = now;
        LUMORA_TRY(Private::PutUser(txn, *user));
        written = Public(std::move(*user));
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  return written;
}

Status Store::DeleteUser(std::string_view id) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  return db->Update([&](detail::Txn& txn) -> Status {
    auto user = Private::ReadUser(txn, id);
    if (!user) return ErrUserNotFound;
    if (user->BuiltIn) return Error(std::string(kBuiltInDelete));
    LUMORA_TRY(Private::RevokeUserSessions(txn, user->ID));
    auto gone = txn.Del(bucket::kUsers, user->ID);
    if (!gone) return std::move(gone).error();
    auto name = Private::NormalizeUsername(user->Username);
    auto unindexed = txn.Del(bucket::kUsernames, name ? *name : user->Username);
    if (!unindexed) return std::move(unindexed).error();
    return Ok();
  });
}

Result<std::vector<Group>> Store::Groups() {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  std::vector<Group> out;
  if (Status done = db->View([&](detail::Txn& txn) -> Status {
        out.clear();
        std::map<std::string, std::int64_t> members;
        LUMORA_TRY(txn.ForEach(bucket::kUsers, [&](std::string_view, std::string_view v) -> Result<bool> {
          auto u = detail::DecodeUserRecord(v);
          if (!u) return std::move(u).error();
          if (!u->GroupID.empty()) ++members[u->GroupID];
          return true;
        }));
        return txn.ForEach(bucket::kGroups, [&](std::string_view, std::string_view v) -> Result<bool> {
          auto g = detail::DecodeGroup(v);
          if (!g) return std::move(g).error();
          auto it = members.find(g->ID);
          g->MemberCount = it == members.end() ? 0 : it->second;
          out.push_back(std::move(*g));
          return true;
        });
      });
      !done) {
    return std::move(done).error();
  }
  std::sort(out.begin(), out.end(),
            [](const Group& a, const Group& b) { return UnicodeLower(a.Name) < UnicodeLower(b.Name); });
  return out;
}

Result<Group> Store::SaveGroup(std::string_view id, std::string_view name, std::string_view description,
                               const PermissionSet& permissions) {
  if (!foundation::text::IsValidUtf8(name) || !foundation::text::IsValidUtf8(description))
    return Error(std::string(kInvalidGroup));
  const std::string_view trimmed_name = TrimUnicodeSpace(name);
  const std::string_view trimmed_description = TrimUnicodeSpace(description);
  if (trimmed_name.empty() || trimmed_name.size() > kMaxGroupName || !NameCharactersValid(trimmed_name) ||
      trimmed_description.size() > kMaxGroupDescription) {
    return Error(std::string(kInvalidGroup));
  }
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  Group group;
  group.Name = std::string(trimmed_name);
  group.Description = std::string(trimmed_description);
  group.Permissions = sanitizePermissions(permissions);
  group.UpdatedAt = clock_->WallNow();
  const std::string folded = UnicodeFold(group.Name);
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        if (!id.empty()) {
          auto existing = Private::ReadGroup(txn, id);
          if (!existing) return ErrGroupNotFound;
          group.ID = std::string(id);
          group.CreatedAt = existing->CreatedAt;
        } else {
          auto count = txn.Count(bucket::kGroups);
          if (!count) return std::move(count).error();
          if (*count >= kMaxGroups) return Error(std::string(kTooManyGroups));
          group.ID = detail::NewUUID();
          group.CreatedAt = group.UpdatedAt;
        }
        bool duplicate = false;
        LUMORA_TRY(txn.ForEach(bucket::kGroups, [&](std::string_view, std::string_view v) -> Result<bool> {
          auto other = detail::DecodeGroup(v);
          if (!other) return std::move(other).error();
          if (other->ID != group.ID && UnicodeFold(other->Name) == folded) duplicate = true;
          return !duplicate;
        }));
        if (duplicate) return Error(std::string(kGroupNameExists));
        std::map<std::string, PermissionSet> before;
        LUMORA_TRY(txn.ForEach(bucket::kUsers, [&](std::string_view, std::string_view v) -> Result<bool> {
          auto u = detail::DecodeUserRecord(v);
          if (!u) return std::move(u).error();
          if (u->GroupID == group.ID) before[u->ID] = Private::EffectiveUserPermissions(txn, *u);
          return true;
        }));
        LUMORA_TRY(txn.Put(bucket::kGroups, group.ID, detail::EncodeGroup(group)));
        for (const auto& [user_id, perms] : before) {
          auto u = Private::ReadUser(txn, user_id);
          if (!u) return std::move(u).error();
          if (Private::PermissionsReduced(txn, perms, Private::EffectiveUserPermissions(txn, *u))) {
            LUMORA_TRY(Private::RevokeUserSessions(txn, user_id));
          }
        }
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  return group;
}

Status Store::DeleteGroup(std::string_view id) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  return db->Update([&](detail::Txn& txn) -> Status {
    auto g = txn.Get(bucket::kGroups, id);
    if (!g) return std::move(g).error();
    if (!*g) return ErrGroupNotFound;
    bool in_use = false;
    LUMORA_TRY(txn.ForEach(bucket::kUsers, [&](std::string_view, std::string_view v) -> Result<bool> {
      auto u = detail::DecodeUserRecord(v);
      if (!u) return std::move(u).error();
      if (u->GroupID == id) in_use = true;
      return true;
    }));
    if (in_use) return ErrGroupInUse;
    auto gone = txn.Del(bucket::kGroups, id);
    if (!gone) return std::move(gone).error();
    return Ok();
  });
}

bool Store::DefaultCredentialsActive() {
  auto admin = UserByUsername(kAdminUsername);
  if (!admin) return false;
  std::string hash;
  {
    std::shared_lock lock(mu_);
    if (!Private::Ready(*this)) return false;
    const Status st = db->View([&](detail::Txn& txn) -> Status {
      auto u = Private::ReadUser(txn, admin->ID);
      if (!u) return std::move(u).error();
      hash = std::move(u->PasswordHash);
      return Ok();
    });
    if (!st) return false;
  }
  return password::VerifyPassword(hash, detail::kLegacyDefaultPassword).valid;
}

}  // namespace lumora::access_control::store
