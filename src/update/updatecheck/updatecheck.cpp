#include "update/updatecheck/updatecheck.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/scheduler/scheduler.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// when a coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumora::update::updatecheck {

namespace asio = boost::asio;
using foundation::clock::FormatRFC3339;

void StatusToJson(const Status& status, nlohmann::json& out) {
  out = nlohmann::json::object();
  out[kKeyAutomaticChecks] = status.AutomaticChecks;
  out[kKeyIntervalSeconds] = status.IntervalSeconds;
  out[kKeyChecking] = status.Checking;
  if (status.LastAttemptAt) out[kKeyLastAttemptAt] = FormatRFC3339(*status.LastAttemptAt);
  if (status.LastSuccessAt) out[kKeyLastSuccessAt] = FormatRFC3339(*status.LastSuccessAt);
  if (!status.ErrorCode.empty()) out[kKeyErrorCode] = status.ErrorCode;
  if (!status.FailedChannels.empty()) out[kKeyFailedChannels] = status.FailedChannels;
}

Snapshot clone(const Snapshot& snapshot) { return snapshot; }

namespace {

// A one-shot wake-up for one waiting coroutine. Waking is safe from any
// thread and any number of times; a wake before the wait is kept.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void Wake(WakeChannel& channel) { channel.try_send(boost::system::error_code{}); }

// Runs its function when it goes out of scope.
template <typename F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { f_(); }

 private:
  F f_;
};

}  // namespace

// Present while a fetch runs; Close releases every waiter once.
struct Checker::InFlight {
  std::mutex mu;
  bool closed = false;                                // guarded by mu
  std::vector<std::shared_ptr<WakeChannel>> waiters;  // guarded by mu

  // False when the fetch has already ended.
  bool Add(std::shared_ptr<WakeChannel> waiter) {
    std::lock_guard lock(mu);
    if (closed) return false;
    waiters.push_back(std::move(waiter));
    return true;
  }

  void Close() {
    std::vector<std::shared_ptr<WakeChannel>> woken;
    {
      std::lock_guard lock(mu);
      closed = true;
      woken.swap(waiters);
    }
    for (auto& w : woken) Wake(*w);
  }
};

Checker::Checker(FetchFunc fetch, std::shared_ptr<foundation::clock::Clock> clock,
                 std::chrono::nanoseconds min_interval, Snapshot initial)
    : fetch_(std::move(fetch)),
      snapshot_(std::move(initial)),
      clock_(std::move(clock)),
      min_interval_(min_interval) {}

Checker::~Checker() = default;

std::shared_ptr<Checker> Checker::NewRuntime(FetchFunc fetch,
                                             std::shared_ptr<foundation::clock::Clock> clock) {
  Snapshot initial;
  initial.Status.AutomaticChecks = true;
  initial.Status.IntervalSeconds = kCheckInterval.count();
  return std::make_shared<Checker>(std::move(fetch), std::move(clock), kMinFetchInterval, std::move(initial));
}

Snapshot Checker::Current() const {
  std::lock_guard lock(mu_);
  return clone(snapshot_);
}

