#include "app/mqtt_link/mqtt_link.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "app/app/app.hpp"
#include "app/mqtt_link/detail/client.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/request/request.hpp"
#include "foundation/text/text.hpp"

namespace lumora::app::mqtt_link {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// PUBACK reason codes that are no error: success, and no matching
// subscribers.
constexpr int kNoMatchingSubscribers = 16;
constexpr int kFirstFailureReason = 128;
// DISCONNECT reason codes: normal (the will is dropped) and with the will.
constexpr int kNormalDisconnection = 0;
constexpr int kDisconnectWithWill = 4;

bool PublishAccepted(int reasonCode) { return reasonCode == 0 || reasonCode == kNoMatchingSubscribers; }

// A text from outside as one log line: valid UTF-8, control characters and
// backslashes escaped.
std::string EscapeForLog(std::string_view text) {
  const std::string valid = foundation::text::ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds with up to three decimals, trailing zeros dropped ("1.5", "2").
std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (const auto frac = ms % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d < 0ms) return "-" + FormatDuration(-d);
  if (d == 0ms) return "0s";
  if (d < 1s) return std::to_string(d.count()) + "ms";
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d - hours);
  const auto rest = d - hours - minutes;
  std::string out;
  if (hours.count() > 0) out += std::to_string(hours.count()) + "h";
  if (hours.count() > 0 || minutes.count() > 0) out += std::to_string(minutes.count()) + "m";
  return out + Seconds(rest) + "s";
}

namespace {

// One connection attempt with its connection manager: the MQTT context (a
// child of the application context) and the client it ends.
struct Attempt {
  enum class First { kPending, kUp, kFailed };

  std::stop_source ctx;
  std::string statusTopic;
  std::string requestTopic;
  std::unique_ptr<detail::Client> client;
  // Registered after `client`, so they go before it.
  std::optional<std::stop_callback<std::function<void()>>> parent;    // application context -> ctx
  std::optional<std::stop_callback<std::function<void()>>> onCancel;  // ctx -> the client ends

  std::mutex mu;
  std::condition_variable_any cv;
  First first = First::kPending;  // guarded by mu

  ~Attempt() {
    parent.reset();
    Close();
    onCancel.reset();
  }

  void Settle(First outcome) {
    {
      std::lock_guard lock(mu);
      if (first == First::kPending) first = outcome;
    }
    cv.notify_all();
  }

  // Waits for the first connection within the MQTT context: true once it is
  // up, false when the context ended first (or the client gave up).
  bool AwaitFirst() {
    const std::stop_token token = ctx.get_token();
    std::unique_lock lock(mu);
    for (;;) {
      if (cv.wait_for(lock, token, 1s, [&] { return first != First::kPending; })) return first == First::kUp;
      if (token.stop_requested()) return false;
      if (client && client->WaitFinished(SteadyClock::now())) return first == First::kUp;
    }
  }

  // Ends the connection (the broker publishes the will unless a graceful
  // disconnect went first) and joins its thread.
  void Close() {
    ctx.request_stop();
    if (client) client->Join();
  }
};

}  // namespace

struct Link::Impl {
  explicit Impl(Options o) : options(std::move(o)), rng(std::random_device{}()) {}

  Options options;

  std::mutex mu;
  App* app = nullptr;                           // guarded by mu; set while Run runs
  std::shared_ptr<Attempt> current;             // guarded by mu; the latest attempt
  std::shared_ptr<Attempt> mqttClient;          // guarded by mu; the attempt whose connection came up
  std::optional<std::string> lastAttemptError;  // guarded by mu

  std::mutex rngMu;
  std::mt19937 rng;  // guarded by rngMu

