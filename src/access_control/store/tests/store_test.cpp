#include "access_control/store/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access_control/password/detail/gate.hpp"
#include "access_control/password/password.hpp"
#include "access_control/store/capabilities.hpp"
#include "access_control/store/detail/internal.hpp"
#include "access_control/store/vault.hpp"
#include "foundation/crypto/crypto.hpp"
#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::access_control::store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kGoodPassword = "Correct-horse-9";
constexpr std::string_view kOtherPassword = "Another-pass-42";

template <typename T>
Status AsStatus(const Result<T>& r) {
  if (r) return Ok();
  return r.error();
}

int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::uint64_t Version(std::string_view raw) {
  std::uint64_t v = 0;
  for (char c : raw) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

std::string VersionBytes(std::uint64_t v, std::size_t n = 8) {
  std::string out(n, '\0');
  for (std::size_t i = n; i-- > 0;) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Opens the store's database directly, for what a test must see or plant
// below the Store's operations. Only while no Store of it is open.
class Raw {
 public:
  explicit Raw(const std::string& dir) {
    auto env = detail::Env::Open(DatabasePath(dir), kBucketNames, {});
    EXPECT_TRUE(env) << env.error().message();
    if (env) env_ = std::move(*env);
    if (env_) {
      (void)env_->View([&](detail::Txn& txn) {
        for (detail::Bucket b = 0; b < kBucketNames.size(); ++b) (void)env_->Exists(txn, b);
        return Ok();
      });
    }
  }
  std::optional<std::string> Get(detail::Bucket b, std::string_view key) {
    std::optional<std::string> out;
    EXPECT_TRUE(env_->View([&](detail::Txn& txn) -> Status {
      auto v = txn.Get(b, key);
      if (!v) return std::move(v).error();
      out = *v;
      return Ok();
    }));
    return out;
  }
  void Put(detail::Bucket b, std::string_view key, std::string_view value) {
    EXPECT_TRUE(env_->Update([&](detail::Txn& txn) { return txn.Put(b, key, value); }));
  }
  void Del(detail::Bucket b, std::string_view key) {
    EXPECT_TRUE(env_->Update([&](detail::Txn& txn) -> Status {
      auto r = txn.Del(b, key);
      if (!r) return std::move(r).error();
      return Ok();
    }));
  }
  std::vector<std::pair<std::string, std::string>> All(detail::Bucket b) {
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_TRUE(env_->View([&](detail::Txn& txn) {
      return txn.ForEach(b, [&](std::string_view k, std::string_view v) -> Result<bool> {
        out.emplace_back(k, v);
        return true;
      });
    }));
    return out;
  }

 private:
  std::unique_ptr<detail::Env> env_;
};

class StoreTest : public ::testing::Test {
 protected:
  OpenOptions Options() {
    OpenOptions o;
    o.clock = clock_;
    o.durable = false;
    return o;
  }
  Result<std::shared_ptr<Store>> OpenStore(const LegacyConfig& legacy = {}) {
    return Store::Open(dir_.str(), legacy, Options());
  }
  std::shared_ptr<Store> MustOpen(const LegacyConfig& legacy = {}) {
    auto s = OpenStore(legacy);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  std::string Db() const { return DatabasePath(dir_.str()); }
  foundation::clock::WallTime Now() { return clock_->WallNow(); }

  testing::test_support::TempDir dir_;
  std::shared_ptr<testing::fake_clock::FakeClock> clock_ = std::make_shared<testing::fake_clock::FakeClock>();
};

// --- Open ---------------------------------------------------------------

TEST_F(StoreTest, NewDatabaseHasKeyAdministratorSecretAndProtectedPolicies) {
  auto store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(testing::test_support::ReadFile(dir_.File("access-control.key")).size(), 32u);
  EXPECT_EQ(ModeOf(dir_.File("access-control.key")), 0600);
  EXPECT_EQ(ModeOf(Db()), 0600);
  EXPECT_EQ(ModeOf(Db() + "-lock"), 0600);
  EXPECT_EQ(ModeOf(dir_.str()), 0700);

  auto admin = store->UserByUsername("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->DisplayName, "Administrator");
  EXPECT_TRUE(admin->Enabled);
  EXPECT_TRUE(admin->BuiltIn);
  EXPECT_FALSE(admin->MustChangePassword);
  EXPECT_TRUE(admin->PasswordHash.empty());
  EXPECT_EQ(admin->Permissions, AllPermissions());
  EXPECT_EQ(admin->ID.size(), 36u);

  EXPECT_TRUE(store->InitialCredentialsActive());
  EXPECT_FALSE(store->DefaultCredentialsActive());
  auto initial = store->InitialAdminPassword();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->size(), 47u);
  EXPECT_TRUE(password::ValidatePassword(*initial));
  EXPECT_TRUE(store->Authenticate(" ADMIN ", *initial));

  // Protected, whatever the older mode said: nothing public on a new device.
  auto policies = store->Policies();
  ASSERT_TRUE(policies);
  EXPECT_EQ(*policies, DefaultPolicies(true));
  EXPECT_FALSE(store->IsPublic("runtime.status.view"));
  EXPECT_FALSE(store->Allowed(nullptr, "vpn.use"));
  ASSERT_TRUE(store->Close());

  Raw raw(dir_.str());
  auto version = raw.Get(bucket::kMetadata, "schema-version");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, VersionBytes(2));
  auto sealed = raw.Get(bucket::kSecrets, "initial-admin-password");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 47u + 28u);
  // The stored hash is argon2id, the password itself is nowhere in the file.
  auto id = raw.Get(bucket::kUsernames, "admin");
  ASSERT_TRUE(id);
  EXPECT_NE(raw.Get(bucket::kUsers, *id)->find("$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos);
  EXPECT_EQ(testing::test_support::ReadFile(Db()).find(*initial), std::string::npos);
}

TEST_F(StoreTest, LegacySettingsSeedTheAdministrator) {
  auto bcrypt_other = foundation::crypto::HashPassword("Older-Pass-77");
  auto bcrypt_default = foundation::crypto::HashPassword("trovk");
  ASSERT_TRUE(bcrypt_other && bcrypt_default);
  struct Case {
    const char* name;
    LegacyConfig legacy;
    bool sealed;
    bool must_change;
    std::string login;  // a password that logs the administrator in; empty: the generated one
  } cases[] = {
      {"no password required", {false, *bcrypt_other}, true, false, ""},
      {"required without a hash", {true, ""}, true, false, ""},
      {"required with a hash", {true, *bcrypt_other}, false, false, "Older-Pass-77"},
      {"required with the factory default", {true, *bcrypt_default}, false, true, "trovk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::test_support::TempDir dir;
    auto opened = Store::Open(dir.str(), c.legacy, Options());
    ASSERT_TRUE(opened) << opened.error().message();
    auto& store = *opened;
    EXPECT_EQ(store->InitialCredentialsActive(), c.sealed);
    EXPECT_EQ(store->DefaultCredentialsActive(), c.must_change);
    auto admin = store->UserByUsername("admin");
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->MustChangePassword, c.must_change);
    EXPECT_EQ(*store->Policies(), DefaultPolicies(true));
    // An administrator that must change its password holds nothing.
    EXPECT_EQ(store->Allowed(&*admin, "access-control.manage"), !c.must_change);
    const std::string login = c.login.empty() ? *store->InitialAdminPassword() : c.login;
    EXPECT_TRUE(store->Authenticate("admin", login));
  }
}

TEST_F(StoreTest, KeyFileOfWrongLengthFailsWithoutTouchingTheDatabase) {
  ASSERT_TRUE(MustOpen());
  const std::string before = testing::test_support::ReadFile(Db());
  for (std::size_t n : {0u, 31u, 33u}) {
    SCOPED_TRACE(n);
    testing::test_support::WriteFile(dir_.File("access-control.key"), std::string(n, 'k'));
    auto s = OpenStore();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid access-control master key");
    EXPECT_EQ(testing::test_support::ReadFile(Db()), before);
    EXPECT_EQ(testing::test_support::ReadFile(dir_.File("access-control.key")), std::string(n, 'k'));
  }
  // A fresh directory with a bad key gets no database at all.
  testing::test_support::TempDir fresh;
  testing::test_support::WriteFile(fresh.File("access-control.key"), std::string(31, 'k'));
  EXPECT_FALSE(Store::Open(fresh.str(), {}, Options()));
  EXPECT_FALSE(fs::exists(fresh.File("access-control.db")));
}

TEST_F(StoreTest, FilesAreNeverOpenedThroughSymbolicLinks) {
  testing::test_support::TempDir elsewhere;
  const std::string target = elsewhere.File("victim");
  testing::test_support::WriteFile(target, "keep");
  // A planted link where the key, its temporary file or the database go.
  for (const char* name : {"access-control.key", "access-control.db"}) {
    SCOPED_TRACE(name);
    testing::test_support::TempDir dir;
    fs::create_symlink(target, dir.File(name));
    EXPECT_FALSE(Store::Open(dir.str(), {}, Options()));
    EXPECT_EQ(testing::test_support::ReadFile(target), "keep");
  }
  // The copy of a schema-1 database never goes through a planted link.
  {
    testing::test_support::TempDir dir;
    ASSERT_TRUE(Store::Open(dir.str(), {}, Options()));
    Raw(dir.str()).Put(bucket::kMetadata, "schema-version", VersionBytes(1));
    fs::create_directory_symlink(elsewhere.path(), dir.File("access-control-before-groups"));
    EXPECT_FALSE(Store::Open(dir.str(), {}, Options()));
    EXPECT_FALSE(fs::exists(elsewhere.File("access-control.db")));
    EXPECT_FALSE(fs::exists(elsewhere.File("access-control.key")));
  }
  // The data directory itself may be a link: it is the owner's choice.
  {
    testing::test_support::TempDir real;
    const std::string link = elsewhere.File("data-link");
    fs::create_directory_symlink(real.path(), link);
    EXPECT_TRUE(Store::Open(link, {}, Options()));
    EXPECT_TRUE(fs::exists(real.File("access-control.db")));
  }
  // A database file of another mode becomes private.
  {
    testing::test_support::TempDir dir;
    ASSERT_TRUE(Store::Open(dir.str(), {}, Options()));
    fs::permissions(DatabasePath(dir.str()), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(Store::Open(dir.str(), {}, Options()));
    EXPECT_EQ(ModeOf(DatabasePath(dir.str())), 0600);
  }
  // A leftover temporary file is replaced, a link there is only unlinked.
  testing::test_support::TempDir dir;
  fs::create_symlink(target, dir.File("access-control.key.tmp"));
  ASSERT_TRUE(Store::Open(dir.str(), {}, Options()));
  EXPECT_EQ(testing::test_support::ReadFile(target), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("access-control.key.tmp"))));
}

TEST_F(StoreTest, SchemaVersionsOpenOrAreRefused) {
  ASSERT_TRUE(MustOpen());
  struct Case {
    std::string raw;
    const char* error;  // null: opens and reads 2 afterwards
  } cases[] = {
      {VersionBytes(0), nullptr},
      {VersionBytes(3), "access-control database was created by a newer runtime"},
      {VersionBytes(~std::uint64_t{0}), "access-control database was created by a newer runtime"},
      {std::string("\0\0\0\2", 4), "invalid access-control schema version"},
      {VersionBytes(2), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "opens");
    Raw(dir_.str()).Put(bucket::kMetadata, "schema-version", c.raw);
    const std::string before = testing::test_support::ReadFile(Db());
    auto s = OpenStore();
    if (c.error != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(testing::test_support::ReadFile(Db()), before);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Close());
    EXPECT_EQ(Version(*Raw(dir_.str()).Get(bucket::kMetadata, "schema-version")), 2u);
  }
}

TEST_F(StoreTest, SchemaOneIsCopiedOnceBeforeItChanges) {
  ASSERT_TRUE(MustOpen());
  Raw(dir_.str()).Put(bucket::kMetadata, "schema-version", VersionBytes(1));
  const std::string key = testing::test_support::ReadFile(dir_.File("access-control.key"));
  ASSERT_TRUE(MustOpen());

  const std::string backup = dir_.File("access-control-before-groups");
  EXPECT_EQ(ModeOf(backup), 0700);
  EXPECT_EQ(testing::test_support::ReadFile(backup + "/access-control.key"), key);
  EXPECT_EQ(ModeOf(backup + "/access-control.key"), 0600);
  EXPECT_EQ(ModeOf(backup + "/access-control.db"), 0600);
  EXPECT_FALSE(fs::exists(backup + "/access-control.db.pending"));
  EXPECT_EQ(Version(*Raw(dir_.str()).Get(bucket::kMetadata, "schema-version")), 2u);
  {
    // The copy is a database of its own, still at schema 1.
    Raw copy(backup);
    EXPECT_EQ(Version(*copy.Get(bucket::kMetadata, "schema-version")), 1u);
    EXPECT_TRUE(copy.Get(bucket::kUsernames, "admin"));
  }
  const std::string stat_cmd = "mdb_stat -n -a " + backup + "/access-control.db > " + dir_.File("stat.txt");
  ASSERT_EQ(std::system(stat_cmd.c_str()), 0);
  EXPECT_NE(testing::test_support::ReadFile(dir_.File("stat.txt")).find("Status of metadata"),
            std::string::npos);

  // Another schema-1 open later never replaces the copy.
  const std::string copy = testing::test_support::ReadFile(backup + "/access-control.db");
  Raw(dir_.str()).Put(bucket::kMetadata, "schema-version", VersionBytes(1));
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->CreateUserWithGroup("later", "", kGoodPassword, {}, ""));
  ASSERT_TRUE(s->Close());
  Raw(dir_.str()).Put(bucket::kMetadata, "schema-version", VersionBytes(1));
  ASSERT_TRUE(MustOpen());
  EXPECT_EQ(testing::test_support::ReadFile(backup + "/access-control.db"), copy);
}

TEST_F(StoreTest, EveryOpenNormalises) {
  {
    auto s = MustOpen();
    ASSERT_TRUE(s->SetPolicies({{"vpn.use", true, false}}));
    auto user = s->CreateUserWithGroup("bob", "", kGoodPassword, {}, "");
    ASSERT_TRUE(user);
    clock_->SetWallNow(foundation::clock::WallTime{} + 1000h);  // long ago
    ASSERT_TRUE(s->CreateSession(user->ID, false, Now()));
    clock_->SetWallNow(foundation::clock::WallTime{} + 1767225600s);
    auto revoked = s->CreateSession(user->ID, true, Now());
    auto live = s->CreateSession(user->ID, false, Now());
    ASSERT_TRUE(revoked && live);
    ASSERT_TRUE(s->RevokeSession(revoked->Session.ID));
    ASSERT_TRUE(s->Close());

    Raw raw(dir_.str());
    raw.Del(bucket::kPolicies, "vpn.use");
    raw.Del(bucket::kPolicies, "audit.view");
    raw.Put(bucket::kPolicies, "remote-desktop.view",
            detail::EncodePolicy({"remote-desktop.view", true, false}));
    // An older database kept this user's password in clear.
    auto stored = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, user->ID));
    ASSERT_TRUE(stored);
    stored->PasswordHash = std::string(kOtherPassword);
    raw.Put(bucket::kUsers, user->ID, detail::EncodeUserRecord(*stored));
    // The administrator went back to the factory default of older versions.
    const auto admin_id = *raw.Get(bucket::kUsernames, "admin");
    auto admin = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, admin_id));
    ASSERT_TRUE(admin);
    admin->PasswordHash = *foundation::crypto::HashPassword("trovk");
    raw.Put(bucket::kUsers, admin_id, detail::EncodeUserRecord(*admin));
  }
  auto s = MustOpen();
  ASSERT_TRUE(s);
  auto policies = s->Policies();
  ASSERT_TRUE(policies);
  ASSERT_EQ(policies->size(), 29u);
  EXPECT_FALSE(s->IsPublic("vpn.use"));             // added again, protected
  EXPECT_TRUE(s->IsPublic("remote-desktop.view"));  // present: keeps its flag
  EXPECT_EQ((*policies)[28], (Policy{"audit.view", false, true}));
  auto bob = s->UserByUsername("bob");
  ASSERT_TRUE(bob);
  auto sessions = s->Sessions(bob->ID);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_TRUE(s->Authenticate("bob", kOtherPassword));
  EXPECT_TRUE(s->UserByUsername("admin")->MustChangePassword);
  EXPECT_TRUE(s->DefaultCredentialsActive());
  ASSERT_TRUE(s->Close());

  Raw raw(dir_.str());
  EXPECT_EQ(raw.All(bucket::kSessions).size(), 1u);
  EXPECT_EQ(raw.All(bucket::kSessionAccess).size(), 1u);
  EXPECT_EQ(raw.All(bucket::kSessionRefresh).size(), 1u);
  EXPECT_TRUE(
      detail::DecodeUserRecord(*raw.Get(bucket::kUsers, bob->ID))->PasswordHash.starts_with("$argon2id$"));
}

