#include "testing/channel_pair/channel_pair.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "testing/test_executors/test_executors.hpp"
#include "tunnel/webrtc_stack/peer_connection.hpp"

namespace lumora::testing::channel_pair {

namespace ws = tunnel::webrtc_stack;

namespace {

// One side; candidates go to the other side once it has a remote
// description.
struct Side {
  std::shared_ptr<ws::SerialExecutor> events =
      ws::SerialExecutor::Start(test_executors::TestExecutors::Get().executor());
  std::shared_ptr<ws::PeerConnection> pc;
  Side* other = nullptr;
  std::mutex mu;
  bool has_remote = false;
  std::vector<ws::IceCandidateInit> early;

  Status Make() {
    Result<std::shared_ptr<ws::PeerConnection>> made = ws::PeerConnection::New(
        ws::Configuration{}, ws::MediaEngine{}, events, test_executors::TestExecutors::Get().media());
    if (!made) return made.error();
    pc = *made;
    pc->OnIceCandidate([this](std::optional<ws::IceCandidateInit> c) {
      if (c) other->Candidate(*c);
    });
    return pc->Start();
  }
  void Candidate(const ws::IceCandidateInit& c) {
    std::lock_guard lock(mu);
    if (!has_remote) {
      early.push_back(c);
      return;
    }
    (void)pc->AddIceCandidate(c);
  }
  void RemoteSet() {
    std::lock_guard lock(mu);
    has_remote = true;
    for (const ws::IceCandidateInit& c : early) (void)pc->AddIceCandidate(c);
    early.clear();
  }
};

}  // namespace

struct ChannelPair::State {
  Side browser;
  Side device;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<ws::DataChannel>> received;
  // Labels open on the browser side and on the device side.
  std::map<std::string, int> browser_open, device_open;

  void MarkOpen(std::map<std::string, int>& side, const std::string& label) {
    {
      std::lock_guard lock(mu);
      side[label] = 1;
    }
    cv.notify_all();
  }
};

ChannelPair::ChannelPair() : state_(std::make_shared<State>()) {
  state_->browser.other = &state_->device;
  state_->device.other = &state_->browser;
}

ChannelPair::~ChannelPair() { Close(); }

void ChannelPair::Close() {
  if (state_->browser.pc) state_->browser.pc->Close();
  if (state_->device.pc) state_->device.pc->Close();
}

Result<std::vector<Ends>> ChannelPair::Connect(const std::vector<std::string>& labels,
                                               std::chrono::milliseconds deadline) {
  State& s = *state_;
  if (Status made = s.browser.Make(); !made) return made.error();
  if (Status made = s.device.Make(); !made) return made.error();
  std::vector<std::shared_ptr<ws::DataChannel>> made_channels;
  for (const std::string& label : labels) {
    Result<std::shared_ptr<ws::DataChannel>> ch = s.browser.pc->CreateDataChannel(label, std::nullopt);
    if (!ch) return ch.error();
    State* st = &s;
    (*ch)->OnOpen([st, label] { st->MarkOpen(st->browser_open, label); });
    made_channels.push_back(*ch);
  }
  State* raw = &s;
  s.device.pc->OnDataChannel([raw](std::shared_ptr<ws::DataChannel> ch) {
    const std::string label = ch->Label();
    ch->OnOpen([raw, label] { raw->MarkOpen(raw->device_open, label); });
    if (ch->ReadyState() == ws::DataChannelState::kOpen) raw->MarkOpen(raw->device_open, label);
    {
      std::lock_guard lock(raw->mu);
      raw->received[label] = std::move(ch);
    }
    raw->cv.notify_all();
  });

  Result<ws::SessionDescription> offer = s.browser.pc->CreateOffer();
  if (!offer) return offer.error();
  if (Status st = s.browser.pc->SetLocalDescription(*offer); !st) return st.error();
  if (Status st = s.device.pc->SetRemoteDescription(*offer); !st) return st.error();
  s.device.RemoteSet();
  Result<ws::SessionDescription> answer = s.device.pc->CreateAnswer();
  if (!answer) return answer.error();
  if (Status st = s.device.pc->SetLocalDescription(*answer); !st) return st.error();
  if (Status st = s.browser.pc->SetRemoteDescription(*answer); !st) return st.error();
  s.browser.RemoteSet();

  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<Ends> out;
  for (const std::shared_ptr<ws::DataChannel>& browser_end : made_channels) {
    const std::string& label = browser_end->Label();
    std::unique_lock lock(s.mu);
    if (browser_end->ReadyState() == ws::DataChannelState::kOpen) s.browser_open[label] = 1;
    const bool ready = s.cv.wait_until(lock, until, [&] {
      return s.received.count(label) != 0 && s.browser_open.count(label) != 0 &&
             s.device_open.count(label) != 0;
    });
    if (!ready) return Error("the channel \"" + label + "\" did not open on both sides");
    out.push_back({browser_end, s.received[label]});
  }
  for (const Ends& e : out) {
    e.browser->OnOpen(nullptr);
    e.device->OnOpen(nullptr);
  }
  s.device.pc->OnDataChannel(nullptr);
  return out;
}

}  // namespace lumora::testing::channel_pair
