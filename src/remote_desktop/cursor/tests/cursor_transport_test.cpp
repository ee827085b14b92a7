#include "remote_desktop/cursor/cursor_transport.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/io_threads/thread_joiner.hpp"
#include "remote_desktop/cursor/tests/deadline.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::remote_desktop::cursor {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::test_support::Eventually;
using testing::test_support::Scaled;
namespace video = mediadevices::frames::video;

// A gate a test opens once: until then whoever passes it waits.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool open = false;
  std::atomic<int> waiting{0};
  void Pass() {
    std::unique_lock lock(mu);
    if (!closed) return;
    ++waiting;
    cv.wait(lock, [this] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class TestChannel final : public CursorChannel {
 public:
  std::string Label() const override { return std::string(kCursorChannelLabel); }
  bool IsOpen() const override { return open; }
  std::uint64_t BufferedAmount() const override {
    ++bufferedReads;
    return buffered.load();
  }
  Status SendText(std::string_view text) override {
    gate.Pass();
    std::lock_guard lock(mu);
    texts.push_back(json::parse(text));
    return Ok();
  }
  void Close() override { closed = true; }
  std::vector<json> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }

  std::atomic<bool> open{true};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> buffered{0};
  mutable std::atomic<int> bufferedReads{0};
  Gate gate;
  std::mutex mu;
  std::vector<json> texts;
};

class TestHost final : public CursorHost {
 public:
  Status Send(std::string_view type, const json& message) override {
    gate.Pass();
    std::lock_guard lock(mu);
    sent.push_back(json{{"type", type}, {"message", message}});
    return Ok();
  }
  bool RemoteDesktopAllowed() override { return allowed; }
  bool RemoteDesktopActive() override { return active; }
  int CurrentScreenIndex() override { return 0; }
  std::optional<screens::MediaDeviceInfo> CurrentEntry() override {
    screens::MediaDeviceInfo d;
    d.Bounds = {{0, 0}, {800, 600}};
    return d;
  }
  // As the stream set-up does: a new capture in the mode now in force.
  Status RestartCapture() override {
    mediadevices::MediaStreamConstraints c;
    transport->CursorConstraints(0, c);
    std::lock_guard lock(mu);
    policies.push_back(c.CursorCapturePolicy);
    onFrame = c.OnCursorFrame;
    ++restarts;
    return Ok();
  }
  std::mutex& InputLock() override { return input; }
  session::CursorSequence& Sequence() override { return sequence; }

  std::vector<json> Of(std::string_view type) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const json& m : sent)
      if (m["type"] == type) out.push_back(m["message"]);
    return out;
  }
  int Restarts() {
    std::lock_guard lock(mu);
    return restarts;
  }
  video::CursorFrameHandler FrameHandler() {
    std::lock_guard lock(mu);
    return onFrame;
  }

  CursorTransport* transport = nullptr;
  std::atomic<bool> allowed{true};
  std::atomic<bool> active{true};
  std::mutex input;
  session::CursorSequence sequence;
  Gate gate;
  std::mutex mu;
  std::vector<json> sent;
  std::vector<video::CursorCapturePolicy> policies;
  video::CursorFrameHandler onFrame;
  int restarts = 0;
};

CursorCaptureFrame Frame(int x, int y, std::string shape = "shape-a", int w = 2, int h = 2) {
  CursorCaptureFrame f;
  f.Mode = "native";
  f.Visible = true;
  f.X = x;
  f.Y = y;
  f.Width = w;
  f.Height = h;
  f.ShapeID = std::move(shape);
  auto img = std::make_shared<mediadevices::frames::RGBA>(mediadevices::frames::Rectangle{{0, 0}, {w, h}});
  for (std::size_t i = 3; i < img->Pix.size(); i += 4) img->Pix[i] = 255;
  f.Image = img;
  return f;
}

