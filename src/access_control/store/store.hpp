#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_control/store/audit_folds.hpp"
#include "access_control/store/login_limiter.hpp"
#include "access_control/store/records.hpp"
#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"

// The access-control store: local users, groups, the username index, one
// policy per capability code, login sessions with their two token indexes,
// sealed secrets and the audit log, in one database file
// ("access-control.db") and one key file ("access-control.key") of the data
// directory.
//
// Thread contract: one Store per opened database, shared by pointer; every
// method may be called from any thread. Each operation is one or two
// transactions of the database and blocks the calling thread: call it from
// the blocking pool, never from an io thread. Password hashing never runs
// inside a transaction: the seeding of a new database and the normalisation
// of an older one hash before their write transaction begins.
namespace lumora::access_control::store {

namespace detail {
class Env;
class FileLock;
struct DecodeCaches;
}  // namespace detail

// Error values of the store. Callers compare against these (Error compares
// by text), never build the texts themselves.
inline const Error ErrInvalidCredentials{"invalid credentials"};
inline const Error ErrSessionExpired{"session expired"};
inline const Error ErrPermissionDenied{"permission denied"};
inline const Error ErrUserNotFound{"user not found"};
inline const Error ErrUsernameExists{"username already exists"};
inline const Error ErrGroupNotFound{"group not found"};
inline const Error ErrGroupInUse{"group still has members"};
// Authenticate's admission test refused the attempt when its password check
// was about to start; the password was not checked.
inline const Error ErrLoginRefused{"login attempt refused"};

// True for the platform's not-exist error: a missing record, secret or file.
bool IsNotExist(const Error& e);

// The form under which the store finds a user name: surrounding Unicode
// white space removed, lower-cased. An error for text that is not UTF-8.
// Callers that key anything by user name (the login limiter) use it, so
// that every spelling the store accepts for one account has one key.
Result<std::string> NormalizeUsername(std::string_view username);

// The schema this build writes.
inline constexpr std::uint64_t SchemaVersion = 2;

inline constexpr std::string_view kAdminUsername = "admin";

// The longest user name, in bytes of its normalised form.
inline constexpr std::size_t kMaxUsernameBytes = 64;

// Session lifetimes.
inline constexpr std::chrono::minutes AccessTokenTTL{15};
inline constexpr std::chrono::hours RefreshTokenTTL{24};
inline constexpr std::chrono::hours RememberRefreshTTL{24 * 365};
inline constexpr std::chrono::minutes UnrememberedIdleTTL{15};

// The most audit events kept.
inline constexpr std::size_t DefaultAuditLimit = 50000;

// The settings of the older single-password mode, used to seed a new
// database.
struct LegacyConfig {
  bool RequireAuth = false;
  // The older mode's password hash (bcrypt text); may be empty.
  std::string PasswordHash;
};

// How UpdateUserWithGroup treats the user's own permissions when the group
// changes.
inline constexpr std::string_view kModeKeep = "keep";
inline constexpr std::string_view kModeClear = "clear";

// Test and tuning knobs of Open; the defaults are the production values.
struct OpenOptions {
  std::shared_ptr<foundation::clock::Clock> clock;  // required
  std::chrono::milliseconds lock_wait{2000};
  // Flush every commit to stable storage. Tests that write thousands of
  // records turn it off; the data is then safe against a crash of the
  // process but not of the machine.
  bool durable = true;
  // Initial map size; it is doubled whenever a write finds it full.
  std::size_t map_size = 0;  // 0: sized for the audit cap
  // Runs in Authenticate between the password check and the write that
  // records the login, outside every transaction: the moment at which a
  // concurrent change must make the login fail. Tests only.
  std::function<void()> on_password_checked;
};

// The path of "access-control.db" inside dataPath.
std::string DatabasePath(const std::string& dataPath);

// The generated initial administrator password of the database in
// dataPath, for a process that does not hold the store open: opens the
// database read-only (shared lock, 2 s wait).
Result<std::string> ReadInitialAdminPassword(const std::string& dataPath,
                                             std::chrono::milliseconds lock_wait = std::chrono::seconds(2));

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens or creates, migrates and normalises the store in dataPath. A
  // failed open leaves no Store and, once the database was opened, has
  // closed it again; nothing of a failed initialisation remains.
  static Result<std::shared_ptr<Store>> Open(const std::string& dataPath, const LegacyConfig& legacy,
                                             OpenOptions options = {});