TEST_F(StoreTest, BrokenDatabasesFailClearly) {
  ASSERT_TRUE(MustOpen());
  {
    const auto admin_id = *Raw(dir_.str()).Get(bucket::kUsernames, "admin");
    Raw(dir_.str()).Del(bucket::kUsernames, "admin");
    auto s = OpenStore();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ErrUserNotFound);
    Raw(dir_.str()).Put(bucket::kUsernames, "admin", admin_id);
  }
  {
    Raw(dir_.str()).Put(bucket::kSessions, "x", "{not json");
    auto s = OpenStore();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("decode"), std::string::npos) << s.error().message();
  }
  {
    // Cut short, as by a full disk: refused before anything reads past the
    // end.
    testing::test_support::TempDir dir;
    auto s = Store::Open(dir.str(), {}, Options());
    ASSERT_TRUE(s);
    AuditEvent e;
    e.Action = "fill";
    e.Result = "success";
    e.Reason = std::string(500, 'r');
    for (int i = 0; i < 500; ++i) ASSERT_TRUE((*s)->RecordAudit(e));
    ASSERT_TRUE((*s)->Close());
    fs::resize_file(dir.File("access-control.db"), 16384);
    auto cut = Store::Open(dir.str(), {}, Options());
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message().find("truncated"), std::string::npos) << cut.error().message();
    EXPECT_FALSE(ReadInitialAdminPassword(dir.str()));
  }
  for (const std::string& garbage :
       {std::string("not a database"), std::string(8192, '\x5a'), std::string()}) {
    testing::test_support::TempDir dir;
    testing::test_support::WriteFile(dir.File("access-control.db"), garbage);
    auto s = Store::Open(dir.str(), {}, Options());
    if (garbage.empty()) {
      EXPECT_TRUE(s);  // an empty file is a new database
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("access-control database"), std::string::npos) << s.error().message();
  }
}