  std::chrono::milliseconds Jitter() {
    if (options.jitter) return std::clamp(options.jitter(), 0ms, 999ms);
    std::lock_guard lock(rngMu);
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(rng));
  }

  bool HasClient() {
    std::lock_guard lock(mu);
    return mqttClient != nullptr;
  }

  // ---------------------------------------------------------- watchdog
  void mqttWatchdog(App& app, const std::stop_token& ctx) {
    std::atomic<std::int32_t> reconnecting{0};
    std::chrono::milliseconds backoff = options.initialBackoff;
    foundation::clock::Clock& clock = app.clock();
    auto next = clock.Now();
    while (!ctx.stop_requested()) {
      tryReconnect(app, ctx, reconnecting, backoff, options.maxBackoff);
      // A ticker: the ticks that fell due meanwhile are dropped.
      const auto now = clock.Now();
      do {
        next += options.checkPeriod;
      } while (next <= now);
      if (!clock.SleepUntil(next, ctx)) break;
    }
    foundation::logger::Info(kWatchdogExiting);
  }

  void tryReconnect(App& app, const std::stop_token& ctx, std::atomic<std::int32_t>& reconnecting,
                    std::chrono::milliseconds& backoff, std::chrono::milliseconds maxBackoff) {
    if (app.Stopping() || ctx.stop_requested()) return;
    if (HasClient() && app.MqttConnected()) {
      backoff = options.initialBackoff;
      return;
    }
    std::int32_t idle = 0;
    if (!reconnecting.compare_exchange_strong(idle, 1)) return;
    struct Reset {
      std::atomic<std::int32_t>& flag;
      ~Reset() { flag.store(0); }
    } reset{reconnecting};
    for (;;) {
      if (app.Stopping() || ctx.stop_requested()) return;
      if (app.MqttConnected()) {
        foundation::logger::Info(kAlreadyReconnected);
        return;
      }
      const Status attempt = newMqttClient(app, ctx);
      {
        std::lock_guard lock(mu);
        if (attempt) {
          lastAttemptError.reset();
        } else {
          lastAttemptError = attempt.error().message();
        }
      }
      if (attempt) return;
      foundation::logger::Error(attempt.error());
      const std::chrono::milliseconds sleep = std::min(backoff + Jitter(), maxBackoff);
      foundation::logger::Info(fmt::format(fmt::runtime(kSleepingBeforeNextAttempt), FormatDuration(sleep)));
      if (!app.clock().SleepFor(sleep, ctx)) {
        foundation::logger::Info(kAbortedWhileSleeping);
        return;
      }
      if (backoff < maxBackoff) backoff = std::min(backoff * 2, maxBackoff);
    }
  }

  // ------------------------------------------------- connection attempt
  Status newMqttClient(App& app, const std::stop_token& appCtx) {
    // No manager; the previous attempt's connection ends with its
    // context (it must not linger beside the new one).
    std::shared_ptr<Attempt> previous;
    {
      std::lock_guard lock(mu);
      mqttClient.reset();
      previous = std::move(current);
    }
    if (previous) previous->Close();
    auto attempt = std::make_shared<Attempt>();
    Attempt* a = attempt.get();
    attempt->parent.emplace(appCtx, std::function<void()>([a] { a->ctx.request_stop(); }));
    {
      std::lock_guard lock(mu);
      current = attempt;
    }

    // The broker's address.
    auto broker = detail::ParseBrokerUrl(
        fmt::format(fmt::runtime(kBrokerUrlFormat), app.MqttBrokerName(), options.port));
    if (!broker) {
      foundation::logger::Info(kErrorParsingBrokerUrl);
      return std::move(broker).error();
    }
    // The password: the cloud login's cookie.
    foundation::request::Request& rest = app.Rest();
    auto cookie = rest.CookieFor(rest.config().BaseURL, kLoginCookie);
    if (!cookie) {
      foundation::logger::Info(kErrorParsingRequestUri);
      return std::move(cookie).error();
    }
    if (!cookie->has_value() || (*cookie)->empty()) return Fail(std::string(kTokenNotFound));

    // The device's topics and the client, whose will marks it offline.
    const std::int32_t id = app.DeviceId();
    attempt->statusTopic = fmt::format(fmt::runtime(kStatusTopicFormat), id);
    attempt->requestTopic = fmt::format(fmt::runtime(kRequestTopicFormat), id);
    detail::ClientSettings settings;
    settings.host = broker->host;
    settings.port = broker->port;
    settings.clientId = fmt::format(fmt::runtime(kClientIdFormat), id);
    settings.username = std::to_string(id);
    settings.password = std::move(**cookie);
    settings.willTopic = attempt->statusTopic;
    settings.willPayload = std::string(kOffline);
    settings.keepAlive = options.keepAlive;
    settings.sessionExpiry = options.sessionExpiry;
    settings.connectTimeout = options.connectTimeout;
    settings.caFile = options.caFile;
    auto client = detail::Client::Create(std::move(settings), Events(app, *a), [](const Error& err) {
      foundation::logger::Error(fmt::format(fmt::runtime(kUnableToLoadCertPool), err.message()));
    });
    if (!client) return std::move(client).error();
    attempt->client = std::move(client).value();
    attempt->onCancel.emplace(a->ctx.get_token(), std::function<void()>([a] {
                                (void)a->client->RequestStop(kDisconnectWithWill);
                              }));
    attempt->client->Start();

    // Until the first connection or the end of the attempt's context.
    if (attempt->AwaitFirst()) {
      std::lock_guard lock(mu);
      if (current == attempt) mqttClient = attempt;
      return Ok();
    }
    attempt->Close();
    return Fail(std::string(kContextCanceled));
  }

  // ----------------------------------------------------------- handlers
  detail::ClientEvents Events(App& app, Attempt& attempt) {
    detail::ClientEvents e;
    e.connectionUp = [this, &app, &attempt] { ConnectionUp(app, attempt); };
    e.connectionError = [&attempt](const Error& err) {
      foundation::logger::Info(kConnectionError);
      foundation::logger::Error(err);
      attempt.Settle(Attempt::First::kFailed);
      attempt.ctx.request_stop();
    };
    e.connectionDown = [&app] {
      app.SetMqttConnected(false);
      foundation::logger::Info(kDisconnected);
    };
    e.clientError = [](const Error& err) {
      foundation::logger::Info(kClientError);
      foundation::logger::Error(err);
    };
    e.serverDisconnect = [this](int reasonCode, const std::optional<std::string>& reason) {
      if (reason) {
        foundation::logger::Info(kServerRequestedDisconnect);
        foundation::logger::Error(std::string("reason code: ") + *reason);
        return;
      }
      foundation::logger::Info(fmt::format(fmt::runtime(kServerRequestedDisconnectCode), reasonCode));
      std::optional<std::string> last;
      {
        std::lock_guard lock(mu);
        last = lastAttemptError;
      }
      if (last) foundation::logger::Error(*last);
    };
    e.message = [&app](std::string_view topic, std::size_t length, bool retain) {
      // The payload is never read: a message only means that a poll is due.
      foundation::logger::Debug(
          fmt::format(fmt::runtime(kReceivedMessage), EscapeForLog(topic), length, retain));
      app.StartCheckRequestsTask();
    };
    return e;
  }

  void ConnectionUp(App& app, Attempt& attempt) {
    attempt.Settle(Attempt::First::kUp);
    if (app.Stopping() || attempt.ctx.stop_requested()) return;
    foundation::logger::Info(kConnectedSuccessfully);
    auto subscribed = [this, &app, &attempt](Result<int> reasonCode) {
      Subscribed(app, attempt, reasonCode);
    };
    if (Status st = attempt.client->Subscribe(attempt.requestTopic, subscribed); !st) subscribed(st.error());
  }

  void Subscribed(App& app, Attempt& attempt, const Result<int>& reasonCode) {
    if (!reasonCode || *reasonCode >= kFirstFailureReason) {
      foundation::logger::Info(kErrorSubscribing);
      foundation::logger::Error(reasonCode
                                    ? Error(fmt::format("subscription refused, reason code: {}", *reasonCode))
                                    : reasonCode.error());
      app.SetMqttConnected(false);
      attempt.ctx.request_stop();
      return;
    }
    if (app.Stopping() || attempt.ctx.stop_requested()) return;
    app.SetMqttConnected(true);
    foundation::logger::Info(kWaitingForRequests);
    auto published = [&app](Result<int> rc) {
      if (!rc || !PublishAccepted(*rc)) {
        foundation::logger::Info(fmt::format(fmt::runtime(kErrorPublishing), kOnline));
        foundation::logger::Error(rc ? Error(fmt::format(fmt::runtime(kReasonCode), *rc)) : rc.error());
      }
      app.StartCheckRequestsTask();
    };
    if (Status st = attempt.client->Publish(attempt.statusTopic, kOnline, true, published); !st)
      published(st.error());
  }

  // ----------------------------------------------------------- shutdown
  void shutdownMqtt() {
    std::shared_ptr<Attempt> client;
    App* owner = nullptr;
    {
      std::lock_guard lock(mu);
      client = mqttClient;
      owner = app;
      // An attempt whose connection is up but whose watchdog has not yet
      // taken it as the client (the stop came in between) is the client.
      if (!client && owner != nullptr && owner->MqttConnected()) client = current;
    }
    if (!client || owner == nullptr) return;
    // One deadline for the whole shutdown.
    const auto deadline = SteadyClock::now() + options.shutdownLimit;
    // "offline" on the status topic while the connection is up.
    if (owner->MqttConnected()) {
      foundation::logger::Info(kPublishingOffline);
      const Result<int> rc = PublishAndWait(*client, kOffline, deadline);
      if (!rc || !PublishAccepted(*rc)) {
        foundation::logger::Info(kErrorPublishingOffline);
        foundation::logger::Error(rc ? Error(fmt::format(fmt::runtime(kReasonCode), *rc)) : rc.error());
      }
    }
    // A normal disconnection, waited for until the deadline.
    Status st = client->client->RequestStop(kNormalDisconnection);
    if (st && !client->client->WaitFinished(deadline)) st = Fail("disconnect timed out");
    if (!st) {
      foundation::logger::Info(kErrorDisconnecting);
      foundation::logger::Error(st.error());
    }
    // The link is down and the client forgotten.
    owner->SetMqttConnected(false);
    {
      std::lock_guard lock(mu);
      if (mqttClient == client) mqttClient.reset();
      if (current == client) current.reset();
    }
    client->Close();
  }

  static Result<int> PublishAndWait(Attempt& attempt, std::string_view payload,
                                    SteadyClock::time_point deadline) {
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<int>> outcome;
    };
    auto waiter = std::make_shared<Waiter>();
    Status st = attempt.client->Publish(attempt.statusTopic, payload, true, [waiter](Result<int> rc) {
      {
        std::lock_guard lock(waiter->mu);
        waiter->outcome = std::move(rc);
      }
      waiter->cv.notify_all();
    });
    if (!st) return st.error();
    std::unique_lock lock(waiter->mu);
    if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->outcome.has_value(); })) {
      return Fail("no acknowledgement within the shutdown limit");
    }
    return *waiter->outcome;
  }
};

Link::Link(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Link::~Link() = default;

void Link::Run(App& app, std::stop_token ctx) {
  if (app.Stopping() || ctx.stop_requested()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->app = &app;
  }
  foundation::logger::Info(kInitializingMqttClient);
  impl_->mqttWatchdog(app, ctx);
  // Nothing of the link outlives its task.
  std::shared_ptr<Attempt> left;
  {
    std::lock_guard lock(impl_->mu);
    left = std::move(impl_->current);
    impl_->mqttClient.reset();
    impl_->app = nullptr;
  }
  if (left) left->Close();
}

void Link::Shutdown() { impl_->shutdownMqtt(); }

}  // namespace lumora::app::mqtt_link
