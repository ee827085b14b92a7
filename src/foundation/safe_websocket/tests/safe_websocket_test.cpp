#include "foundation/safe_websocket/safe_websocket.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nlohmann/json.hpp>

#include "foundation/safe_websocket/beast_connection.hpp"

namespace lumora::foundation::safe_websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
constexpr auto kShortTimeout = 300ms;
// Socket buffers small enough that a stalled peer blocks a large message.
constexpr int kSmallSocketBuffer = 16 * 1024;
constexpr std::size_t kLargeMessage = 256 * 1024;

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

using Connection = BeastConnection<PlainWebSocket>;

// Passes everything to the real connection and counts what reaches it.
class CountingConnection : public WebSocketConnection {
 public:
  explicit CountingConnection(std::shared_ptr<WebSocketConnection> inner) : inner_(std::move(inner)) {}

  void AsyncWriteText(std::string text, std::function<void(std::error_code)> done) override {
    ++writes;
    inner_->AsyncWriteText(std::move(text), std::move(done));
  }
  void SetWriteDeadline(steady_clock::duration timeout) override { inner_->SetWriteDeadline(timeout); }
  void CloseNetwork() override {
    ++closes;
    inner_->CloseNetwork();
  }
  bool RunningInThisThread() const override { return inner_->RunningInThisThread(); }

  std::atomic<int> writes{0};
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<WebSocketConnection> inner_;
};

enum class PeerMode {
  kRead,   // reads and records every message
  kStall,  // completes the handshake, then never reads
  kDrop,   // completes the handshake, then resets the connection
};

// The server end of one loopback WebSocket.
struct Peer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  bool ended = false;
  std::optional<PlainWebSocket> held;  // the stalled stream, kept open

  void Add(std::string m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  bool WaitForMessages(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return messages.size() >= n; });
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return ended; });
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
};

net::awaitable<void> Serve(std::shared_ptr<tcp::acceptor> acceptor, PeerMode mode,
                           std::shared_ptr<Peer> peer) {
  auto [aec, socket] = co_await acceptor->async_accept(tuple_awaitable);
  if (aec) {
    peer->End();
    co_return;
  }
  PlainWebSocket ws(std::move(socket));
  auto [hec] = co_await ws.async_accept(tuple_awaitable);
  if (hec) {
    peer->End();
    co_return;
  }
  switch (mode) {
    case PeerMode::kRead: {
      beast::flat_buffer buffer;
      for (;;) {
        auto [rec, n] = co_await ws.async_read(buffer, tuple_awaitable);
        if (rec) break;
        peer->Add(beast::buffers_to_string(buffer.data()));
        buffer.consume(n);
      }
      peer->End();
      break;
    }
    case PeerMode::kStall: {
      std::lock_guard lock(peer->mu);
      peer->held.emplace(std::move(ws));
      peer->ended = true;
      peer->cv.notify_all();
      break;
    }
    case PeerMode::kDrop: {
      auto& s = beast::get_lowest_layer(ws).socket();
      boost::system::error_code ignored;
      s.set_option(net::socket_base::linger(true, 0), ignored);
      s.close(ignored);
      peer->End();
      break;
    }
  }
}

net::awaitable<std::shared_ptr<Connection>> Dial(tcp::endpoint endpoint, bool small_buffers) {
  PlainWebSocket ws(co_await net::this_coro::executor);
  auto& socket = beast::get_lowest_layer(ws).socket();
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return nullptr;
  if (small_buffers) socket.set_option(net::socket_base::send_buffer_size(kSmallSocketBuffer), ec);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, tuple_awaitable);
  if (cec) co_return nullptr;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", tuple_awaitable);
  if (hec) co_return nullptr;
  co_return MakeBeastConnection(std::move(ws));
}

// Reads on the connection's strand until the connection ends; gives the
// error that ended it.
net::awaitable<boost::system::error_code> ReadUntilEnd(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await conn->stream().async_read(buffer, tuple_awaitable);
    if (ec) co_return ec;
    buffer.consume(n);
  }
}

