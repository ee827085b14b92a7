#include "update/downloader/downloader.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "testing/fake_clock/fake_clock.hpp"
#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// when a coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumora::update::downloader {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::test_cloud::RecordedRequest;
using testing::test_cloud::Reply;
using testing::test_cloud::TestCloud;
using testing::test_support::ReadFile;
using testing::test_support::Scaled;
using testing::test_support::TempDir;

// Records what a download shows; `on_add` runs on every advance.
class RecordingBar final : public ProgressBar {
 public:
  void ChangeMax64(std::int64_t max) override { maxima.push_back(max); }
  void Describe(std::string_view description) override { this->description = std::string(description); }
  void Add64(std::int64_t n) override {
    added += n;
    if (on_add) on_add();
  }

  std::vector<std::int64_t> maxima;
  std::string description;
  std::int64_t added = 0;
  std::function<void()> on_add;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

Reply Body(std::string body, bool chunked = false) {
  Reply r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.chunked = chunked;
  return r;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = TestCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().message();
    cloud_ = std::move(*cloud);
    bar_ = std::make_shared<RecordingBar>();
    config_.Logger = LineLogger{};
    config_.ProgressBar = bar_;
    config_.CaFile = cloud_->CaFile();
    // The downloads are timed in real time.
    config_.Clock = foundation::clock::SystemClock();
  }

  std::string Url(std::string_view path) const { return cloud_->HttpsUrl() + std::string(path); }

  // Runs one coroutine on its own one-thread io_context, within a deadline.
  template <typename T>
  std::optional<T> Run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&io] { io.run(); });
    const bool done = future.wait_for(Scaled(std::chrono::seconds(20))) == std::future_status::ready;
    if (!done) io.stop();
    runner.join();
    if (!done) {
      ADD_FAILURE() << "download did not finish in time";
      return std::nullopt;
    }
    return future.get();
  }

  std::vector<std::string> Methods(std::string_view path) const {
    std::vector<std::string> methods;
    for (const RecordedRequest& r : cloud_->Requests()) {
      if (r.path == path) methods.push_back(r.method);
    }
    return methods;
  }

  std::unique_ptr<TestCloud> cloud_;
  std::shared_ptr<RecordingBar> bar_;
  Config config_;
};

TEST_F(DownloaderTest, ToBytesTakesTheSizeFromHeadThenFetchesTheBody) {
  const std::string content = Pattern(300000);
  cloud_->On("HEAD", "/dir/file.zip", Body(content));
  cloud_->On("GET", "/dir/file.zip", Body(content));
  Downloader d = Downloader::Create(config_);

  auto got = Run(d.ToBytes(Url("/dir/file.zip")));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, content);
  EXPECT_EQ(d.Size, 300000);
  EXPECT_EQ(d.Downloaded, 300000u);
  EXPECT_EQ(d.FileName, "file.zip");
  EXPECT_THAT(bar_->maxima, ElementsAre(300000));
  EXPECT_EQ(bar_->description, "file.zip");
  EXPECT_EQ(bar_->added, 300000);
  EXPECT_THAT(Methods("/dir/file.zip"), ElementsAre("HEAD", "GET"));
  EXPECT_GT(d.elapsed.count(), 0);
}

// A server that refuses HEAD still serves the file; the size then comes
// from the GET, and without a declared length the bar keeps its maximum.
TEST_F(DownloaderTest, SizeWhenHeadIsRefused) {
  struct Case {
    const char* name;
    bool chunked;
    std::int64_t size;
    std::vector<std::int64_t> maxima;
  };
  const Case cases[] = {
      {"length from the GET", false, 5000, {5000}},
      {"no length anywhere", true, 0, {}},
  };
  const std::string content = Pattern(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->ClearRequests();
    cloud_->On("HEAD", "/a.bin", Reply{.status = 405});
    cloud_->On("GET", "/a.bin", Body(content, c.chunked));
    bar_ = std::make_shared<RecordingBar>();
    config_.ProgressBar = bar_;
    Downloader d = Downloader::Create(config_);
    auto got = Run(d.ToBytes(Url("/a.bin")));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ(**got, content);
    EXPECT_EQ(d.Size, c.size);
    EXPECT_EQ(d.Downloaded, 5000u);
    EXPECT_EQ(bar_->maxima, c.maxima);
  }
}

TEST_F(DownloaderTest, RedirectsAreFollowedAndTheFinalStatusDecides) {
  cloud_->On("GET", "/old/file.bin", Reply{.status = 302, .headers = {{"Location", "/new/file.bin"}}});
  cloud_->On("GET", "/new/file.bin", Body("moved content"));
  cloud_->On("GET", "/gone", Reply{.status = 302, .headers = {{"Location", "missing"}}});
  cloud_->On("GET", "/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});

  Downloader moved = Downloader::Create(config_);
  auto got = Run(moved.ToBytes(Url("/old/file.bin")));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, "moved content");

  Downloader gone = Downloader::Create(config_);
  auto missing = Run(gone.ToBytes(Url("/gone")));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().message(), "bad http status from " + Url("/gone") + ": 404 Not Found");

  Downloader loop = Downloader::Create(config_);
  auto looped = Run(loop.ToBytes(Url("/loop")));
  ASSERT_TRUE(looped);
  ASSERT_FALSE(*looped);
  EXPECT_THAT(looped->error().message(), HasSubstr("stopped after 10 redirects"));
}