struct Fixture {
  explicit Fixture(CursorTransportOptions options = NoSampler())
      : transport_(CursorTransport::Start(host, threads, {}, std::move(options))), transport(*transport_) {
    host.transport = &transport;
  }
  ~Fixture() { transport.Shutdown(); }
  static CursorTransportOptions NoSampler() {
    CursorTransportOptions o;
    o.sampler = [](const screens::Rectangle&) { return screens::CursorSampler{}; };
    return o;
  }
  // Separate mode over an open channel, with the capture restarted.
  void Separate() {
    transport.configureRemoteDesktopCursorMode(json{{"cursorMode", "separate-v1"}});
    transport.attachRemoteDesktopCursorChannel(channel);
    ASSERT_TRUE(Eventually([&] { return host.Restarts() == 1; }, Scaled(kDeadline)));
  }
  foundation::io_threads::ThreadJoiner threads;
  TestHost host;
  std::shared_ptr<TestChannel> channel = std::make_shared<TestChannel>();
  std::shared_ptr<CursorTransport> transport_;
  CursorTransport& transport;
};

TEST(CursorTransport, SeparateIsAskedOnlyBySeparateV1TrimmedInAnyCase) {
  const struct {
    json options;
    bool asked;
  } cases[] = {
      {json{{"cursorMode", " SEPARATE-v1 "}}, true},
      {json{{"cursorMode", "separate-v1"}}, true},
      {json{{"cursorMode", "\tSeparate-V1\n"}}, true},
      {json{{"cursorMode", "separate"}}, false},
      {json{{"cursorMode", 1}}, false},
      {json::object()},
      {json("separate-v1"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remoteDesktopSeparateCursorRequested(c.options), c.asked) << c.options;
}

TEST(CursorTransport, EmbeddedSendsOnlyChangedStatesAndNeverAMode) {
  Fixture f;
  f.transport.configureRemoteDesktopCursorMode(json::object());
  auto [generation, handler] = f.transport.beginRemoteDesktopCursorCapture(0);
  EXPECT_EQ(generation, f.host.sequence.Read().generation);
  handler({"native", true});
  handler({"native", true});
  handler({"bogus", true});  // becomes ("unavailable", false)
  ASSERT_TRUE(Eventually([&] { return f.host.Of(kTypeCursorState).size() == 3; }, Scaled(kDeadline)));
  const auto states = f.host.Of(kTypeCursorState);
  EXPECT_EQ(states[0], (json{{"screen", 0}, {"mode", "unavailable"}, {"visible", false}}));
  EXPECT_EQ(states[1], (json{{"screen", 0}, {"mode", "native"}, {"visible", true}}));
  EXPECT_EQ(states[2], (json{{"screen", 0}, {"mode", "unavailable"}, {"visible", false}}));
  // A state of a capture that is no longer current is dropped.
  f.host.sequence.Invalidate();
  f.transport.invalidateRemoteDesktopCursorCapture();
  handler({"synthetic", true});
  auto [next, nextHandler] = f.transport.beginRemoteDesktopCursorCapture(0);
  EXPECT_GT(next, generation);
  nextHandler({"synthetic", false});
  ASSERT_TRUE(Eventually([&] { return f.host.Of(kTypeCursorState).size() == 5; }, Scaled(kDeadline)));
  EXPECT_EQ(f.host.Of(kTypeCursorState)[4]["mode"], "synthetic");
  EXPECT_TRUE(f.host.Of(kTypeCursorMode).empty());
}

TEST(CursorTransport, TheStateQueueDropsItsOldestAndTheFrameQueueKeepsTheNewest) {
  Fixture f;
  f.host.gate.closed = true;
  auto [generation, handler] = f.transport.beginRemoteDesktopCursorCapture(0);
  // The worker is held in the send of the first state; seventeen more
  // alternate so that none repeats the one before.
  ASSERT_TRUE(Eventually([&] { return f.host.gate.waiting.load() == 1; }, Scaled(kDeadline)));
  for (int i = 0; i < 17; ++i) handler({"native", i % 2 == 0});
  f.host.gate.Open();
  ASSERT_TRUE(Eventually([&] { return f.host.Of(kTypeCursorState).size() == 17; }, Scaled(kDeadline)));
  const auto states = f.host.Of(kTypeCursorState);
  EXPECT_EQ(states[1]["visible"], false) << "the first of the seventeen was dropped";

  Fixture g;
  g.Separate();
  g.channel->gate.closed = true;
  auto onFrame = g.host.FrameHandler();
  onFrame(Frame(1, 1));
  ASSERT_TRUE(Eventually([&] { return g.channel->gate.waiting.load() == 1; }, Scaled(kDeadline)));
  onFrame(Frame(2, 2));
  onFrame(Frame(3, 3));
  g.channel->gate.Open();
  ASSERT_TRUE(Eventually([&] { return g.channel->Texts().size() == 2; }, Scaled(kDeadline)));
  EXPECT_EQ(g.channel->Texts()[1]["x"], 3);
}

TEST(CursorTransport, ARequestBeforeTheChannelOpensIsEmbeddedUntilItOpens) {
  Fixture f;
  f.channel->open = false;
  f.transport.configureRemoteDesktopCursorMode(json{{"cursorMode", " SEPARATE-v1 "}});
  const auto modes = f.host.Of(kTypeCursorMode);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0]["mode"], "embedded");
  EXPECT_EQ(modes[0]["version"], 1);
  EXPECT_FALSE(modes[0].contains("inputAck"));
  EXPECT_FALSE(f.transport.remoteDesktopSeparateCursorActive());

  f.transport.attachRemoteDesktopCursorChannel(f.channel);
  EXPECT_EQ(f.host.Restarts(), 0);
  f.transport.remoteDesktopCursorChannelOpened("other");
  f.channel->open = true;
  f.transport.remoteDesktopCursorChannelOpened(kCursorChannelLabel);
  ASSERT_TRUE(Eventually([&] { return f.host.Restarts() == 1; }, Scaled(kDeadline)));
  EXPECT_EQ(f.host.policies.back(), "separate");

  const std::uint64_t generation = f.host.sequence.Read().generation;
  f.host.FrameHandler()(Frame(10, 20));
  ASSERT_TRUE(Eventually([&] { return f.channel->Texts().size() == 1; }, Scaled(kDeadline)));
  const auto after = f.host.Of(kTypeCursorMode);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1],
            (json{{"version", 1}, {"mode", "separate-v1"}, {"screen", 0}, {"generation", generation}}));
  const auto shapes = f.host.Of(kTypeCursorShape);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0]["shapeId"], "shape-a");
  EXPECT_TRUE(shapes[0]["image"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(
      f.channel->Texts()[0].dump(),
      json::parse(
          R"({"v":1,"screen":0,"seq":1,"x":10,"y":20,"visible":true,"shapeId":"shape-a","generation":)" +
          std::to_string(generation) + "}")
          .dump());
  // The same shape is not sent again; a frame of an older capture is dropped.
  f.host.FrameHandler()(Frame(11, 20));
  ASSERT_TRUE(Eventually([&] { return f.channel->Texts().size() == 2; }, Scaled(kDeadline)));
  EXPECT_EQ(f.host.Of(kTypeCursorShape).size(), 1u);
}

TEST(CursorTransport, AChannelOfAUserWithoutTheRightIsClosed) {
  Fixture f;
  f.host.allowed = false;
  f.transport.configureRemoteDesktopCursorMode(json{{"cursorMode", "separate-v1"}});
  f.transport.attachRemoteDesktopCursorChannel(f.channel);
  EXPECT_TRUE(f.channel->closed);
  EXPECT_FALSE(f.transport.remoteDesktopSeparateCursorActive());
}

TEST(CursorTransport, ACongestedChannelDropsPositionsAndTheirSequenceNumbers) {
  Fixture f;
  f.Separate();
  auto onFrame = f.host.FrameHandler();
  onFrame(Frame(1, 1));
  ASSERT_TRUE(Eventually([&] { return f.channel->Texts().size() == 1; }, Scaled(kDeadline)));
  f.channel->buffered = kMaxCursorBufferedBytes + 1;
  onFrame(Frame(2, 2));
  // Every position the worker takes asks for the buffered amount once.
  ASSERT_TRUE(Eventually([&] { return f.channel->bufferedReads.load() == 2; }, Scaled(kDeadline)));
  f.channel->buffered = kMaxCursorBufferedBytes;
  onFrame(Frame(3, 3));
  ASSERT_TRUE(Eventually([&] { return f.channel->Texts().size() == 2; }, Scaled(kDeadline)));
  const auto texts = f.channel->Texts();
  EXPECT_EQ(texts[1]["x"], 3);
  EXPECT_GT(texts[1]["seq"].get<std::uint64_t>(), texts[0]["seq"].get<std::uint64_t>() + 1);
}

TEST(CursorTransport, AnOversizedShapeIsNeverSentButPositionsNameIt) {
  Fixture f;
  f.Separate();
  f.host.FrameHandler()(Frame(5, 5, "wide", 600, 32));
  ASSERT_TRUE(Eventually([&] { return f.channel->Texts().size() == 1; }, Scaled(kDeadline)));
  EXPECT_TRUE(f.host.Of(kTypeCursorShape).empty());
  EXPECT_EQ(f.channel->Texts()[0]["shapeId"], "wide");
}

TEST(CursorTransport, ClosingTheChannelFallsBackToEmbeddedAndRestarts) {
  Fixture f;
  f.Separate();
  f.transport.remoteDesktopCursorChannelClosed(kCursorChannelLabel);
  const auto modes = f.host.Of(kTypeCursorMode);
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.back()["mode"], "embedded");
  ASSERT_TRUE(Eventually([&] { return f.host.Restarts() == 2; }, Scaled(kDeadline)));
  EXPECT_EQ(f.host.policies.back(), "");
  EXPECT_FALSE(f.transport.remoteDesktopSeparateCursorActive());
}