TEST_F(StoreTest, UndecodableRecordsFailTheOperationAndChangeNothing) {
  auto s = MustOpen();
  auto group = s->SaveGroup("", "Ops", "", {});
  ASSERT_TRUE(group);
  ASSERT_TRUE(s->Close());
  Raw(dir_.str()).Put(bucket::kUsers, "broken", "[1,2");
  s = MustOpen();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Users());
  EXPECT_FALSE(s->Groups());
  EXPECT_FALSE(s->DeleteGroup(group->ID));
  EXPECT_FALSE(s->SaveGroup(group->ID, "Renamed", "", {}));
  EXPECT_FALSE(s->User("broken"));
  ASSERT_TRUE(s->Close());
  auto stored = detail::DecodeGroup(*Raw(dir_.str()).Get(bucket::kGroups, group->ID));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "Ops");
}

// The lock is held by another process: a child that opens the store and
// keeps it open until told to stop.
class LockHolder {
 public:
  explicit LockHolder(const std::string& dir) {
    EXPECT_EQ(::pipe(ready_), 0);
    EXPECT_EQ(::pipe(stop_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto s = Store::Open(dir, {}, {.clock = std::make_shared<testing::fake_clock::FakeClock>()});
      char c = s ? 'y' : 'n';
      (void)!::write(ready_[1], &c, 1);
      (void)!::read(stop_[0], &c, 1);
      ::_exit(s ? 0 : 1);
    }
    char c = 0;
    EXPECT_EQ(::read(ready_[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
  }
  ~LockHolder() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    (void)!::write(stop_[1], "x", 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    for (int fd : {ready_[0], ready_[1], stop_[0], stop_[1]}) ::close(fd);
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
};

TEST_F(StoreTest, ASecondProcessWaitsTwoSecondsThenTimesOut) {
  std::string initial;
  {
    auto s = MustOpen();
    initial = *s->InitialAdminPassword();
  }
  LockHolder holder(dir_.str());
  const auto start = std::chrono::steady_clock::now();
  OpenOptions o = Options();
  o.lock_wait = 2s;
  auto s = Store::Open(dir_.str(), {}, o);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "timeout");
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  auto read = ReadInitialAdminPassword(dir_.str(), 200ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "timeout");

  holder.Stop();
  read = ReadInitialAdminPassword(dir_.str());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, initial);
}

TEST_F(StoreTest, ReadInitialAdminPasswordNeedsAnInitialisedVault) {
  EXPECT_FALSE(ReadInitialAdminPassword(dir_.str()));  // nothing there
  {
    auto s = MustOpen();
    ASSERT_TRUE(s->SetPassword(s->UserByUsername("admin")->ID, kGoodPassword, false));
  }
  auto gone = ReadInitialAdminPassword(dir_.str());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));

  Raw(dir_.str()).Put(bucket::kMetadata, "schema-version", VersionBytes(3));
  EXPECT_EQ(ReadInitialAdminPassword(dir_.str()).error().message(),
            "unsupported access-control vault version");

  testing::test_support::TempDir bare;  // a database without the store's buckets
  testing::test_support::WriteFile(bare.File("access-control.key"), std::string(32, 'k'));
  { auto env = detail::Env::Open(DatabasePath(bare.str()), kBucketNames, {}); }
  EXPECT_EQ(ReadInitialAdminPassword(bare.str()).error().message(),
            "access-control vault is not initialized");
}

TEST_F(StoreTest, MapGrowsWhenFull) {
  OpenOptions o = Options();
  o.map_size = 256 << 10;
  auto s = Store::Open(dir_.str(), {}, o);
  ASSERT_TRUE(s);
  AuditEvent e;
  e.Action = "test.fill";
  e.Result = "success";
  e.Reason = std::string(2000, 'r');
  for (int i = 0; i < 600; ++i) ASSERT_TRUE((*s)->RecordAudit(e)) << i;
  auto page = (*s)->AuditPage(1, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 600u);
  EXPECT_GT(fs::file_size(Db()), std::uintmax_t{256} << 10);
}

TEST_F(StoreTest, ClosedStoreRefusesOperations) {
  auto s = MustOpen();
  ASSERT_TRUE(s->Close());
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(s->Users().error().message(), "access-control store is closed");
  EXPECT_FALSE(s->IsPublic("vpn.use"));
  // Closing released the lock: the database opens again at once.
  OpenOptions o = Options();
  o.lock_wait = 0ms;
  EXPECT_TRUE(Store::Open(dir_.str(), {}, o));
}

// --- Policies and the vault ------------------------------------------------

TEST_F(StoreTest, RefusedPolicyListChangesNothing) {
  auto s = MustOpen();
  ASSERT_TRUE(s->SetPolicies({{"vpn.use", true, true}, {"file-transfer.read", true, false}}));
  const auto before = *s->Policies();
  EXPECT_FALSE(s->SetPolicies({{"runtime.status.view", true, false}, {"audit.view", true, false}}));
  EXPECT_FALSE(s->SetPolicies({{"runtime.status.view", true, false}, {"no.such", false, false}}));
  EXPECT_EQ(*s->Policies(), before);
  EXPECT_EQ(before[1], (Policy{"vpn.use", true, false}));
  EXPECT_TRUE(s->Allowed(nullptr, "vpn.use"));
  EXPECT_FALSE(s->Allowed(nullptr, "no.such"));
}

// Many capabilities at once decide as one at a time: by the user's own
// permissions, its group's, the public policies for an anonymous caller,
// and nothing for a user the store does not have or a code it does not know.
TEST_F(StoreTest, AllowedEachDecidesAsAllowed) {
  auto s = MustOpen();
  ASSERT_TRUE(s->SetPolicies({{"vpn.use", true, false}}));
  auto group = s->SaveGroup("", "Operators", "", {{"routing.manage", true}});
  ASSERT_TRUE(group);
  auto user = s->CreateUserWithGroup("operator", "", kGoodPassword, {{"device.manage", true}}, group->ID);
  ASSERT_TRUE(user);
  store::User stranger = *user;
  stranger.ID = "no-such-user";
  const std::vector<std::string_view> codes = {"device.manage", "routing.manage", "vpn.use", "audit.view",
                                               "no.such"};
  for (const store::User* who :
       {static_cast<const store::User*>(&*user), static_cast<const store::User*>(nullptr),
        static_cast<const store::User*>(&stranger)}) {
    std::vector<bool> one;
    for (std::string_view code : codes) one.push_back(s->Allowed(who, code));
    EXPECT_EQ(s->AllowedEach(who, codes), one);
  }
  EXPECT_EQ(s->AllowedEach(&*user, codes), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(s->AllowedEach(nullptr, codes), (std::vector<bool>{false, false, true, false, false}));
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(s->AllowedEach(&*user, codes), std::vector<bool>(codes.size(), false));
}

TEST_F(StoreTest, SecretsAreSealedUnderTheirNameAndTheKey) {
  {
    auto s = MustOpen();
    ASSERT_TRUE(s->PutSecret("vnc-gateways", "gw-list"));
    ASSERT_TRUE(s->PutSecret("lumora-connection-password", ""));
    EXPECT_EQ(*s->Secret("vnc-gateways"), "gw-list");
    EXPECT_EQ(*s->Secret("lumora-connection-password"), "");
    auto missing = s->Secret("rdp-gateways");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsNotExist(missing.error()));
  }
  {
    Raw raw(dir_.str());
    raw.Put(bucket::kSecrets, "rdp-gateways", *raw.Get(bucket::kSecrets, "vnc-gateways"));
    raw.Put(bucket::kSecrets, "short", std::string(11, 's'));
  }
  {
    auto s = MustOpen();
    EXPECT_FALSE(s->Secret("rdp-gateways"));
    EXPECT_EQ(s->Secret("short").error().message(), "invalid encrypted secret");
  }
  // Another key of the right length opens the store but no secret.
  testing::test_support::WriteFile(dir_.File("access-control.key"), std::string(32, 'o'));
  auto s = MustOpen();
  ASSERT_TRUE(s);
  auto other = s->Secret("vnc-gateways");
  ASSERT_FALSE(other);
  EXPECT_FALSE(IsNotExist(other.error()));
}

// --- Users and groups -----------------------------------------------------

TEST_F(StoreTest, UserAndGroupFailures) {
  auto s = MustOpen();
  const std::string admin = s->UserByUsername("admin")->ID;
  auto ops = s->SaveGroup("", "Operators", "", {{"vpn.use", true}});
  ASSERT_TRUE(ops);
  auto member = s->CreateUserWithGroup("member", "", kGoodPassword, {}, ops->ID);
  ASSERT_TRUE(member);
  ASSERT_TRUE(s->CreateUserWithGroup(" Émile ", "", kGoodPassword, {}, ""));

  const std::string invalid_username = "invalid username";
  const std::string invalid_group = "invalid group";
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string error;
  } cases[] = {
      {"empty username", [&] { return AsStatus(s->CreateUserWithGroup("  ", "", kGoodPassword, {}, "")); },
       invalid_username},
      {"65-byte username",
       [&] { return AsStatus(s->CreateUserWithGroup(std::string(65, 'u'), "", kGoodPassword, {}, "")); },
       invalid_username},
      {"username not UTF-8",
       [&] { return AsStatus(s->CreateUserWithGroup("b\xffob", "", kGoodPassword, {}, "")); },
       invalid_username},
      {"weak password", [&] { return AsStatus(s->CreateUserWithGroup("weak", "", "short", {}, "")); },
       std::string(password::kPasswordRuleMessage)},
      {"taken in other case",
       [&] { return AsStatus(s->CreateUserWithGroup("ÉMILE", "", kGoodPassword, {}, "")); },
       ErrUsernameExists.message()},
      {"missing group",
       [&] { return AsStatus(s->CreateUserWithGroup("new", "", kGoodPassword, {}, "nope")); },
       ErrGroupNotFound.message()},
      {"administrator in a group",
       [&] { return AsStatus(s->UpdateUserWithGroup(admin, "", true, {}, ops->ID, "keep")); },
       "built-in administrator cannot inherit a group"},
      {"group change without mode",
       [&] { return AsStatus(s->UpdateUserWithGroup(member->ID, "", true, {}, std::string(), "")); },
       "choose keep or clear for individual permissions"},
      {"update unknown user", [&] { return AsStatus(s->UpdateUserWithGroup("nope", "", true, {}, {}, "")); },
       ErrUserNotFound.message()},
      {"password of unknown user", [&] { return s->SetPassword("nope", kGoodPassword, false); },
       ErrUserNotFound.message()},
      {"delete administrator", [&] { return s->DeleteUser(admin); },
       "built-in administrator cannot be deleted"},
      {"delete unknown user", [&] { return s->DeleteUser("nope"); }, ErrUserNotFound.message()},
      {"wrong password", [&] { return AsStatus(s->Authenticate("member", kOtherPassword)); },
       ErrInvalidCredentials.message()},
      {"unknown login", [&] { return AsStatus(s->Authenticate("nobody", kGoodPassword)); },
       ErrInvalidCredentials.message()},
      {"login not UTF-8", [&] { return AsStatus(s->Authenticate("\xc3", kGoodPassword)); },
       ErrInvalidCredentials.message()},
      {"empty group name", [&] { return AsStatus(s->SaveGroup("", " \t", "", {})); }, invalid_group},
      {"101-byte group name", [&] { return AsStatus(s->SaveGroup("", std::string(101, 'g'), "", {})); },
       invalid_group},
      {"long description", [&] { return AsStatus(s->SaveGroup("", "Long", std::string(1001, 'd'), {})); },
       invalid_group},
      {"group name not UTF-8", [&] { return AsStatus(s->SaveGroup("", "Ops\xe2\x82", "", {})); },
       invalid_group},
      {"duplicate group name", [&] { return AsStatus(s->SaveGroup("", "OPERATORS", "", {})); },
       "group name already exists"},
      {"save unknown group", [&] { return AsStatus(s->SaveGroup("nope", "X", "", {})); },
       ErrGroupNotFound.message()},
      {"delete unknown group", [&] { return s->DeleteGroup("nope"); }, ErrGroupNotFound.message()},
      {"delete group with members", [&] { return s->DeleteGroup(ops->ID); }, ErrGroupInUse.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto users_before = s->Users()->size();
    const auto groups_before = s->Groups()->size();
    Status st = c.op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(s->Users()->size(), users_before);
    EXPECT_EQ(s->Groups()->size(), groups_before);
  }

  // Names that would not read as what they are, in a log, a terminal or a
  // page: control characters, bidirectional formatting, zero-width
  // characters. One rule for creating users and for creating and renaming
  // groups.
  const std::string disguised[] = {
      "line\nbreak",  "\x1b[31mred",      std::string("ad\0min", 6), "tab\tinside", "del\x7f",
      "c1\u0085next", "c1\u009bcsi",      "evil\u202etxt.exe",       "embed\u202a", "\u2066isolate\u2069",
      "mark\u200e",   "mark\u200f",       "arabic\u061cmark",        "admin\u200b", "ad\u200cmin",
      "ad\u200dmin",  "word\u2060joiner", "bom\ufeffinside",
  };
  const auto users_before = s->Users()->size();
  for (const std::string& name : disguised) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto user = s->CreateUserWithGroup(name, "", kGoodPassword, {}, "");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), invalid_username);
    auto group = s->SaveGroup("", name, "", {});
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().message(), invalid_group);
    auto renamed = s->SaveGroup(ops->ID, name, "", {{"vpn.use", true}});
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), invalid_group);
  }
  EXPECT_EQ(s->Users()->size(), users_before);
  ASSERT_EQ(s->Groups()->size(), 1u);
  EXPECT_EQ(s->Groups()->front().Name, "Operators");
  // Letters of any script still pass.
  EXPECT_TRUE(s->CreateUserWithGroup("José-Ñandú", "", kGoodPassword, {}, ""));
  EXPECT_TRUE(s->CreateUserWithGroup("日本語", "", kGoodPassword, {}, ""));
  EXPECT_TRUE(s->SaveGroup("", "Équipe Δ", "", {}));

  // The edges that pass.
  EXPECT_TRUE(s->CreateUserWithGroup(std::string(64, 'u'), "", kGoodPassword, {}, ""));
  EXPECT_TRUE(s->SaveGroup(ops->ID, "OPERATORS", "renamed in case", {}));
  EXPECT_EQ(s->UserByUsername("  émile")->Username, "émile");
  // Unicode white space goes too.
  EXPECT_EQ(s->CreateUserWithGroup("\u00a0\u3000Zoë\t", "", kGoodPassword, {}, "")->Username, "zoë");
  // A NUL inside a name is refused, and never read as a shorter name.
  const std::string with_nul("admin\0x", 7);
  EXPECT_EQ(s->CreateUserWithGroup(with_nul, "", kGoodPassword, {}, "").error().message(), invalid_username);
  EXPECT_EQ(s->Authenticate(std::string("ADMIN\0X", 7), kGoodPassword).error(), ErrInvalidCredentials);
  const auto groups = *s->Groups();
  const auto operators =
      std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.ID == ops->ID; });
  ASSERT_NE(operators, groups.end());
  EXPECT_EQ(operators->MemberCount, 1);
}

