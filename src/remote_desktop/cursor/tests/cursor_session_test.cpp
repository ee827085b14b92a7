#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/io_threads/thread_joiner.hpp"
#include "remote_desktop/cursor/cursor_transport.hpp"
#include "remote_desktop/cursor/tests/deadline.hpp"
#include "remote_desktop/input/tests/fakes.hpp"
#include "remote_desktop/quality/tests/clock_monitor_timer.hpp"
#include "remote_desktop/session/remote_desktop_session.hpp"
#include "remote_desktop/session/tests/fakes.hpp"
#include "testing/test_support/test_support.hpp"

// The transport as the session's hooks: one input lock and one cursor
// lock for both, the capture restarted through the session's streams.
namespace lumora::remote_desktop::cursor {
namespace {

using nlohmann::json;
using session::MediaDeviceInfo;
using testing::test_support::Eventually;
using testing::test_support::Scaled;

class Channel final : public CursorChannel {
 public:
  std::string Label() const override { return std::string(kCursorChannelLabel); }
  bool IsOpen() const override { return true; }
  std::uint64_t BufferedAmount() const override { return 0; }
  Status SendText(std::string_view text) override {
    std::lock_guard lock(mu);
    texts.push_back(json::parse(text));
    return Ok();
  }
  void Close() override {}
  std::vector<json> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
  std::mutex mu;
  std::vector<json> texts;
};

// The pointer as the robot leaves it: the sampler reads where the last
// applied move went, in pixels of the screen at `bounds`.
struct Pointer {
  std::mutex mu;
  int x = 0;
  int y = 0;
};

class RobotAt final : public input::RobotPath {
 public:
  explicit RobotAt(Pointer& p) : pointer_(p) {}
  Status Apply(const session::RemoteDesktopRobotCommand& command) override {
    if (command.Type == "MoveMouse") {
      std::lock_guard lock(pointer_.mu);
      pointer_.x = command.X;
      pointer_.y = command.Y;
    }
    return inner.Apply(command);
  }
  void KeysymToggle(int keysym, int vkey, std::string_view state) override {
    inner.KeysymToggle(keysym, vkey, state);
  }
  void CtrlAltDel() override { inner.CtrlAltDel(); }
  input::testing::FakeRobot inner;

 private:
  Pointer& pointer_;
};

struct Tunnel {
  Tunnel() : robot(std::make_shared<RobotAt>(pointer)) {
    session::SessionDeps deps;
    deps.screens.fallback = []() -> Result<std::vector<MediaDeviceInfo>> {
      return std::vector<MediaDeviceInfo>{session::fakes::Screen("left", 0),
                                          session::fakes::Screen("right", 1920)};
    };
    deps.registry = std::make_shared<tunnel::streams::Streams>();
    deps.opener = opener;
    deps.inputPaths = input::InputPaths{robot, keyboard, nullptr};
    deps.h264 = [](const quality::H264EncoderParams&) { return std::make_shared<session::fakes::Builder>(); };
    deps.monitorTimer = std::make_unique<quality::fakes::ClockMonitorTimer>(foundation::clock::SystemClock());
    deps.pool = &quality::fakes::TickPool();
    deps.clock = foundation::clock::SystemClock();
    input::testing::FillUsLayout(*keyboard);
    s = std::make_unique<session::RemoteDesktopSession>(host, std::move(deps));
    CursorTransportOptions o;
    o.sampler = [this](const screens::Rectangle& bounds) -> screens::CursorSampler {
      return [this, bounds]() -> Result<CursorCaptureFrame> {
        std::lock_guard lock(pointer.mu);
        CursorCaptureFrame f;
        f.Mode = "native";
        f.Visible = true;
        f.X = pointer.x - bounds.Min.X;
        f.Y = pointer.y - bounds.Min.Y;
        return f;
      };
    };
    transport = std::make_shared<SessionCursorTransport>(*s, threads, o);
    s->InstallHooks(CursorTransportHooks(transport, o.sampler));
  }
  ~Tunnel() {
    transport.reset();
    s.reset();
  }

  void Message(std::string_view type, json message) { session::fakes::Deliver(*s, type, std::move(message)); }

