// The access-control store under the load of a busy device: 1,000 users and
// 10,000 live sessions.
//  - VerifyAccess, the check behind every request, as p50 and p99 latency,
//    beside the bare engine reads of the same three records (access index,
//    session, user) in one read transaction: what any store of these records
//    pays at the least.
//  - Logins (Authenticate, then CreateSession) per second on one and two
//    threads, beside bare argon2id verifications of the same hash: a login
//    can never be faster than its password check.
// Prints the figures and their ratios on the last line. Every login commits
// twice (the login, then the session), each commit flushed to the disk;
// LUMORA_BENCH_NOSYNC=1 shows the same figures without the flushes.

#include <lmdb.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "access_control/password/password.hpp"
#include "access_control/store/detail/codec.hpp"
#include "access_control/store/detail/internal.hpp"
#include "access_control/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumora;
using namespace lumora::access_control;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 1000;
constexpr int kSessions = 10000;
constexpr std::string_view kPassword = "Bench-password-1";

struct Fixture {
  fs::path dir;
  fs::path copy_dir;  // a copy of the database for the bare reads
  std::shared_ptr<store::Store> store;
  std::vector<std::string> tokens;        // access tokens in clear
  std::vector<std::string> token_hashes;  // their hashes
  std::vector<std::string> usernames;
  std::string hash;  // the users' argon2id hash
  MDB_env* bare = nullptr;
  MDB_dbi dbi_access = 0, dbi_sessions = 0, dbi_users = 0;
};
Fixture* g = nullptr;

std::vector<double> g_verify_us;
std::vector<double> g_bare_us;
double g_logins[3] = {0, 0, 0};  // by thread count
double g_argon[3] = {0, 0, 0};
double g_failed[2] = {0, 0};  // failures/s: wrong password, unknown name

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "access-store-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