TEST_F(StoreTest, GroupLimitIsOneHundredTwentyEight) {
  auto s = MustOpen();
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(s->SaveGroup("", "group " + std::to_string(i), "", {})) << i;
  auto over = s->SaveGroup("", "one more", "", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many local groups");
  auto groups = s->Groups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 128u);
  EXPECT_EQ(groups->front().Name, "group 0");
  // Renaming one of them is no new group.
  EXPECT_TRUE(s->SaveGroup(groups->front().ID, "Renamed", "", {}));
}

TEST_F(StoreTest, UpdatesStoreWhatTheyShould) {
  auto s = MustOpen();
  auto admin = *s->UserByUsername("admin");
  auto stored = s->UpdateUserWithGroup(admin.ID, " Boss ", false,
                                       PermissionSet{{"vpn.use", true}, {"bogus", true}}, {}, "");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->DisplayName, "Boss");
  EXPECT_EQ(stored->Permissions, (PermissionSet{{"access-control.manage", true}, {"vpn.use", true}}));
  stored = s->UpdateUserWithGroup(admin.ID, "", true, std::nullopt, {}, "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Permissions, (PermissionSet{{"access-control.manage", true}}));

  auto group = s->SaveGroup("", "G", "", {});
  auto user = s->CreateUserWithGroup("carol", "", kGoodPassword, {{"vpn.use", false}, {"x", true}}, "");
  ASSERT_TRUE(group && user);
  EXPECT_EQ(user->Permissions, (PermissionSet{{"vpn.use", false}}));
  auto kept =
      s->UpdateUserWithGroup(user->ID, "", true, PermissionSet{{"audit.view", true}}, group->ID, "keep");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GroupID, group->ID);
  EXPECT_EQ(kept->Permissions, (PermissionSet{{"audit.view", true}}));
  auto cleared =
      s->UpdateUserWithGroup(user->ID, "", true, PermissionSet{{"audit.view", true}}, std::string(), "clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->GroupID, "");
  EXPECT_TRUE(cleared->Permissions.empty());
}

