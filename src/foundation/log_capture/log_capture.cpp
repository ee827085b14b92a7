#include "foundation/log_capture/log_capture.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumora::foundation::log_capture {
namespace {

// Process-wide numbering, shared by every LoggerWriter.
std::mutex logMessageMu;
std::int64_t lastID = 0;

// RFC 3339 with the fractional seconds (trailing zeros dropped) and the local
// zone offset, "Z" when the offset is zero.
std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  }
  return out;
}

}  // namespace

struct LoggerWriter::Subscriber {
  std::shared_ptr<MessageQueue> queue;
  // Shared so that a write can keep it alive past the lock while a cancel
  // removes the subscriber; null when nobody asked to be told.
  std::shared_ptr<const ReadyCallback> onReady;
};

struct LoggerWriter::State {
  // Serialises capture, snapshots and subscription changes. Taken before the
  // numbering lock and before any queue's own lock; no callback runs under it.
  std::mutex mu;
  const std::size_t maxSize = kMaxSize;
  bounded_queue::BoundedQueue<SharedLine> buffer{maxSize, bounded_queue::Overflow::kDropOldest};

  // Runs under mu.
  std::vector<LogMessage> BufferLocked() const {
    std::vector<LogMessage> out;
    for (const SharedLine& line : buffer.Snapshot()) out.push_back(line->message());
    return out;
  }
  std::vector<Subscriber> subscribers;

  // Runs under mu.
  std::shared_ptr<MessageQueue> AddLocked(std::size_t capacity, ReadyCallback on_ready) {
    Subscriber sub{std::make_shared<MessageQueue>(capacity, bounded_queue::Overflow::kDropNew), nullptr};
    if (on_ready) sub.onReady = std::make_shared<const ReadyCallback>(std::move(on_ready));
    subscribers.push_back(sub);
    return sub.queue;
  }
};

void to_json(nlohmann::json& j, const LogMessage& m) {
  j = nlohmann::json{{"id", m.id},
                     {"timestamp", FormatTimestamp(m.timestamp)},
                     {"message", m.message},
                     {"replace", m.replace}};
}

const std::string& CapturedLine::JSON() const {
  std::call_once(jsonOnce_, [this] {
    json_ = nlohmann::json(message_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  return json_;
}

LogMessage NewLogMessage(std::string_view line) {
  LogMessage m;
  {
    std::lock_guard lock(logMessageMu);
    if (!line.empty() && line.front() == '\r') {
      line.remove_prefix(1);
      m.replace = true;
    } else {
      if (lastID == std::numeric_limits<std::int64_t>::max()) lastID = 0;
      ++lastID;
    }
    m.id = lastID;
  }
  // The system's time, as on every line of the process-wide logger.
  m.timestamp = std::chrono::system_clock::now();
  m.message = std::string(line);
  return m;
}

namespace detail {
void SetLastID(std::int64_t id) {
  std::lock_guard lock(logMessageMu);
  lastID = id;
}
}  // namespace detail

LoggerWriter::LoggerWriter(std::shared_ptr<logger::Writer> next_writer)
    : next(std::move(next_writer)), state_(std::make_shared<State>()) {}

void LoggerWriter::Write(std::string_view data) {
  // The readers to tell, gathered under the lock and told after it, so that
  // no callback runs under the capture's lock (nor holds up the other
  // writers with whatever its executor's post costs). Empty (no allocation)
  // while every reader is behind or nobody waits.
  std::vector<std::shared_ptr<const ReadyCallback>> ready;
  {
    std::lock_guard lock(state_->mu);
    // One copy of the line for the ring and every subscriber.
    auto line = std::make_shared<const CapturedLine>(NewLogMessage(data));
    for (const Subscriber& sub : state_->subscribers) {
      // A full queue misses the line.
      if (sub.queue->Offer(line) == bounded_queue::Offered::kFirst && sub.onReady)
        ready.push_back(sub.onReady);
    }
    state_->buffer.TryPush(std::move(line));
  }
  // The readers before the terminal: a slow terminal delays no page.
  for (const auto& on_ready : ready) (*on_ready)();
  if (next) next->Write(data);
}

std::vector<LogMessage> LoggerWriter::GetBuffer() const {
  std::lock_guard lock(state_->mu);
  return state_->BufferLocked();
}

Subscription LoggerWriter::Subscribe(std::size_t buffer, ReadyCallback on_ready) {
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard lock(state_->mu);
    queue = state_->AddLocked(buffer, std::move(on_ready));
  }
  return Subscription{queue, MakeCancel(state_, queue)};
}

SnapshotSubscription LoggerWriter::SubscribeWithSnapshot(std::size_t buffer, ReadyCallback on_ready) {
  SnapshotSubscription sub;
  {
    std::lock_guard lock(state_->mu);
    sub.snapshot = state_->buffer.Snapshot();
    sub.queue = state_->AddLocked(buffer, std::move(on_ready));
  }
  sub.cancel = MakeCancel(state_, sub.queue);
  return sub;
}

std::function<void()> LoggerWriter::MakeCancel(const std::shared_ptr<State>& state,
                                               const std::shared_ptr<MessageQueue>& queue) {
  std::weak_ptr<State> weak_state = state;
  std::weak_ptr<MessageQueue> weak_queue = queue;
  return [weak_state, weak_queue] {
    std::shared_ptr<MessageQueue> q = weak_queue.lock();
    if (!q) return;  // nobody holds the queue any more
    // The removed entry dies after the lock: its callback may own things
    // whose destruction logs.
    std::vector<Subscriber> removed;
    if (std::shared_ptr<State> s = weak_state.lock()) {
      std::lock_guard lock(s->mu);
      auto it = std::find_if(s->subscribers.begin(), s->subscribers.end(),
                             [&q](const Subscriber& sub) { return sub.queue == q; });
      if (it != s->subscribers.end()) {
        removed.push_back(std::move(*it));
        s->subscribers.erase(it);
      }
    }
    q->Close();
  };
}

}  // namespace lumora::foundation::log_capture
