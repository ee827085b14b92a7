#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/protocol/routing.hpp"
#include "testing/channel_pair/channel_pair.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_support/test_support.hpp"
#include "tunnel/webrtc_stack/data_channel.hpp"

namespace lumora::file_transfer::protocol {
namespace {

using namespace std::chrono_literals;
namespace ws = tunnel::webrtc_stack;
namespace ts = testing::test_support;

// Messages that reached one side, with a deadline on waiting for them.
class Inbox {
 public:
  void Add(std::string m, bool text) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
      texts_.push_back(text);
    }
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, ts::Scaled(20s), [&] { return messages_.size() >= n; });
    return messages_;
  }
  bool AllText() {
    std::lock_guard lock(mu_);
    for (bool t : texts_)
      if (!t) return false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<bool> texts_;
};

ControlMessage Op(std::string_view op, std::string message = "") {
  ControlMessage m;
  m.Op = op;
  m.Message = std::move(message);
  return m;
}

TEST(SendControl, StatusOperationsPreferAnOpenStatusChannel) {
  LUMORA_SKIP_WITHOUT_TEST_NETWORK();
  ts::LogCapture log;
  testing::channel_pair::ChannelPair pair;
  Result<std::vector<testing::channel_pair::Ends>> ends = pair.Connect({"status"});
  ASSERT_TRUE(ends) << ends.error().message();
  const std::shared_ptr<ws::DataChannel> status = (*ends)[0].device;
  Inbox at_browser;
  (*ends)[0].browser->OnMessage(
      [&at_browser](ws::DataChannelMessage m) { at_browser.Add(std::move(m.data), m.is_string); });

  std::vector<std::string> on_control;
  Status control_result;
  const ControlSend control = [&](const nlohmann::ordered_json& envelope) {
    on_control.push_back(envelope.dump());
    return control_result;
  };

  // Open channel: the status operations go there as text, the rest on
  // "control".
  for (std::string_view op : {kOpLog, kOpTransferProgress, kOpTransferComplete, kOpTransferError})
    sendControl(Op(op, "m"), status, control);
  sendControl(Op(kOpUploadAccept), status, control);
  sendControl(Op(kOpDownloadError), status, control);
  std::vector<std::string> got = at_browser.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"type":"file-transfer","message":{"op":"log","message":"m"}})");
  EXPECT_EQ(got[2], R"({"type":"file-transfer","message":{"op":"transfer.complete","message":"m"}})");
  EXPECT_TRUE(at_browser.AllText());
  ASSERT_EQ(on_control.size(), 2u);
  EXPECT_EQ(on_control[0], R"({"type":"file-transfer","message":{"op":"upload.accept"}})");

  // No status channel: "control".
  on_control.clear();
  sendControl(Op(kOpTransferComplete, "h"), nullptr, control);
  ASSERT_EQ(on_control.size(), 1u);
  EXPECT_EQ(on_control[0], R"({"type":"file-transfer","message":{"op":"transfer.complete","message":"h"}})");

  // The status send fails (larger than a data-channel message may be): the
  // failure is logged and the same envelope goes on "control".
  on_control.clear();
  const std::string big(70000, 'x');
  sendControl(Op(kOpTransferError, big), status, control);
  ASSERT_EQ(on_control.size(), 1u);
  EXPECT_NE(on_control[0].find(big), std::string::npos);
  EXPECT_EQ(log.Count("file-transfer sendControl error transfer.error"), 1);

  // A failure on "control" is logged and not retried.
  on_control.clear();
  control_result = Error("cannot send after peer is destroyed");
  sendControl(Op(kOpUploadReject), status, control);
  EXPECT_EQ(on_control.size(), 1u);
  EXPECT_TRUE(
      log.WaitFor("file-transfer sendControl error upload.reject cannot send after peer is destroyed", 1s));
  control_result = Ok();

  // Closed channel: "control".
  status->Close();
  ASSERT_TRUE(
      ts::Eventually([&] { return status->ReadyState() == ws::DataChannelState::kClosed; }, ts::Scaled(20s)));
  on_control.clear();
  sendControl(Op(kOpTransferComplete, "z"), status, control);
  ASSERT_EQ(on_control.size(), 1u);
  EXPECT_EQ(on_control[0], R"({"type":"file-transfer","message":{"op":"transfer.complete","message":"z"}})");
  EXPECT_EQ(at_browser.WaitFor(0).size(), 4u) << "nothing more on the closed channel";
  (*ends)[0].browser->ClearHandlers();
}

}  // namespace
}  // namespace lumora::file_transfer::protocol

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
