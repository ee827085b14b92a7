#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "foundation/io_threads/io_threads.hpp"
#include "testing/netns/netns.hpp"
#include "testing/test_executors/test_executors.hpp"
#include "tunnel/webrtc_stack/detail/state.hpp"
#include "tunnel/webrtc_stack/detail/text.hpp"
#include "tunnel/webrtc_stack/peer_connection.hpp"
#include "tunnel/webrtc_stack/serial_executor.hpp"

namespace lumora::tunnel::webrtc_stack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// ---- text forms ----

TEST(IceServerUrl, StackForms) {
  struct Case {
    std::string url, user, credential, want;
  };
  const std::vector<Case> cases = {
      {"stun:stun.example.net:3478", "", "", "stun://stun.example.net:3478"},
      {"STUN:192.0.2.9", "", "", "stun://192.0.2.9"},
      {"turn:turn.example.net:5349", "u", "p", "turn://u:p@turn.example.net:5349"},
      {"turns:turn.example.net:443?transport=tcp", "u", "p",
       "turns://u:p@turn.example.net:443?transport=tcp"},
      {"turn:h:3478", "a:b@c", "p/w d%", "turn://a%3Ab%40c:p%2Fw%20d%25@h:3478"},
      {"turn:h:3478", "", "", "turn://h:3478"},
  };
  for (const Case& c : cases) {
    Result<std::string> got =
        detail::IsStunUrl(c.url) ? detail::StunUri(c.url) : detail::TurnUri(c.url, c.user, c.credential);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  for (std::string bad : {"stun:", "stun://h:1", "stun:h:1?x=1", "turn:user@h:1", "http://h", "turn:h 1"}) {
    Result<std::string> got = detail::IsStunUrl(bad) ? detail::StunUri(bad) : detail::TurnUri(bad, "u", "p");
    EXPECT_FALSE(got) << bad;
  }
}

TEST(CandidateLine, AcceptsTheStandardFormOnly) {
  const std::string host = "candidate:1 1 UDP 2015363327 192.0.2.1 40000 typ host";
  EXPECT_EQ(detail::CandidateLine(host).value(), host);
  EXPECT_EQ(detail::CandidateLine("a=" + host + "\r\n").value(), host);
  EXPECT_TRUE(detail::CandidateLine("candidate:2 1 tcp 1 192.0.2.1 9 typ host tcptype active"));
  EXPECT_TRUE(detail::CandidateLine("candidate:3 1 udp 2 0c1d.local 5000 typ host"));
  for (std::string bad :
       {"", "candidate:", "1 1 UDP 2 192.0.2.1 4 typ host", "candidate:1 1 UDP x 192.0.2.1 4 typ host",
        "candidate:1 1 UDP 2 192.0.2.1 4 type host", "candidate:1 1 sctp 2 192.0.2.1 4 typ host",
        "candidate:1 1 UDP 2 192.0.2.1 typ host"}) {
    EXPECT_FALSE(detail::CandidateLine(bad)) << bad;
  }
}

TEST(SdpText, MediaLinesAndMaxMessageSize) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:sess\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=ice-ufrag:vid\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\na=sctp-port:5000\r\n";
  std::vector<detail::MediaLine> lines = detail::ParseMediaLines(sdp);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].media, "video");
  EXPECT_EQ(lines[0].mid, "video0");
  EXPECT_EQ(lines[0].ufrag, "vid");
  EXPECT_EQ(lines[1].mid, "application1");
  EXPECT_EQ(lines[1].ufrag, "sess");

  const std::string with = detail::WithMaxMessageSize(sdp, 65536);
  EXPECT_THAT(with, HasSubstr("a=sctp-port:5000\r\na=max-message-size:65536\r\n"));
  EXPECT_EQ(with.find("max-message-size"), with.rfind("max-message-size")) << "only the application line";
  // An attribute already there is kept and not doubled; "\n" ends become "\r\n".
  const std::string given =
      "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=max-message-size:1024\n";
  EXPECT_EQ(detail::WithMaxMessageSize(given, 65536),
            "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:1024\r\n");
}

