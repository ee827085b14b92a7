#include "app/runtime_log_channel/runtime_log_channel.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/log_capture/log_capture.hpp"
#include "foundation/logger/logger.hpp"

namespace lumora::app::runtime_log_channel {

namespace {

namespace lc = foundation::log_capture;

nlohmann::ordered_json LineJSON(const lc::CapturedLine& line) {
  return nlohmann::ordered_json::parse(line.JSON(), nullptr, /*allow_exceptions=*/false);
}

void SendEnvelope(TunnelHandle& tunnel, std::string_view type, nlohmann::ordered_json message) {
  nlohmann::ordered_json envelope;
  envelope["type"] = type;
  envelope["message"] = std::move(message);
  (void)tunnel.Send(envelope);
}

void SendLines(TunnelHandle& tunnel, const std::vector<lc::SharedLine>& lines) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const lc::SharedLine& line : lines) array.push_back(LineJSON(*line));
  SendEnvelope(tunnel, kTypeRuntimeLogs, std::move(array));
}

void SendLines(TunnelHandle& tunnel, std::vector<lc::LogMessage> lines) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (lc::LogMessage& m : lines) array.push_back(LineJSON(lc::CapturedLine(std::move(m))));
  SendEnvelope(tunnel, kTypeRuntimeLogs, std::move(array));
}

}  // namespace

void RuntimeLogChannel::Bind(std::shared_ptr<lc::LoggerWriter> writer, std::stop_token appContext,
                             std::function<bool(std::function<void()>)> start) {
  writer_ = std::move(writer);
  appContext_ = std::move(appContext);
  start_ = std::move(start);
}

RuntimeLogChannel::~RuntimeLogChannel() {
  // The forwarders end once their queues close.
  std::map<const TunnelHandle*, Entry> left;
  {
    std::lock_guard lock(state_->mu);
    left.swap(state_->subscriptions);
  }
  for (auto& [tunnel, entry] : left) entry.cancel();
}

bool RuntimeLogChannel::verifyAccess(TunnelHandle& tunnel) {
  if (tunnel.CapabilityAllowed(kCapabilityRuntimeLogs)) return true;
  SendEnvelope(tunnel, kTypeRuntimeLogs, nlohmann::ordered_json::array({kRuntimeLogsDenied}));
  return false;
}

void RuntimeLogChannel::SendBuffer(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (!tunnel || !writer_ || !verifyAccess(*tunnel)) return;
  SendLines(*tunnel, writer_->GetBuffer());
}

void RuntimeLogChannel::Subscribe(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (!tunnel || !writer_ || !verifyAccess(*tunnel)) return;
  lc::SnapshotSubscription sub;
  std::uint64_t id = 0;
  {
    std::unique_lock lock(state_->mu);
    if (state_->subscriptions.contains(tunnel.get())) {
      lock.unlock();
      SendLines(*tunnel, writer_->GetBuffer());
      return;
    }
    sub = writer_->SubscribeWithSnapshot(kRuntimeLogQueueSize);
    id = ++state_->nextId;
    state_->subscriptions[tunnel.get()] = Entry{id, sub.cancel};
  }
  // The queue holds exactly the lines after the snapshot, and the forwarder
  // starts only once the snapshot is sent.
  SendLines(*tunnel, sub.snapshot);
  auto forward = [state = state_, tunnel, queue = sub.queue, cancel = sub.cancel, id, app = appContext_] {
    {
      // The end of the tunnel or of the application closes the queue.
      std::stop_callback onApp(app, cancel);
      std::stop_callback onTunnel(tunnel->Done(), cancel);
      while (std::optional<lc::SharedLine> line = queue->Pop()) {
        if (*line) SendEnvelope(*tunnel, kTypeRuntimeLog, LineJSON(**line));
      }
    }
    unsubscribe(*state, tunnel.get(), id);
  };
  if (!start_ || !start_(std::move(forward))) unsubscribe(*state_, tunnel.get(), id);
}

void RuntimeLogChannel::Unsubscribe(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (tunnel) unsubscribe(*state_, tunnel.get(), std::nullopt);
}

void RuntimeLogChannel::unsubscribe(State& state, const TunnelHandle* tunnel,
                                    std::optional<std::uint64_t> id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(state.mu);
    auto it = state.subscriptions.find(tunnel);
    if (it == state.subscriptions.end() || (id && it->second.id != *id)) return;
    cancel = std::move(it->second.cancel);
    state.subscriptions.erase(it);
  }
  cancel();
  foundation::logger::Debug(kLogRuntimeLogSubscriptionClosed);
}

bool RuntimeLogChannel::Subscribed(const TunnelHandle* tunnel) const {
  std::lock_guard lock(state_->mu);
  return state_->subscriptions.contains(tunnel);
}

}  // namespace lumora::app::runtime_log_channel