TEST_F(StoreTest, ChangesThatShrinkAUserRevokeItsSessions) {
  auto s = MustOpen();
  ASSERT_TRUE(s->SetPolicies({{"vpn.use", true, false}}));
  auto group = s->SaveGroup("", "G", "", {{"audit.view", true}, {"vpn.use", true}});
  ASSERT_TRUE(group);
  struct Case {
    const char* name;
    std::function<Status(const User&)> change;
    bool revoked;
  } cases[] = {
      {"same set",
       [&](const User& u) { return AsStatus(s->UpdateUserWithGroup(u.ID, "", true, u.Permissions, {}, "")); },
       false},
      {"enable",
       [&](const User& u) { return AsStatus(s->UpdateUserWithGroup(u.ID, "", true, u.Permissions, {}, "")); },
       false},
      {"lose a public code only",
       [&](const User& u) {
         PermissionSet p = u.Permissions;
         p.erase("vpn.use");
         return AsStatus(s->UpdateUserWithGroup(u.ID, "", true, p, {}, ""));
       },
       false},
      {"lose a protected code",
       [&](const User& u) {
         return AsStatus(s->UpdateUserWithGroup(u.ID, "", true, PermissionSet{}, {}, ""));
       },
       true},
      {"disable",
       [&](const User& u) {
         return AsStatus(s->UpdateUserWithGroup(u.ID, "", false, u.Permissions, {}, ""));
       },
       true},
      {"group loses a code",
       [&](const User& u) {
         if (auto moved = s->UpdateUserWithGroup(u.ID, "", true, PermissionSet{}, group->ID, "clear");
             !moved) {
           return Status(moved.error());
         }
         (void)s->RevokeUserSessions(u.ID);
         (void)s->CreateSession(u.ID, false, Now());
         return AsStatus(s->SaveGroup(group->ID, "G", "", {{"vpn.use", true}}));
       },
       true},
      {"password set", [&](const User& u) { return s->SetPassword(u.ID, kOtherPassword, false); }, true},
      {"delete", [&](const User& u) { return s->DeleteUser(u.ID); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = s->CreateUserWithGroup("user" + std::to_string(n++), "", kGoodPassword,
                                       {{"audit.view", true}, {"vpn.use", true}}, "");
    ASSERT_TRUE(user);
    if (std::string_view(c.name) == "enable") {
      ASSERT_TRUE(s->UpdateUserWithGroup(user->ID, "", false, user->Permissions, {}, ""));
    }
    auto tokens = s->CreateSession(user->ID, false, Now());
    if (std::string_view(c.name) == "enable") {
      EXPECT_FALSE(tokens);  // no session for a disabled user
      continue;
    }
    ASSERT_TRUE(tokens);
    ASSERT_TRUE(c.change(*user));
    auto sessions = s->Sessions(user->ID);
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->empty(), c.revoked);
    if (c.revoked) {
      EXPECT_FALSE(s->VerifyAccess(tokens->AccessToken, Now()));
    }
  }
}

TEST_F(StoreTest, LoginsReplaceOlderHashesAndLoseToAConcurrentPasswordChange) {
  auto bcrypt = foundation::crypto::HashPassword(kGoodPassword);
  ASSERT_TRUE(bcrypt);
  std::string id;
  {
    auto s = MustOpen();
    auto u = s->CreateUserWithGroup("dave", "", kGoodPassword, {}, "");
    ASSERT_TRUE(u);
    id = u->ID;
  }
  {
    Raw raw(dir_.str());
    auto stored = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, id));
    stored->PasswordHash = *bcrypt;
    raw.Put(bucket::kUsers, id, detail::EncodeUserRecord(*stored));
  }
  std::shared_ptr<Store> s;
  OpenOptions o = Options();
  std::function<void()> between;
  o.on_password_checked = [&] {
    // Once: the change runs at the next login only.
    if (auto once = std::exchange(between, nullptr)) once();
  };
  auto opened = Store::Open(dir_.str(), {}, o);
  ASSERT_TRUE(opened);
  s = *opened;
  const auto before = Now();
  clock_->Advance(1s);
  auto logged = s->Authenticate("DAVE", kGoodPassword);
  ASSERT_TRUE(logged) << logged.error().message();
  ASSERT_TRUE(logged->LastLoginAt);
  EXPECT_GT(*logged->LastLoginAt, before);
  EXPECT_TRUE(logged->PasswordHash.empty());
  ASSERT_TRUE(s->Close());
  {
    Raw raw(dir_.str());
    auto stored = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, id));
    EXPECT_EQ(stored->PasswordHash.size(), password::kEncodedHashLength);
    EXPECT_TRUE(stored->PasswordHash.starts_with("$argon2id$"));
  }
  opened = Store::Open(dir_.str(), {}, o);
  ASSERT_TRUE(opened);
  s = *opened;
  // The password changes after this login's check and before its write.
  between = [&] { ASSERT_TRUE(s->SetPassword(id, kOtherPassword, false)); };
  auto lost = s->Authenticate("dave", kGoodPassword);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), ErrInvalidCredentials);
  EXPECT_TRUE(s->Authenticate("dave", kOtherPassword));
  // Disabled between check and write: refused as well.
  between = [&] { ASSERT_TRUE(s->UpdateUserWithGroup(id, "", false, PermissionSet{}, {}, "")); };
  EXPECT_EQ(s->Authenticate("dave", kOtherPassword).error(), ErrInvalidCredentials);
}

