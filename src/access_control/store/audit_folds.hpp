#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "access_control/store/records.hpp"
#include "foundation/clock/clock.hpp"

// The folding of repeated audit events: refusals and the like, which a peer
// can cause as fast as it sends requests, are recorded once per window and
// kind, and the repeats within the window become one summary record with
// their count (AuditEvent::Count), so that they cannot push the genuine
// records out of the bounded log. The table lives in memory only.
namespace lumora::access_control::store {

// A window starts with the first event of its kind and lasts this long.
inline constexpr std::chrono::seconds kAuditFoldWindow{60};

// Safe from any thread; each call holds the table's lock for its whole run
// and takes no other lock.
//
// The kind of an event is its source address, actor, action, result,
// reason and resource. So that the table stays bounded whatever the peers
// send, an address has at most `max_kinds_per_address` kinds with their
// resource (a resource longer than `max_text_bytes` never counts as one);
// past that its events fold without their resource. Once the table holds
// `max_entries` kinds, the events of kinds not in it fold by action, result
// and reason alone, whatever their address (the few kinds of that level are
// fixed by the code that records them). No kind ever evicts another: a kind
// leaves the table when its window ends. A summary keeps no text longer
// than `max_text_bytes` (a correlation id, a resource) and no metadata.
class AuditFolds {
 public:
  struct Limits {
    std::chrono::nanoseconds window = kAuditFoldWindow;
    std::size_t max_entries = 1024;
    std::size_t max_kinds_per_address = 16;
    std::size_t max_text_bytes = 256;
  };

  AuditFolds() : AuditFolds(Limits{}) {}
  explicit AuditFolds(Limits limits) : limits_(limits) {}
  AuditFolds(const AuditFolds&) = delete;
  AuditFolds& operator=(const AuditFolds&) = delete;

  // Takes an event that may be folded, at `now` (monotonic). True when it
  // opens a window of its kind and is to be recorded itself; false when it
  // was counted into the open window of its kind. Either way the summaries
  // of the windows that have ended by `now` are appended to `due`.
  bool Fold(const AuditEvent& event, foundation::clock::SteadyTime now, std::vector<AuditEvent>& due);
  // Appends the summaries of the windows that have ended by `now`.
  void Expire(foundation::clock::SteadyTime now, std::vector<AuditEvent>& due);
  // Appends a summary of every count so far (for a reader of the log); the
  // windows stay open and count again from zero.
  void Drain(std::vector<AuditEvent>& due);
  // Drops every count so far (the log was cleared); the windows stay open.
  void Forget();

  // The kinds with an open window.
  std::size_t size() const;

 private:
  // One kind with an open window.
  struct Entry {
    foundation::clock::SteadyTime ends;
    std::string address;  // counted in kinds_per_address_ when `with_resource`
    bool with_resource = false;
    bool global = false;
    std::uint64_t folded = 0;
    // The last folded event, with every text in which the folded events
    // differ, or that is too long to keep, cleared.
    AuditEvent summary;
  };

  void Count(Entry& entry, const AuditEvent& event);
  void Open(std::string key, Entry entry, foundation::clock::SteadyTime now);
  void ExpireLocked(foundation::clock::SteadyTime now, std::vector<AuditEvent>& due);
  static AuditEvent Summary(const Entry& entry);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // Keys in the order their windows end (all windows have one length).
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::size_t> kinds_per_address_;
  std::size_t globals_ = 0;
};

}  // namespace lumora::access_control::store