TEST_F(DownloaderTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"404", Url("/nothing.zip"), "bad http status from " + Url("/nothing.zip") + ": 404 Not Found"},
      {"500", Url("/broken"), "bad http status from " + Url("/broken") + ": 500 Internal Server Error"},
      {"not a URL", "ftp://host/file", "invalid URL"},
      {"untrusted certificate", "", "certificate verify failed"},
  };
  cloud_->On("GET", "/broken", Reply{.status = 500});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_;
    std::string url = c.url;
    if (url.empty()) {
      config.CaFile.clear();
      url = Url("/file");
    }
    Downloader d = Downloader::Create(config);
    auto got = Run(d.ToBytes(url));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_THAT(got->error().message(), HasSubstr(c.error));
  }
}

// Counts the jobs it hands on to a real pool.
class CountingPool final : public foundation::io_threads::BlockingPool {
 public:
  bool Post(std::function<void()> job) override {
    ++posted;
    return pool.Post(std::move(job));
  }
  std::atomic<int> posted{0};
  foundation::io_threads::BoundedBlockingPool pool{1, 16};
};

TEST_F(DownloaderTest, ToFileCreatesTheDirectoryAndRenamesIntoPlace) {
  const std::string content = Pattern(200000);
  cloud_->On("GET", "/dir/file.zip", Body(content));
  TempDir dir;
  const fs::path target_dir = dir.path() / "a" / "b";
  CountingPool pool;
  config_.Pool = &pool;
  Downloader d = Downloader::Create(config_);

  // Plain HTTP takes the same path.
  auto done = Run(d.ToFile(cloud_->HttpUrl() + "/dir/file.zip?x=1", target_dir));
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().message();
  EXPECT_EQ(d.FileName, "file.zip?x=1");
  EXPECT_EQ(ReadFile(target_dir / "file.zip?x=1"), content);
  EXPECT_FALSE(fs::exists(target_dir / "file.zip?x=1.tmp"));
  EXPECT_EQ(d.Downloaded, 200000u);
  // Opening, every chunk written, closing and the rename ran on the pool.
  EXPECT_GE(pool.posted.load(), 2 + 200000 / (64 * 1024));
}

// A copy that fails half-way leaves the partial ".tmp" file and no target;
// the context ends the download with its error.
TEST_F(DownloaderTest, CancelledCopyLeavesTheTemporaryFile) {
  cloud_->On("GET", "/file.zip", Body(Pattern(4 * 1024 * 1024)));
  TempDir dir;
  std::stop_source stop;
  bar_->on_add = [&stop] { stop.request_stop(); };
  Downloader d = Downloader::Create(config_);
  d.SetContext(stop.get_token());

  auto done = Run(d.ToFile(Url("/file.zip"), dir.path()));
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_THAT(done->error().message(), HasSubstr("context canceled"));
  EXPECT_TRUE(fs::exists(dir.path() / "file.zip.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "file.zip"));
  EXPECT_GT(d.Downloaded, 0u);
  EXPECT_LT(d.Downloaded, 4u * 1024 * 1024);

  // A context that has already ended sends nothing.
  cloud_->ClearRequests();
  Downloader late = Downloader::Create(config_);
  late.SetContext(stop.get_token());
  auto bytes = Run(late.ToBytes(Url("/file.zip")));
  ASSERT_TRUE(bytes);
  ASSERT_FALSE(*bytes);
  EXPECT_THAT(bytes->error().message(), HasSubstr("context canceled"));
  EXPECT_TRUE(cloud_->Requests().empty());
}

// A URL whose last element is not a file name never writes outside the
// directory.
TEST_F(DownloaderTest, ToFileRefusesNamesThatAreNotFiles) {
  TempDir dir;
  for (const char* path : {"/a/..", "/a/."}) {
    SCOPED_TRACE(path);
    Downloader d = Downloader::Create(config_);
    auto done = Run(d.ToFile(Url(path), dir.path() / "in"));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_THAT(done->error().message(), HasSubstr("invalid download file name"));
  }
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "in"));
}