  foundation::io_threads::ThreadJoiner threads;
  session::fakes::Host host;
  Pointer pointer;
  std::shared_ptr<session::fakes::Opener> opener = std::make_shared<session::fakes::Opener>();
  std::shared_ptr<RobotAt> robot;
  std::shared_ptr<input::testing::FakeKeyboard> keyboard = std::make_shared<input::testing::FakeKeyboard>();
  std::unique_ptr<session::RemoteDesktopSession> s;
  std::shared_ptr<SessionCursorTransport> transport;
};

class CursorSessionTest : public ::testing::Test {
 protected:
  CursorSessionTest() : env_("XDG_SESSION_TYPE", nullptr) {}
  testing::test_support::ScopedEnv env_;
};

TEST_F(CursorSessionTest, SequencedMovesAreAcknowledgedOnTheCursorChannel) {
  Tunnel t;
  auto channel = std::make_shared<Channel>();
  t.Message("start-remote-desktop", json{{"cursorMode", " SEPARATE-v1 "}});
  // Asked before the channel opened: embedded first.
  ASSERT_EQ(t.host.Of(kTypeCursorMode).size(), 1u);
  EXPECT_EQ(t.host.Of(kTypeCursorMode)[0]["mode"], "embedded");
  EXPECT_EQ(t.opener->Policies(), (std::vector<std::string>{""}));

  // The channel opens: the capture restarts separate, the sampler takes
  // over and announces the input acknowledgements. The sampler starts as
  // the constraints are made, before the opener sees them: wait for both.
  t.transport->Transport().attachRemoteDesktopCursorChannel(channel);
  ASSERT_TRUE(Eventually(
      [&] {
        const auto modes = t.host.Of(kTypeCursorMode);
        return modes.size() == 2 && modes[1].value("inputAck", false) && t.opener->Policies().size() == 2;
      },
      Scaled(kDeadline)));
  EXPECT_EQ(t.opener->Policies(), (std::vector<std::string>{"", "separate"}));
  const json mode = t.host.Of(kTypeCursorMode)[1];
  EXPECT_EQ(mode["mode"], "separate-v1");
  const std::uint64_t generation = mode["generation"];
  EXPECT_EQ(generation, t.s->Cursor().Read().generation);

  for (int seq : {5, 7, 6})
    t.Message(
        "robot",
        json{{"type", "MoveMouse"}, {"x", seq}, {"y", 1}, {"inputSeq", seq}, {"generation", generation}});
  ASSERT_EQ(t.robot->inner.applied.size(), 2u);
  EXPECT_EQ(t.robot->inner.applied[0].X, 5);
  EXPECT_EQ(t.robot->inner.applied[1].X, 7);
  ASSERT_TRUE(Eventually(
      [&] {
        const auto texts = channel->Texts();
        return !texts.empty() && texts.back().value("inputSeq", 0u) == 7u;
      },
      Scaled(kDeadline)));
  const json last = channel->Texts().back();
  EXPECT_EQ(last["x"], 7);
  EXPECT_EQ(last["generation"], generation);
  // A move of the generation before is dropped.
  t.Message("robot",
            json{{"type", "MoveMouse"}, {"x", 9}, {"y", 1}, {"inputSeq", 8}, {"generation", generation - 1}});
  EXPECT_EQ(t.robot->inner.applied.size(), 2u);

  // The channel closes: embedded again, with the pointer in the video.
  t.s->DataChannelState(kCursorChannelLabel, false);
  EXPECT_EQ(t.host.Of(kTypeCursorMode).back()["mode"], "embedded");
  ASSERT_TRUE(Eventually([&] { return t.opener->Policies().size() == 3; }, Scaled(kDeadline)));
  EXPECT_EQ(t.opener->Policies().back(), "");
  ASSERT_TRUE(Eventually([&] { return !t.host.Of(kTypeCursorState).empty(); }, Scaled(kDeadline)));
}

TEST_F(CursorSessionTest, WithoutCursorModeOnlyStatesGoOut) {
  Tunnel t;
  t.Message("start-remote-desktop", json::object());
  ASSERT_TRUE(Eventually([&] { return !t.host.Of(kTypeCursorState).empty(); }, Scaled(kDeadline)));
  EXPECT_TRUE(t.host.Of(kTypeCursorMode).empty());
  EXPECT_EQ(t.opener->Policies(), (std::vector<std::string>{""}));
}

TEST_F(CursorSessionTest, TheInitialScreenIsTheOneUnderThePointer) {
  Tunnel t;
  {
    std::lock_guard lock(t.pointer.mu);
    t.pointer.x = 2000;
    t.pointer.y = 100;
  }
  t.Message("start-remote-desktop", json{{"initialScreen", "cursor"}});
  EXPECT_EQ(t.s->Screens().remoteDesktopCurrentIndex(), 1);
}

}  // namespace
}  // namespace lumora::remote_desktop::cursor
