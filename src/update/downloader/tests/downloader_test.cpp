#include "update/downloader/downloader.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/test_cloud/test_cloud.hpp"
#include "testing/test_support/test_support.hpp"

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