TEST(CursorTransport, AFailingSamplerLeavesPositionsToTheCaptureFeedback) {
  testing::test_support::LogCapture log;
  CursorTransportOptions o;
  std::atomic<int> calls{0};
  o.sampler = [&](const screens::Rectangle&) -> screens::CursorSampler {
    return [&]() -> Result<CursorCaptureFrame> {
      ++calls;
      return Fail(std::string("no pointer here"));
    };
  };
  Fixture f(std::move(o));
  f.Separate();
  ASSERT_TRUE(log.WaitFor(
      "Independent desktop cursor sampling unavailable; retaining capture feedback: no pointer here",
      Scaled(kDeadline)));
  f.host.FrameHandler()(Frame(7, 8));
  ASSERT_TRUE(Eventually([&] { return f.channel->Texts().size() == 1; }, Scaled(kDeadline)));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log.Count("Independent desktop cursor sampling unavailable"), 1);
  for (const json& m : f.host.Of(kTypeCursorMode)) EXPECT_FALSE(m.contains("inputAck")) << m;
  EXPECT_FALSE(f.channel->Texts()[0].contains("inputSeq"));
}

TEST(CursorTransport, IndependentPositionsEchoTheAppliedInputSequence) {
  CursorTransportOptions o;
  o.sampler = [](const screens::Rectangle&) -> screens::CursorSampler {
    return []() -> Result<CursorCaptureFrame> { return Frame(40, 30); };
  };
  Fixture f(std::move(o));
  f.Separate();
  ASSERT_TRUE(Eventually([&] { return !f.channel->Texts().empty(); }, Scaled(kDeadline)));
  const auto modes = f.host.Of(kTypeCursorMode);
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.back()["inputAck"], true);
  EXPECT_EQ(modes.back()["generation"], f.host.sequence.Read().generation);
  EXPECT_FALSE(f.channel->Texts()[0].contains("inputSeq"));
  // As the sequenced input records an applied move, under the input lock.
  {
    std::lock_guard input(f.host.input);
    f.host.sequence.SetInputSequence(42);
  }
  ASSERT_TRUE(Eventually(
      [&] {
        const auto t = f.channel->Texts();
        return t.back().value("inputSeq", 0u) == 42u;
      },
      Scaled(kDeadline)));
  EXPECT_EQ(f.channel->Texts().back()["x"], 40);
}

