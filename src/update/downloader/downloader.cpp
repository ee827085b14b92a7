#include "update/downloader/downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "update/http_fetch/http_fetch.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// when a coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lumora::update::downloader {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;
// The largest announced size reserved in memory at once before the bytes
// arrive; a larger body grows as it comes.
constexpr std::int64_t kReserveLimit = std::int64_t{512} * 1024 * 1024;
constexpr std::string_view kErrInvalidFileName = "invalid download file name {:?}";

std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The process's standard log: standard error, one stamped line each.
void StandardLog(std::string_view text) {
  const std::string line = fmt::format("{} {}\n", LocalStamp(), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Writes all of `data` to `fd`.
Status WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}

constexpr std::string_view kErrPoolFull = "download file work refused: the blocking pool is full";

// Runs `work` on `pool` (here when null) and resumes the coroutine on its
// own executor with the result.
asio::awaitable<Status> OnPool(foundation::io_threads::BlockingPool* pool, std::function<Status()> work) {
  if (pool == nullptr) co_return work();
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [pool, executor](auto handler, std::function<Status()> job) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto guard = asio::make_work_guard(executor);
    const bool queued = pool->Post([shared, job = std::move(job), guard]() mutable {
      Status result = job();
      asio::post(guard.get_executor(),
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
    if (!queued) {
      asio::post(executor, [shared]() mutable { (*shared)(Status(Error(std::string(kErrPoolFull)))); });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      initiation, asio::use_awaitable, std::move(work));
}

}  // namespace

class Downloader::Body {
 public:
  explicit Body(std::unique_ptr<http_fetch::Response> response) : response(std::move(response)) {}
  std::unique_ptr<http_fetch::Response> response;
};

LineLogger StdoutLineLogger() {
  return [](std::string_view text, const std::source_location& where) {
    const std::string file = fs::path(where.file_name()).filename().string();
    const std::string line = fmt::format("{} {}:{}: {}\n", LocalStamp(), file, where.line(), text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

std::string FileNameOf(std::string_view url) {
  if (url.empty()) return ".";
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  if (url == "/") return "/";
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string DurationText(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns == 0) return "0s";
  const auto trimmed = [](double value, std::string_view unit) {
    std::string text = fmt::format("{:.9f}", value);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + std::string(unit);
  };
  const auto abs = ns < 0 ? -ns : ns;
  if (abs < 1000) return fmt::format("{}ns", ns);
  if (abs < 1000000) return trimmed(static_cast<double>(ns) / 1e3, "µs");
  if (abs < 1000000000) return trimmed(static_cast<double>(ns) / 1e6, "ms");
  return trimmed(static_cast<double>(ns) / 1e9, "s");
}

Downloader Downloader::Create(Config& config) {
  if (!config.Logger) config.Logger = StdoutLineLogger();
  if (!config.ProgressBar) config.ProgressBar = DefaultProgressBar();
  Downloader d(config);
  d.Println(std::source_location::current(), d.String());
  return d;
}

std::string Downloader::String() const { return fmt::format("{} V{}", kModuleName, kModuleVersion); }

void Downloader::Log(std::string_view line, const std::source_location& where) const {
  if (config_->Logger && *config_->Logger) (*config_->Logger)(line, where);
}

std::size_t Downloader::Write(std::span<const char> bytes) {
  Downloaded += bytes.size();
  if (config_->ProgressBar) config_->ProgressBar->Add64(static_cast<std::int64_t>(bytes.size()));
  return bytes.size();
}

asio::awaitable<Result<std::unique_ptr<Downloader::Body>>> Downloader::download(const std::string& url) {
  FileName = FileNameOf(url);
  StandardLog(fmt::format(fmt::runtime(kLogDownloading), FileName, url));
  start = config_->Clock->Now();

  http_fetch::Options options;
  options.ca_file = config_->CaFile;

  // The size first; a HEAD that fails or is refused changes nothing.
  // Named requests: GCC 12 mishandles braced temporaries as coroutine
  // arguments.
  http_fetch::Request head_request;
  head_request.method = "HEAD";
  head_request.url = url;
  auto head = co_await http_fetch::Open(head_request, options, context_);
  if (head) {
    const int status = (*head)->StatusCode();
    const auto length = (*head)->ContentLength();
    if (status >= 200 && status <= 399 && length && *length > 0) Size = static_cast<std::int64_t>(*length);
    head->reset();
  }
  if (Size > 0) config_->ProgressBar->ChangeMax64(Size);
  config_->ProgressBar->Describe(FileName);

  http_fetch::Request get_request;
  get_request.url = url;
  auto get = co_await http_fetch::Open(get_request, options, context_);
  if (!get) co_return std::move(get).error();
  auto& response = **get;
  const int status = response.StatusCode();
  if (status < 200 || status > 299) {
    co_return Error(fmt::format(fmt::runtime(kErrBadHttpStatus), url, response.Status()));
  }
  const auto length = response.ContentLength();
  if (Size == 0 && length && *length > 0) {
    Size = static_cast<std::int64_t>(*length);
    config_->ProgressBar->ChangeMax64(Size);
  }
  co_return std::make_unique<Body>(std::move(*get));
}

void Downloader::onDownloadEnd() {
  elapsed = config_->Clock->Now() - start;
  StandardLog(fmt::format(fmt::runtime(kLogCompleted), DurationText(elapsed)));
}

asio::awaitable<Result<std::string>> Downloader::ToBytes(std::string url) {
  auto body = co_await download(url);
  if (!body) co_return std::move(body).error();
  std::string data;
  // With the size announced, the bytes fill one buffer: growing it by
  // doubling would hold up to twice the artifact at once.
  if (Size > 0 && Size <= kReserveLimit) data.reserve(static_cast<std::size_t>(Size));
  std::vector<char> chunk(kChunk);
  for (;;) {
    auto n = co_await (*body)->response->Read(chunk);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    data.append(chunk.data(), *n);
    Write(std::span<const char>(chunk.data(), *n));
  }
  onDownloadEnd();
  co_return data;
}

asio::awaitable<Status> Downloader::ToFile(std::string url, fs::path directory) {
  // The name comes from the URL: it must name a file inside the directory.
  const std::string name = FileNameOf(url);
  if (name == "." || name == ".." || name == "/" || name.empty()) {
    co_return Error(fmt::format(fmt::runtime(kErrInvalidFileName), name));
  }
  auto body = co_await download(url);
  if (!body) co_return std::move(body).error();
  const fs::path target = directory / name;
  const fs::path temporary = fs::path(target.string() + ".tmp");
  foundation::io_threads::BlockingPool* pool = config_->Pool;
  int fd = -1;
  Status opened = co_await OnPool(pool, [&directory, &temporary, &fd]() -> Status {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", directory.string(), ec.message()), ec);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::FromErrno(fmt::format("open {}", temporary.string()), errno);
    return Ok();
  });
  if (!opened) co_return opened;

  std::vector<char> chunk(kChunk);
  Status copied;
  for (;;) {
    auto n = co_await (*body)->response->Read(chunk);
    if (!n) {
      copied = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    const std::size_t count = *n;
    copied = co_await OnPool(pool, [fd, &chunk, count] { return WriteAll(fd, chunk.data(), count); });
    if (!copied) break;
    Write(std::span<const char>(chunk.data(), count));
  }
  // A failed copy closes the file and leaves it; a finished one is moved
  // into place.
  bool fd_closed = false;
  Status stored = co_await OnPool(pool, [fd, &fd_closed, &temporary, &target, ok = bool(copied)]() -> Status {
    const int closed = ::close(fd);
    fd_closed = true;
    if (!ok) return Ok();
    if (closed != 0) return Error::FromErrno(fmt::format("close {}", temporary.string()), errno);
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) return Error(fmt::format("rename {}: {}", temporary.string(), ec.message()), ec);
    return Ok();
  });
  if (!fd_closed) ::close(fd);  // the pool refused the job
  if (!copied) co_return copied;
  if (!stored) co_return stored;
  onDownloadEnd();
  co_return Ok();
}

}  // namespace lumora::update::downloader
