#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "foundation/base/result.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/io_threads/blocking_pool.hpp"
#include "update/downloader/progress_bar.hpp"

namespace lumora::update::downloader {

inline constexpr std::string_view kModuleName = "downloader";
inline constexpr std::string_view kModuleVersion = "0.0.4";
inline constexpr std::string_view kErrBadHttpStatus = "bad http status from {}: {}";
inline constexpr std::string_view kLogDownloading = "Downloading file {} from {}";
inline constexpr std::string_view kLogCompleted = "Download completed in {}";

// A line logger: one call per line, with the place that logged it.
using LineLogger = std::function<void(std::string_view line, const std::source_location& where)>;

// A logger to the standard output whose lines begin with the local date
// and time and the calling source file and line.
LineLogger StdoutLineLogger();

struct Config {
  // Unset: the standard output's line logger. Set to an empty function:
  // no logging at all.
  std::optional<LineLogger> Logger;
  // Unset: DefaultProgressBar().
  std::shared_ptr<downloader::ProgressBar> ProgressBar;
  // Extra trusted CA certificates (PEM file) besides the system's.
  std::string CaFile;
  // Where ToFile's file work (directory, writes, rename) runs; in the
  // downloading coroutine itself when null. The process gives its blocking
  // pool so that no io thread waits on the disk.
  foundation::io_threads::BlockingPool* Pool = nullptr;
  // Times each download for its log line; required.
  std::shared_ptr<foundation::clock::Clock> Clock;
};

// The last element of `url` taken as a slash-separated path: trailing
// slashes ignored, "/" for slashes only, "." for an empty text; a query or
// fragment stays part of the name.
std::string FileNameOf(std::string_view url);

// Go-style duration text, such as "1.25s" or "350ms".
std::string DurationText(std::chrono::nanoseconds d);

// Fetches one file over HTTP or HTTPS: the size first from a HEAD request
// where the server gives it, then the body from a GET (redirects followed,
// at most 10), every chunk counted and shown on the progress bar.
//
// A Downloader is made for one download (Size, Downloaded and FileName are
// not reset). It has no lock: it belongs to one task at a time, and its
// coroutines run on one strand (or a one-thread io_context). The network is
// waited for asynchronously, never on a thread; ToFile writes each received
// chunk to its file as it comes, on Config::Pool when given. Only the
// context ends a stalled download.
class Downloader {
 public:
  // Fills the unset fields of `config` in place (it must outlive the
  // downloader) and logs the module identity.
  static Downloader Create(Config& config);

  void SetContext(std::stop_token context) { context_ = std::move(context); }

  // The whole body in memory.
  boost::asio::awaitable<Result<std::string>> ToBytes(std::string url);
  // The body stored as `directory`/FileName, written to FileName + ".tmp"
  // first and renamed into place; a failed copy leaves the ".tmp" file.
  boost::asio::awaitable<Status> ToFile(std::string url, std::filesystem::path directory);

  // The progress sink: counts `bytes`, advances the bar; accepts them all.
  std::size_t Write(std::span<const char> bytes);

  template <typename... Args>
  void Printf(const std::source_location& where, fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format("Downloader: {}", fmt::format(format, std::forward<Args>(args)...)), where);
  }
  template <typename... Args>
  void Println(const std::source_location& where, const Args&... values) {
    std::string line = "Downloader:";
    ((line += " ", line += fmt::format("{}", values)), ...);
    Log(line, where);
  }

  // "downloader V0.0.4".
  std::string String() const;

  std::int64_t Size = 0;
  std::uint64_t Downloaded = 0;
  std::string FileName;
  foundation::clock::SteadyTime start;
  std::chrono::nanoseconds elapsed{0};

 private:
  class Body;
  explicit Downloader(Config& config) : config_(&config) {}

  boost::asio::awaitable<Result<std::unique_ptr<Body>>> download(const std::string& url);
  void onDownloadEnd();
  void Log(std::string_view line, const std::source_location& where) const;

  Config* config_;
  std::stop_token context_;
};

}  // namespace lumora::update::downloader
