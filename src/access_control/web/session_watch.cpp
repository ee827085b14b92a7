#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "access_control/web/web_access_control.hpp"
#include "access_control/web/websocket.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::access_control::web {
namespace {

namespace net = boost::asio;

// How often a watched connection's session is tested: a logout or a
// revocation reaches every open connection of that session within this.
constexpr std::chrono::milliseconds kWatchInterval{250};

std::atomic<std::size_t> g_live_watches{0};

// One watched connection: a ticker on a strand of the shared io_context
// and one store read per tick. It holds the store and the clock itself, so
// a tick that is under way when the WebAccessControl goes away still reads a
// live store; once stopped it never reads again.
class SessionWatch : public std::enable_shared_from_this<SessionWatch> {
 public:
  using Done = std::function<void()>;

  SessionWatch(net::io_context& io, std::shared_ptr<store::Store> st,
               std::shared_ptr<foundation::clock::Clock> clock, std::string sessionID, std::string userID,
               std::function<void()> closeConnection, Done done)
      : strand_(net::make_strand(io)),
        timer_(strand_),
        store_(std::move(st)),
        clock_(std::move(clock)),
        session_id_(std::move(sessionID)),
        user_id_(std::move(userID)),
        close_(std::move(closeConnection)),
        done_(std::move(done)) {
    g_live_watches.fetch_add(1);
  }
  ~SessionWatch() { g_live_watches.fetch_sub(1); }
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  void Start() {
    net::post(strand_, [self = shared_from_this()] {
      // The system's steady clock: the io_context's timer waits on it.
      self->next_ = std::chrono::steady_clock::now();
      self->Arm();
    });
  }

  // Ends the watch as if the session had ended: the connection is closed,
  // on the calling thread.
  void EndNow() {
    if (ended_.exchange(true)) return;
    Finish();
    if (close_) close_();
  }

  // Ends the watch without closing anything. Any thread, any number of
  // times; after the watch closed the connection itself it does nothing.
  void Stop() {
    if (ended_.exchange(true)) return;
    Finish();
    net::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void Arm() {
    if (ended_.load()) return;
    // A ticker: each tick is due one interval after the previous one was
    // due, so a slow store read does not shift the later ones.
    next_ += kWatchInterval;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->Tick(ec); });
  }

  void Tick(boost::system::error_code ec) {
    if (ec || ended_.load()) return;
    // A store failure reads as an ended session.
    if (store_->SessionActive(session_id_, user_id_, clock_->WallNow())) {
      Arm();
      return;
    }
    EndNow();  // does nothing when stopped meanwhile: the owner keeps the connection
  }

  void Finish() {
    if (done_) done_();
  }

  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer timer_;  // on strand_
  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<foundation::clock::Clock> clock_;
  const std::string session_id_;
  const std::string user_id_;
  const std::function<void()> close_;
  const Done done_;
  std::chrono::steady_clock::time_point next_;  // on strand_
  // Set once by whichever comes first: Stop, or the tick that found the
  // session ended.
  std::atomic<bool> ended_{false};
};

}  // namespace

// The running watches of one WebAccessControl, so that Close and the destructor
// can stop them; each watch leaves it when it ends.
struct WebAccessControl::WatchSet {
  std::mutex mu;
  bool stopped = false;                                                    // guarded by mu
  std::uint64_t next_id = 0;                                               // guarded by mu
  std::unordered_map<std::uint64_t, std::weak_ptr<SessionWatch>> running;  // guarded by mu
};

std::shared_ptr<WebAccessControl::WatchSet> WebAccessControl::NewWatchSet() {
  return std::make_shared<WatchSet>();
}

void WebAccessControl::StopWatches(WatchSet& watches) {
  std::vector<std::shared_ptr<SessionWatch>> stopping;
  {
    std::lock_guard lock(watches.mu);
    watches.stopped = true;
    for (auto& [_, weak] : watches.running) {
      if (auto w = weak.lock()) stopping.push_back(std::move(w));
    }
  }
  // Outside the lock: Stop takes it again to leave the set.
  for (auto& w : stopping) w->Stop();
}

std::function<void()> WebAccessControl::watchLocalSession(const http::Request& r,
                                                          std::function<void()> closeConnection) {
  const auto nothing = [] {};
  const std::shared_ptr<store::Store>& st = store();
  if (!st || !watches_) return nothing;
  auto principal = access_.authenticatePrincipal(r);
  if (!principal || !*principal || !(*principal)->User || !(*principal)->Session) return nothing;
  const std::string userID = (*principal)->User->ID;
  const std::string sessionID = (*principal)->Session->ID;

  // Without an io_context, or after Close, the session can no longer be
  // tested: the connection is not kept open beyond what was checked.
  if (config_.Io == nullptr) {
    foundation::logger::Error("Unable to watch a local session: no io_context");
    if (closeConnection) closeConnection();
    return nothing;
  }

  std::uint64_t id = 0;
  {
    std::lock_guard lock(watches_->mu);
    id = ++watches_->next_id;
  }
  std::weak_ptr<WatchSet> set = watches_;
  auto watch = std::make_shared<SessionWatch>(*config_.Io, st, clock_, sessionID, userID,
                                              std::move(closeConnection), [set, id] {
                                                if (auto s = set.lock()) {
                                                  std::lock_guard lock(s->mu);
                                                  s->running.erase(id);
                                                }
                                              });
  bool refused = false;
  {
    std::lock_guard lock(watches_->mu);
    refused = watches_->stopped;
    if (!refused) watches_->running.emplace(id, watch);
  }
  if (refused) {
    watch->EndNow();
    return nothing;
  }
  watch->Start();
  return [weak = std::weak_ptr<SessionWatch>(watch)] {
    if (auto w = weak.lock()) w->Stop();
  };
}

std::size_t RunningSessionWatches() { return g_live_watches.load(); }

}  // namespace lumora::access_control::web