TEST_F(StoreTest, LoginRefusedWhenItsCheckStartsChangesNothing) {
  auto s = MustOpen();
  auto u = s->CreateUserWithGroup("erin", "", kGoodPassword, {}, "");
  ASSERT_TRUE(u);
  int asked = 0;
  const auto refuse = [&] {
    ++asked;
    return false;
  };
  auto refused = s->Authenticate("erin", kGoodPassword, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrLoginRefused);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(s->User(u->ID)->LastLoginAt);
  // An unknown or disabled name goes through the same check as a wrong
  // password, so that neither its answer nor its time tells it apart: the
  // test is asked once the derivation holds its hashing slot, and a refusal
  // is the same refusal.
  auto off = s->CreateUserWithGroup("off", "", kGoodPassword, {}, "");
  ASSERT_TRUE(off);
  ASSERT_TRUE(s->UpdateUserWithGroup(off->ID, "", false, PermissionSet{}, {}, ""));
  for (const char* name : {"erin", "nobody", "off"}) {
    SCOPED_TRACE(name);
    asked = 0;
    EXPECT_EQ(s->Authenticate(name, kOtherPassword, refuse).error(), ErrLoginRefused);
    EXPECT_EQ(asked, 1);
    // With every hashing slot taken, the check waits for one.
    std::vector<password::detail::ComputeGate::Pass> held;
    for (int i = 0; i < password::kMaxConcurrentArgon2; ++i)
      held.push_back(password::detail::Argon2Gate().Enter());
    auto failed = std::async(std::launch::async, [&] { return s->Authenticate(name, kOtherPassword); });
    EXPECT_EQ(failed.wait_for(100ms), std::future_status::timeout);
    held.clear();
    ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(failed.get().error(), ErrInvalidCredentials);
  }
  auto admitted = s->Authenticate("erin", kGoodPassword, [] { return true; });
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_TRUE(admitted->LastLoginAt);
}

TEST_F(StoreTest, SettingTheAdministratorPasswordEndsTheInitialOne) {
  auto s = MustOpen();
  const auto admin = *s->UserByUsername("admin");
  ASSERT_TRUE(s->SetPassword(admin.ID, "trovk", true));
  EXPECT_TRUE(s->UserByUsername("admin")->MustChangePassword);
  EXPECT_TRUE(s->DefaultCredentialsActive());
  EXPECT_FALSE(s->InitialCredentialsActive());
  EXPECT_TRUE(IsNotExist(s->InitialAdminPassword().error()));
  EXPECT_FALSE(s->Allowed(&admin, "access-control.manage"));
  ASSERT_TRUE(s->SetPassword(admin.ID, kGoodPassword, false));
  EXPECT_FALSE(s->UserByUsername("admin")->MustChangePassword);
  EXPECT_FALSE(s->DefaultCredentialsActive());
  EXPECT_TRUE(s->Allowed(&admin, "access-control.manage"));
}

// --- Sessions -------------------------------------------------------------

TEST_F(StoreTest, SessionLifetimes) {
  auto s = MustOpen();
  auto user = s->CreateUserWithGroup("erin", "", kGoodPassword, {}, "");
  ASSERT_TRUE(user);
  const auto t0 = Now();
  struct Step {
    std::chrono::minutes at;
    enum { kAccess, kRefresh, kTouch } what;
    bool ok;
  };
  struct Case {
    const char* name;
    bool remember;
    std::vector<Step> steps;
  } cases[] = {
      {"access token lives 15 minutes", false, {{14min, Step::kAccess, true}, {16min, Step::kAccess, false}}},
      {"idle for 16 minutes", false, {{16min, Step::kRefresh, false}}},
      {"touches keep it alive", false, {{14min, Step::kTouch, true}, {28min, Step::kRefresh, true}}},
      {"refreshes keep it alive for 24 hours at most",
       false,
       {{10min, Step::kRefresh, true},
        {20min, Step::kRefresh, true},
        {30min, Step::kRefresh, true},
        {24 * 60min - 5min, Step::kTouch, true},
        {24 * 60min + 1min, Step::kRefresh, false}}},
      {"remembered survives idle", true, {{24 * 60min * 300, Step::kRefresh, true}}},
      {"remembered dies after 365 days",
       true,
       {{24 * 60min * 364, Step::kRefresh, true}, {24 * 60min * 365 + 1min, Step::kRefresh, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = s->CreateSession(user->ID, c.remember, t0);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->AccessToken.size(), 43u);
    EXPECT_EQ(tokens->RefreshToken.size(), 43u);
    EXPECT_EQ(tokens->Session.ExpiresAt - t0, c.remember ? RememberRefreshTTL : RefreshTokenTTL);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      const auto now = t0 + step.at;
      Status st;
      if (step.what == Step::kAccess) {
        st = AsStatus(s->VerifyAccess(tokens->AccessToken, now));
      } else if (step.what == Step::kTouch) {
        st = s->TouchSession(tokens->Session.ID, now);
      } else {
        auto next = s->Refresh(tokens->RefreshToken, now);
        if (next) {
          tokens->AccessToken = next->first.AccessToken;
          tokens->RefreshToken = next->first.RefreshToken;
          EXPECT_EQ(next->second.ID, user->ID);
          EXPECT_TRUE(s->VerifyAccess(tokens->AccessToken, now));
        }
        st = AsStatus(next);
      }
      EXPECT_EQ(bool(st), step.ok);
      if (!st && step.what != Step::kTouch) {
        EXPECT_EQ(st.error(), ErrSessionExpired);
      }
    }
  }
}

TEST_F(StoreTest, RefreshRotatesBothTokensOnce) {
  auto s = MustOpen();
  auto user = s->CreateUserWithGroup("frank", "", kGoodPassword, {}, "");
  auto first = s->CreateSession(user->ID, false, Now());
  ASSERT_TRUE(first);
  auto second = s->Refresh(first->RefreshToken, Now() + 1min);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.Session.ID, first->Session.ID);
  EXPECT_EQ(second->first.Session.ExpiresAt, first->Session.ExpiresAt);
  EXPECT_EQ(s->VerifyAccess(first->AccessToken, Now() + 1min).error(), ErrSessionExpired);
  auto verified = s->VerifyAccess(second->first.AccessToken, Now() + 1min);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->first.ID, user->ID);
  // A replaced token presented again has been copied: the session ends,
  // the tokens of its latest refresh with it. Other sessions stay.
  auto other = s->CreateSession(user->ID, false, Now());
  ASSERT_TRUE(other);
  EXPECT_EQ(s->Refresh(first->RefreshToken, Now() + 2min).error(), ErrSessionExpired);
  EXPECT_FALSE(s->VerifyAccess(second->first.AccessToken, Now() + 2min));
  EXPECT_EQ(s->Refresh(second->first.RefreshToken, Now() + 2min).error(), ErrSessionExpired);
  ASSERT_EQ(s->Sessions(user->ID)->size(), 1u);
  EXPECT_EQ(s->Sessions(user->ID)->front().ID, other->Session.ID);
  EXPECT_TRUE(s->VerifyAccess(other->AccessToken, Now() + 2min));

  // The latest 16 replaced tokens are known; an older one and a token never
  // issued are refused without ending anything.
  std::vector<std::string> chain{other->RefreshToken};
  std::string access = other->AccessToken;
  for (int i = 0; i < 20; ++i) {
    auto next = s->Refresh(chain.back(), Now() + 2min);
    ASSERT_TRUE(next) << i;
    chain.push_back(next->first.RefreshToken);
    access = next->first.AccessToken;
  }
  EXPECT_EQ(s->Refresh(chain[3], Now() + 2min).error(), ErrSessionExpired);
  EXPECT_EQ(s->Refresh("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", Now() + 2min).error(),
            ErrSessionExpired);
  EXPECT_TRUE(s->VerifyAccess(access, Now() + 2min));
  EXPECT_EQ(s->Refresh(chain[4], Now() + 2min).error(), ErrSessionExpired);
  EXPECT_FALSE(s->VerifyAccess(access, Now() + 2min));
  EXPECT_EQ(s->Refresh(chain.back(), Now() + 2min).error(), ErrSessionExpired);
  EXPECT_TRUE(s->Sessions(user->ID)->empty());

  // Of concurrent refreshes of one token, exactly one wins. (A loser that
  // comes after the winner's write ends the session as a reuse.)
  for (int round = 0; round < 10; ++round) {
    auto tokens = s->CreateSession(user->ID, false, Now());
    ASSERT_TRUE(tokens);
    std::atomic<int> wins{0};
    std::barrier start(4);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (s->Refresh(tokens->RefreshToken, Now())) ++wins;
      });
    }
    threads.clear();
    EXPECT_EQ(wins.load(), 1) << round;
  }
}