TEST(CursorTransport, HandlersOutliveTheTransportHarmlessly) {
  CursorTransportOptions o;
  o.sampler = [](const screens::Rectangle&) -> screens::CursorSampler {
    return []() -> Result<CursorCaptureFrame> { return Frame(1, 2); };
  };
  auto f = std::make_unique<Fixture>(std::move(o));
  f->Separate();
  ASSERT_TRUE(Eventually([&] { return !f->channel->Texts().empty(); }, Scaled(kDeadline)));
  // A capture shown by another tunnel keeps this tunnel's handlers.
  video::CursorFrameHandler onFrame = f->host.FrameHandler();
  video::CursorStateHandler onState = f->transport.beginRemoteDesktopCursorCapture(0).second;
  auto channel = f->channel;
  f->transport.Shutdown();
  const std::size_t sent = channel->Texts().size();
  onFrame(Frame(9, 9));
  EXPECT_EQ(channel->Texts().size(), sent);
  f.reset();
  onFrame(Frame(9, 9));
  onState({"native", true});
  EXPECT_EQ(channel->Texts().size(), sent);
}

// The tunnel's last reference may go with a send of one of the transport's
// own tasks: its owner then shuts the transport down on that task, which
// waits for the other task only, leaves the gone host alone and ends on the
// process's joiner, which joins it.
TEST(CursorTransport, AnOwnerReleasedByOneOfItsTasksEndsThere) {
  // Sends run `onSent` last: the host may be gone when it returns.
  class ReleasingHost final : public CursorHost {
   public:
    Status Send(std::string_view, const json&) override {
      const std::function<void()> hook = onSent;
      if (hook) hook();
      return Ok();
    }
    bool RemoteDesktopAllowed() override { return true; }
    bool RemoteDesktopActive() override { return true; }
    int CurrentScreenIndex() override { return 0; }
    std::optional<screens::MediaDeviceInfo> CurrentEntry() override { return std::nullopt; }
    Status RestartCapture() override { return Ok(); }
    std::mutex& InputLock() override { return input; }
    session::CursorSequence& Sequence() override { return sequence; }
    std::function<void()> onSent;
    std::mutex input;
    session::CursorSequence sequence;
  };
  // As a tunnel's session owns its transport.
  struct Owner {
    explicit Owner(foundation::io_threads::ThreadJoiner& threads)
        : host(std::make_unique<ReleasingHost>()),
          transport(CursorTransport::Start(*host, threads, {}, Fixture::NoSampler())) {}
    ~Owner() { transport->Shutdown(); }
    std::unique_ptr<ReleasingHost> host;
    std::shared_ptr<CursorTransport> transport;
  };
  foundation::io_threads::ThreadJoiner threads;
  auto owner = std::make_shared<Owner>(threads);
  std::weak_ptr<CursorTransport> transport = owner->transport;
  std::promise<std::thread::id> releasedOn;
  owner->host->onSent = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      owner.reset();
      releasedOn.set_value(std::this_thread::get_id());
    });
  };
  // The first state of a capture goes out on the state worker.
  (void)transport.lock()->beginRemoteDesktopCursorCapture(0);
  std::future<std::thread::id> on = releasedOn.get_future();
  ASSERT_EQ(on.wait_for(Scaled(kDeadline)), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  EXPECT_TRUE(Eventually([&] { return transport.expired(); }, Scaled(kDeadline)));
  threads.Stop();
  EXPECT_EQ(threads.Threads(), 0u);
}

}  // namespace
}  // namespace lumora::remote_desktop::cursor