  // Closes the database once the running operations have ended; later
  // operations fail. Closing twice is a success.
  Status Close();

  const std::string& path() const { return path_; }

  // --- Policies ---------------------------------------------------------
  // The stored policy of every capability, in table order; the first
  // missing (not-exist error) or unreadable one ends the list.
  Result<std::vector<Policy>> Policies();
  // Validates all, then stores the given policies in one transaction; a
  // refused list changes nothing.
  Status SetPolicies(const std::vector<Policy>& policies);
  bool IsPublic(std::string_view capability);
  // Whether the caller (null: anonymous) holds the capability now.
  bool Allowed(const store::User* user, std::string_view capability);
  // Allowed for each capability, decided on one snapshot of the user, its
  // group and the policies (one read instead of one per capability).
  std::vector<bool> AllowedEach(const store::User* user, std::span<const std::string_view> capabilities);

  // --- Vault -------------------------------------------------------------
  Status PutSecret(std::string_view name, std::string_view plaintext);
  // A name never stored gives the not-exist error (IsNotExist).
  Result<std::string> Secret(std::string_view name);

  // --- Users and groups --------------------------------------------------
  Result<std::vector<store::User>> Users();
  Result<store::User> User(std::string_view id);
  Result<store::User> UserByUsername(std::string_view username);
  Result<store::User> CreateUserWithGroup(std::string_view username, std::string_view displayName,
                                          std::string_view password, const PermissionSet& permissions,
                                          std::string_view groupID);
  Result<store::User> UpdateUserWithGroup(std::string_view id, std::string_view displayName, bool enabled,
                                          const std::optional<PermissionSet>& permissions,
                                          const std::optional<std::string>& groupID, std::string_view mode);
  // Ends every session of the user but `keepSessionID` (none when empty).
  Status SetPassword(std::string_view id, std::string_view password, bool allowDefault,
                     std::string_view keepSessionID = {});
  // The enabled user of that name whose password this is. `admit`, when
  // given, is asked at the moment the password check starts (for an
  // argon2id hash once the check holds its hashing slot, after any wait for
  // one); false ends the attempt with ErrLoginRefused and checks nothing.
  // An unknown or disabled name is checked against a hash that no password
  // matches, with the same parameters and the same admission test, so that
  // it takes as long and fails with the same errors as a wrong password.
  Result<store::User> Authenticate(std::string_view username, std::string_view password,
                                   const std::function<bool()>& admit = {});
  Status DeleteUser(std::string_view id);
  Result<std::vector<Group>> Groups();
  Result<Group> SaveGroup(std::string_view id, std::string_view name, std::string_view description,
                          const PermissionSet& permissions);
  Status DeleteGroup(std::string_view id);
  bool DefaultCredentialsActive();
  bool InitialCredentialsActive();
  Result<std::string> InitialAdminPassword();

  // --- Sessions ------------------------------------------------------------
  Result<SessionTokens> CreateSession(std::string_view userID, bool remember,
                                      foundation::clock::WallTime now);
  Result<std::pair<store::User, Session>> VerifyAccess(std::string_view token,
                                                       foundation::clock::WallTime now);
  // VerifyAccess and Allowed(user, capability) in one read transaction: the
  // session, its user, the user's group and the capability's policy as they
  // are stored in one snapshot. Records whose stored bytes are unchanged
  // since an earlier call are not decoded again (the bytes are compared in
  // full, so every change is seen at once). Fails as VerifyAccess does.
  struct VerifiedAccess {
    std::shared_ptr<const store::User> User;  // without its password hash
    std::shared_ptr<const store::Session> Session;
    bool Allowed = false;  // whether the user holds the capability
  };
  Result<VerifiedAccess> VerifyAccessFor(std::string_view token, std::string_view capability,
                                         foundation::clock::WallTime now);
  // Replaces both tokens of the session of a valid refresh token. A refresh
  // token works once: one of the session's latest 16 replaced tokens
  // presented again revokes the session (it was copied), and fails with
  // ErrSessionExpired like every other refused token. Of two refreshes that
  // present one token at the same moment, the loser fails alone.
  Result<std::pair<SessionTokens, store::User>> Refresh(std::string_view token,
                                                        foundation::clock::WallTime now);
  Status TouchSession(std::string_view id, foundation::clock::WallTime now);
  Status RevokeSession(std::string_view id);
  Status RevokeUserSessions(std::string_view userID);
  // Not revoked sessions of the user, expired ones included, without
  // hashes, latest used first.
  Result<std::vector<Session>> Sessions(std::string_view userID);
  bool SessionActive(std::string_view sessionID, std::string_view userID, foundation::clock::WallTime now);