TEST_F(StoreTest, SessionsListingRevocationAndActivity) {
  auto s = MustOpen();
  auto user = s->CreateUserWithGroup("gina", "", kGoodPassword, {}, "");
  ASSERT_TRUE(user);
  const auto t0 = Now();
  auto a = s->CreateSession(user->ID, false, t0);
  auto b = s->CreateSession(user->ID, false, t0 + 1min);
  auto c = s->CreateSession(user->ID, true, t0 + 2min);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(s->TouchSession(a->Session.ID, t0 + 3min));
  auto list = s->Sessions(user->ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, a->Session.ID);
  EXPECT_EQ((*list)[1].ID, c->Session.ID);
  for (const auto& x : *list) EXPECT_TRUE(x.AccessHash.empty() && x.RefreshHash.empty());

  // Access- or idle-expired is still active for the session watch.
  EXPECT_TRUE(s->SessionActive(b->Session.ID, user->ID, t0 + 2h));
  EXPECT_FALSE(s->SessionActive(b->Session.ID, user->ID, t0 + 25h));
  EXPECT_FALSE(s->SessionActive(b->Session.ID, "someone-else", t0 + 2h));

  ASSERT_TRUE(s->RevokeSession(b->Session.ID));
  EXPECT_FALSE(s->SessionActive(b->Session.ID, user->ID, t0 + 2min));
  EXPECT_EQ(s->VerifyAccess(b->AccessToken, t0 + 2min).error(), ErrSessionExpired);
  EXPECT_EQ(s->Refresh(b->RefreshToken, t0 + 2min).error(), ErrSessionExpired);
  // Activity on a revoked session gives it no token back.
  ASSERT_TRUE(s->TouchSession(b->Session.ID, t0 + 3min));
  EXPECT_FALSE(s->VerifyAccess(b->AccessToken, t0 + 3min));
  EXPECT_EQ(s->Sessions(user->ID)->size(), 2u);
  EXPECT_TRUE(IsNotExist(s->TouchSession("nope", t0).error()));

  ASSERT_TRUE(s->UpdateUserWithGroup(user->ID, "", false, PermissionSet{}, {}, ""));
  EXPECT_FALSE(s->SessionActive(c->Session.ID, user->ID, t0 + 3min));
  EXPECT_EQ(s->CreateSession(user->ID, false, t0).error(), ErrInvalidCredentials);
  EXPECT_EQ(s->CreateSession("nope", false, t0).error(), ErrInvalidCredentials);
  ASSERT_TRUE(s->Close());

  // Only hashes reach the disk.
  const std::string file = testing::test_support::ReadFile(Db());
  for (const auto* t : {&*a, &*b, &*c}) {
    EXPECT_EQ(file.find(t->AccessToken), std::string::npos);
    EXPECT_EQ(file.find(t->RefreshToken), std::string::npos);
  }
}

TEST_F(StoreTest, DisabledUserFailsVerification) {
  auto s = MustOpen();
  auto user = s->CreateUserWithGroup("hank", "", kGoodPassword, {}, "");
  auto tokens = s->CreateSession(user->ID, true, Now());
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(s->Close());
  {
    // Disabled behind the store's back: the session itself stays live.
    Raw raw(dir_.str());
    auto stored = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, user->ID));
    stored->Enabled = false;
    raw.Put(bucket::kUsers, user->ID, detail::EncodeUserRecord(*stored));
  }
  s = MustOpen();
  EXPECT_EQ(s->VerifyAccess(tokens->AccessToken, Now()).error(), ErrSessionExpired);
  EXPECT_EQ(s->Refresh(tokens->RefreshToken, Now()).error(), ErrSessionExpired);
}

// The combined check decides on the session, user, group and policy as
// stored at the moment of the call: every change below is seen by the very
// next request, and it answers what VerifyAccess followed by Allowed answer.
TEST_F(StoreTest, VerifyAccessForSeesEveryChangeAtOnce) {
  auto s = MustOpen();
  ASSERT_TRUE(s->SetPolicies({{"vpn.use", false, false}}));
  enum class Outcome { kGranted, kRefused, kExpired };
  struct Fixture {
    User user;
    Group group;
    SessionTokens tokens;
  };
  struct Case {
    const char* name;
    std::string_view capability;
    std::function<Status(const Fixture&)> change;
    Outcome outcome;
  } cases[] = {
      {"nothing changed", "audit.view", [](const Fixture&) { return Ok(); }, Outcome::kGranted},
      {"another right", "system-settings.manage", [](const Fixture&) { return Ok(); }, Outcome::kRefused},
      {"unknown capability", "no.such", [](const Fixture&) { return Ok(); }, Outcome::kRefused},
      {"session revoked", "audit.view",
       [&](const Fixture& f) { return s->RevokeSession(f.tokens.Session.ID); }, Outcome::kExpired},
      {"all sessions revoked", "audit.view",
       [&](const Fixture& f) { return s->RevokeUserSessions(f.user.ID); }, Outcome::kExpired},
      {"user disabled", "audit.view",
       [&](const Fixture& f) { return AsStatus(s->UpdateUserWithGroup(f.user.ID, "", false, {}, {}, "")); },
       Outcome::kExpired},
      {"user deleted", "audit.view", [&](const Fixture& f) { return s->DeleteUser(f.user.ID); },
       Outcome::kExpired},
      {"user's own denial", "audit.view",
       [&](const Fixture& f) {
         return AsStatus(
             s->UpdateUserWithGroup(f.user.ID, "", true, PermissionSet{{"audit.view", false}}, {}, ""));
       },
       Outcome::kExpired},
      {"group loses the right", "audit.view",
       [&](const Fixture& f) { return AsStatus(s->SaveGroup(f.group.ID, f.group.Name, "", {})); },
       Outcome::kExpired},
      {"group gains a right", "system-settings.manage",
       [&](const Fixture& f) {
         PermissionSet more = f.group.Permissions;
         more.emplace("system-settings.manage", true);
         return AsStatus(s->SaveGroup(f.group.ID, f.group.Name, "", more));
       },
       Outcome::kGranted},
      {"policy made public", "vpn.use",
       [&](const Fixture&) {
         return s->SetPolicies({{"vpn.use", true, false}});
       },
       Outcome::kGranted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->SetPolicies({{"vpn.use", false, false}}));
    const std::string suffix = std::to_string(n++);
    auto group = s->SaveGroup("", "G" + suffix, "", {{"audit.view", true}});
    ASSERT_TRUE(group);
    auto user = s->CreateUserWithGroup("user" + suffix, "", kGoodPassword, {}, group->ID);
    ASSERT_TRUE(user);
    auto tokens = s->CreateSession(user->ID, false, Now());
    ASSERT_TRUE(tokens);
    // Asked once before, so that the records as they were are the ones
    // this store has decoded last.
    auto before = s->VerifyAccessFor(tokens->AccessToken, c.capability, Now());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->Allowed, c.capability == "audit.view");
    ASSERT_TRUE(c.change(Fixture{*user, *group, *tokens}));

    auto both = s->VerifyAccessFor(tokens->AccessToken, c.capability, Now());
    auto verified = s->VerifyAccess(tokens->AccessToken, Now());
    ASSERT_EQ(both.has_value(), verified.has_value());
    if (c.outcome == Outcome::kExpired) {
      ASSERT_FALSE(both);
      EXPECT_EQ(both.error(), ErrSessionExpired);
      continue;
    }
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(both->Allowed, c.outcome == Outcome::kGranted);
    EXPECT_EQ(both->Allowed, s->Allowed(&verified->first, c.capability));
    EXPECT_EQ(both->User->ID, user->ID);
    EXPECT_TRUE(both->User->PasswordHash.empty());
    EXPECT_EQ(both->Session->ID, tokens->Session.ID);
  }
}