// A forward proxy on a loopback port: CONNECT tunnels to the test cloud's
// HTTPS port whatever the name asked for; a plain request is answered
// "proxied" by the proxy itself. Records each request line.
class TestProxy {
 public:
  explicit TestProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestProxy() {
    io_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Authorizations() {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

 private:
  using tcp = asio::ip::tcp;
  static constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  static asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
      auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
      if (write_ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> client) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(*client, buffer, parser, kNoThrow);
    if (ec) co_return;
    const auto& req = parser.get();
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(req.method_string()) + " " + std::string(req.target()));
      authorizations_.push_back(std::string(req[http::field::proxy_authorization]));
    }
    if (req.method() != http::verb::connect) {
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
      co_await asio::async_write(*client, asio::buffer(kAnswer), kNoThrow);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(io_);
    auto [connect_ec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), upstream_port_), kNoThrow);
    if (connect_ec) co_return;
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(kEstablished), kNoThrow);
    asio::co_spawn(io_, Pump(client, upstream), asio::detached);
    co_await Pump(upstream, client);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t upstream_port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> authorizations_;
};

// Downloads follow the standard proxy variables: HTTPS through a tunnel
// (the name checked against the certificate inside it), plain HTTP as a
// whole-URL request.
TEST(DownloaderProxy, FollowsTheProxyVariables) {
  testing::test_cloud::TestCloudOptions options;
  options.extra_dns_names = {"releases.test"};
  auto started = TestCloud::Start(options);
  ASSERT_TRUE(started) << started.error().message();
  auto cloud = std::move(*started);
  cloud->On("GET", "/file.zip", Body("through the tunnel"));
  TestProxy proxy(cloud->HttpsPort());
  testing::test_support::ScopedEnv env;
  env.Set("HTTPS_PROXY", ("http://fetch:secret@" + proxy.Address()).c_str());
  env.Set("HTTP_PROXY", proxy.Address().c_str());
  for (const char* name : {"https_proxy", "http_proxy", "NO_PROXY", "no_proxy"}) env.Unset(name);

  auto run = [](asio::awaitable<Result<std::string>> task) -> Result<std::string> {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&io] { io.run(); });
    const bool done = future.wait_for(Scaled(std::chrono::seconds(20))) == std::future_status::ready;
    if (!done) io.stop();
    runner.join();
    if (!done) return Fail("download did not finish in time");
    return future.get();
  };
  Config config;
  config.Logger = LineLogger{};
  config.ProgressBar = std::make_shared<RecordingBar>();
  config.CaFile = cloud->CaFile();
  config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
  const std::string port = std::to_string(cloud->HttpsPort());

  Downloader tls = Downloader::Create(config);
  auto got = run(tls.ToBytes("https://releases.test:" + port + "/file.zip"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "through the tunnel");

  Downloader plain = Downloader::Create(config);
  auto answered = run(plain.ToBytes("http://releases.test/plain.bin"));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(*answered, "proxied");

  const std::string tunnel = "CONNECT releases.test:" + port;
  EXPECT_THAT(proxy.Lines(), ElementsAre(tunnel, tunnel, "HEAD http://releases.test/plain.bin",
                                         "GET http://releases.test/plain.bin"));
  EXPECT_EQ(proxy.Authorizations().front(), "Basic ZmV0Y2g6c2VjcmV0");  // fetch:secret
  EXPECT_EQ(proxy.Authorizations().back(), "");
  EXPECT_EQ(cloud->Requests("GET", "/file.zip").size(), 1u);
}

TEST(DownloaderNames, FileNameOfUrl) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://host/dir/file.zip?x=1", "file.zip?x=1"},
      {"https://host/dir/file.zip", "file.zip"},
      {"https://host/dir/", "dir"},
      {"///", "/"},
      {"", "."},
      {"file", "file"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameOf(c.url), c.name) << c.url;
}

TEST(DownloaderNames, DurationText) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(DurationText(nanoseconds(1250000000)), "1.25s");
  EXPECT_EQ(DurationText(nanoseconds(350000000)), "350ms");
  EXPECT_EQ(DurationText(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(DurationText(nanoseconds(0)), "0s");
}

TEST(DownloaderCreate, FillsDefaultsAndLogsItsIdentity) {
  Config defaults;
  Downloader quiet = Downloader::Create(defaults);
  EXPECT_TRUE(defaults.Logger.has_value() && *defaults.Logger);
  EXPECT_NE(defaults.ProgressBar, nullptr);
  EXPECT_EQ(quiet.String(), "downloader V0.0.4");

  std::vector<std::string> lines;
  Config config;
  config.Logger = [&lines](std::string_view line, const std::source_location&) { lines.emplace_back(line); };
  config.Clock = std::make_shared<testing::fake_clock::FakeClock>();
  Downloader d = Downloader::Create(config);
  d.Printf(std::source_location::current(), "got {} of {}", 3, "x");
  EXPECT_THAT(lines, ElementsAre("Downloader: downloader V0.0.4", "Downloader: got 3 of x"));

  Config silent;
  silent.Logger = LineLogger{};
  Downloader none = Downloader::Create(silent);
  none.Println(std::source_location::current(), "ignored");
  EXPECT_FALSE(*silent.Logger);
}

}  // namespace
}  // namespace lumora::update::downloader
