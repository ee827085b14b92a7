#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

// The store's view of its key-value engine: one environment file with named
// databases ("buckets"), read and write transactions, and the consistent
// copy. The engine's C header stays inside lmdb.cpp.
//
// Thread contract: an Env may be used from any number of threads at once.
// A Txn belongs to the call that runs it (View or Update) and is never kept
// or handed to another thread. Read transactions run in parallel with each
// other and with the one write transaction the engine lets through at a
// time.
namespace lumora::access_control::store::detail {

class Env;

// One bucket by its index in the Env's bucket list.
using Bucket = std::size_t;

// A transaction handed to the function run by Env::View or Env::Update.
// Views of keys and values passed to a ForEach callback are valid only
// during that call; Get copies its value out, GetView does not.
class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // The value under key; nullopt when the key is absent.
  Result<std::optional<std::string>> Get(Bucket bucket, std::string_view key);
  // The value under key without a copy: the view points into the database
  // and stays valid until this transaction ends, and in a write transaction
  // only until its next change.
  Result<std::optional<std::string_view>> GetView(Bucket bucket, std::string_view key);
  // Stores value under key, replacing an earlier value.
  Status Put(Bucket bucket, std::string_view key, std::string_view value);
  // Removes key; false when it was absent.
  Result<bool> Del(Bucket bucket, std::string_view key);
  // The number of entries of the bucket.
  Result<std::size_t> Count(Bucket bucket);
  // Calls fn for every entry in key order (or reverse order); fn returns
  // false to stop. The first failure of fn or of the engine is returned.
  Status ForEach(Bucket bucket, const std::function<Result<bool>(std::string_view, std::string_view)>& fn,
                 bool reverse = false);
  // The first (lowest) key of the bucket; nullopt when it is empty.
  Result<std::optional<std::string>> FirstKey(Bucket bucket);
  // Removes every entry; returns how many there were.
  Result<std::size_t> Clear(Bucket bucket);

 private:
  friend class Env;
  struct Impl;
  explicit Txn(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

// Open settings of an environment.
struct EnvOptions {
  bool read_only = false;
  // Skip the flush to stable storage at each commit.
  bool no_sync = false;
  // Map size at open; the map is grown (doubled) whenever a write finds it
  // full, up to max_map_size.
  std::size_t map_size = 0;
  std::size_t max_map_size = 0;
};

class Env {
 public:
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Opens the environment stored in the one file `path` (the engine adds
  // "<path>-lock"), creating both with mode 0600. The file lock that keeps
  // other processes out is the caller's (see files.hpp).
  static Result<std::unique_ptr<Env>> Open(const std::string& path, std::span<const std::string_view> buckets,
                                           EnvOptions options);

  // Runs fn in a read transaction.
  Status View(const std::function<Status(Txn&)>& fn);
  // Runs fn in a write transaction, committed when fn succeeds and rolled
  // back otherwise. When the map turns out full the transaction is rolled
  // back, the map grown and fn run again from the start, so fn must derive
  // everything it writes from what it reads in the transaction.
  Status Update(const std::function<Status(Txn&)>& fn);

  // Creates the buckets that do not exist yet, in list order, in the
  // running write transaction. Until this ran (or a bucket was found by
  // Exists), a bucket cannot be used.
  Status CreateBuckets(Txn& txn);
  // Whether the bucket exists; in a read transaction this also makes an
  // existing bucket usable in that transaction.
  Result<bool> Exists(Txn& txn, Bucket bucket);

  // Writes a consistent copy of the whole environment to the open file
  // descriptor (the engine's copy; the caller flushes and closes it).
  Status CopyTo(int fd);

  // The current map size in bytes.
  std::size_t MapSize() const;

  struct Impl;  // opaque: the engine's handles

 private:
  explicit Env(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::access_control::store::detail