// Changes made behind the store's back, which revoke no session: the
// decision still follows the records as stored.
TEST_F(StoreTest, VerifyAccessForReadsTheStoredRecords) {
  auto s = MustOpen();
  auto group = s->SaveGroup("", "G", "", {{"audit.view", true}});
  ASSERT_TRUE(group);
  auto user = s->CreateUserWithGroup("ivy", "", kGoodPassword, {}, group->ID);
  ASSERT_TRUE(user);
  auto tokens = s->CreateSession(user->ID, true, Now());
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(s->VerifyAccessFor(tokens->AccessToken, "audit.view", Now())->Allowed);
  ASSERT_TRUE(s->Close());
  struct Case {
    const char* name;
    std::function<void(Raw&)> change;
    bool verified;
    bool allowed;
  } cases[] = {
      {"must change password",
       [&](Raw& raw) {
         auto u = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, user->ID));
         u->MustChangePassword = true;
         raw.Put(bucket::kUsers, user->ID, detail::EncodeUserRecord(*u));
       },
       true, false},
      {"group record loses the right",
       [&](Raw& raw) {
         Group g = *group;
         g.Permissions.clear();
         raw.Put(bucket::kGroups, g.ID, detail::EncodeGroup(g));
       },
       true, false},
      {"group record gone", [&](Raw& raw) { raw.Del(bucket::kGroups, group->ID); }, true, false},
      {"user disabled",
       [&](Raw& raw) {
         auto u = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, user->ID));
         u->Enabled = false;
         raw.Put(bucket::kUsers, user->ID, detail::EncodeUserRecord(*u));
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Raw raw(dir_.str());
      // Each case starts from the records as they were.
      raw.Put(bucket::kGroups, group->ID, detail::EncodeGroup(*group));
      auto u = detail::DecodeUserRecord(*raw.Get(bucket::kUsers, user->ID));
      u->Enabled = true;
      u->MustChangePassword = false;
      raw.Put(bucket::kUsers, user->ID, detail::EncodeUserRecord(*u));
      c.change(raw);
    }
    s = MustOpen();
    auto both = s->VerifyAccessFor(tokens->AccessToken, "audit.view", Now());
    EXPECT_EQ(both.has_value(), c.verified);
    if (both) {
      EXPECT_EQ(both->Allowed, c.allowed);
    }
    ASSERT_TRUE(s->Close());
  }
}

// --- Audit log --------------------------------------------------------------

AuditEvent Event(std::string action, foundation::clock::WallTime at = {}) {
  AuditEvent e;
  e.Action = std::move(action);
  e.Result = "success";
  e.Timestamp = at;
  return e;
}

TEST_F(StoreTest, AuditKeysPagingDeletionAndClearing) {
  auto s = MustOpen();
  EXPECT_EQ(*s->ClearAudit(), 0u);
  const auto t0 = foundation::clock::WallTime{} + 1767225600s;
  for (int i = 0; i < 25; ++i) {
    AuditEvent e = Event("event." + std::to_string(i), t0 + std::chrono::seconds(i));
    if (i == 0) e.Metadata = {{"b", 1}, {"a", "x"}};
    ASSERT_TRUE(s->RecordAudit(e));
  }
  struct Case {
    int page, size;
    std::size_t count;
    int newest;
  } cases[] = {{1, 0, 25, 24}, {0, 10, 10, 24}, {1, 10, 10, 24},
               {3, 10, 5, 4},  {4, 10, 0, -1},  {1, 101, 25, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_pair(c.page, c.size)));
    auto page = s->AuditPage(c.page, c.size);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 25u);
    ASSERT_EQ(page->events.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(page->events.front().Action, "event." + std::to_string(c.newest));
      EXPECT_EQ(page->events.back().Action, "event." + std::to_string(c.newest - int(c.count) + 1));
    }
  }
  auto oldest = s->AuditPage(3, 10)->events.back();
  EXPECT_EQ(oldest.Metadata, (nlohmann::json{{"a", "x"}, {"b", 1}}));
  EXPECT_EQ(oldest.ID.size(), 36u);

  EXPECT_FALSE(*s->DeleteAuditEvent("  \t"));
  EXPECT_FALSE(*s->DeleteAuditEvent("no-such-id"));
  EXPECT_TRUE(*s->DeleteAuditEvent(" " + oldest.ID + " "));
  EXPECT_FALSE(*s->DeleteAuditEvent(oldest.ID));
  EXPECT_EQ(s->AuditPage(1, 10)->total, 24u);
  ASSERT_TRUE(s->Close());

  auto keys = Raw(dir_.str()).All(bucket::kAudit);
  ASSERT_EQ(keys.size(), 24u);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((t0 + 1s).time_since_epoch()).count();
  std::string digits = std::to_string(ns);
  digits.insert(0, 20 - digits.size(), '0');
  EXPECT_EQ(keys.front().first.substr(0, 21), digits + ":");
  EXPECT_EQ(keys.front().first.size(), 20u + 1u + 36u);
  EXPECT_NE(keys.front().second.find(R"("timestamp":"2026-01-01T00:00:01Z")"), std::string::npos);

  s = MustOpen();
  EXPECT_EQ(*s->ClearAudit(), 24u);
  EXPECT_EQ(s->AuditPage(1, 10)->total, 0u);
}

TEST_F(StoreTest, AuditLogKeepsTheNewestFiftyThousand) {
  auto s = MustOpen();
  const auto t0 = foundation::clock::WallTime{} + 1767225600s;
  for (std::size_t i = 0; i < DefaultAuditLimit; ++i) {
    ASSERT_TRUE(s->RecordAudit(Event("fill", t0 + std::chrono::milliseconds(i)))) << i;
  }
  ASSERT_TRUE(s->RecordAudit(Event("newest", t0 + 1h)));
  auto page = s->AuditPage(DefaultAuditLimit / 100, 100);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, DefaultAuditLimit);
  EXPECT_EQ(page->events.back().Timestamp, t0 + 1ms);  // the first one went
  EXPECT_EQ(s->AuditPage(1, 1)->events.front().Action, "newest");
  // An event older than all others is the one dropped at once.
  ASSERT_TRUE(s->RecordAudit(Event("ancient", t0 - 1h)));
  page = s->AuditPage(DefaultAuditLimit / 100, 100);
  EXPECT_EQ(page->total, DefaultAuditLimit);
  EXPECT_EQ(page->events.back().Timestamp, t0 + 1ms);
}

// Folded events reach the log as summaries: when their window ends (with
// the next record), when the log is read and when the store closes.
TEST_F(StoreTest, FoldedAuditEventsAreRecordedAsSummariesWithTheirCount) {
  auto s = MustOpen();
  AuditEvent refusal = Event("authorize");
  refusal.Result = "denied";
  refusal.SourceIP = "192.0.2.1";
  const auto fold = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(s->RecordAudit(refusal, Store::AuditRepeat::kFold));
  };
  // The counts of the records in the log, sorted (0: a record of one event).
  const auto counts = [&] {
    auto page = s->AuditPage(1, 100);
    EXPECT_TRUE(page) << page.error().message();
    std::multiset<std::uint64_t> out;
    if (page) {
      for (const auto& e : page->events) {
        EXPECT_EQ(e.SourceIP, "192.0.2.1");
        out.insert(e.Count);
      }
    }
    return out;
  };
  using Counts = std::multiset<std::uint64_t>;
  fold(5);
  EXPECT_EQ(counts(), (Counts{0, 4})) << "the first stands for itself, then the count of the rest";
  // Counted again from the reading, within the same window.
  fold(2);
  EXPECT_EQ(counts(), (Counts{0, 4, 2}));

  // A record of one event also writes the summaries of ended windows, and
  // the next folded event opens a new window.
  fold(3);
  clock_->Advance(kAuditFoldWindow);
  AuditEvent created = Event("user.create");
  created.SourceIP = "192.0.2.1";
  ASSERT_TRUE(s->RecordAudit(created));
  EXPECT_EQ(counts(), (Counts{0, 4, 2, 3, 0}));
  fold(4);
  EXPECT_EQ(counts(), (Counts{0, 4, 2, 3, 0, 0, 3}));

  // The store writes what it counted when it closes.
  fold(2);
  ASSERT_TRUE(s->Close());
  s.reset();
  s = MustOpen();
  EXPECT_EQ(counts(), (Counts{0, 4, 2, 3, 0, 0, 3, 2}));

  // Clearing the log drops what was counted before it.
  fold(3);
  ASSERT_TRUE(s->ClearAudit());
  EXPECT_TRUE(counts().empty());
}

}  // namespace
}  // namespace lumora::access_control::store
