#include "tunnel/webrtc_stack/data_channel.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tunnel/webrtc_stack/detail/state.hpp"

namespace lumora::tunnel::webrtc_stack {
namespace detail {
namespace {

constexpr std::string_view kNotOpen = "data channel is not open";
constexpr std::string_view kTooLarge = "message is larger than the maximum message size";
constexpr std::string_view kTextWithNul = "text message holds a NUL character";
constexpr std::string_view kOversizedIncoming = "received a message larger than the maximum message size";
constexpr std::string_view kSendFailed = "data channel send failed";

using WeakChannel = std::weak_ptr<ChannelState>;

void DeleteWeakChannel(gpointer data, GClosure* /*closure*/) { delete static_cast<WeakChannel*>(data); }

std::shared_ptr<ChannelState> Lock(gpointer data) { return static_cast<WeakChannel*>(data)->lock(); }

// The stack's callbacks: each copies what it was given and posts it.

void OnOpenSignal(GstWebRTCDataChannel* /*channel*/, gpointer data) {
  std::shared_ptr<ChannelState> st = Lock(data);
  if (!st) return;
  st->ready_state = DataChannelState::kOpen;
  st->Post([](ChannelState& c) {
    if (std::shared_ptr<ConnectionState> conn = c.Connection()) c.max_send = conn->SendLimit();
    c.Deliver(&ChannelState::open);
  });
}

void OnCloseSignal(GstWebRTCDataChannel* /*channel*/, gpointer data) {
  std::shared_ptr<ChannelState> st = Lock(data);
  if (!st) return;
  st->ready_state = DataChannelState::kClosed;
  { std::lock_guard lock(st->relay->mu); }
  st->relay->channel_closed.notify_all();
  st->Post([](ChannelState& c) { c.Deliver(&ChannelState::close); });
}

void OnErrorSignal(GstWebRTCDataChannel* /*channel*/, GError* error, gpointer data) {
  std::shared_ptr<ChannelState> st = Lock(data);
  if (!st) return;
  std::string text = ErrorText(error, "data channel error");
  st->Post([text = std::move(text)](ChannelState& c) { c.Deliver(&ChannelState::error, Error(text)); });
}

void PostMessage(ChannelState& st, DataChannelMessage message) {
  // A larger message comes from a peer that ignored the advertised maximum;
  // the stack hands it out in fragments that cannot be put together again.
  if (message.data.size() > kMaxMessageSize) {
    st.Post([](ChannelState& c) { c.Deliver(&ChannelState::error, Error(std::string(kOversizedIncoming))); });
    return;
  }
  // Queued as one event, like ChannelState::Post does, without wrapping a
  // second function: every message takes this path.
  if (st.relay->closed) return;
  st.relay->Enqueue([weak = st.self, relay = st.relay, message = std::move(message)]() mutable {
    if (relay->closed) return;
    if (std::shared_ptr<ChannelState> c = weak.lock()) c->Deliver(&ChannelState::message, std::move(message));
  });
}

void OnMessageDataSignal(GstWebRTCDataChannel* /*channel*/, GBytes* bytes, gpointer data) {
  std::shared_ptr<ChannelState> st = Lock(data);
  if (!st) return;
  DataChannelMessage message;
  if (bytes != nullptr) {
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (p != nullptr) message.data.assign(p, size);
  }
  PostMessage(*st, std::move(message));
}

void OnMessageStringSignal(GstWebRTCDataChannel* /*channel*/, const gchar* text, gpointer data) {
  std::shared_ptr<ChannelState> st = Lock(data);
  if (!st) return;
  DataChannelMessage message;
  message.is_string = true;
  if (text != nullptr) message.data = text;
  PostMessage(*st, std::move(message));
}

void OnBufferedAmountLowSignal(GstWebRTCDataChannel* /*channel*/, gpointer data) {
  std::shared_ptr<ChannelState> st = Lock(data);
  if (!st) return;
  st->Post([](ChannelState& c) { c.Deliver(&ChannelState::low); });
}

template <typename F>
gulong Connect(GstWebRTCDataChannel* channel, const char* signal, F callback,
               const std::shared_ptr<ChannelState>& st) {
  return g_signal_connect_data(channel, signal, G_CALLBACK(callback), new WeakChannel(st), DeleteWeakChannel,
                               GConnectFlags(0));
}

}  // namespace

void ChannelState::Post(std::function<void(ChannelState&)> fn) {
  if (relay->closed) return;
  relay->Enqueue([weak = self, relay = relay, fn = std::move(fn)] {
    if (relay->closed) return;
    if (std::shared_ptr<ChannelState> st = weak.lock()) fn(*st);
  });
}

std::shared_ptr<ChannelState> WrapChannel(const std::shared_ptr<Relay>& relay,
                                          GstWebRTCDataChannel* channel) {
  auto st = std::make_shared<ChannelState>();
  st->self = st;
  st->relay = relay;
  st->channel = GRef<GstWebRTCDataChannel>::Share(channel);
  st->signal_ids = {
      Connect(channel, "on-open", OnOpenSignal, st),
      Connect(channel, "on-close", OnCloseSignal, st),
      Connect(channel, "on-error", OnErrorSignal, st),
      Connect(channel, "on-message-data", OnMessageDataSignal, st),
      Connect(channel, "on-message-string", OnMessageStringSignal, st),
      Connect(channel, "on-buffered-amount-low", OnBufferedAmountLowSignal, st),
  };
  return st;
}

void ChannelState::ClearHandlers() {
  // The handlers' captures are released outside the lock.
  Slot<> o, c, l;
  Slot<Error> e;
  Slot<DataChannelMessage> m;
  {
    std::lock_guard lock(mu);
    std::swap(o.handler, open.handler);
    std::swap(c.handler, close.handler);
    std::swap(l.handler, low.handler);
    std::swap(e.handler, error.handler);
    std::swap(m.handler, message.handler);
    for (bool* set : {&open.ever_set, &close.ever_set, &low.ever_set, &error.ever_set, &message.ever_set})
      *set = true;
    open.pending.clear();
    close.pending.clear();
    low.pending.clear();
    e.pending.swap(error.pending);
    m.pending.swap(message.pending);
  }
}

void UnwrapChannel(ChannelState& st) {
  for (gulong id : st.signal_ids) g_signal_handler_disconnect(st.channel.get(), id);
  st.signal_ids.clear();
}

}  // namespace detail

using detail::ChannelState;
using detail::ConnectionState;

DataChannel::DataChannel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

DataChannel::~DataChannel() = default;

const std::string& DataChannel::Label() const { return state_->label; }
const std::string& DataChannel::Protocol() const { return state_->protocol; }
bool DataChannel::Ordered() const { return state_->ordered; }
bool DataChannel::Negotiated() const { return state_->negotiated; }

std::optional<std::uint16_t> DataChannel::ID() const {
  std::shared_ptr<ConnectionState> conn = state_->Connection();
  if (!conn) return std::nullopt;
  gint id = -1;
  conn->loop->Run([&] { g_object_get(state_->channel.get(), "id", &id, nullptr); });
  if (id < 0 || id > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

DataChannelState DataChannel::ReadyState() const {
  const DataChannelState ours = state_->ready_state;
  if (ours != DataChannelState::kOpen || !state_->Connection()) return ours;
  // The other side's close starts the stack's closing handshake before the
  // close event comes: from then on the channel takes no more messages.
  GstWebRTCDataChannelState stack = GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  g_object_get(state_->channel.get(), "ready-state", &stack, nullptr);
  if (stack == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || stack == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)
    return DataChannelState::kClosing;
  return ours;
}

namespace {

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// The stack takes a send from any thread: its channel keeps its state and
// its send queue under a lock of its own, and the message only joins that
// queue here (the stack's sending thread takes it from there). So the
// caller's thread hands it over directly, without a trip through the loop;
// the relay's send lock keeps it clear of the connection's teardown.
Status Queue(const std::shared_ptr<ChannelState>& st, std::string_view payload, bool is_string) {
  if (st->ready_state != DataChannelState::kOpen || st->relay->closed)
    return Fail(std::string(detail::kNotOpen));
  if (payload.size() > st->max_send) return Fail(std::string(detail::kTooLarge));
  if (is_string && payload.find('\0') != std::string_view::npos)
    return Fail(std::string(detail::kTextWithNul));
  // The stack wants a terminated text.
  const std::string text = is_string ? std::string(payload) : std::string();
  const std::unique_ptr<GBytes, BytesUnref> bytes(is_string ? nullptr
                                                            : g_bytes_new(payload.data(), payload.size()));
  GError* raw = nullptr;
  gboolean ok = FALSE;
  {
    std::shared_lock sending(st->relay->send_mu);
    if (st->relay->closed) return Fail(std::string(detail::kNotOpen));
    ok = is_string ? gst_webrtc_data_channel_send_string_full(st->channel.get(), text.c_str(), &raw)
                   : gst_webrtc_data_channel_send_data_full(st->channel.get(), bytes.get(), &raw);
  }
  if (ok == FALSE) {
    // A refusal of the stack (the channel closing under the caller, say) is
    // the send's result: the message is not on its way. It also reaches the
    // error handler, like any failure of the channel.
    detail::GErrorPtr error(raw);
    std::string reason =
        std::string(detail::kSendFailed) + ": " + detail::ErrorText(error.get(), "unknown error");
    st->Post([reason](ChannelState& c) { c.Deliver(&ChannelState::error, Error(reason)); });
    return Fail(std::move(reason));
  }
  return Ok();
}

}  // namespace

Status DataChannel::Send(std::string_view bytes) { return Queue(state_, bytes, false); }

Status DataChannel::SendText(std::string_view text) { return Queue(state_, text, true); }

// The stack's figures of the send queue are under the queue's lock, like
// the send itself: read and set from the caller's thread, in order with its
// sends.
std::uint64_t DataChannel::BufferedAmount() const {
  if (!state_->Connection()) return 0;
  guint64 amount = 0;
  g_object_get(state_->channel.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void DataChannel::SetBufferedAmountLowThreshold(std::uint64_t bytes) {
  if (!state_->Connection()) return;
  g_object_set(state_->channel.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void DataChannel::Close() {
  DataChannelState expected = DataChannelState::kOpen;
  state_->ready_state.compare_exchange_strong(expected, DataChannelState::kClosing);
  expected = DataChannelState::kConnecting;
  state_->ready_state.compare_exchange_strong(expected, DataChannelState::kClosing);
  if (std::shared_ptr<ConnectionState> conn = state_->Connection()) {
    conn->loop->Invoke([st = state_] { gst_webrtc_data_channel_close(st->channel.get()); });
  }
}

void DataChannel::OnOpen(std::function<void()> handler) {
  state_->SetHandler(&ChannelState::open, std::move(handler));
}

void DataChannel::OnClose(std::function<void()> handler) {
  state_->SetHandler(&ChannelState::close, std::move(handler));
}

void DataChannel::OnError(std::function<void(Error)> handler) {
  state_->SetHandler(&ChannelState::error, std::move(handler));
}

void DataChannel::OnMessage(std::function<void(DataChannelMessage)> handler) {
  state_->SetHandler(&ChannelState::message, std::move(handler));
}

void DataChannel::OnBufferedAmountLow(std::function<void()> handler) {
  state_->SetHandler(&ChannelState::low, std::move(handler));
}

void DataChannel::ClearHandlers() { state_->ClearHandlers(); }

}  // namespace lumora::tunnel::webrtc_stack