  // --- Audit log -----------------------------------------------------------
  // Whether an event is recorded by itself or may be folded with the
  // repeats of its kind (AuditFolds): refusals and the like, which a peer
  // can cause as fast as it sends requests.
  enum class AuditRepeat { kRecordEach, kFold };
  // Records the event, together with the summaries of the fold windows
  // that have ended; a folded event is recorded later, in its summary.
  Status RecordAudit(AuditEvent event, AuditRepeat repeat = AuditRepeat::kRecordEach);
  struct AuditPageResult {
    std::vector<AuditEvent> events;  // newest first
    std::size_t total = 0;           // events in the log
  };
  // A page size outside 1 to 100 becomes 25; a page below 1 counts as 1.
  Result<AuditPageResult> AuditPage(int page, int pageSize);
  Result<bool> DeleteAuditEvent(std::string_view id);
  Result<std::size_t> ClearAudit();

  // --- Login limiter (in memory; see login_limiter.hpp) ---------------------
  LoginLimitCheck CheckLoginLimit(std::string_view key, foundation::clock::SteadyTime now) {
    return loginLimits.CheckLoginLimit(key, now);
  }
  void RecordLoginFailure(std::string_view key, foundation::clock::SteadyTime now) {
    loginLimits.RecordLoginFailure(key, now);
  }
  void RecordLoginFailure(std::string_view peer, std::string_view key, foundation::clock::SteadyTime now) {
    loginLimits.RecordLoginFailure(peer, key, now);
  }
  void ResetLoginLimit(std::string_view key) { loginLimits.ResetLoginLimit(key); }
  LoginLimitCheck CheckAccountDelay(std::string_view account, foundation::clock::SteadyTime now) {
    return loginLimits.CheckAccountDelay(account, now);
  }
  void RecordAccountFailure(std::string_view account, foundation::clock::SteadyTime now) {
    loginLimits.RecordAccountFailure(account, now);
  }
  void ResetAccountDelay(std::string_view account) { loginLimits.ResetAccountDelay(account); }
  LoginLimiter& loginLimiter() { return loginLimits; }

  // The clock the store stamps its own times with.
  foundation::clock::Clock& Clock() { return *clock_; }

 private:
  struct Private;
  struct Opening;
  Store(std::unique_ptr<detail::Env> env, std::unique_ptr<detail::FileLock> lock, std::string key,
        std::string path, std::shared_ptr<foundation::clock::Clock> clock);
  // Writes the summaries of everything folded so far (nothing once
  // closed). Caller holds mu_.
  Status FlushAuditFoldsLocked();

  // Taken shared by every operation and exclusively by Close, so that the
  // database is never closed under a running transaction.
  mutable std::shared_mutex mu_;
  std::unique_ptr<detail::FileLock> lock_;
  std::unique_ptr<detail::Env> db;
  std::string masterKey;
  std::string path_;
  std::shared_ptr<foundation::clock::Clock> clock_;
  std::function<void()> on_password_checked_;
  std::unique_ptr<detail::DecodeCaches> caches_;
  // Starts empty at every open; never written to disk.
  LoginLimiter loginLimits;
  // The audit events folded so far; their summaries are written when their
  // windows end, when the log is read and when the store closes.
  AuditFolds auditFolds_;
};

}  // namespace lumora::access_control::store