// The answer names the offer's extensions that this side writes on a line
// it sends on, under the offer's ids, and none of the stack's own.
TEST(SdpText, AnsweredExtmaps) {
  const std::string kDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const std::string kCc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  const std::vector<detail::SentExtension> sent = {{"video", kDelay}, {"video", kCc}, {"audio", kCc}};
  const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  // A browser's offer: its ids, a two-byte id and extensions of its own.
  const std::string offer =
      head +
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:3 " +
      kCc + "\r\na=extmap:12 " + kDelay + "\r\na=recvonly\r\n";
  const std::string answer_line = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";
  const std::string added = "a=extmap:3 " + kCc + "\r\na=extmap:12 " + kDelay + "\r\n";
  struct Case {
    const char* name;
    std::string offer;
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"send only", offer, head + answer_line + "a=sendonly\r\n",
       head + answer_line + "a=sendonly\r\n" + added},
      {"send and receive: marked sendonly", offer, head + answer_line + "a=sendrecv\r\n",
       head + answer_line + "a=sendrecv\r\na=extmap:3/sendonly " + kCc + "\r\na=extmap:12/sendonly " +
           kDelay + "\r\n"},
      {"session direction", offer, head + "a=sendonly\r\n" + answer_line,
       head + "a=sendonly\r\n" + answer_line + added},
      {"receive only: nothing", offer, head + answer_line + "a=extmap:1 " + kDelay + "\r\na=recvonly\r\n",
       head + answer_line + "a=recvonly\r\n"},
      {"rejected line: nothing", offer, head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendonly\r\n",
       head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendonly\r\n"},
      {"the stack's own ids give way", offer,
       head + answer_line + "a=extmap:1 " + kDelay + "\r\na=extmap:3 urn:example:other\r\na=sendonly\r\n",
       head + answer_line + "a=sendonly\r\n" + added},
      {"nothing twice",
       head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:3 " + kCc + "\r\na=extmap:4 " + kCc +
           "\r\na=extmap:3 " + kDelay + "\r\n",
       head + answer_line + "a=sendonly\r\n",
       head + answer_line + "a=sendonly\r\na=extmap:3 " + kCc + "\r\n"},
      {"the offerer's own direction",
       head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:3/sendonly " + kCc + "\r\na=extmap:5/inactive " +
           kDelay + "\r\n",
       head + answer_line + "a=sendonly\r\n", head + answer_line + "a=sendonly\r\n"},
      {"the offerer receives",
       head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:7/recvonly " + kDelay + "\r\n",
       head + answer_line + "a=sendonly\r\n",
       head + answer_line + "a=sendonly\r\na=extmap:7 " + kDelay + "\r\n"},
      {"two-byte id", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:15 " + kDelay + "\r\n",
       head + answer_line + "a=sendonly\r\n", head + answer_line + "a=sendonly\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::WithAnsweredExtmaps(c.answer, c.offer, sent), c.want) << c.name;
  }

  // Lines by position and media: audio gets only what is written on audio,
  // the data line nothing; "\n" ends become "\r\n".
  const std::string three = head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=extmap:3 " + kCc + "\na=extmap:4 " +
                            kDelay + "\nm=video 9 UDP/TLS/RTP/SAVPF 96\na=extmap:5 " + kDelay +
                            "\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=extmap:6 " + kCc + "\n";
  const std::string answer = head +
                             "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=sendrecv\n"
                             "m=video 9 UDP/TLS/RTP/SAVPF 96\na=sendonly\n"
                             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n";
  EXPECT_EQ(detail::WithAnsweredExtmaps(answer, three, sent),
            head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendrecv\r\na=extmap:3/sendonly " + kCc +
                "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=extmap:5 " + kDelay +
                "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
}

// A peer's description is outside input of up to a signalling message's
// size (1 MiB): its rewrites and its media lines stay linear in it.
TEST(SdpText, HostileDescriptionsStayLinear) {
  const std::string kCc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  const std::vector<detail::SentExtension> sent = {{"video", kCc}};
  const auto start = std::chrono::steady_clock::now();

  // A session user fragment as long as ICE allows applies to every line; a
  // longer one, which would be copied onto each of many lines, is ignored.
  const std::string longest(256, 'u');
  std::vector<detail::MediaLine> lines = detail::ParseMediaLines(
      "a=ice-ufrag:" + longest + "\r\nm=video 9\r\nm=audio 9\r\na=ice-ufrag:" + longest + "x\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].ufrag, longest);
  EXPECT_EQ(lines[1].ufrag, longest);
  // (Copied as it was, 512 KiB on 100000 lines, within one message, would
  // take 50 GiB.)
  std::string many = "v=0\r\na=ice-ufrag:" + std::string(1024, 'u') + "\r\n";
  for (int i = 0; i < 100000; ++i) many += "m=video 9\r\n";
  lines = detail::ParseMediaLines(many);
  ASSERT_EQ(lines.size(), 100000u);
  EXPECT_EQ(lines.back().ufrag, "");

  // An offer line naming one extension a hundred thousand times under every
  // id: the answer names it once.
  std::string offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  for (int i = 0; i < 100000; ++i) offer += "a=extmap:" + std::to_string(1 + i % 20) + " " + kCc + "\r\n";
  EXPECT_EQ(
      detail::WithAnsweredExtmaps("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\n", offer, sent),
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=extmap:1 " + kCc + "\r\n");

  // Many lines on both sides (each sends and receives, so its extension is
  // marked "/sendonly"), and one long line without an end.
  std::string offers;
  std::string answers;
  for (int i = 0; i < 50000; ++i) {
    offers += "m=video 9 x\na=extmap:3 " + kCc + "\n";
    answers += "m=video 9 x\na=extmap:7 urn:x\n";
  }
  const std::string answered = detail::WithAnsweredExtmaps(answers, offers, sent);
  EXPECT_EQ(answered.size(),
            50000 * (std::string("m=video 9 x\r\na=extmap:3/sendonly \r\n").size() + kCc.size()));
  EXPECT_EQ(detail::WithMaxMessageSize(std::string(4 << 20, 'x'), 1).size(), (4u << 20) + 2);
  std::string applications;
  for (int i = 0; i < 50000; ++i) applications += "m=application 9 x\n";
  EXPECT_EQ(detail::WithMaxMessageSize(applications, 1).size(),
            50000 * std::string("m=application 9 x\r\na=max-message-size:1\r\n").size());

  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SdpText, FmtpParameters) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      detail::FmtpParameters("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      (P{{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}));
  EXPECT_EQ(detail::FmtpParameters(""), P{});
  EXPECT_EQ(detail::FmtpParameters("a=1; b=2;;c"), (P{{"a", "1"}, {"b", "2"}, {"c", ""}}));
}

// ---- serial executor ----

// The executor runs on the io threads it is given; these tests make their
// own, so that they can stop them.
TEST(SerialExecutor, RunsTasksInOrderOneAtATime) {
  foundation::io_threads::IoThreads io(3);
  auto ex = SerialExecutor::Start(io.executor());
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    ex->Post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (std::this_thread::get_id() == caller) on_caller = true;
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  // Delayed tasks run by due time, after the ready ones. The one posted
  // second falls due first unless the caller was held up for 20ms between
  // the two posts; then either may be due first.
  const auto before = std::chrono::steady_clock::now();
  ex->PostAfter(30ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1001);
  });
  ex->PostAfter(10ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1000);
  });
  const bool second_due_first = std::chrono::steady_clock::now() - before < 20ms;
  ex->PostAfter(50ms, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 102u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  if (second_due_first) {
    EXPECT_EQ(order[100], 1000);
    EXPECT_EQ(order[101], 1001);
  } else {
    EXPECT_THAT((std::vector<int>{order[100], order[101]}), ::testing::UnorderedElementsAre(1000, 1001));
  }
  EXPECT_FALSE(overlapped) << "two tasks ran at once";
  EXPECT_FALSE(on_caller);
}

// Timers that expire while the strand is busy complete together, their
// handlers racing through the io threads; the tasks still run by due time.
TEST(SerialExecutor, DelayedTasksThatFallDueTogetherRunByDueTime) {
  using Clock = std::chrono::steady_clock;
  constexpr int kTasks = 24;
  struct Due {
    Clock::time_point earliest, latest;  // the due time lies between the two
  };
  std::vector<Due> due(kTasks);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Declared after what the tasks use, so that the threads are joined first.
  foundation::io_threads::IoThreads io(4);
  auto ex = SerialExecutor::Start(io.executor());
  ASSERT_TRUE(ex->Post([released] { released.wait(); }));
  Clock::time_point last_due{};
  for (int i = 0; i < kTasks; ++i) {
    const auto delay = std::chrono::milliseconds((i * 7) % kTasks);  // scrambled, all distinct
    due[i].earliest = Clock::now() + delay;
    ASSERT_TRUE(ex->PostAfter(delay, [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    due[i].latest = Clock::now() + delay;
    last_due = std::max(last_due, due[i].latest);
  }
  ASSERT_TRUE(ex->PostAfter(kTasks * 1ms, [&] { done.set_value(); }));
  // Every timer has expired before the strand is free again.
  std::this_thread::sleep_until(last_due + 5ms);
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (std::size_t a = 0; a < order.size(); ++a) {
    for (std::size_t b = a + 1; b < order.size(); ++b) {
      EXPECT_FALSE(due[order[b]].latest < due[order[a]].earliest)
          << "task " << order[a] << " ran before task " << order[b] << ", which fell due earlier";
    }
  }
  ex->Stop();
}

TEST(SerialExecutor, StopRunsQueuedTasksAndDropsLaterOnes) {
  foundation::io_threads::IoThreads io(2);
  auto ex = SerialExecutor::Start(io.executor());
  std::atomic<int> ran{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  ex->Post([open] { open.wait(); });
  for (int i = 0; i < 5; ++i) ex->Post([&] { ++ran; });
  ex->PostAfter(1h, [&] { ran += 100; });
  std::thread stopper([&] { ex->Stop(); });
  gate.set_value();
  stopper.join();
  EXPECT_EQ(ran, 5);
  EXPECT_FALSE(ex->Post([&] { ++ran; }));
  EXPECT_EQ(ran, 5);
}

// Stop waits for the queue only where the queue can still move: on the only
// io thread, or once the io threads have ended, a wait would never end.
TEST(SerialExecutor, StopNeverWaitsWhereTheQueueCannotMove) {
  {
    foundation::io_threads::IoThreads io(1);
    auto ex = SerialExecutor::Start(io.executor());
    std::promise<void> stopped;
    std::promise<void> queued_ran;
    boost::asio::post(io.io(), [&] {
      ex->Post([&] { queued_ran.set_value(); });
      ex->Stop();
      stopped.set_value();
    });
    ASSERT_EQ(stopped.get_future().wait_for(kDeadline), std::future_status::ready)
        << "Stop waited on its io thread";
    EXPECT_EQ(queued_ran.get_future().wait_for(kDeadline), std::future_status::ready);
  }
  {
    auto released = std::make_shared<int>(0);
    std::weak_ptr<int> watch = released;
    std::shared_ptr<SerialExecutor> ex;
    {
      foundation::io_threads::IoThreads io(1);
      ex = SerialExecutor::Start(io.executor());
      std::promise<void> gate;
      std::shared_future<void> open = gate.get_future().share();
      ex->Post([open] { open.wait(); });
      ex->Post([released = std::move(released)] {});
      io.io().stop();  // the io thread ends after the running task
      gate.set_value();
      auto stopper = std::async(std::launch::async, [&] { ex->Stop(); });
      EXPECT_EQ(stopper.wait_for(kDeadline), std::future_status::ready)
          << "Stop waited on stopped io threads";
      stopper.get();
      // Its strand must not outlive the io_context it belongs to.
      ex.reset();
    }
    // The unrun task went with the executor and the io_context, and its
    // captures with it.
    EXPECT_TRUE(watch.expired());
  }
}

TEST(SerialExecutor, LastReferenceDroppedOnItsOwnStrand) {
  foundation::io_threads::IoThreads io(2);
  auto ex = SerialExecutor::Start(io.executor());
  std::promise<bool> here;
  ex->Post([&here, self = ex]() mutable {
    here.set_value(self->RunsHere());
    self.reset();
  });
  ex.reset();
  std::future<bool> f = here.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// ---- the hand-off of the stack's events ----

// Events from several threads arrive whole, each thread's in its order, on
// the executor and one at a time, whatever the batches they travel in.
TEST(EventHandOff, EveryEventRunsOnTheExecutorInItsProducersOrder) {
  foundation::io_threads::IoThreads io(3);
  auto relay = std::make_shared<detail::Relay>();
  relay->events = SerialExecutor::Start(io.executor());
  constexpr int kProducers = 3;
  constexpr int kEach = 3000;
  std::vector<std::vector<int>> seen(kProducers);  // touched on the executor only
  std::atomic<int> running{0};
  std::atomic<int> off_executor{0};
  std::atomic<int> overlapped{0};
  std::promise<void> all;
  std::atomic<int> left{kProducers * kEach};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        relay->Enqueue([&, p, i] {
          if (running.fetch_add(1) != 0) ++overlapped;
          if (!relay->events->RunsHere()) ++off_executor;
          seen[p].push_back(i);
          running.fetch_sub(1);
          if (left.fetch_sub(1) == 1) all.set_value();
        });
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_EQ(all.get_future().wait_for(kDeadline), std::future_status::ready);
  std::promise<void> drained;
  relay->events->Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(off_executor, 0);
  EXPECT_EQ(overlapped, 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
  relay->events->Stop();
}

// Events hold what the stack's callbacks hold, the relay itself included
// (a channel's state does). Events that can no longer run are released,
// whether the executor refuses the drain or drops it unrun.
TEST(EventHandOff, EventsThatCannotRunAreReleased) {
  {
    // Refused: the executor stopped first.
    foundation::io_threads::IoThreads io(1);
    auto relay = std::make_shared<detail::Relay>();
    relay->events = SerialExecutor::Start(io.executor());
    relay->events->Stop();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    relay->Enqueue([held = std::move(held), relay, &ran] { ran = true; });
    std::weak_ptr<detail::Relay> relay_watch = relay;
    relay.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(relay_watch.expired()) << "the refused event kept the relay";
    EXPECT_FALSE(ran);
  }
  {
    // Dropped unrun: the io threads end while the drain job waits behind a
    // running task, with more events queued behind it.
    std::weak_ptr<detail::Relay> relay_watch;
    std::atomic<int> ran{0};
    {
      foundation::io_threads::IoThreads io(1);
      auto relay = std::make_shared<detail::Relay>();
      relay_watch = relay;
      relay->events = SerialExecutor::Start(io.executor());
      std::promise<void> gate;
      std::promise<void> blocking;
      std::shared_future<void> open = gate.get_future().share();
      relay->events->Post([open, &blocking] {
        blocking.set_value();
        open.wait();
      });
      ASSERT_EQ(blocking.get_future().wait_for(kDeadline), std::future_status::ready);
      for (int i = 0; i < 100; ++i) relay->Enqueue([relay, &ran] { ++ran; });
      io.io().stop();  // the io thread ends after the running task
      gate.set_value();
      relay->events->Stop();
      relay.reset();
    }
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(relay_watch.expired()) << "the events of the dropped drain kept the relay";
  }
}

// ---- two connections in the test namespace ----

// Waits for a value set from another thread, with a deadline.
template <typename T>
class Slot {
 public:
  void Set(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  std::optional<T> Wait(std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Collects messages until a count is reached.
class Inbox {
 public:
  void Add(DataChannelMessage m) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  std::vector<DataChannelMessage> WaitFor(std::size_t n, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DataChannelMessage> messages_;
};

constexpr std::string_view kPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr std::string_view kTimeOffset = "urn:ietf:params:rtp-hdrext:toffset";

MediaEngine TwoVideoCodecs() {
  MediaEngine engine;
  engine.RegisterVideoCodec({"video/H264", 90000, 0,
                             "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 125});
  engine.RegisterVideoCodec({"video/VP8", 90000, 0, "", 96});
  engine.RegisterVideoHeaderExtension(std::string(kPlayoutDelay));
  engine.RegisterVideoHeaderExtension(std::string(kTimeOffset));
  return engine;
}

// One side: its executor and connection, with candidates forwarded to the
// other side once that one has a remote description.
struct Side {
  std::shared_ptr<SerialExecutor> events =
      SerialExecutor::Start(testing::test_executors::TestExecutors::Get().executor());
  std::shared_ptr<PeerConnection> pc;
  Side* other = nullptr;
  std::mutex mu;
  bool has_remote = false;
  std::vector<IceCandidateInit> early;
  Slot<bool> ice_connected;

  void Make() {
    Result<std::shared_ptr<PeerConnection>> made = PeerConnection::New(
        Configuration{}, TwoVideoCodecs(), events, testing::test_executors::TestExecutors::Get().media());
    ASSERT_TRUE(made) << made.error().message();
    pc = *made;
    pc->OnIceCandidate([this](std::optional<IceCandidateInit> c) {
      if (c) other->Candidate(*c);
    });
    pc->OnIceConnectionStateChange([this](IceConnectionState s) {
      if (s == IceConnectionState::kConnected || s == IceConnectionState::kCompleted) ice_connected.Set(true);
    });
    ASSERT_TRUE(pc->Start());
  }
  void Candidate(const IceCandidateInit& c) {
    std::lock_guard lock(mu);
    if (!has_remote) {
      early.push_back(c);
      return;
    }
    EXPECT_TRUE(pc->AddIceCandidate(c));
  }
  void RemoteSet() {
    std::lock_guard lock(mu);
    has_remote = true;
    for (const IceCandidateInit& c : early) EXPECT_TRUE(pc->AddIceCandidate(c));
    early.clear();
  }
};

// Negotiates offerer -> answerer; `mangle` may change the offer (before the
// offerer sets it) and the answer on its way back.
void Negotiate(Side& a, Side& b, const std::function<std::string(std::string)>& mangle = nullptr) {
  Result<SessionDescription> offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  SessionDescription sent = *offer;
  if (mangle) sent.sdp = mangle(sent.sdp);
  ASSERT_TRUE(a.pc->SetLocalDescription(sent));
  ASSERT_TRUE(b.pc->SetRemoteDescription(sent));
  b.RemoteSet();
  Result<SessionDescription> answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(b.pc->SetLocalDescription(*answer));
  SessionDescription back = *answer;
  if (mangle) back.sdp = mangle(back.sdp);
  ASSERT_TRUE(a.pc->SetRemoteDescription(back));
  a.RemoteSet();
}

class ConnectionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMORA_SKIP_WITHOUT_TEST_NETWORK();
    a_.other = &b_;
    b_.other = &a_;
    ASSERT_NO_FATAL_FAILURE(a_.Make());
    ASSERT_NO_FATAL_FAILURE(b_.Make());
  }
  void TearDown() override {
    if (a_.pc) a_.pc->Close();
    if (b_.pc) b_.pc->Close();
  }

  // A "control" channel on a, open on both sides, with every message each
  // side receives in its inbox.
  void OpenControl(const std::function<std::string(std::string)>& mangle = nullptr) {
    Result<std::shared_ptr<DataChannel>> made = a_.pc->CreateDataChannel("control", std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
    ca_ = *made;
    EXPECT_EQ(ca_->Label(), "control");
    ca_->OnOpen([this] { a_open_.Set(true); });
    ca_->OnMessage([this](DataChannelMessage m) { inbox_a_.Add(std::move(m)); });
    ca_->OnError([this](Error e) { error_a_.Set(e.message()); });
    b_.pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      cb_ = ch;
      ch->OnOpen([this] { b_open_.Set(true); });
      ch->OnMessage([this](DataChannelMessage m) { inbox_b_.Add(std::move(m)); });
      ch->OnError([this](Error e) { error_b_.Set(e.message()); });
    });
    ASSERT_NO_FATAL_FAILURE(Negotiate(a_, b_, mangle));
    ASSERT_TRUE(a_open_.Wait()) << "offerer channel did not open";
    ASSERT_TRUE(b_open_.Wait()) << "answerer channel did not open";
    ASSERT_TRUE(cb_);
    EXPECT_EQ(cb_->Label(), "control");
    EXPECT_EQ(cb_->ReadyState(), DataChannelState::kOpen);
  }

  // The handlers capture only members: they may run until TearDown closes
  // the connections.
  Side a_, b_;
  std::shared_ptr<DataChannel> ca_, cb_;
  Slot<bool> a_open_, b_open_;
  Slot<MediaKind> track_kind_;
  Inbox packets_;
  Inbox inbox_a_, inbox_b_;
  Slot<std::string> error_a_, error_b_;
};

TEST_F(ConnectionPair, MessagesBothWaysKeepKindOrderAndSize) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  EXPECT_TRUE(a_.ice_connected.Wait());
  const std::string big(kMaxMessageSize, 'x');
  ASSERT_TRUE(ca_->SendText("hello"));
  ASSERT_TRUE(ca_->Send(std::string("\0\1\2", 3)));
  ASSERT_TRUE(ca_->Send(big));
  ASSERT_TRUE(cb_->SendText("{\"type\":\"pong\"}"));
  ASSERT_TRUE(cb_->Send(big));
  std::vector<DataChannelMessage> at_b = inbox_b_.WaitFor(3);
  ASSERT_EQ(at_b.size(), 3u);
  EXPECT_TRUE(at_b[0].is_string);
  EXPECT_EQ(at_b[0].data, "hello");
  EXPECT_FALSE(at_b[1].is_string);
  EXPECT_EQ(at_b[1].data, std::string("\0\1\2", 3));
  EXPECT_EQ(at_b[2].data.size(), big.size()) << "a message of the advertised maximum arrives whole";
  std::vector<DataChannelMessage> at_a = inbox_a_.WaitFor(2);
  ASSERT_EQ(at_a.size(), 2u);
  EXPECT_EQ(at_a[0].data, "{\"type\":\"pong\"}");
  EXPECT_EQ(at_a[1].data, big);
  EXPECT_FALSE(error_a_.Wait(0ms));
  EXPECT_FALSE(error_b_.Wait(0ms));
}

// Many small messages from two threads at once, echoed from b's handler:
// each sender's messages keep their kind and order both ways, and every
// handler runs on its connection's executor.
TEST_F(ConnectionPair, BurstsFromSeveralThreadsKeepOrderAndEcho) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  constexpr int kEach = 400;
  std::atomic<int> off_executor{0};
  Inbox echoes;
  cb_->OnMessage([this, &off_executor](DataChannelMessage m) {
    if (!b_.events->RunsHere()) ++off_executor;
    Status sent = m.is_string ? cb_->SendText(m.data) : cb_->Send(m.data);
    EXPECT_TRUE(sent) << sent.error().message();
  });
  ca_->OnMessage([this, &off_executor, &echoes](DataChannelMessage m) {
    if (!a_.events->RunsHere()) ++off_executor;
    echoes.Add(std::move(m));
  });
  auto send = [this](bool text) {
    for (int i = 0; i < kEach; ++i) {
      const std::string body = (text ? "t" : "b") + std::to_string(i);
      Status sent = text ? ca_->SendText(body) : ca_->Send(body);
      ASSERT_TRUE(sent) << sent.error().message();
    }
  };
  std::thread texts(send, true);
  std::thread binaries(send, false);
  texts.join();
  binaries.join();
  std::vector<DataChannelMessage> got = echoes.WaitFor(2 * kEach);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kEach));
  int next_text = 0, next_binary = 0;
  for (const DataChannelMessage& m : got) {
    ASSERT_FALSE(m.data.empty());
    const bool text = m.data[0] == 't';
    EXPECT_EQ(m.is_string, text) << "the kind changed on the way";
    int& next = text ? next_text : next_binary;
    ASSERT_EQ(m.data.substr(1), std::to_string(next)) << "out of order";
    ++next;
  }
  EXPECT_EQ(off_executor, 0) << "a handler ran off its executor";
  EXPECT_FALSE(error_a_.Wait(0ms));
  EXPECT_FALSE(error_b_.Wait(0ms));
  // The handlers above capture this test's locals.
  a_.pc->Close();
  b_.pc->Close();
}

// b closes itself from the handler of its first message while more of a's
// messages are on their way to it or queued for its executor: none of them
// reaches a handler and nothing of b is left behind.
TEST_F(ConnectionPair, ClosingWithMessagesQueuedDeliversNoneOfThem) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  constexpr int kMore = 300;
  std::atomic<int> handled{0};
  std::promise<void> first_in;
  std::promise<void> sent;
  std::shared_future<void> all_sent = sent.get_future().share();
  std::promise<void> closed;
  cb_->OnMessage([&, this](DataChannelMessage) {
    if (handled.fetch_add(1) != 0) return;
    first_in.set_value();
    // The rest left a while this handler held b's executor.
    EXPECT_EQ(all_sent.wait_for(kDeadline), std::future_status::ready);
    b_.pc->Close();
    closed.set_value();
  });
  ASSERT_TRUE(ca_->Send("first"));
  ASSERT_EQ(first_in.get_future().wait_for(kDeadline), std::future_status::ready);
  for (int i = 0; i < kMore; ++i) ASSERT_TRUE(ca_->Send(std::string(512, 'q')));
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (ca_->BufferedAmount() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  sent.set_value();
  ASSERT_EQ(closed.get_future().wait_for(kDeadline), std::future_status::ready);
  std::promise<void> drained;
  b_.events->Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(handled, 1);
  std::weak_ptr<PeerConnection> watch = b_.pc;
  b_.pc.reset();
  EXPECT_TRUE(watch.expired());
  a_.pc->Close();
}

// Sends go into the stack from their callers' threads: sends racing the
// close are either made before the teardown or refused after it.
TEST_F(ConnectionPair, SendsRacingTheCloseAreMadeOrRefused) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  std::atomic<int> made{0};
  std::atomic<int> ended{0};
  std::vector<std::string> refusals[2];
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      const auto until = std::chrono::steady_clock::now() + kDeadline;
      while (std::chrono::steady_clock::now() < until) {
        Status sent = t == 0 ? ca_->Send(std::string(256, 's')) : ca_->SendText("racing");
        if (!sent) {
          refusals[t].push_back(sent.error().message());
          ++ended;
          return;
        }
        ++made;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (made < 200 && ended == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(ended, 0) << "a send was refused before the close";
  a_.pc->Close();
  for (std::thread& t : senders) t.join();
  for (const auto& r : refusals) {
    ASSERT_EQ(r.size(), 1u) << "a sender ran until its deadline";
    EXPECT_EQ(r[0], "data channel is not open");
  }
  EXPECT_FALSE(ca_->Send("after"));
}

// A close that finds the SCTP send buffer full (a sender without flow
// control, a peer that takes its data slowly) ends all the same: the
// streaming thread waiting for room in the buffer lets go.
TEST_F(ConnectionPair, ACloseWithAFullSendBufferEnds) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  const std::string chunk(kMaxMessageSize, 'f');
  // As much as the stack takes (it may refuse some once its buffer is full).
  for (int i = 0; i < 256; ++i) (void)ca_->Send(chunk);
  auto closed = std::async(std::launch::async, [this] { a_.pc->Close(); });
  ASSERT_EQ(closed.wait_for(kDeadline), std::future_status::ready) << "the close hung";
  EXPECT_FALSE(ca_->Send("after"));
}

// b closes its end while a keeps sending: the stack refuses a's messages
// from the moment its closing handshake begins, before a's close handler
// runs, and each refusal is the result of the send it refused (a send
// reported as made is on its way), with the channel no longer open.
TEST_F(ConnectionPair, SendsTheStackRefusesAreRefusedToTheCaller) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  std::mutex mu;
  std::vector<std::string> errors;
  ca_->OnError([&](Error e) {
    std::lock_guard lock(mu);
    errors.push_back(e.message());
  });
  cb_->Close();
  std::optional<std::string> refusal;
  int made = 0;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!refusal && std::chrono::steady_clock::now() < until) {
    Status sent = ca_->Send("x");
    if (sent) {
      ++made;
    } else {
      refusal = sent.error().message();
    }
  }
  ASSERT_TRUE(refusal) << "sends were taken for the whole deadline";
  EXPECT_NE(ca_->ReadyState(), DataChannelState::kOpen);
  // The refusal may also reach the error handler; no other one did.
  std::promise<void> drained;
  a_.events->Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kDeadline), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    int refused_unseen = 0;
    for (const std::string& e : errors) {
      if (e.starts_with("data channel send failed") && e != *refusal) ++refused_unseen;
    }
    EXPECT_EQ(refused_unseen, 0) << "the stack refused sends reported as made, after " << made;
  }
  a_.pc->Close();
  b_.pc->Close();
}

TEST_F(ConnectionPair, LocalDescriptionsAdvertiseTheInboundMaximum) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  for (Side* s : {&a_, &b_}) {
    std::optional<SessionDescription> local = s->pc->LocalDescription();
    ASSERT_TRUE(local);
    EXPECT_THAT(local->sdp, HasSubstr("a=max-message-size:65536"));
  }
  EXPECT_EQ(a_.pc->GetSignalingState(), SignalingState::kStable);
  // Larger messages are refused at once, the channel stays open.
  Status refused = ca_->Send(std::string(kMaxMessageSize + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message is larger than the maximum message size");
  EXPECT_FALSE(ca_->SendText(std::string("a\0b", 3)));
  EXPECT_EQ(ca_->ReadyState(), DataChannelState::kOpen);
}

TEST_F(ConnectionPair, OversizedIncomingMessageIsAnErrorNotFragments) {
  // a claims to take 256 KiB and is told b does too (b's own description
  // says 65536): a's stack then sends 70000 bytes, which b's stack can only
  // hand out in fragments.
  auto lie = [](std::string sdp) {
    const std::string from = "a=max-message-size:65536";
    std::size_t at = sdp.find(from);
    if (at != std::string::npos) sdp.replace(at, from.size(), "a=max-message-size:262144");
    return sdp;
  };
  ASSERT_NO_FATAL_FAILURE(OpenControl(lie));
  ASSERT_TRUE(ca_->Send(std::string(70000, 'y')));
  std::optional<std::string> error = error_b_.Wait();
  ASSERT_TRUE(error) << "no error for a message larger than advertised";
  EXPECT_EQ(*error, "received a message larger than the maximum message size");
  std::vector<DataChannelMessage> at_b = inbox_b_.WaitFor(0);
  for (const DataChannelMessage& m : at_b) EXPECT_LE(m.data.size(), kMaxMessageSize);
}

TEST_F(ConnectionPair, StackRefusalsAreErrors) {
  // An answer with no offer pending.
  Result<SessionDescription> offer = a_.pc->CreateOffer();
  ASSERT_TRUE(offer);
  Status wrong = b_.pc->SetRemoteDescription({SdpType::kAnswer, offer->sdp});
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(b_.pc->SetRemoteDescription({SdpType::kUnknown, offer->sdp}));
  EXPECT_FALSE(b_.pc->SetRemoteDescription({SdpType::kOffer, "this is no description"}));
  // Candidates that do not parse or name no media line.
  ASSERT_TRUE(b_.pc->SetRemoteDescription(*offer));
  EXPECT_FALSE(b_.pc->AddIceCandidate({"candidate:1 1 UDP x 192.0.2.1 1 typ host", std::string("0"), 0, {}}));
  EXPECT_FALSE(
      b_.pc->AddIceCandidate({"candidate:1 1 UDP 1 192.0.2.1 1 typ host", std::string("nope"), {}, {}}));
  EXPECT_FALSE(b_.pc->AddIceCandidate({"candidate:1 1 UDP 1 192.0.2.1 1 typ host", {}, {}, {}}));
  EXPECT_TRUE(b_.pc->AddIceCandidate({"", {}, {}, {}})) << "end of candidates";
}

TEST_F(ConnectionPair, VideoTransceiverOffersBothCodecsWithoutPinnedProfile) {
  Result<std::shared_ptr<RtpSender>> sender = a_.pc->AddTrack(MediaKind::kVideo, "screen", "stream");
  ASSERT_TRUE(sender) << sender.error().message();
  Result<SessionDescription> offer = a_.pc->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_THAT(offer->sdp, HasSubstr("m=video "));
  EXPECT_THAT(offer->sdp, HasSubstr("a=rtpmap:125 H264/90000"));
  EXPECT_THAT(offer->sdp, HasSubstr("a=rtpmap:96 VP8/90000"));
  EXPECT_THAT(offer->sdp, HasSubstr("packetization-mode=1"));
  EXPECT_THAT(offer->sdp, Not(HasSubstr("profile-level-id")));
  EXPECT_FALSE(a_.pc->AddTrack(MediaKind::kAudio, "mic", "stream")) << "no audio codec is registered";
  // A packet of a codec the sender does not offer, or no RTP at all.
  std::string rtp(12, '\0');
  rtp[0] = static_cast<char>(0x80);
  rtp[1] = 100;
  EXPECT_FALSE((*sender)->PushRtp(rtp));
  EXPECT_FALSE((*sender)->PushRtp("x"));
  rtp[1] = 125;
  EXPECT_TRUE((*sender)->PushRtp(rtp));
  ASSERT_TRUE(a_.pc->RemoveTrack(*sender));
  EXPECT_FALSE((*sender)->PushRtp(rtp));
}

// The engine's video header extensions are offered on the video line; a
// sender's negotiation keeps those the answer names too, under the answer's
// ids, except where the answer's direction says it will not receive them.
TEST_F(ConnectionPair, HeaderExtensionsOfferedAndNegotiated) {
  Result<std::shared_ptr<RtpSender>> sender = a_.pc->AddTrack(MediaKind::kVideo, "screen", "stream");
  ASSERT_TRUE(sender) << sender.error().message();
  std::string offer;
  ASSERT_NO_FATAL_FAILURE(OpenControl([&](std::string sdp) {
    if (offer.empty()) {
      offer = sdp;
      return sdp;
    }
    // The stack answers without extensions; a browser's answer has them.
    const std::string mid = "a=mid:video0\r\n";
    const std::size_t at = sdp.find(mid);
    if (at != std::string::npos) {
      sdp.insert(at + mid.size(), "a=extmap:3/sendonly " + std::string(kTimeOffset) + "\r\na=extmap:9 " +
                                      std::string(kPlayoutDelay) + "\r\na=extmap:4 urn:example:other\r\n");
    }
    return sdp;
  }));
  EXPECT_THAT(offer, HasSubstr("a=extmap:1 " + std::string(kPlayoutDelay) + "\r\n"));
  EXPECT_THAT(offer, HasSubstr("a=extmap:2 " + std::string(kTimeOffset) + "\r\n"));
  const RtpSender::Negotiation n = (*sender)->Negotiated();
  EXPECT_TRUE(n.sending);
  EXPECT_EQ(n.header_extensions, (std::vector<RtpHeaderExtension>{{std::string(kPlayoutDelay), 9}}));
}

// An RTP packet of payload type `pt` (H.264 single NAL unit, not decodable).
std::string RtpPacket(int pt, std::uint16_t seq, std::uint32_t ts) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = static_cast<char>(0x80 | pt);  // marker: one packet a frame
  p[2] = static_cast<char>(seq >> 8);
  p[3] = static_cast<char>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(0x1234abcdU >> (24 - 8 * i));
  p += std::string("\x65\x88\x84\x00", 4) + std::string(100, '\x11');
  return p;
}

TEST_F(ConnectionPair, PushedPacketsArriveAsARemoteTrack) {
  Result<std::shared_ptr<RtpSender>> sender = a_.pc->AddTrack(MediaKind::kVideo, "screen", "desktop");
  ASSERT_TRUE(sender) << sender.error().message();
  b_.pc->OnTrack([this](std::shared_ptr<RemoteTrack> track, std::shared_ptr<RtpReceiver> receiver) {
    track->OnRtp([this](std::string packet) { packets_.Add({false, std::move(packet)}); });
    track_kind_.Set(receiver->Kind());
  });
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  ASSERT_TRUE((*sender)->Mid()) << "the sender's transceiver was negotiated";
  // Packets go out until the other side hands one to the track (bounded):
  // those before its handler was set are dropped, as media may be.
  std::optional<MediaKind> kind;
  std::vector<DataChannelMessage> got;
  for (std::uint16_t seq = 0; seq < 1000 && got.empty(); ++seq) {
    ASSERT_TRUE((*sender)->PushRtp(RtpPacket(125, seq, seq * 3000u)));
    kind = track_kind_.Wait(5ms);
    if (kind) got = packets_.WaitFor(1, 5ms);
  }
  ASSERT_TRUE(kind) << "no remote track";
  EXPECT_EQ(*kind, MediaKind::kVideo);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(static_cast<unsigned char>(got[0].data[1]) & 0x7f, 125) << "the payload type is kept";
  std::vector<std::shared_ptr<RtpReceiver>> receivers = b_.pc->GetReceivers();
  ASSERT_FALSE(receivers.empty());
  EXPECT_EQ(receivers[0]->Kind(), MediaKind::kVideo);
  EXPECT_TRUE(receivers[0]->Track());
}

TEST_F(ConnectionPair, NoHandlerRunsAfterClose) {
  ASSERT_NO_FATAL_FAILURE(OpenControl());
  std::atomic<int> after{0};
  Slot<bool> b_closed;
  cb_->OnClose([&] { b_closed.Set(true); });
  a_.pc->OnSignalingStateChange([&](SignalingState) { ++after; });
  const auto start = std::chrono::steady_clock::now();
  a_.pc->Close();
  // The other side sees its channel close at once; nothing of a runs any more.
  EXPECT_TRUE(b_closed.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ca_->OnMessage([&](DataChannelMessage) { ++after; });
  (void)cb_->SendText("late");
  EXPECT_FALSE(ca_->SendText("closed"));
  std::promise<void> drained;
  a_.events->Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(a_.pc->GetConnectionState(), PeerConnectionState::kClosed);
  // The handlers above capture this test's locals.
  b_.pc->Close();
  ca_->ClearHandlers();
}

TEST_F(ConnectionPair, CloseReturnsOnceAHandlerStillRunningHasReturned) {
  // A handler of a is at work on a's executor when another thread closes a:
  // what the handler uses may be freed as soon as Close returns.
  std::promise<void> started;
  std::atomic<bool> finished{false};
  a_.events->Post([&] {
    started.set_value();
    std::this_thread::sleep_for(300ms);  // the handler's work
    finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
  a_.pc->Close();
  EXPECT_TRUE(finished) << "Close returned while a handler still ran";
}

}  // namespace
}  // namespace lumora::tunnel::webrtc_stack

int main(int argc, char** argv) {
  if (!lumora::testing::netns::OnlyListing(argc, argv)) lumora::testing::netns::EnterTestNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
