#include "access_control/store/detail/lmdb.hpp"

#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

namespace lumora::access_control::store::detail {
namespace {

constexpr std::string_view kEngine = "access-control database";

// The engine's own error numbers are negative; the others are errno values.
Error EngineError(std::string_view what, int rc) {
  std::string message = std::string(kEngine) + ": " + std::string(what) + ": " + mdb_strerror(rc);
  if (rc > 0) return Error(std::move(message), std::error_code(rc, std::generic_category()));
  return Error(std::move(message));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

}  // namespace

struct Env::Impl {
  MDB_env* env = nullptr;
  std::vector<std::string> names;
  std::vector<MDB_dbi> dbis;
  std::vector<bool> open;
  // Buckets are opened only while Open (or a read-only reader) sets up,
  // one transaction at a time, as the engine requires.
  std::mutex dbi_mu;
  // Shared by every transaction of this process; taken exclusively to grow
  // the map, which the engine allows only while no transaction runs here.
  std::shared_mutex resize_mu;
  EnvOptions options;

  ~Impl() {
    if (env != nullptr) mdb_env_close(env);
  }
};

struct Txn::Impl {
  Env::Impl* env = nullptr;
  MDB_txn* txn = nullptr;
  bool map_full = false;

  Result<MDB_dbi> Dbi(Bucket bucket) {
    std::lock_guard lock(env->dbi_mu);
    if (bucket >= env->dbis.size() || !env->open[bucket]) {
      return Error(std::string(kEngine) + ": bucket not open");
    }
    return env->dbis[bucket];
  }
  Status Check(std::string_view what, int rc) {
    if (rc == MDB_SUCCESS) return Ok();
    if (rc == MDB_MAP_FULL || rc == MDB_TXN_FULL) map_full = true;
    return EngineError(what, rc);
  }
};

Result<std::optional<std::string>> Txn::Get(Bucket bucket, std::string_view key) {
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::move(dbi).error();
  MDB_val k = Val(key);
  MDB_val v;
  const int rc = mdb_get(impl_->txn, *dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != MDB_SUCCESS) return EngineError("read", rc);
  return std::optional<std::string>(std::string(View(v)));
}

Result<std::optional<std::string_view>> Txn::GetView(Bucket bucket, std::string_view key) {
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::move(dbi).error();
  MDB_val k = Val(key);
  MDB_val v;
  const int rc = mdb_get(impl_->txn, *dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != MDB_SUCCESS) return EngineError("read", rc);
  return std::optional<std::string_view>(View(v));
}

Status Txn::Put(Bucket bucket, std::string_view key, std::string_view value) {
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::move(dbi).error();
  MDB_val k = Val(key);
  MDB_val v = Val(value);
  return impl_->Check("write", mdb_put(impl_->txn, *dbi, &k, &v, 0));
}

Result<bool> Txn::Del(Bucket bucket, std::string_view key) {
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::move(dbi).error();
  MDB_val k = Val(key);
  const int rc = mdb_del(impl_->txn, *dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  LUMORA_TRY(impl_->Check("delete", rc));
  return true;
}

Result<std::size_t> Txn::Count(Bucket bucket) {
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::move(dbi).error();
  MDB_stat st;
  const int rc = mdb_stat(impl_->txn, *dbi, &st);
  if (rc != MDB_SUCCESS) return EngineError("count", rc);
  return static_cast<std::size_t>(st.ms_entries);
}

Status Txn::ForEach(Bucket bucket, const std::function<Result<bool>(std::string_view, std::string_view)>& fn,
                    bool reverse) {
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::move(dbi).error();
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(impl_->txn, *dbi, &cursor);
  if (rc != MDB_SUCCESS) return EngineError("cursor", rc);
  std::unique_ptr<MDB_cursor, decltype(&mdb_cursor_close)> guard(cursor, &mdb_cursor_close);
  MDB_val k;
  MDB_val v;
  rc = mdb_cursor_get(cursor, &k, &v, reverse ? MDB_LAST : MDB_FIRST);
  while (rc == MDB_SUCCESS) {
    auto more = fn(View(k), View(v));
    if (!more) return std::move(more).error();
    if (!*more) return Ok();
    rc = mdb_cursor_get(cursor, &k, &v, reverse ? MDB_PREV : MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) return EngineError("walk", rc);
  return Ok();
}

Result<std::optional<std::string>> Txn::FirstKey(Bucket bucket) {
  std::optional<std::string> first;
  LUMORA_TRY(ForEach(bucket, [&](std::string_view k, std::string_view) -> Result<bool> {
    first = std::string(k);
    return false;
  }));
  return first;
}

Result<std::size_t> Txn::Clear(Bucket bucket) {
  auto n = Count(bucket);
  if (!n) return n;
  auto dbi = impl_->Dbi(bucket);
  if (!dbi) return std::move(dbi).error();
  LUMORA_TRY(impl_->Check("clear", mdb_drop(impl_->txn, *dbi, 0)));
  return n;
}

Env::Env(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Env::~Env() = default;

Result<std::unique_ptr<Env>> Env::Open(const std::string& path, std::span<const std::string_view> buckets,
                                       EnvOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  for (auto b : buckets) impl->names.emplace_back(b);
  impl->dbis.assign(buckets.size(), 0);
  impl->open.assign(buckets.size(), false);
  int rc = mdb_env_create(&impl->env);
  if (rc != MDB_SUCCESS) return EngineError("create", rc);
  rc = mdb_env_set_maxdbs(impl->env, static_cast<MDB_dbi>(buckets.size()));
  if (rc == MDB_SUCCESS && options.map_size > 0) rc = mdb_env_set_mapsize(impl->env, options.map_size);
  if (rc != MDB_SUCCESS) return EngineError("configure", rc);
  // One file instead of a directory; no thread-bound reader slots, because
  // the blocking pool runs transactions on whichever thread is free.
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS;
  if (options.read_only) flags |= MDB_RDONLY;
  if (options.no_sync) flags |= MDB_NOSYNC;
  rc = mdb_env_open(impl->env, path.c_str(), flags, 0600);
  if (rc != MDB_SUCCESS) return EngineError("open", rc);
  // The engine maps the file and trusts its header: a file cut short (a
  // full disk, a partial copy) would end the process with a bus error at
  // the first read past its end. Its pages must all be there.
  MDB_envinfo info;
  MDB_stat st;
  mdb_filehandle_t fd = -1;
  struct stat file;
  if (mdb_env_info(impl->env, &info) != MDB_SUCCESS || mdb_env_stat(impl->env, &st) != MDB_SUCCESS ||
      mdb_env_get_fd(impl->env, &fd) != MDB_SUCCESS || ::fstat(fd, &file) != 0) {
    return Error(std::string(kEngine) + ": open: cannot read the file's size");
  }
  const auto needed = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  if (static_cast<std::uint64_t>(file.st_size) < needed) {
    return Error(std::string(kEngine) + ": open: the file is truncated (" + std::to_string(file.st_size) +
                 " of " + std::to_string(needed) + " bytes)");
  }
  return std::unique_ptr<Env>(new Env(std::move(impl)));
}

Status Env::View(const std::function<Status(Txn&)>& fn) {
  std::shared_lock lock(impl_->resize_mu);
  MDB_txn* raw = nullptr;
  int rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &raw);
  if (rc == MDB_MAP_RESIZED) {
    // Another process grew the map: adopt its size and begin again.
    lock.unlock();
    {
      std::unique_lock grow(impl_->resize_mu);
      mdb_env_set_mapsize(impl_->env, 0);
    }
    lock.lock();
    rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &raw);
  }
  if (rc != MDB_SUCCESS) return EngineError("begin read", rc);
  Txn::Impl ti{impl_.get(), raw, false};
  Txn txn(&ti);
  Status st = fn(txn);
  // A read transaction is committed, not aborted, so that buckets opened
  // in it stay usable afterwards.
  mdb_txn_commit(raw);
  return st;
}

Status Env::Update(const std::function<Status(Txn&)>& fn) {
  for (;;) {
    bool grow = false;
    {
      std::shared_lock lock(impl_->resize_mu);
      MDB_txn* raw = nullptr;
      const int rc = mdb_txn_begin(impl_->env, nullptr, 0, &raw);
      if (rc != MDB_SUCCESS) return EngineError("begin write", rc);
      Txn::Impl ti{impl_.get(), raw, false};
      Txn txn(&ti);
      Status st = fn(txn);
      if (!st) {
        mdb_txn_abort(raw);
        if (!ti.map_full) return st;
        grow = true;
      } else {
        const int crc = mdb_txn_commit(raw);
        if (crc == MDB_SUCCESS) return Ok();
        if (crc != MDB_MAP_FULL && !ti.map_full) return EngineError("commit", crc);
        grow = true;
      }
    }
    if (grow) {
      std::unique_lock lock(impl_->resize_mu);
      const std::size_t now = MapSize();
      if (impl_->options.max_map_size != 0 && now >= impl_->options.max_map_size) {
        return EngineError("grow", MDB_MAP_FULL);
      }
      std::size_t next = now * 2;
      if (impl_->options.max_map_size != 0 && next > impl_->options.max_map_size) {
        next = impl_->options.max_map_size;
      }
      const int rc = mdb_env_set_mapsize(impl_->env, next);
      if (rc != MDB_SUCCESS) return EngineError("grow", rc);
    }
  }
}

Status Env::CreateBuckets(Txn& txn) {
  std::lock_guard lock(impl_->dbi_mu);
  for (std::size_t i = 0; i < impl_->names.size(); ++i) {
    MDB_dbi dbi = 0;
    const int rc = mdb_dbi_open(txn.impl_->txn, impl_->names[i].c_str(), MDB_CREATE, &dbi);
    if (rc != MDB_SUCCESS) {
      txn.impl_->map_full = rc == MDB_MAP_FULL;
      return EngineError("create bucket " + impl_->names[i], rc);
    }
    impl_->dbis[i] = dbi;
    impl_->open[i] = true;
  }
  return Ok();
}

Result<bool> Env::Exists(Txn& txn, Bucket bucket) {
  std::lock_guard lock(impl_->dbi_mu);
  if (bucket >= impl_->names.size()) return false;
  if (impl_->open[bucket]) return true;
  MDB_dbi dbi = 0;
  const int rc = mdb_dbi_open(txn.impl_->txn, impl_->names[bucket].c_str(), 0, &dbi);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != MDB_SUCCESS) return EngineError("open bucket " + impl_->names[bucket], rc);
  impl_->dbis[bucket] = dbi;
  impl_->open[bucket] = true;
  return true;
}

Status Env::CopyTo(int fd) {
  std::shared_lock lock(impl_->resize_mu);
  const int rc = mdb_env_copyfd(impl_->env, fd);
  if (rc != MDB_SUCCESS) return EngineError("copy", rc);
  return Ok();
}

std::size_t Env::MapSize() const {
  MDB_envinfo info;
  if (mdb_env_info(impl_->env, &info) != MDB_SUCCESS) return impl_->options.map_size;
  return info.me_mapsize;
}

}  // namespace lumora::access_control::store::detail
