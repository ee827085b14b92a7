#include <vector>

#include <fmt/format.h>

#include "access_control/store/detail/internal.hpp"
#include "access_control/store/store.hpp"

namespace lumora::access_control::store {
namespace {

constexpr int kDefaultPageSize = 25;
constexpr int kMaxPageSize = 100;

std::string AuditKey(const AuditEvent& e) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(e.Timestamp.time_since_epoch()).count();
  return fmt::format("{:020d}:{}", ns, e.ID);
}

// Stores the events in one write transaction, then removes the oldest ones
// beyond the limit. Caller holds mu_ and has checked Ready.
Status AppendAudit(detail::Env& db, const std::vector<AuditEvent>& events) {
  if (events.empty()) return Ok();
  return db.Update([&](detail::Txn& txn) -> Status {
    for (const AuditEvent& event : events) {
      LUMORA_TRY(txn.Put(bucket::kAudit, AuditKey(event), detail::EncodeAuditEvent(event)));
    }
    auto count = txn.Count(bucket::kAudit);
    if (!count) return std::move(count).error();
    for (std::size_t over = *count > DefaultAuditLimit ? *count - DefaultAuditLimit : 0; over > 0; --over) {
      auto first = txn.FirstKey(bucket::kAudit);
      if (!first) return std::move(first).error();
      if (!*first) break;
      auto gone = txn.Del(bucket::kAudit, **first);
      if (!gone) return std::move(gone).error();
    }
    return Ok();
  });
}

}  // namespace

Status Store::RecordAudit(AuditEvent event, AuditRepeat repeat) {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  if (event.ID.empty()) event.ID = detail::NewUUID();
  if (event.Timestamp == foundation::clock::WallTime{}) event.Timestamp = clock_->WallNow();
  std::vector<AuditEvent> records;
  bool record = true;
  if (repeat == AuditRepeat::kFold) {
    record = auditFolds_.Fold(event, clock_->Now(), records);
  } else {
    auditFolds_.Expire(clock_->Now(), records);
  }
  if (record) records.push_back(std::move(event));
  return AppendAudit(*db, records);
}

Result<Store::AuditPageResult> Store::AuditPage(int page, int pageSize) {
  if (pageSize < 1 || pageSize > kMaxPageSize) pageSize = kDefaultPageSize;
  if (page < 1) page = 1;
  const std::size_t offset = static_cast<std::size_t>(pageSize) * static_cast<std::size_t>(page - 1);
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  // The reader sees the repeats counted so far.
  std::vector<AuditEvent> pending;
  auditFolds_.Drain(pending);
  LUMORA_TRY(AppendAudit(*db, pending));
  AuditPageResult out;
  if (Status done = db->View([&](detail::Txn& txn) -> Status {
        out.events.clear();
        auto total = txn.Count(bucket::kAudit);
        if (!total) return std::move(total).error();
        out.total = *total;
        if (offset >= out.total) return Ok();
        std::size_t skipped = 0;
        return txn.ForEach(
            bucket::kAudit,
            [&](std::string_view, std::string_view v) -> Result<bool> {
              if (skipped < offset) {
                ++skipped;
                return true;
              }
              auto e = detail::DecodeAuditEvent(v);
              if (!e) return std::move(e).error();
              out.events.push_back(std::move(*e));
              return out.events.size() < static_cast<std::size_t>(pageSize);
            },
            /*reverse=*/true);
      });
      !done) {
    return std::move(done).error();
  }
  return out;
}

Result<bool> Store::DeleteAuditEvent(std::string_view id) {
  const std::string_view wanted = TrimUnicodeSpace(id);
  if (wanted.empty()) return false;
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  bool deleted = false;
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        deleted = false;
        std::optional<std::string> key;
        LUMORA_TRY(txn.ForEach(bucket::kAudit, [&](std::string_view k, std::string_view v) -> Result<bool> {
          auto e = detail::DecodeAuditEvent(v);
          if (!e) return std::move(e).error();
          if (e->ID != wanted) return true;
          key = std::string(k);
          return false;
        }));
        if (!key) return Ok();
        auto gone = txn.Del(bucket::kAudit, *key);
        if (!gone) return std::move(gone).error();
        deleted = *gone;
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  return deleted;
}

Result<std::size_t> Store::ClearAudit() {
  std::shared_lock lock(mu_);
  LUMORA_TRY(Private::Ready(*this));
  std::size_t deleted = 0;
  if (Status done = db->Update([&](detail::Txn& txn) -> Status {
        auto n = txn.Clear(bucket::kAudit);
        if (!n) return std::move(n).error();
        deleted = *n;
        return Ok();
      });
      !done) {
    return std::move(done).error();
  }
  // What was counted belongs to the events just cleared.
  auditFolds_.Forget();
  return deleted;
}

Status Store::FlushAuditFoldsLocked() {
  if (!db) return Ok();
  std::vector<AuditEvent> pending;
  auditFolds_.Drain(pending);
  return AppendAudit(*db, pending);
}

}  // namespace lumora::access_control::store
