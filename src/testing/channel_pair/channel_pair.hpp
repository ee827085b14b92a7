#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/result.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

// Test-only: two real peer connections of the WebRTC stack joined to each
// other in the test program's network namespace (testing/netns), one playing
// the browser, the other the device, with data channels that the browser
// side opens. For components that work on data channels without a whole
// tunnel.
namespace lumora::testing::channel_pair {

// Both ends of one data channel: the browser made it, the device received
// it. Both are open when Connect returns.
struct Ends {
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> browser;
  std::shared_ptr<tunnel::webrtc_stack::DataChannel> device;
};

class ChannelPair {
 public:
  ChannelPair();
  // Closes both connections.
  ~ChannelPair();
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;

  // Makes one channel per label on the browser side, negotiates and waits
  // (at most `deadline`) until every channel is open on both sides. The
  // channels' handlers are the caller's to set; the device ends come
  // without any.
  Result<std::vector<Ends>> Connect(const std::vector<std::string>& labels,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Closes both connections; no handler of theirs runs afterwards.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::testing::channel_pair
