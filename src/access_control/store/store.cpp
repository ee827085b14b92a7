#include "access_control/store/store.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include "access_control/password/password.hpp"
#include "access_control/store/capabilities.hpp"
#include "access_control/store/detail/internal.hpp"
#include "access_control/store/detail/legacy_default.hpp"
#include "access_control/store/vault.hpp"
#include "foundation/crypto/crypto.hpp"

namespace lumora::access_control::store {
namespace {

constexpr std::string_view kNewerRuntime = "access-control database was created by a newer runtime";
constexpr std::string_view kInvalidSchema = "invalid access-control schema version";
constexpr std::string_view kVaultNotInitialized = "access-control vault is not initialized";
constexpr std::string_view kUnsupportedVault = "unsupported access-control vault version";
constexpr std::string_view kAdminDisplayName = "Administrator";
// The fixed start of every generated administrator password: one upper-case
// letter, one lower-case letter, one digit and one symbol, so that the
// random rest never has to be checked against the password rule.
constexpr std::string_view kInitialPasswordPrefix = "Lm7#";

// An audit event is a few hundred bytes; a map for the whole capped log with
// room for the users and sessions beside it. It grows when it fills.
constexpr std::size_t kInitialMapSize = std::size_t{128} << 20;
constexpr std::size_t kMaxMapSize = std::size_t{16} << 30;

std::string EncodeVersion(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::uint64_t DecodeVersion(std::string_view raw) {
  std::uint64_t v = 0;
  for (char c : raw) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

Result<std::string> NewInitialAdminPassword() {
  auto bytes = foundation::crypto::GenerateRandomBytes(32);
  if (!bytes) return bytes;
  return std::string(kInitialPasswordPrefix) + detail::EncodeRawURL(*bytes);
}

bool IsPlainStored(std::string_view hash) {
  return !hash.empty() && !hash.starts_with("$argon2id$") && !hash.starts_with("$2");
}

// What Open learns in its read transaction, so that every password hash it
// needs is computed before the write transaction begins.
struct Survey {
  bool has_schema = false;
  std::string schema_raw;
  std::optional<store::User> admin;
  // Users whose stored "hash" is the password in clear: id -> that text.
  std::map<std::string, std::string> plain;
};

// The hashes Open's write needs, made from the survey before it begins.
struct Seed {
  // The administrator's password is the factory default (checked on the
  // hash the write leaves, checked_admin_hash).
  bool admin_has_default = false;
  // A new database's administrator hash: the older settings' password or a
  // generated one, whose text is kept sealed in sealed_initial.
  std::string seeded_hash;
  std::string sealed_initial;
  // The hashes of the passwords an older database kept in clear, by user id.
  std::map<std::string, std::string> rehashed;
  std::string checked_admin_hash;
};

}  // namespace

bool IsNotExist(const Error& e) { return detail::IsNotExist(e); }

std::string DatabasePath(const std::string& dataPath) {
  return (std::filesystem::path(dataPath) / detail::kDatabaseFile).string();
}

Store::Store(std::unique_ptr<detail::Env> env, std::unique_ptr<detail::FileLock> lock, std::string key,
             std::string path, std::shared_ptr<foundation::clock::Clock> clock)
    : lock_(std::move(lock)),
      db(std::move(env)),
      masterKey(std::move(key)),
      path_(std::move(path)),
      clock_(std::move(clock)),
      caches_(std::make_unique<detail::DecodeCaches>()),
      loginLimits(*clock_) {}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::unique_lock lock(mu_);
  // The repeats counted so far are written while the database is open.
  Status flushed = FlushAuditFoldsLocked();
  db.reset();
  lock_.reset();
  return flushed;
}

// The steps of Open, in their order.
struct Store::Opening {
  // The data directory, its master key, the exclusive lock and the database.
  static Result<std::shared_ptr<Store>> OpenFiles(const std::string& dataPath, OpenOptions& options);
  // What the database holds before anything changes it.
  static Result<Survey> ReadSurvey(detail::Env& db);
  // The password hashes the write needs, made before its transaction.
  static Result<Seed> PrepareSeed(const Store& store, const Survey& survey, const LegacyConfig& legacy);
  // The write transaction: an existing database brought to this schema, or
  // a new one seeded; then the factory-default password check.
  static Status Write(detail::Env& db, Survey& survey, const Seed& seed, foundation::clock::WallTime now);
  // An existing database: policies added since, the schema version, the
  // passwords kept in clear replaced by their hashes.
  static Status Upgrade(detail::Txn& txn, Survey& survey, const Seed& seed);
  // A new database: the built-in administrator and the default policies.
  static Status SeedNew(detail::Txn& txn, const Seed& seed, foundation::clock::WallTime now);
  // The built-in administrator must change a factory-default password.
  static Status RequireDefaultPasswordChange(detail::Txn& txn, const Seed& seed);
};

Result<std::shared_ptr<Store>> Store::Open(const std::string& dataPath, const LegacyConfig& legacy,
                                           OpenOptions options) {
  auto opened = Opening::OpenFiles(dataPath, options);
  if (!opened) return std::move(opened).error();
  std::shared_ptr<Store> store = std::move(*opened);
  detail::Env& db = *store->db;

  auto survey = Opening::ReadSurvey(db);
  if (!survey) return std::move(survey).error();

  // A schema-1 database is copied once, before anything changes it. The
  // copy runs under this process's exclusive lock, so it shows exactly what
  // the survey read.
  if (survey->has_schema && survey->schema_raw.size() == 8 && DecodeVersion(survey->schema_raw) == 1) {
    LUMORA_TRY(detail::SnapshotInto(dataPath, [&](int fd) { return db.CopyTo(fd); }));
  }

  auto seed = Opening::PrepareSeed(*store, *survey, legacy);
  if (!seed) return std::move(seed).error();
  LUMORA_TRY(Opening::Write(db, *survey, *seed, store->clock_->WallNow()));
  return store;
}

Result<std::shared_ptr<Store>> Store::Opening::OpenFiles(const std::string& dataPath, OpenOptions& options) {
  if (!options.clock) return Fail("access-control store opened without a clock");
  LUMORA_TRY(detail::EnsureDir(dataPath));
  auto key = detail::LoadOrCreateMasterKey(dataPath);
  if (!key) return std::move(key).error();

  const std::string path = DatabasePath(dataPath);
  auto lock = detail::FileLock::Acquire(path, /*exclusive=*/true, /*create=*/true, options.lock_wait);
  if (!lock) return std::move(lock).error();
  detail::EnvOptions env_options;
  env_options.map_size = options.map_size != 0 ? options.map_size : kInitialMapSize;
  env_options.max_map_size = kMaxMapSize;
  env_options.no_sync = !options.durable;
  auto env = detail::Env::Open(path, kBucketNames, env_options);
  if (!env) return std::move(env).error();

  std::shared_ptr<Store> store(new Store(std::move(*env),
                                         std::make_unique<detail::FileLock>(std::move(*lock)),
                                         std::move(*key), path, options.clock));
  store->on_password_checked_ = std::move(options.on_password_checked);
  return store;
}

Result<Survey> Store::Opening::ReadSurvey(detail::Env& db) {
  Survey survey;
  if (Status done = db.View([&](detail::Txn& txn) -> Status {
        auto has_meta = db.Exists(txn, bucket::kMetadata);
        if (!has_meta) return std::move(has_meta).error();
        if (!*has_meta) return Ok();
        auto raw = txn.Get(bucket::kMetadata, kSchemaVersionKey);
        if (!raw) return std::move(raw).error();
        if (!*raw) return Ok();
        survey.has_schema = true;
        survey.schema_raw = **raw;
        auto has_users = db.Exists(txn, bucket::kUsers);
        auto has_names = db.Exists(txn, bucket::kUsernames);
        if (!has_users || !has_names || !*has_users || !*has_names) return Ok();
        auto id = txn.Get(bucket::kUsernames, kAdminUsername);
        if (id && *id) {
          auto admin = Private::ReadUser(txn, **id);
          if (admin) survey.admin = std::move(*admin);
        }
        return txn.ForEach(bucket::kUsers, [&](std::string_view, std::string_view v) -> Result<bool> {
          auto u = detail::DecodeUserRecord(v);
          if (u && IsPlainStored(u->PasswordHash)) survey.plain[u->ID] = u->PasswordHash;
          return true;
        });
      });
      !done) {
    return std::move(done).error();
  }
  return survey;
}

Result<Seed> Store::Opening::PrepareSeed(const Store& store, const Survey& survey,
                                         const LegacyConfig& legacy) {
  const std::string_view legacy_default = detail::kLegacyDefaultPassword;
  Seed seed;
  if (survey.has_schema) {
    if (survey.admin && survey.admin->BuiltIn && !survey.admin->MustChangePassword) {
      seed.admin_has_default = password::VerifyPassword(survey.admin->PasswordHash, legacy_default).valid;
    }
  } else if (legacy.RequireAuth && !legacy.PasswordHash.empty()) {
    seed.seeded_hash = legacy.PasswordHash;
    seed.admin_has_default = password::VerifyPassword(seed.seeded_hash, legacy_default).valid;
  } else {
    auto password = NewInitialAdminPassword();
    if (!password) return std::move(password).error();
    auto hash = password::HashPassword(*password);
    if (!hash) return std::move(hash).error();
    auto sealed = sealSecret(store.masterKey, kSecretInitialAdminPassword, *password);
    if (!sealed) return std::move(sealed).error();
    seed.seeded_hash = std::move(*hash);
    seed.sealed_initial = std::move(*sealed);
  }
  // Passwords that an older database kept in clear become hashes now.
  for (const auto& [id, plain] : survey.plain) {
    auto hash = password::HashPassword(plain);
    if (!hash) return std::move(hash).error();
    seed.rehashed[id] = std::move(*hash);
  }

  // The administrator's hash as the write leaves it, for which the
  // factory-default check above holds.
  seed.checked_admin_hash = seed.seeded_hash;
  if (survey.admin) {
    auto it = seed.rehashed.find(survey.admin->ID);
    seed.checked_admin_hash = it != seed.rehashed.end() ? it->second : survey.admin->PasswordHash;
  }
  return seed;
}

Status Store::Opening::Write(detail::Env& db, Survey& survey, const Seed& seed,
                             foundation::clock::WallTime now) {
  return db.Update([&](detail::Txn& txn) -> Status {
    LUMORA_TRY(db.CreateBuckets(txn));
    auto raw = txn.Get(bucket::kMetadata, kSchemaVersionKey);
    if (!raw) return std::move(raw).error();
    if (*raw) {
      if ((*raw)->size() != 8) return Error(std::string(kInvalidSchema));
      if (DecodeVersion(**raw) > SchemaVersion) return Error(std::string(kNewerRuntime));
      LUMORA_TRY(Upgrade(txn, survey, seed));
    } else {
      LUMORA_TRY(SeedNew(txn, seed, now));
    }
    LUMORA_TRY(RequireDefaultPasswordChange(txn, seed));
    if (survey.has_schema) LUMORA_TRY(Private::PurgeExpiredSessions(txn, now));
    return Ok();
  });
}

Status Store::Opening::Upgrade(detail::Txn& txn, Survey& survey, const Seed& seed) {
  for (const auto& p : DefaultPolicies(true)) {
    auto existing = txn.Get(bucket::kPolicies, p.Capability);
    if (!existing) return std::move(existing).error();
    if (!*existing) LUMORA_TRY(txn.Put(bucket::kPolicies, p.Capability, detail::EncodePolicy(p)));
  }
  LUMORA_TRY(txn.Put(bucket::kMetadata, kSchemaVersionKey, EncodeVersion(SchemaVersion)));
  for (const auto& [id, hash] : seed.rehashed) {
    auto u = Private::ReadUser(txn, id);
    if (!u || u->PasswordHash != survey.plain[id]) continue;
    u->PasswordHash = hash;
    LUMORA_TRY(Private::PutUser(txn, std::move(*u)));
  }
  return Ok();
}

Status Store::Opening::SeedNew(detail::Txn& txn, const Seed& seed, foundation::clock::WallTime now) {
  store::User admin;
  admin.ID = detail::NewUUID();
  admin.Username = std::string(kAdminUsername);
  admin.DisplayName = std::string(kAdminDisplayName);
  admin.Enabled = true;
  admin.Permissions = AllPermissions();
  admin.CreatedAt = admin.UpdatedAt = now;
  admin.BuiltIn = true;
  admin.PasswordHash = seed.seeded_hash;
  if (!seed.sealed_initial.empty()) {
    LUMORA_TRY(txn.Put(bucket::kSecrets, kSecretInitialAdminPassword, seed.sealed_initial));
  }
  LUMORA_TRY(Private::PutUser(txn, admin));
  // Protected whatever the older mode said: a new device opens nothing to
  // anonymous callers until its owner chooses so.
  for (const auto& p : DefaultPolicies(true)) {
    LUMORA_TRY(txn.Put(bucket::kPolicies, p.Capability, detail::EncodePolicy(p)));
  }
  return txn.Put(bucket::kMetadata, kSchemaVersionKey, EncodeVersion(SchemaVersion));
}

Status Store::Opening::RequireDefaultPasswordChange(detail::Txn& txn, const Seed& seed) {
  auto admin_id = txn.Get(bucket::kUsernames, kAdminUsername);
  if (!admin_id) return std::move(admin_id).error();
  if (!*admin_id) return ErrUserNotFound;
  auto admin = Private::ReadUser(txn, **admin_id);
  if (!admin) return std::move(admin).error();
  if (admin->BuiltIn && !admin->MustChangePassword) {
    const bool is_default =
        admin->PasswordHash == seed.checked_admin_hash
            ? seed.admin_has_default
            : password::VerifyPassword(admin->PasswordHash, detail::kLegacyDefaultPassword).valid;
    if (is_default) {
      admin->MustChangePassword = true;
      LUMORA_TRY(Private::PutUser(txn, std::move(*admin)));
    }
  }
  return Ok();
}

// --- Policies ---------------------------------------------------------------

Result<std::vector<Policy>> Store::Policies() {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  std::vector<Policy> out;
  if (Status done = db->View([&](detail::Txn& txn) -> Status {
        out.clear();
        for (const auto& d : CapabilityDefinitions) {
          auto p = Private::ReadPolicy(txn, d.Code);
          if (!p) return std::move(p).error();
          out.push_back(std::move(*p));
        }
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  return out;
}

Status Store::SetPolicies(const std::vector<Policy>& policies) {
  auto valid = PoliciesToStore(policies);
  if (!valid) return std::move(valid).error();
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  return db->Update([&](detail::Txn& txn) -> Status {
    for (const auto& p : *valid)
      LUMORA_TRY(txn.Put(bucket::kPolicies, p.Capability, detail::EncodePolicy(p)));
    return Ok();
  });
}

bool Store::IsPublic(std::string_view capability) {
  std::shared_lock lock(mu_);
  if (!Private::Ready(*this)) return false;
  bool pub = false;
  (void)db->View([&](detail::Txn& txn) -> Status {
    auto p = Private::ReadPolicy(txn, capability);
    pub = p && p->Public;
    return Ok();
  });
  return pub;
}

bool Store::Allowed(const store::User* user, std::string_view capability) {
  // Only the id of the record passed in counts: the decision is made on the
  // user, group and policy as they are now, in one snapshot.
  const std::string_view one[] = {capability};
  return AllowedEach(user, one).front();
}

std::vector<bool> Store::AllowedEach(const store::User* user,
                                     std::span<const std::string_view> capabilities) {
  std::vector<bool> allowed(capabilities.size(), false);
  std::shared_lock lock(mu_);
  if (!Private::Ready(*this)) return allowed;
  detail::DecodeCaches& caches = *caches_;
  // Read through the decode caches: a page asks this for many codes on
  // every request, and the records rarely change between two requests.
  (void)db->View([&](detail::Txn& txn) -> Status {
    std::shared_ptr<const store::User> current;
    std::shared_ptr<const Group> group;
    if (user != nullptr) {
      auto read = Private::GetCached(txn, bucket::kUsers, user->ID, "user", caches.users);
      if (!read) return Ok();
      current = std::move(*read);
      if (!current->GroupID.empty()) {
        if (auto g = Private::GetCached(txn, bucket::kGroups, current->GroupID, "group", caches.groups))
          group = std::move(*g);
      }
    }
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
      auto p = Private::GetCached(txn, bucket::kPolicies, capabilities[i], "policy", caches.policies);
      const Policy* policy = p ? p->get() : nullptr;
      allowed[i] = current ? store::Allowed(*current, group.get(), policy, capabilities[i])
                           : AllowedAnonymous(policy, capabilities[i]);
    }
    return Ok();
  });
  return allowed;
}

// --- Vault -------------------------------------------------------------------

Status Store::PutSecret(std::string_view name, std::string_view plaintext) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  auto sealed = sealSecret(masterKey, name, plaintext);
  if (!sealed) return std::move(sealed).error();
  return db->Update([&](detail::Txn& txn) { return txn.Put(bucket::kSecrets, name, *sealed); });
}

Result<std::string> Store::Secret(std::string_view name) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  std::optional<std::string> payload;
  if (Status done = db->View([&](detail::Txn& txn) -> Status {
        auto raw = txn.Get(bucket::kSecrets, name);
        if (!raw) return std::move(raw).error();
        payload = std::move(*raw);
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  if (!payload) return detail::NotExist("secret " + std::string(name) + ": not found");
  return OpenSecret(masterKey, name, *payload);
}

bool Store::InitialCredentialsActive() {
  std::shared_lock lock(mu_);
  if (!Private::Ready(*this)) return false;
  bool present = false;
  (void)db->View([&](detail::Txn& txn) -> Status {
    auto raw = txn.Get(bucket::kSecrets, kSecretInitialAdminPassword);
    present = raw && raw->has_value();
    return Ok();
  });
  return present;
}

Result<std::string> Store::InitialAdminPassword() { return Secret(kSecretInitialAdminPassword); }

Result<std::string> ReadInitialAdminPassword(const std::string& dataPath,
                                             std::chrono::milliseconds lock_wait) {
  auto key = detail::ReadMasterKey(dataPath);
  if (!key) return std::move(key).error();
  const std::string path = DatabasePath(dataPath);
  auto lock = detail::FileLock::Acquire(path, /*exclusive=*/false, /*create=*/false, lock_wait);
  if (!lock) return std::move(lock).error();
  detail::EnvOptions options;
  options.read_only = true;
  auto env = detail::Env::Open(path, kBucketNames, options);
  if (!env) return std::move(env).error();
  std::optional<std::string> payload;
  if (Status done = (*env)->View([&](detail::Txn& txn) -> Status {
        auto meta = (*env)->Exists(txn, bucket::kMetadata);
        if (!meta) return std::move(meta).error();
        auto secrets = (*env)->Exists(txn, bucket::kSecrets);
        if (!secrets) return std::move(secrets).error();
        if (!*meta || !*secrets) return Error(std::string(kVaultNotInitialized));
        auto raw = txn.Get(bucket::kMetadata, kSchemaVersionKey);
        if (!raw) return std::move(raw).error();
        if (!*raw || (*raw)->size() != 8 || DecodeVersion(**raw) > SchemaVersion) {
          return Error(std::string(kUnsupportedVault));
        }
        auto sealed = txn.Get(bucket::kSecrets, kSecretInitialAdminPassword);
        if (!sealed) return std::move(sealed).error();
        payload = std::move(*sealed);
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  if (!payload) return detail::NotExist("secret " + std::string(kSecretInitialAdminPassword) + ": not found");
  return OpenSecret(*key, kSecretInitialAdminPassword, *payload);
}

}  // namespace lumora::access_control::store
