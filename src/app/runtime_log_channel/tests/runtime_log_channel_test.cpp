// The runtime log over tunnels, on the real log capture.

#include "app/runtime_log_channel/runtime_log_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/log_capture/log_capture.hpp"
#include "foundation/logger/logger.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::app::runtime_log_channel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kDeadline = 10s;

// A tunnel that records what it is sent.
class RecordingTunnel final : public TunnelHandle {
 public:
  explicit RecordingTunnel(bool allowed) : allowed_(allowed) {}
  bool CapabilityAllowed(std::string_view code) const override { return allowed_ && code == "runtime-logs"; }
  Status Send(const nlohmann::ordered_json& envelope) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(json::parse(envelope.dump()));
    }
    cv_.notify_all();
    return Ok();
  }
  std::stop_token Done() const override { return done_.get_token(); }
  void End() { done_.request_stop(); }

  std::vector<json> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until `pred` holds for what was sent.
  bool WaitFor(const std::function<bool(const std::vector<json>&)>& pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return pred(sent_); });
  }
  bool WaitForCount(std::size_t n) const {
    return WaitFor([n](const std::vector<json>& s) { return s.size() >= n; });
  }

 private:
  const bool allowed_;
  std::stop_source done_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json> sent_;
};

std::vector<std::string> Messages(const json& lines) {
  std::vector<std::string> out;
  for (const json& l : lines) out.push_back(l.at("message").get<std::string>());
  return out;
}

class RuntimeLogChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::logger::SetDebug(true);
    writer_ = std::make_shared<foundation::log_capture::LoggerWriter>(nullptr);
    channel_ = std::make_unique<RuntimeLogChannel>();
    channel_->Bind(writer_, app_.get_token(), [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      ++forwarders_;
      tasks_.emplace_back(std::move(fn));
      return true;
    });
  }
  void TearDown() override {
    app_.request_stop();
    for (auto& t : tasks_) t.join();
    channel_.reset();
  }
  int Forwarders() {
    std::lock_guard lock(mu_);
    return forwarders_;
  }

  testing::test_support::LogCapture log_;
  std::stop_source app_;
  std::shared_ptr<foundation::log_capture::LoggerWriter> writer_;
  std::unique_ptr<RuntimeLogChannel> channel_;
  std::mutex mu_;
  int forwarders_ = 0;
  std::vector<std::thread> tasks_;
};

TEST_F(RuntimeLogChannelTest, WithoutTheRightEachRequestGetsTheDenialAlone) {
  auto tunnel = std::make_shared<RecordingTunnel>(false);
  writer_->Write("a line\n");
  const json denial = {{"type", "runtime-logs"}, {"message", {"runtime logs permission denied"}}};
  channel_->SendBuffer(tunnel);
  EXPECT_EQ(tunnel->Sent(), std::vector<json>{denial});
  channel_->Subscribe(tunnel);
  EXPECT_EQ(tunnel->Sent(), (std::vector<json>{denial, denial}));
  EXPECT_FALSE(channel_->Subscribed(tunnel.get()));
  EXPECT_EQ(Forwarders(), 0);
}

TEST_F(RuntimeLogChannelTest, RequestSendsTheBufferWithoutSubscribing) {
  auto tunnel = std::make_shared<RecordingTunnel>(true);
  for (int i = 0; i < 600; ++i) writer_->Write("line " + std::to_string(i) + "\n");
  channel_->SendBuffer(tunnel);
  const std::vector<json> all = tunnel->Sent();
  ASSERT_EQ(all.size(), 1U);
  const json& sent = all[0];
  EXPECT_EQ(sent["type"], "runtime-logs");
  const std::vector<std::string> lines = Messages(sent["message"]);
  ASSERT_EQ(lines.size(), foundation::log_capture::kMaxSize);
  EXPECT_EQ(lines.front(), "line 88\n");
  EXPECT_EQ(lines.back(), "line 599\n");
  for (const char* key : {"id", "timestamp", "message", "replace"})
    EXPECT_TRUE(sent["message"][0].contains(key));
  EXPECT_FALSE(channel_->Subscribed(tunnel.get()));
}

