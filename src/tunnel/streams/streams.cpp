#include "tunnel/streams/streams.hpp"

#include <utility>
#include <vector>

namespace lumora::tunnel::streams {
namespace {

// Ends a slot on every way out of the code that owns it; a slot left
// without an outcome ends as a failed open.
class SlotGuard {
 public:
  explicit SlotGuard(std::function<void(Status)> finish) : finish_(std::move(finish)) {}
  ~SlotGuard() {
    if (finish_) finish_(Error("stream open failed"));
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  void Release() { finish_ = nullptr; }

 private:
  std::function<void(Status)> finish_;
};

void CloseTracks(const Streams::Stream& stream) {
  for (const std::shared_ptr<peer::Track>& track : stream->GetTracks()) {
    if (track) track->Close();
  }
}

}  // namespace

Streams::Stream Streams::Lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : it->second.stream;
}

Result<Streams::Stream> Streams::AcquireOrOpen(const std::string& key, const Opener& open) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (const auto it = streams_.find(key); it != streams_.end()) {
      ++it->second.uses;
      return it->second.stream;
    }
    const auto pending = slots_.find(key);
    if (pending == slots_.end()) break;
    // Another caller opens or closes this key: share its outcome.
    const std::shared_ptr<Slot> slot = pending->second;
    slot->finished.wait(lock, [&] { return slot->done; });
    if (!slot->outcome) return slot->outcome.error();
  }
  const auto slot = std::make_shared<Slot>();
  slots_.emplace(key, slot);
  lock.unlock();

  SlotGuard guard([&](Status failure) { FinishSlot(key, slot, std::move(failure), nullptr); });
  Result<Stream> opened = open();
  guard.Release();
  if (!opened || *opened == nullptr) {
    Error failure = opened ? Error(std::string(kErrNoStream)) : opened.error();
    FinishSlot(key, slot, failure, nullptr);
    return failure;
  }
  FinishSlot(key, slot, Ok(), *opened);
  return opened;
}

void Streams::Acquire(const std::string& key, Stream stream) {
  if (stream == nullptr) return;  // nothing to store: a null stream means "none"
  std::unique_lock lock(mu_);
  WaitForSlot(lock, key);
  Entry& entry = streams_[key];
  entry.stream = std::move(stream);
  ++entry.uses;
}

void Streams::removeStream(const std::string& key) {
  std::unique_lock lock(mu_);
  const auto it = streams_.find(key);
  if (it == streams_.end()) return;
  if (it->second.uses > 1) {
    --it->second.uses;
    return;
  }
  const Stream stream = std::move(it->second.stream);
  streams_.erase(it);
  // The key stays busy until its tracks are closed, so that it is not
  // opened again while the old capture still holds the device.
  const auto slot = std::make_shared<Slot>();
  slots_.emplace(key, slot);
  lock.unlock();

  SlotGuard guard([&](const Status&) { FinishSlot(key, slot, Ok(), nullptr); });
  CloseTracks(stream);
  guard.Release();
  FinishSlot(key, slot, Ok(), nullptr);
}

void Streams::forgetStream(const std::string& key) {
  std::lock_guard lock(mu_);
  streams_.erase(key);
}

void Streams::ForEach(const Visitor& visit) const {
  std::map<std::string, Stream> snapshot;
  std::vector<std::pair<std::string, int>> uses;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : streams_) {
      snapshot.emplace(key, entry.stream);
      uses.emplace_back(key, entry.uses);
    }
  }
  for (const auto& [key, count] : uses) visit(snapshot.at(key), key, count, snapshot);
}

int Streams::Uses(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = streams_.find(key);
  return it == streams_.end() ? 0 : it->second.uses;
}

void Streams::WaitForSlot(std::unique_lock<std::mutex>& lock, const std::string& key) {
  for (auto it = slots_.find(key); it != slots_.end(); it = slots_.find(key)) {
    const std::shared_ptr<Slot> slot = it->second;
    slot->finished.wait(lock, [&] { return slot->done; });
  }
}

void Streams::FinishSlot(const std::string& key, const std::shared_ptr<Slot>& slot, Status outcome,
                         Stream opened) {
  std::lock_guard lock(mu_);
  if (const auto it = slots_.find(key); it != slots_.end() && it->second == slot) slots_.erase(it);
  if (opened) streams_.insert_or_assign(key, Entry{std::move(opened), 1});
  slot->outcome = std::move(outcome);
  slot->done = true;
  slot->finished.notify_all();
}

}  // namespace lumora::tunnel::streams
