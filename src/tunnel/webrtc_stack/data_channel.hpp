#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/types.hpp"

namespace lumora::tunnel::webrtc_stack {

namespace detail {
struct ChannelState;
}  // namespace detail

// One received message.
struct DataChannelMessage {
  bool is_string = false;
  std::string data;
};

// One data channel of a peer connection. Handlers run on the peer
// connection's event executor, one at a time and in the order the stack
// reported the events; setting a handler replaces the previous one and an
// empty function removes it (events still queued then find no handler).
// Every method may be called from any thread except a stack thread.
class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<detail::ChannelState> state);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const;
  const std::string& Protocol() const;
  bool Ordered() const;
  bool Negotiated() const;
  // The SCTP stream id, once one is assigned.
  std::optional<std::uint16_t> ID() const;
  // kClosing from the moment the stack begins a close, the other side's
  // included, although the close handler has not run yet.
  DataChannelState ReadyState() const;

  // Queues one binary (Send) or text (SendText) message. Refused at once
  // when the channel is not open or the message is larger than the
  // negotiated maximum, and when the stack refuses it (it also reaches the
  // error handler then); a failure of the stack after it took the message
  // reaches the error handler only.
  Status Send(std::string_view bytes);
  Status SendText(std::string_view text);

  // Bytes queued and not yet handed to the network.
  std::uint64_t BufferedAmount() const;
  // The level at or below which the buffered-amount-low handler runs.
  void SetBufferedAmountLowThreshold(std::uint64_t bytes);

  // Starts the closing handshake; the close handler runs when it is done.
  void Close();

  void OnOpen(std::function<void()> handler);
  void OnClose(std::function<void()> handler);
  void OnError(std::function<void(Error)> handler);
  void OnMessage(std::function<void(DataChannelMessage)> handler);
  void OnBufferedAmountLow(std::function<void()> handler);

  // Removes every handler.
  void ClearHandlers();

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace lumora::tunnel::webrtc_stack
