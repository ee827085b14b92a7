#include "tunnel/console_channel/console_channel.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channels/console/console.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::tunnel::console_channel {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_support::TempDir;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A tunnel with a real console session; records what goes to the browser.
class ConsoleChannelTest : public ::testing::Test {
 protected:
  ConsoleChannelTest()
      : channel_(
            [this]() -> std::optional<Tunnel> {
              Tunnel t;
              t.session = &session_;
              t.done = ctx_.get_token();
              t.allowed = allowed_;
              t.send = [this](const json& envelope) {
                {
                  std::lock_guard lock(mu_);
                  sent_.push_back(envelope);
                }
                cv_.notify_all();
              };
              return t;
            },
            pool_) {}
  ~ConsoleChannelTest() override {
    ctx_.request_stop();
    pool_.Stop();
  }

  void Deliver(const json& message, std::string type = "console") {
    tunnel_connection::Data d;
    d.type = std::move(type);
    d.message = message;
    channel_.HandleControl(d, "");
  }
  // Waits until an event of `type` has been sent; false after the deadline.
  bool WaitFor(std::string_view type, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const json& e : sent_) {
        if (e["message"].value("type", "") == type) return true;
      }
      return false;
    });
  }
  std::vector<json> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  TempDir dir_;
  channels::console::Session session_{platform::process_launcher::SystemLauncher(),
                                      *foundation::clock::SystemClock()};
  foundation::io_threads::BoundedBlockingPool pool_{2, 8};
  std::stop_source ctx_;
  bool allowed_ = true;
  ConsoleChannel channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;
};

TEST_F(ConsoleChannelTest, ExecWithoutOpStreamsEveryEventWithTheRequestId) {
  Deliver({{"id", "a"}, {"command", "pwd"}, {"cwd", dir_.str()}});
  ASSERT_TRUE(WaitFor("done"));
  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  const char* types[] = {"started", "output", "done"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["type"], "console");
    EXPECT_EQ(sent[i]["message"]["type"], types[i]);
    EXPECT_EQ(sent[i]["message"]["id"], "a");
    EXPECT_NE(sent[i]["message"]["timestamp"], kZeroTime);
  }
  EXPECT_EQ(sent[1]["message"]["data"], dir_.str() + "\n");
  EXPECT_FALSE(sent[2]["message"].contains("error"));
}

// The refusals made before a command starts: one "error" event at once,
// with the zero time, and no command.
TEST_F(ConsoleChannelTest, RefusalsAnswerOneErrorEventWithTheZeroTime) {
  struct Case {
    const char* name;
    json message;
    bool allowed;
    const char* id;
    const char* error;
  };
  const std::string marker = (dir_.path() / "ran").string();
  const std::string touch = "touch '" + marker + "'";
  const Case cases[] = {
      {"op compared with its case",
       {{"op", "EXEC"}, {"id", "b"}, {"command", touch}},
       true,
       "b",
       "unsupported console operation"},
      {"unknown op", {{"op", "kill"}, {"id", "c"}}, true, "c", "unsupported console operation"},
      {"string message", "pwd", true, nullptr, "invalid console message"},
      {"number message", 7, true, nullptr, "invalid console message"},
      {"absent message", nullptr, true, nullptr, "invalid console message"},
      {"op of the wrong type", {{"op", 1}, {"command", touch}}, true, nullptr, "invalid console message"},
      {"timeout of the wrong type",
       {{"command", touch}, {"timeoutSeconds", "5"}},
       true,
       nullptr,
       "invalid console message"},
      {"no right", {{"id", "d"}, {"command", touch}}, false, "d", "remote console disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    allowed_ = c.allowed;
    Deliver(c.message);
    const std::vector<json> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const json& e = sent[0]["message"];
    EXPECT_EQ(sent[0]["type"], "console");
    EXPECT_EQ(e["type"], "error");
    EXPECT_EQ(e["error"], c.error);
    EXPECT_EQ(e["timestamp"], kZeroTime);
    if (c.id != nullptr) {
      EXPECT_EQ(e["id"], c.id);
    } else {
      EXPECT_FALSE(e.contains("id"));
    }
  }
  pool_.Stop();  // any job posted by mistake has run
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no command ran";
}

TEST_F(ConsoleChannelTest, OtherTypesAndCancelWhileIdleSendNothing) {
  Deliver({{"command", "pwd"}}, "terminal");
  Deliver({{"op", "cancel"}, {"id", "x"}});
  pool_.Stop();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ConsoleChannelTest, ValidationFailuresPassUnchanged) {
  Deliver({{"id", "e"}, {"command", "   "}});
  ASSERT_TRUE(WaitFor("error"));
  pool_.Stop();
  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"]["error"], "console command is empty");
  EXPECT_EQ(sent[0]["message"]["id"], "e");
}

TEST_F(ConsoleChannelTest, SecondExecIsRefusedAndCancelEndsTheFirst) {
  Deliver({{"id", "long"}, {"command", "sleep 30"}, {"cwd", dir_.str()}});
  ASSERT_TRUE(WaitFor("started"));
  Deliver({{"id", "second"}, {"command", "pwd"}});
  ASSERT_TRUE(WaitFor("error"));
  Deliver({{"op", "cancel"}});
  ASSERT_TRUE(WaitFor("canceled"));
  pool_.Stop();
  std::vector<std::string> seen;
  for (const json& e : Sent()) {
    seen.push_back(e["message"].value("id", "") + ":" + e["message"].value("type", ""));
    if (e["message"]["type"] == "error") {
      EXPECT_EQ(e["message"]["error"], "console command already running");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"long:started", "second:error", "long:canceled"}));
}

TEST_F(ConsoleChannelTest, TheTunnelEndingCancelsTheCommand) {
  Deliver({{"id", "t"}, {"command", "sleep 30"}, {"cwd", dir_.str()}});
  ASSERT_TRUE(WaitFor("started"));
  ctx_.request_stop();
  EXPECT_TRUE(WaitFor("canceled"));
}

}  // namespace
}  // namespace lumora::tunnel::console_channel
