#include "testing/test_cloud/test_signalling.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace lumora::testing::test_cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string TypeOf(const nlohmann::json& j) {
  if (!j.is_object()) return {};
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string TextOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string SignallingMessage::Type() const { return TypeOf(json); }

namespace {

// One client connection: its stream and its write queue, on its strand.
struct Connection : std::enable_shared_from_this<Connection> {
  struct Item {
    std::string text;
    std::optional<int> close;  // a close frame of this code; 0: drop the connection
  };

  Connection(int number, tcp::socket socket) : id(number), ws(std::move(socket)) {}

  void Queue(Item item) {
    asio::post(ws.get_executor(), [self = shared_from_this(), item = std::move(item)]() mutable {
      if (self->closed) return;
      self->queue.push_back(std::move(item));
      if (self->queue.size() == 1) self->WriteNext();
    });
  }

  void WriteNext() {
    Item& item = queue.front();
    if (item.close) {
      closed = true;
      if (*item.close == 0) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close();
        queue.clear();
        return;
      }
      ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(*item.close)),
                     [self = shared_from_this()](boost::system::error_code) { self->queue.clear(); });
      return;
    }
    ws.text(true);
    ws.async_write(asio::buffer(item.text),
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                     self->queue.pop_front();
                     if (ec) {
                       self->closed = true;
                       self->queue.clear();
                       return;
                     }
                     if (!self->queue.empty()) self->WriteNext();
                   });
  }

  const int id;
  websocket::stream<beast::tcp_stream> ws;
  // On the strand only.
  std::deque<Item> queue;
  bool closed = false;
};

}  // namespace

// The coroutines use the Impl by pointer: it outlives the io_context's
// thread, which ~Impl joins before any member goes.
struct TestSignalling::Impl {
  struct Room {
    std::string password;
    int device = 0;
    int browser = 0;
  };

  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  Status Init() {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(address), port);
    acceptor.open(endpoint.protocol(), ec);
    // A fixed port is taken again at once after a restart.
    if (!ec && port != 0) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("test signalling listen"));
    port = acceptor.local_endpoint(ec).port();
    asio::co_spawn(ioc, Accept(this), asio::detached);
    thread = std::thread([this] { ioc.run(); });
    return Ok();
  }

  static asio::awaitable<void> Accept(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(
          asio::any_io_executor(asio::make_strand(self->ioc)), kUseTuple);
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
      if (ec) continue;
      int number = 0;
      {
        std::lock_guard lock(self->mu);
        number = ++self->accepted;
      }
      auto conn = std::make_shared<Connection>(number, std::move(socket));
      asio::co_spawn(conn->ws.get_executor(), Serve(self, conn), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(Impl* self, std::shared_ptr<Connection> conn) {
    auto [accept_ec] = co_await conn->ws.async_accept(kUseTuple);
    if (accept_ec) co_return;
    {
      std::lock_guard lock(self->mu);
      self->connections[conn->id] = conn;
    }
    self->changed.notify_all();
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await conn->ws.async_read(buffer, kUseTuple);
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      self->Receive(conn, std::move(text));
    }
    {
      std::lock_guard lock(self->mu);
      self->connections.erase(conn->id);
    }
    self->changed.notify_all();
  }

  void Receive(const std::shared_ptr<Connection>& conn, std::string text) {
    SignallingMessage m;
    m.connection = conn->id;
    m.at = std::chrono::steady_clock::now();
    m.json = nlohmann::json::parse(text, nullptr, false);
    if (m.json.is_discarded()) m.json = nullptr;
    m.text = std::move(text);
    const nlohmann::json j = m.json;
    const std::string type = m.Type();
    SignallingScript s;
    {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m));
      s = script;
    }
    changed.notify_all();

    if (type == "ping") {
      if (s.answer_pings) conn->Queue({R"({"type":"pong"})", std::nullopt});
    } else if (type == "create") {
      OnCreate(conn, j, s);
    } else if (type == "join") {
      OnJoin(conn, j);
    } else if (type == "signal") {
      OnSignal(conn, j);
    }
  }

  void OnCreate(const std::shared_ptr<Connection>& conn, const nlohmann::json& j, const SignallingScript& s) {
    std::string reply;
    if (s.create == CreateAnswer::kSilent) return;
    if (s.create == CreateAnswer::kError) {
      reply = nlohmann::json{{"type", "error"}, {"code", s.error_code}, {"message", s.error_message}}.dump();
    } else {
      std::string name;
      {
        std::lock_guard lock(mu);
        name = fmt::format("room-{}", rooms_made.size() + 1);
        rooms_made.push_back(name);
        rooms[name] = Room{TextOf(j, "password"), conn->id, 0};
      }
      reply = nlohmann::json{{"type", "created"}, {"room", name}}.dump();
    }
    if (s.created_delay.count() <= 0) {
      conn->Queue({std::move(reply), std::nullopt});
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(conn->ws.get_executor());
    timer->expires_after(s.created_delay);
    timer->async_wait([timer, conn, reply = std::move(reply)](boost::system::error_code ec) {
      if (!ec) conn->Queue({reply, std::nullopt});
    });
  }

  void OnJoin(const std::shared_ptr<Connection>& conn, const nlohmann::json& j) {
    const std::string name = TextOf(j, "room");
    std::shared_ptr<Connection> device;
    std::string error;
    {
      std::lock_guard lock(mu);
      auto it = rooms.find(name);
      if (it == rooms.end()) {
        error = "room not found";
      } else if (it->second.password != TextOf(j, "password")) {
        error = "wrong room password";
      } else {
        it->second.browser = conn->id;
        auto d = connections.find(it->second.device);
        if (d != connections.end()) device = d->second.lock();
      }
    }
    if (!error.empty()) {
      conn->Queue(
          {nlohmann::json{{"type", "error"}, {"code", "ERR_JOIN"}, {"message", error}}.dump(), std::nullopt});
      return;
    }
    conn->Queue({nlohmann::json{{"type", "joined"}, {"room", name}}.dump(), std::nullopt});
    if (device) device->Queue({R"({"type":"request"})", std::nullopt});
  }

  void OnSignal(const std::shared_ptr<Connection>& conn, const nlohmann::json& j) {
    if (!j.contains("signal")) return;
    std::shared_ptr<Connection> other;
    {
      std::lock_guard lock(mu);
      for (const auto& [name, room] : rooms) {
        int to = 0;
        if (room.device == conn->id) to = room.browser;
        if (room.browser == conn->id) to = room.device;
        if (to == 0) continue;
        auto it = connections.find(to);
        if (it != connections.end()) other = it->second.lock();
        break;
      }
    }
    if (other)
      other->Queue({nlohmann::json{{"type", "signal"}, {"signal", j["signal"]}}.dump(), std::nullopt});
  }

  std::shared_ptr<Connection> Find(int connection) const {
    std::lock_guard lock(mu);
    auto it = connections.find(connection);
    return it == connections.end() ? nullptr : it->second.lock();
  }

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  SignallingScript script;                               // guarded by mu
  std::vector<SignallingMessage> messages;               // guarded by mu
  std::map<int, std::weak_ptr<Connection>> connections;  // open ones; guarded by mu
  std::map<std::string, Room> rooms;                     // guarded by mu
  std::vector<std::string> rooms_made;                   // guarded by mu
  int accepted = 0;                                      // guarded by mu
};