TEST_F(RuntimeLogChannelTest, SubscriptionSendsTheBufferThenLiveLinesUntilUnsubscribed) {
  auto tunnel = std::make_shared<RecordingTunnel>(true);
  writer_->Write("before\n");
  channel_->Subscribe(tunnel);
  ASSERT_TRUE(channel_->Subscribed(tunnel.get()));
  writer_->Write("live 1\n");
  ASSERT_TRUE(tunnel->WaitForCount(2));

  // A second subscribe only resends the buffer: one forwarder, lines once.
  channel_->Subscribe(tunnel);
  writer_->Write("live 2\n");
  ASSERT_TRUE(tunnel->WaitForCount(4));
  EXPECT_EQ(Forwarders(), 1);
  const std::vector<json> sent = tunnel->Sent();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[0]["type"], "runtime-logs");
  EXPECT_EQ(Messages(sent[0]["message"]), std::vector<std::string>{"before\n"});
  EXPECT_EQ(sent[1], (json{{"type", "runtime-log"}, {"message", sent[1]["message"]}}));
  EXPECT_EQ(sent[1]["message"]["message"], "live 1\n");
  EXPECT_EQ(sent[2]["type"], "runtime-logs");
  EXPECT_EQ(Messages(sent[2]["message"]), (std::vector<std::string>{"before\n", "live 1\n"}));
  EXPECT_EQ(sent[3]["message"]["message"], "live 2\n");

  channel_->Unsubscribe(tunnel);
  EXPECT_FALSE(channel_->Subscribed(tunnel.get()));
  writer_->Write("after\n");
  // The forwarder ends on its closed queue; nothing more is sent.
  {
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.join();
    tasks_.clear();
  }
  EXPECT_EQ(tunnel->Sent().size(), 4U);
  EXPECT_EQ(log_.Count("Runtime log WebRTC subscription closed"), 1);

  // Without a subscription unsubscribing does nothing, and the tunnel can
  // subscribe again.
  channel_->Unsubscribe(tunnel);
  EXPECT_EQ(log_.Count("Runtime log WebRTC subscription closed"), 1);
  channel_->Subscribe(tunnel);
  EXPECT_TRUE(channel_->Subscribed(tunnel.get()));
}

TEST_F(RuntimeLogChannelTest, TheEndOfTheTunnelEndsItsSubscriptionOnce) {
  auto tunnel = std::make_shared<RecordingTunnel>(true);
  auto other = std::make_shared<RecordingTunnel>(true);
  channel_->Subscribe(tunnel);
  channel_->Subscribe(other);
  tunnel->End();
  ASSERT_TRUE(
      testing::test_support::Eventually([&] { return !channel_->Subscribed(tunnel.get()); }, kDeadline));
  EXPECT_TRUE(channel_->Subscribed(other.get()));
  ASSERT_TRUE(testing::test_support::Eventually(
      [&] { return log_.Count("Runtime log WebRTC subscription closed") == 1; }, kDeadline));
  channel_->Unsubscribe(tunnel);
  writer_->Write("for the other\n");
  ASSERT_TRUE(other->WaitForCount(2));
  EXPECT_EQ(tunnel->Sent().size(), 1U);
  EXPECT_EQ(log_.Count("Runtime log WebRTC subscription closed"), 1);
}

TEST_F(RuntimeLogChannelTest, NoLineIsDoubledOrLostBetweenBufferAndLiveLines) {
  auto tunnel = std::make_shared<RecordingTunnel>(true);
  constexpr int kLines = 100;  // fewer than the live queue holds
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) writer_->Write("n" + std::to_string(i) + "\n");
  });
  channel_->Subscribe(tunnel);
  writer.join();
  // Every line is in the buffer or live, exactly once.
  ASSERT_TRUE(tunnel->WaitFor([&](const std::vector<json>& sent) {
    std::size_t n = sent.empty() ? 0 : sent[0]["message"].size();
    return n + sent.size() - 1 >= static_cast<std::size_t>(kLines);
  }));
  const std::vector<json> sent = tunnel->Sent();
  std::vector<std::string> all = Messages(sent[0]["message"]);
  for (std::size_t i = 1; i < sent.size(); ++i) all.push_back(sent[i]["message"]["message"]);
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back("n" + std::to_string(i) + "\n");
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace lumora::app::runtime_log_channel
