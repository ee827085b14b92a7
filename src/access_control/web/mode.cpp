#include <sys/stat.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "access_control/web/detail/gate.hpp"
#include "access_control/web/web_access_control.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"

namespace lumora::access_control::web {
namespace {

using foundation::preferences::Values;

struct VaultRow {
  std::string_view secret;
  std::string Values::*field;
};

// The preferences that carry credentials and live in the vault; the file
// keeps a copy for older runtimes, but the vault's value is the one used.
constexpr std::array<VaultRow, 3> kVaultBacked{{
    {"lumora-connection-password", &Values::ConnectionsPassword},
    {"vnc-gateways", &Values::FirewallVncGateways},
    {"rdp-gateways", &Values::FirewallRdpGateways},
}};

constexpr std::string_view kInitialAdminSecret = "initial-admin-password";

// Only a database that is not there selects the legacy mode: a file whose
// status cannot be read (a permission problem, an I/O error) is a database
// that exists and cannot be used, which must fail closed rather than drop
// the device to the single-password mode.
bool DatabaseMayExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

WebAccessControl::WebAccessControl(WebAccessControlConfig config, Access access)
    : config_(std::move(config)), clock_(config_.Clock), access_(std::move(access)) {}

WebAccessControl::~WebAccessControl() {
  if (watches_) StopWatches(*watches_);
}

Status WebAccessControl::Close() {
  if (watches_) StopWatches(*watches_);
  if (!store()) return Ok();
  return store()->Close();
}

std::shared_ptr<WebAccessControl> WebAccessControl::Initialize(WebAccessControlConfig config) {
  auto& prefs = *config.Preferences;
  if (!config.StoreOptions.clock) config.StoreOptions.clock = config.Clock;
  const auto make = [&config](Access access) {
    auto la = std::shared_ptr<WebAccessControl>(new WebAccessControl(std::move(config), std::move(access)));
    la->gate_ = detail::NewLocalAccessGate(*la);
    if (la->mode() == Mode::kLegacy) {
      const std::function<DeviceIdentity()> device = la->config_.Device;
      la->legacy_ = std::make_shared<LegacyAuth>(LegacyAuthConfig{
          .DeviceSecretKey = [device] { return device ? device().SecretKey : std::string(); },
          .DeviceId = [device]() -> std::int64_t { return device ? device().Id : 0; },
          .ApplicationName = la->config_.ApplicationName,
          .Clock = la->clock_,
      });
    }
    la->watches_ = NewWatchSet();
    return la;
  };
  const auto save = [&config, &prefs]() -> Status {
    return config.SavePreferences ? config.SavePreferences() : prefs.Save();
  };

  // Whether a database was there before this start.
  const bool databaseExisted = DatabaseMayExist(store::DatabasePath(config.DataPath));

  // Open the store, seeding a new database from the older settings.
  const Values before = prefs.Snapshot();
  auto opened = store::Store::Open(
      config.DataPath,
      store::LegacyConfig{.RequireAuth = before.SettingsRequireAuth, .PasswordHash = before.SettingsPassword},
      config.StoreOptions);
  const Mode withoutStore = databaseExisted ? Mode::kFailedClosed : Mode::kLegacy;
  if (!opened) {
    foundation::logger::Info("Unable to initialize local access control");
    foundation::logger::Error(opened.error());
    return make(Access(withoutStore));
  }
  std::shared_ptr<store::Store> st = std::move(*opened);

  // The vault-backed preferences.
  const auto closeStore = [&st] {
    if (auto closed = st->Close(); !closed) foundation::logger::Error(closed.error());
  };
  for (const VaultRow& row : kVaultBacked) {
    auto secret = st->Secret(row.secret);
    if (secret) {
      prefs.Update([&](Values& v) { v.*row.field = std::move(*secret); });
      continue;
    }
    Error failure;
    if (store::IsNotExist(secret.error())) {
      const std::string current = prefs.Read([&](const Values& v) { return v.*row.field; });
      auto put = st->PutSecret(row.secret, current);
      if (put) continue;
      failure = put.error().Wrap("migrate " + std::string(row.secret));
    } else {
      failure = secret.error().Wrap("read " + std::string(row.secret));
    }
    foundation::logger::Info("Unable to initialize local credential vault");
    foundation::logger::Error(failure);
    closeStore();
    return make(Access(withoutStore));
  }

  // The legacy shadow: a process that ran with the store always asks for
  // a password in the older settings, and while the generated first
  // password is in force the settings hold its hash.
  const Values now = prefs.Snapshot();
  const bool initial = st->InitialCredentialsActive();
  const bool shadow =
      !now.SettingsRequireAuth || (initial && foundation::text::TrimSpace(now.SettingsPassword).empty());
  if (shadow) {
    std::optional<std::string> hash;
    if (initial) {
      auto secret = st->Secret(kInitialAdminSecret);
      if (!secret) {
        foundation::logger::Error("Unable to read the initial administrator credential");
        prefs.Update([](Values& v) { v.SettingsRequireAuth = true; });
        closeStore();
        return make(Access(Mode::kFailedClosed));
      }
      auto hashed = foundation::crypto::HashPassword(*secret);
      if (!hashed) {
        foundation::logger::Error(hashed.error());
        prefs.Update([](Values& v) { v.SettingsRequireAuth = true; });
        closeStore();
        return make(Access(Mode::kFailedClosed));
      }
      hash = std::move(*hashed);
    }
    prefs.Update([&](Values& v) {
      v.SettingsRequireAuth = true;
      if (hash) v.SettingsPassword = *hash;
    });
    if (auto saved = save(); !saved) {
      foundation::logger::Info("Unable to synchronize legacy access-control shadow");
      foundation::logger::Error(saved.error());
    }
  }
  return make(Access(std::move(st)));
}

}  // namespace lumora::access_control::web