TestSignalling::TestSignalling(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestSignalling::~TestSignalling() = default;

Result<std::unique_ptr<TestSignalling>> TestSignalling::Start(SignallingScript script, std::string address,
                                                              std::uint16_t port) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->script = std::move(script);
    impl->address = std::move(address);
    impl->port = port;
    LUMORA_TRY(impl->Init());
    return std::unique_ptr<TestSignalling>(new TestSignalling(std::move(impl)));
  } catch (const std::exception& e) {
    return Fail(fmt::format("start test signalling: {}", e.what()));
  }
}

std::string TestSignalling::Url() const {
  return fmt::format("ws://{}:{}/signal", impl_->address, impl_->port);
}
std::uint16_t TestSignalling::Port() const { return impl_->port; }

void TestSignalling::SetScript(SignallingScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<SignallingMessage> TestSignalling::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::vector<SignallingMessage> TestSignalling::Received(std::string_view type) const {
  std::lock_guard lock(impl_->mu);
  std::vector<SignallingMessage> out;
  for (const auto& m : impl_->messages) {
    if (m.Type() == type) out.push_back(m);
  }
  return out;
}

bool TestSignalling::WaitFor(const std::function<bool(const std::vector<SignallingMessage>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->messages); });
}

bool TestSignalling::WaitForType(std::string_view type, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<SignallingMessage>& all) {
        std::size_t n = 0;
        for (const auto& m : all) n += m.Type() == type ? 1 : 0;
        return n >= count;
      },
      timeout);
}

int TestSignalling::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int TestSignalling::Open() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->connections.size());
}

bool TestSignalling::WaitForOpen(int open, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return static_cast<int>(impl_->connections.size()) == open; });
}

std::vector<std::string> TestSignalling::Rooms() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rooms_made;
}

void TestSignalling::Send(int connection, std::string text) {
  if (auto conn = impl_->Find(connection)) conn->Queue({std::move(text), std::nullopt});
}

void TestSignalling::Close(int connection, int code) {
  if (auto conn = impl_->Find(connection)) conn->Queue({std::string(), code});
}

}  // namespace lumora::testing::test_cloud