asio::awaitable<Snapshot> Checker::Refresh(std::stop_token context) {
  std::shared_ptr<InFlight> in_flight;
  std::shared_ptr<InFlight> running;
  {
    std::lock_guard lock(mu_);
    running = in_flight_;
    if (!running) {
      const auto now = clock_->Now();
      if (context.stop_requested()) co_return clone(snapshot_);
      // The steady clock never goes back; a recorded attempt "in the future"
      // still holds the next fetch back.
      if (last_attempt_ != foundation::clock::SteadyTime{} && now - last_attempt_ < min_interval_) {
        co_return clone(snapshot_);
      }
      in_flight = std::make_shared<InFlight>();
      in_flight_ = in_flight;
      last_attempt_ = now;
      snapshot_.Status.Checking = true;
      snapshot_.Status.LastAttemptAt = clock_->WallNow();
    }
  }

  const auto executor = co_await asio::this_coro::executor;

  if (running) {
    // Wait for the running fetch or for this caller's context to end.
    auto waiter = std::make_shared<WakeChannel>(executor, 1);
    if (running->Add(waiter)) {
      std::stop_callback on_stop(context, [waiter] { Wake(*waiter); });
      co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    co_return Current();
  }

  // However this call ends (its frame may also be destroyed while it waits
  // for the fetch), the checker is idle again and the waiters are released.
  bool finished = false;
  AtExit release([this, &in_flight, &finished] {
    if (!finished) {
      std::lock_guard lock(mu_);
      snapshot_.Status.Checking = false;
      in_flight_.reset();
    }
    in_flight->Close();
  });

  // The fetch's own context: a child of the caller's, ended after 60 s.
  auto child = std::make_shared<std::stop_source>();
  selfupdate::ChannelResults<selfupdate::Info> fetched;
  {
    std::stop_callback link(context, [child] { child->request_stop(); });
    asio::steady_timer limit(executor, kFetchTimeout);
    limit.async_wait([child](const boost::system::error_code& ec) {
      if (!ec) child->request_stop();
    });
    fetched = co_await fetch_(child->get_token());
    limit.cancel();
    child->request_stop();
  }

  Snapshot result;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, selfupdate::Info> available = std::move(fetched.values);
    for (const auto& [channel, err] : fetched.errors) {
      auto previous = snapshot_.Available.find(channel);
      if (previous != snapshot_.Available.end()) available.emplace(channel, previous->second);
    }
    snapshot_.Available = std::move(available);
    snapshot_.Errors = std::move(fetched.errors);
    auto& status = snapshot_.Status;
    status.Checking = false;
    status.ErrorCode.clear();
    status.FailedChannels.clear();
    if (!snapshot_.Errors.empty()) {
      status.ErrorCode = std::string(kErrUpdateCheckFailed);
      for (const auto& [channel, err] : snapshot_.Errors) status.FailedChannels.push_back(channel);
      std::sort(status.FailedChannels.begin(), status.FailedChannels.end());
    } else {
      status.LastSuccessAt = clock_->WallNow();
    }
    in_flight_.reset();
    finished = true;
    result = clone(snapshot_);
  }
  co_return result;
}

namespace {

asio::awaitable<selfupdate::ChannelResults<selfupdate::Info>> ReadCatalogue(
    const selfupdate::SelfUpdate* updater, std::shared_mutex* config_mu, std::stop_token context) {
  // Both live in this frame for the whole read; the copy points to `config`.
  selfupdate::Config config;
  std::optional<selfupdate::SelfUpdate> copy;
  {
    std::shared_lock lock(*config_mu);
    config = updater->config();
    copy.emplace(updater->WithConfig(config));
  }
  copy->SetContext(std::move(context));
  co_return co_await copy->UpdateAvailable();
}

}  // namespace

FetchFunc CatalogueFetch(const selfupdate::SelfUpdate& updater, std::shared_mutex& config_mu) {
  return [updater = &updater, config_mu = &config_mu](std::stop_token context) {
    return ReadCatalogue(updater, config_mu, std::move(context));
  };
}

std::vector<std::string> RefreshLogLines(const Snapshot& earlier, const Snapshot& now) {
  std::vector<std::string> lines;
  for (const auto& [channel, info] : now.Available) {
    auto before = earlier.Available.find(channel);
    if (before == earlier.Available.end() || before->second.version != info.version) {
      lines.push_back(fmt::format(fmt::runtime(kLogNewVersion), info.version, channel));
    }
  }
  if (!now.Errors.empty()) lines.emplace_back(kLogCheckIncomplete);
  return lines;
}

void RunPeriodicChecks(const PeriodicChecks& checks) {
  foundation::scheduler::Scheduler runner(foundation::scheduler::Config{
      .Delay = checks.interval.count() > 0 ? checks.interval : std::chrono::nanoseconds(kCheckInterval),
      .Task =
          [&checks] {
            const Snapshot earlier = checks.checker->Current();
            auto pending =
                asio::co_spawn(checks.executor, checks.checker->Refresh(checks.context), asio::use_future);
            Snapshot now;
            try {
              now = pending.get();
            } catch (const std::exception&) {
              // The executor went away before the check ran: nothing changed.
              return;
            }
            if (checks.log) {
              for (const std::string& line : RefreshLogLines(earlier, now)) checks.log(line);
            }
            if (checks.refreshed && !checks.context.stop_requested()) checks.refreshed(now);
          },
      .Ctx = checks.context,
      .Clock = checks.clock,
  });
  runner.Start();
}

}  // namespace lumora::update::updatecheck