class SafeWebSocketLoopback : public ::testing::Test {
 protected:
  SafeWebSocketLoopback() : guard_(net::make_work_guard(ioc_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~SafeWebSocketLoopback() override {
    guard_.reset();
    ioc_.stop();
    threads_.clear();
  }

  // Starts a server end in `mode` and connects a client to it.
  std::shared_ptr<Connection> Connect(PeerMode mode, bool small_buffers = false) {
    auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(ioc_));
    acceptor->open(tcp::v4());
    // Inherited by the accepted socket.
    if (small_buffers) acceptor->set_option(net::socket_base::receive_buffer_size(kSmallSocketBuffer));
    acceptor->bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor->listen();
    peer_ = std::make_shared<Peer>();
    net::co_spawn(acceptor->get_executor(), Serve(acceptor, mode, peer_), net::detached);
    auto dialed = net::co_spawn(net::make_strand(ioc_), Dial(acceptor->local_endpoint(), small_buffers),
                                net::use_future);
    if (dialed.wait_for(kDeadline) != std::future_status::ready) return nullptr;
    return dialed.get();
  }

  std::future<boost::system::error_code> StartReader(const std::shared_ptr<Connection>& conn) {
    return net::co_spawn(conn->strand(), ReadUntilEnd(conn), net::use_future);
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::jthread> threads_;
  std::shared_ptr<Peer> peer_;
};

TEST_F(SafeWebSocketLoopback, MessagesFromManyThreadsArriveWholeAndInCallOrder) {
  auto conn = Connect(PeerMode::kRead);
  ASSERT_NE(conn, nullptr);
  auto ws = SafeWebSocket::New(conn);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        std::vector<std::future<Status>> pending;
        for (int i = 0; i < kPerThread; ++i) {
          // Every tenth message is large enough to need several socket writes.
          const std::size_t pad = i % 10 == 0 ? 256 * 1024 : 16;
          json m = {{"t", t}, {"i", i}, {"pad", std::string(pad, static_cast<char>('a' + t))}};
          if (i % 2 == 0) {
            if (!ws->WriteJSON(m)) ++failures;
          } else {
            auto p = std::make_shared<std::promise<Status>>();
            pending.push_back(p->get_future());
            ws->AsyncWriteJSON(m, [p](Status s) { p->set_value(std::move(s)); });
          }
        }
        for (auto& f : pending) {
          if (f.wait_for(kDeadline) != std::future_status::ready || !f.get()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(peer_->WaitForMessages(kThreads * kPerThread));

  std::vector<int> next(kThreads, 0);
  for (const std::string& text : peer_->Messages()) {
    json m = json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(m.is_object()) << "not one whole JSON message: " << text.substr(0, 80);
    const int t = m.at("t").get<int>();
    const int i = m.at("i").get<int>();
    const std::string pad = m.at("pad").get<std::string>();
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    EXPECT_EQ(pad.size(), i % 10 == 0 ? 256u * 1024 : 16u);
    EXPECT_EQ(pad.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST_F(SafeWebSocketLoopback, OnTheStrandOnlyTheAsynchronousWriteIsAllowed) {
  auto conn = Connect(PeerMode::kRead);
  ASSERT_NE(conn, nullptr);
  auto ws = SafeWebSocket::New(conn);

  std::promise<Status> blocking;
  std::promise<Status> async;
  net::post(conn->strand(), [&] {
    blocking.set_value(ws->WriteJSON(json{{"blocking", true}}));
    ws->AsyncWriteJSON(json{{"async", true}}, [&](Status s) { async.set_value(std::move(s)); });
  });
  auto blocking_result = blocking.get_future();
  auto async_result = async.get_future();
  ASSERT_EQ(blocking_result.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(async_result.wait_for(kDeadline), std::future_status::ready);
  Status b = blocking_result.get();
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("strand"), std::string::npos) << b.error().message();
  EXPECT_TRUE(async_result.get());

  ASSERT_TRUE(ws->WriteJSON(json{{"last", true}}));
  ASSERT_TRUE(peer_->WaitForMessages(2));
  EXPECT_EQ(peer_->Messages(), (std::vector<std::string>{R"({"async":true})", R"({"last":true})"}));
}

TEST_F(SafeWebSocketLoopback, StalledPeerTimedWriteFailsForGoodAndClosesTheConnection) {
  auto conn = Connect(PeerMode::kStall, /*small_buffers=*/true);
  ASSERT_NE(conn, nullptr);
  auto reader = StartReader(conn);
  auto counting = std::make_shared<CountingConnection>(conn);
  auto ws = SafeWebSocket::NewWithWriteTimeout(counting, kShortTimeout);

  const json large = {{"data", std::string(kLargeMessage, 'x')}};
  Status failure;
  steady_clock::duration took{};
  for (int i = 0; i < 64 && failure; ++i) {
    const auto start = steady_clock::now();
    Status s = ws->WriteJSON(large);
    if (!s) {
      failure = s;
      took = steady_clock::now() - start;
    }
  }
  ASSERT_FALSE(failure) << "the stalled peer never held up a write";
  EXPECT_TRUE(failure.error().Is(std::errc::timed_out)) << failure.error().message();
  EXPECT_GE(took, kShortTimeout);
  EXPECT_LT(took, kShortTimeout + 3s);

  // The network connection was closed, which ended the reader.
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(counting->closes.load(), 1);

  const int handed = counting->writes.load();
  for (int i = 0; i < 3; ++i) {
    Status s = ws->WriteJSON(json{{"small", i}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), failure.error()) << s.error().message();
  }
  EXPECT_EQ(counting->writes.load(), handed) << "a write after the failure reached the connection";
}

TEST_F(SafeWebSocketLoopback, WritesQueuedBehindTheTimedOutWriteFailWithItsError) {
  auto conn = Connect(PeerMode::kStall, /*small_buffers=*/true);
  ASSERT_NE(conn, nullptr);
  auto ws = SafeWebSocket::NewWithWriteTimeout(conn, kShortTimeout);

  struct Outcome {
    Status status;
    steady_clock::time_point at;
  };
  constexpr int kQueued = 12;
  std::vector<Outcome> outcomes(kQueued);
  std::vector<steady_clock::time_point> returned(kQueued);
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  const json large = {{"data", std::string(kLargeMessage, 'y')}};
  const auto start = steady_clock::now();
  for (int i = 0; i < kQueued; ++i) {
    ws->AsyncWriteJSON(large, [&, i](Status s) {
      std::lock_guard lock(mu);
      outcomes[i] = {std::move(s), steady_clock::now()};
      ++finished;
      cv.notify_all();
    });
    std::lock_guard lock(mu);
    returned[i] = steady_clock::now();
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return finished == kQueued; }));
  }

  int first = 0;
  while (first < kQueued && outcomes[first].status) ++first;
  ASSERT_LT(first, kQueued - 1) << "no write was held up with others queued behind it";
  const Error& error = outcomes[first].status.error();
  EXPECT_TRUE(error.Is(std::errc::timed_out)) << error.message();
  const auto began = first == 0 ? start : outcomes[first - 1].at;
  EXPECT_GE(outcomes[first].at - began, kShortTimeout);
  for (int i = first + 1; i < kQueued; ++i) {
    ASSERT_FALSE(outcomes[i].status) << "write " << i;
    EXPECT_EQ(outcomes[i].status.error(), error) << outcomes[i].status.error().message();
    // Queued before the failure, it fails with it; asked for after, it fails
    // before AsyncWriteJSON returns.
    EXPECT_TRUE(outcomes[i].at <= returned[i] || outcomes[i].at - outcomes[first].at < kShortTimeout)
        << "write " << i << " was not failed at once";
  }
}

TEST_F(SafeWebSocketLoopback, WithoutTimeoutAFailedWriteIsReturnedAndTheNextIsTried) {
  auto conn = Connect(PeerMode::kDrop);
  ASSERT_NE(conn, nullptr);
  // The reset reaches the client's reader first; writes fail from then on.
  auto reader = StartReader(conn);
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  auto counting = std::make_shared<CountingConnection>(conn);
  auto ws = SafeWebSocket::New(counting);

  Status first = ws->WriteJSON(json{{"n", 1}});
  ASSERT_FALSE(first);
  Status second = ws->WriteJSON(json{{"n", 2}});
  ASSERT_FALSE(second);
  EXPECT_EQ(counting->writes.load(), 2) << "the second write was not tried";
  EXPECT_EQ(counting->closes.load(), 0);
}

// An io_context that goes away with writes still queued destroys their
// completions without running them. A writer's completion owns the writer,
// which owns the connection: what is queued must go with the io_context, or
// the connection, its socket state and the writer are never freed.
TEST(BeastConnectionShutdown, WritesLeftQueuedDoNotOutliveTheIoContext) {
  std::weak_ptr<Connection> weak_conn;
  std::weak_ptr<SafeWebSocket> weak_writer;
  auto completion_state = std::make_shared<int>(0);
  {
    net::io_context ioc;
    // Stops the io_context and joins its thread, also when an assertion
    // leaves the scope early.
    struct Runner {
      explicit Runner(net::io_context& c)
          : ioc(c), guard(net::make_work_guard(c)), thread([&c] { c.run(); }) {}
      ~Runner() { Stop(); }
      void Stop() {
        guard.reset();
        ioc.stop();
        if (thread.joinable()) thread.join();
      }
      net::io_context& ioc;
      net::executor_work_guard<net::io_context::executor_type> guard;
      std::thread thread;
    } runner(ioc);
    auto peer = std::make_shared<Peer>();
    auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(ioc));
    acceptor->open(tcp::v4());
    acceptor->set_option(net::socket_base::receive_buffer_size(kSmallSocketBuffer));
    acceptor->bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor->listen();
    net::co_spawn(acceptor->get_executor(), Serve(acceptor, PeerMode::kStall, peer), net::detached);
    auto dialed =
        net::co_spawn(net::make_strand(ioc), Dial(acceptor->local_endpoint(), true), net::use_future);
    ASSERT_EQ(dialed.wait_for(kDeadline), std::future_status::ready);
    auto conn = dialed.get();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(peer->WaitForEnd());
    auto writer = SafeWebSocket::New(conn);
    // The peer never reads: the first message fills the socket buffers and
    // stays in progress, the others wait behind it.
    const json large = {{"data", std::string(kLargeMessage, 'x')}};
    for (int i = 0; i < 3; ++i) writer->AsyncWriteJSON(large, [completion_state](Status) {});
    std::promise<void> queued;
    net::post(conn->strand(), [&queued] { queued.set_value(); });
    ASSERT_EQ(queued.get_future().wait_for(kDeadline), std::future_status::ready);
    weak_conn = conn;
    weak_writer = writer;
    runner.Stop();
  }
  EXPECT_TRUE(weak_conn.expired()) << "the connection outlived its io_context";
  EXPECT_TRUE(weak_writer.expired()) << "the writer outlived the connection's io_context";
  EXPECT_EQ(completion_state.use_count(), 1) << "a queued completion was never destroyed";
}

// One thread running an io_context, joined when it goes away.
struct Worker {
  Worker() : guard(net::make_work_guard(ioc)), thread([this] { ioc.run(); }) {}
  ~Worker() {
    guard.reset();
    thread.join();
  }
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread thread;
};

// A connection whose writes complete, in order on the worker's thread, with
// scripted results.
class ScriptedConnection : public WebSocketConnection {
 public:
  ScriptedConnection(Worker& worker, std::vector<std::error_code> script)
      : executor_(worker.ioc.get_executor()), script_(std::move(script)) {}

  void AsyncWriteText(std::string, std::function<void(std::error_code)> done) override {
    const std::size_t n = writes++;
    const std::error_code result = n < script_.size() ? script_[n] : std::error_code();
    net::post(executor_, [done = std::move(done), result] { done(result); });
  }
  void SetWriteDeadline(steady_clock::duration timeout) override { deadline = timeout; }
  void CloseNetwork() override { ++closes; }
  bool RunningInThisThread() const override { return executor_.running_in_this_thread(); }

  std::atomic<std::size_t> writes{0};
  std::atomic<int> closes{0};
  std::atomic<steady_clock::duration> deadline{};

 private:
  const net::io_context::executor_type executor_;
  const std::vector<std::error_code> script_;
};

TEST(SafeWebSocket, KeepsAFailureOnlyWithATimeout) {
  const auto ok = std::error_code();
  const auto pipe = std::make_error_code(std::errc::broken_pipe);
  const auto reset = std::make_error_code(std::errc::connection_reset);
  struct Case {
    const char* name;
    steady_clock::duration timeout;
    std::vector<std::error_code> script;
    std::vector<std::error_code> want;  // per call, in order
    std::size_t handed;
    int closes;
  };
  const std::vector<Case> cases = {
      {"no timeout: the write after a failure succeeds", 0s, {pipe, ok}, {pipe, ok}, 2, 0},
      {"no timeout: each failure is its own", 0s, {pipe, reset, ok}, {pipe, reset, ok}, 3, 0},
      {"negative timeout means none", -1s, {pipe, ok}, {pipe, ok}, 2, 0},
      {"timeout: the first failure is kept for good",
       1s,
       {ok, reset, ok, ok},
       {ok, reset, reset, reset},
       2,
       1},
  };
  Worker worker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<ScriptedConnection>(worker, c.script);
    auto ws = SafeWebSocket::NewWithWriteTimeout(conn, c.timeout);
    Status first_failure;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      Status s = ws->WriteJSON(json{{"i", i}});
      if (!c.want[i]) {
        EXPECT_TRUE(s) << "call " << i << ": " << s.error().message();
        continue;
      }
      ASSERT_FALSE(s) << "call " << i;
      EXPECT_EQ(s.error().sys(), c.want[i]) << "call " << i << ": " << s.error().message();
      if (c.timeout > 0s) {
        if (first_failure) first_failure = s;
        EXPECT_EQ(s.error(), first_failure.error()) << "call " << i;
      }
    }
    EXPECT_EQ(conn->writes.load(), c.handed);
    EXPECT_EQ(conn->closes.load(), c.closes);
    EXPECT_EQ(conn->deadline.load(), c.timeout > 0s ? c.timeout : steady_clock::duration{});
  }
}

}  // namespace
}  // namespace lumora::foundation::safe_websocket