bool Setup(Fixture& f) {
  f.dir = MakeTempDir();
  f.copy_dir = MakeTempDir();
  if (f.dir.empty() || f.copy_dir.empty()) return false;
  store::OpenOptions fast;
  fast.clock = lumora::foundation::clock::SystemClock();
  fast.durable = false;
  {
    auto s = store::Store::Open(f.dir.string(), {}, fast);
    if (!s) return false;
  }
  auto hash = password::HashPassword(kPassword);
  if (!hash) return false;
  f.hash = *hash;
  {
    // The users go in through the engine in one transaction: hashing 1,000
    // passwords would only slow the set-up down.
    auto env = store::detail::Env::Open(store::DatabasePath(f.dir.string()), store::kBucketNames, {});
    if (!env) return false;
    const auto now = std::chrono::system_clock::now();
    Status st = (*env)->Update([&](store::detail::Txn& txn) -> Status {
      LUMORA_TRY((*env)->CreateBuckets(txn));
      for (int i = 0; i < kUsers - 1; ++i) {
        store::User u;
        u.ID = store::detail::NewUUID();
        u.Username = "user" + std::to_string(i);
        u.Enabled = true;
        u.Permissions = {{"vpn.use", true}, {"file-transfer.read", true}};
        u.CreatedAt = u.UpdatedAt = now;
        u.PasswordHash = f.hash;
        LUMORA_TRY(txn.Put(store::bucket::kUsers, u.ID, store::detail::EncodeUserRecord(u)));
        LUMORA_TRY(txn.Put(store::bucket::kUsernames, u.Username, u.ID));
        f.usernames.push_back(u.Username);
      }
      return Ok();
    });
    if (!st) return false;
  }
  {
    auto s = store::Store::Open(f.dir.string(), {}, fast);
    if (!s) return false;
    auto users = (*s)->Users();
    if (!users) return false;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kSessions; ++i) {
      auto t = (*s)->CreateSession((*users)[static_cast<std::size_t>(i) % users->size()].ID, i % 2 == 0, now);
      if (!t) return false;
      f.tokens.push_back(t->AccessToken);
      f.token_hashes.push_back(t->Session.AccessHash);
    }
  }
  fs::copy_file(store::DatabasePath(f.dir.string()), store::DatabasePath(f.copy_dir.string()));
  // Durable, as in production, unless LUMORA_BENCH_NOSYNC=1 asks to leave
  // the commits' flushes out (to see what the disk's flush costs a login).
  const char* nosync = std::getenv("LUMORA_BENCH_NOSYNC");
  auto s = store::Store::Open(f.dir.string(), {},
                              nosync != nullptr && std::string_view(nosync) == "1"
                                  ? fast
                                  : store::OpenOptions{.clock = lumora::foundation::clock::SystemClock()});
  if (!s) return false;
  f.store = *s;

  if (mdb_env_create(&f.bare) != 0 || mdb_env_set_maxdbs(f.bare, 16) != 0 ||
      mdb_env_open(f.bare, store::DatabasePath(f.copy_dir.string()).c_str(), MDB_NOSUBDIR | MDB_RDONLY,
                   0600) != 0) {
    return false;
  }
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(f.bare, nullptr, MDB_RDONLY, &txn) != 0) return false;
  const bool opened = mdb_dbi_open(txn, "session-access", 0, &f.dbi_access) == 0 &&
                      mdb_dbi_open(txn, "sessions", 0, &f.dbi_sessions) == 0 &&
                      mdb_dbi_open(txn, "users", 0, &f.dbi_users) == 0;
  mdb_txn_commit(txn);
  return opened;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_VerifyAccess(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, g->tokens.size() - 1);
  std::vector<double> samples;
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    const std::string& token = g->tokens[pick(rng)];
    const auto t0 = Clock::now();
    auto r = g->store->VerifyAccess(token, now);
    const auto t1 = Clock::now();
    if (!r) {
      state.SkipWithError("VerifyAccess failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  g_verify_us = std::move(samples);
  state.counters["p50_us"] = Percentile(g_verify_us, 0.5);
  state.counters["p99_us"] = Percentile(g_verify_us, 0.99);
}
BENCHMARK(BM_VerifyAccess)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The user id of a session record, found without a JSON parser: the bare
// reads only look the records up.
std::string_view UserIdOf(std::string_view session) {
  constexpr std::string_view kKey = "\"userId\":\"";
  const auto at = session.find(kKey);
  if (at == std::string_view::npos) return {};
  const auto start = at + kKey.size();
  return session.substr(start, session.find('"', start) - start);
}

void BM_BareReads(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, g->token_hashes.size() - 1);
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string& hash = g->token_hashes[pick(rng)];
    const auto t0 = Clock::now();
    MDB_txn* txn = nullptr;
    bool ok = mdb_txn_begin(g->bare, nullptr, MDB_RDONLY, &txn) == 0;
    MDB_val k{hash.size(), const_cast<char*>(hash.data())};
    MDB_val id, session, user;
    ok = ok && mdb_get(txn, g->dbi_access, &k, &id) == 0 && mdb_get(txn, g->dbi_sessions, &id, &session) == 0;
    if (ok) {
      const std::string_view uid = UserIdOf({static_cast<const char*>(session.mv_data), session.mv_size});
      MDB_val uk{uid.size(), const_cast<char*>(uid.data())};
      ok = mdb_get(txn, g->dbi_users, &uk, &user) == 0;
      benchmark::DoNotOptimize(user.mv_data);
    }
    if (txn != nullptr) mdb_txn_abort(txn);
    const auto t1 = Clock::now();
    if (!ok) {
      state.SkipWithError("bare read failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  g_bare_us = std::move(samples);
  state.counters["p50_us"] = Percentile(g_bare_us, 0.5);
  state.counters["p99_us"] = Percentile(g_bare_us, 0.99);
}
BENCHMARK(BM_BareReads)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_Login(benchmark::State& state) {
  std::atomic<std::size_t> next{static_cast<std::size_t>(state.thread_index()) * 7919};
  for (auto _ : state) {
    const std::string& name = g->usernames[next++ % g->usernames.size()];
    auto user = g->store->Authenticate(name, kPassword);
    if (!user) {
      state.SkipWithError("Authenticate failed");
      break;
    }
    auto tokens = g->store->CreateSession(user->ID, false, std::chrono::system_clock::now());
    if (!tokens) {
      state.SkipWithError("CreateSession failed");
      break;
    }
  }
  state.counters["logins/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2)->MinTime(3.0);

void BM_Argon2Verify(benchmark::State& state) {
  for (auto _ : state) {
    auto v = password::VerifyPassword(g->hash, kPassword);
    if (!v.valid) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Argon2Verify)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2)
    ->MinTime(3.0);

// A failed login of an existing name (wrong password) and of a name no
// account has: the second must cost the same, or the time would tell which
// names exist.
void BM_FailedLogin(benchmark::State& state) {
  const bool unknown = state.range(0) == 1;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string name =
        unknown ? "nobody-" + std::to_string(next++) : g->usernames[next++ % g->usernames.size()];
    auto user = g->store->Authenticate(name, "Wrong-password-1");
    if (user) {
      state.SkipWithError("a wrong password signed in");
      break;
    }
  }
  state.counters["failures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FailedLogin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      const auto threads = static_cast<std::size_t>(run.threads);
      if (threads > 2) continue;
      if (name == "BM_Login") g_logins[threads] = run.counters.at("logins/s");
      if (name == "BM_Argon2Verify") g_argon[threads] = run.counters.at("verifications/s");
      if (name == "BM_FailedLogin") {
        g_failed[run.run_name.args == "1" ? 1 : 0] = run.counters.at("failures/s");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  if (!Setup(fixture)) {
    std::fprintf(stderr, "access store bench: set-up failed\n");
    return 1;
  }
  g = &fixture;
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fixture.store.reset();
  mdb_env_close(fixture.bare);
  std::error_code ec;
  fs::remove_all(fixture.dir, ec);
  fs::remove_all(fixture.copy_dir, ec);

  const double p50 = Percentile(g_verify_us, 0.5), p99 = Percentile(g_verify_us, 0.99);
  const double bare50 = Percentile(g_bare_us, 0.5), bare99 = Percentile(g_bare_us, 0.99);
  auto pct = [](double a, double b) { return b > 0 ? 100.0 * a / b : 0.0; };
  std::printf(
      "access store: VerifyAccess p50 %.1f us p99 %.1f us (bare reads p50 %.1f us p99 %.1f us, %.1fx); "
      "logins 1 thread %.1f/s (%.0f%% of argon2id), 2 threads %.1f/s (%.0f%%); "
      "failed logins of unknown names %.0f%% of the time of wrong passwords\n",
      p50, p99, bare50, bare99, bare50 > 0 ? p50 / bare50 : 0.0, g_logins[1], pct(g_logins[1], g_argon[1]),
      g_logins[2], pct(g_logins[2], g_argon[2]), pct(g_failed[0], g_failed[1]));
  return 0;
}
