#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"
#include "update/downloader/downloader.hpp"
#include "update/selfupdate/compatibility.hpp"
#include "update/selfupdate/release.hpp"

namespace lumora::update::selfupdate {

inline constexpr std::string_view kModuleName = "selfupdate";
inline constexpr std::string_view kModuleVersion = "1.9.0";
inline constexpr std::string_view kDevelopmentVersion = "0.0.0";
// The path the runtime appends to the release server's base address.
inline constexpr std::string_view kReleaseApiPath = "/v48817/63";
inline constexpr std::string_view kUpdatedFlag = "updated.flag";
inline constexpr std::string_view kLatestDocument = "latest.json";
inline constexpr std::string_view kReleasesDocument = "releases.json";

inline constexpr std::string_view kErrCatalogAddress = "invalid update catalogue address";
inline constexpr std::string_view kErrCatalogRequest = "invalid update catalogue request";
inline constexpr std::string_view kErrCatalogRequestFailed = "update catalogue request failed: {}";
inline constexpr std::string_view kErrCatalogRedirect = "update catalogue redirect refused";
inline constexpr std::string_view kErrCatalogHTTPStatus = "update catalogue HTTP status {}";
inline constexpr std::string_view kErrCatalogTooLarge = "update catalogue exceeds size limit";
inline constexpr std::string_view kErrCatalogRead = "update catalogue read failed: {}";
inline constexpr std::string_view kErrCatalogJSON = "invalid update catalogue JSON";
inline constexpr std::string_view kErrVersionRequired = "version is required";
inline constexpr std::string_view kErrInvalidVersion = "invalid version {}";
inline constexpr std::string_view kErrChannelNotFound = "channel not found";
inline constexpr std::string_view kErrNoSignature =
    "update: configured with public key but version info had no signature";
inline constexpr std::string_view kErrVersionMismatch = "version metadata mismatch: requested {}, got {}";
inline constexpr std::string_view kErrNoUpdateTarget = "update target unknown: no executable path";
inline constexpr std::string_view kErrNothingStaged = "no release staged by this updater";
inline constexpr std::string_view kLogHashMismatch = "update: hash mismatch from full binary";
inline constexpr std::string_view kLogFetchFailed = "update: error fetching full binary, {}";

// Largest catalogue document read.
inline constexpr std::uint64_t kCatalogMaxBytes = 8388608;
// Limits of a catalogue request.
inline constexpr std::chrono::milliseconds kCatalogTimeout{20000};
inline constexpr std::chrono::milliseconds kCatalogPhaseTimeout{10000};

// The release server's base address of this build and the catalogue root
// the runtime uses: that address and kReleaseApiPath.
std::string_view ReleaseServerURL();
std::string ReleaseApiURL();

// The status of a catalogue answer other than 200, when `e` is that error.
std::optional<int> CatalogHTTPStatus(const Error& e);

// The settings of the catalogue's HTTP client.
struct HTTPClient {
  // Extra trusted CA certificates (PEM file) besides the system's.
  std::string CaFile;
  // Whole-request limit; zero, negative or above 20 s becomes 20 s.
  std::chrono::milliseconds Timeout{0};
};

class SelfUpdate;
using Hook = std::function<void(SelfUpdate&)>;

struct Config {
  std::string CurrentVersion;                    // "0.0.0" when empty: a development build
  std::string ApiURL;                            // catalogue root
  std::string PublicKey;                         // PEM; verifies artifacts at install
  std::string Platform;                          // UpdatePlatform() when empty
  std::optional<downloader::LineLogger> Logger;  // unset: standard output; empty: none
  std::filesystem::path TmpNewPath;              // ".new" beside the executable when empty
  std::filesystem::path TmpOldPath;              // ".old" beside the executable when empty
  Hook BeforeDownloadFunc;
  Hook BeforeInstallFunc;
  std::function<bool(SelfUpdate&)> AfterInstallFunc;  // true removes "updated.flag"
  Hook RestartFunc;
  bool AutoRestart = false;
  std::shared_ptr<downloader::Config> Downloader;  // shared by the updater's copies
  // Required; the downloads' clock where Downloader names none.
  std::shared_ptr<foundation::clock::Clock> Clock;
  Type Channel;  // invalid or empty: "stable"
  std::optional<CompatibilityPolicy> Compatibility;
  std::optional<HTTPClient> MetadataHTTPClient;
};

// Results per channel: the channels that answered and those that failed.
template <typename T>
struct ChannelResults {
  std::map<std::string, T> values;
  std::map<std::string, Error> errors;
};

// Finds the runtime's releases in the release catalogue: one folder per
// platform and channel under ApiURL, with "latest.json", "releases.json"
// and "versions/<version>.json".
//
// No lock: one updater (with its Config) belongs to one task at a time, and
// its coroutines run on one strand (or a one-thread io_context). Every
// catalogue request runs under the context and its own 20 s limit; the
// network is waited for asynchronously, never on a thread.
class SelfUpdate {
 public:
  // Gives the unset fields of `config` their defaults in place (it must
  // outlive the updater), finds the running executable, logs the module
  // identity and, when "updated.flag" lies beside the executable, calls
  // AfterInstallFunc (true removes the flag).
  static SelfUpdate New(Config& config);
  // The same with `executable` taken as the running executable.
  static SelfUpdate NewForExecutable(Config& config, const std::filesystem::path& executable);

  void SetContext(std::stop_token context) { context_ = std::move(context); }
  const std::stop_token& Context() const { return context_; }
  Config& config() const { return *config_; }
  // A copy of this updater working on `config` (typically a copy of
  // config()), which must outlive the copy.
  SelfUpdate WithConfig(Config& config) const {
    SelfUpdate copy = *this;
    copy.config_ = &config;
    return copy;
  }

  // The releases newer than CurrentVersion per channel, and the channels'
  // errors; nothing is asked for a development build.
  boost::asio::awaitable<ChannelResults<Info>> UpdateAvailable();
  // The newest fitting release of every channel.
  boost::asio::awaitable<ChannelResults<Info>> GetLatestReleases();
  // Each channel's "releases.json", filtered by the compatibility policy.
  boost::asio::awaitable<ChannelResults<std::vector<Info>>> GetReleases();
  boost::asio::awaitable<ChannelResults<Info>> fetchCompatibleLatest(std::vector<std::string> channels);

  boost::asio::awaitable<Result<Info>> fetchInfoURL(std::string url);
  boost::asio::awaitable<ChannelResults<Info>> fetchInfo(std::vector<std::string> channels);
  boost::asio::awaitable<ChannelResults<std::vector<Info>>> fetchReleases(std::vector<std::string> channels);
  boost::asio::awaitable<Result<Info>> fetchVersionInfo(std::string channel, std::string version);
  // The document at `url`, read whole (at most 8 MiB), as JSON.
  boost::asio::awaitable<Result<nlohmann::json>> fetchCatalog(std::string url);

  // Installs the newest fitting release of `channel` (read among
  // getChannels()), without comparing it with CurrentVersion. An empty Info
  // without error: nothing to do. A staging directory left from before is
  // removed first: only what this call downloaded and verified is
  // installed.
  boost::asio::awaitable<Result<Info>> Run(std::string channel);
  // Installs the named version of the channel ("alpha", "beta", "stable").
  boost::asio::awaitable<Result<Info>> RunVersion(std::string channel, std::string version);
  // Installs the given record of the channel.
  boost::asio::awaitable<Result<Info>> RunInfo(std::string channel, Info info);
  // Downloads and verifies the record into TmpNewPath without installing.
  boost::asio::awaitable<Result<Info>> StageInfo(std::string channel, Info info);
  // Installs what StageInfo of this updater staged; an error when nothing
  // was staged by it or TmpNewPath is gone.
  Status InstallStaged();
  // Calls RestartFunc with the updater.
  void Restart();

  // Called by BeforeInstallFunc to stop the install before anything on disk
  // is touched: the entry point then returns `reason`.
  void RejectInstall(Error reason) { rejection_ = std::move(reason); }

  boost::asio::awaitable<Result<Info>> update(std::string channel);
  boost::asio::awaitable<Result<Info>> updateInfo(std::string channel, Info info);
  boost::asio::awaitable<Status> download(std::string channel, Info info);
  boost::asio::awaitable<Result<std::string>> fetchBin(std::string channel, Info info);
  boost::asio::awaitable<Result<std::string>> fetchAndVerifyFullBin(std::string channel, Info info);
  Status install();
  Status canUpdate();

  // ApiURL, "/", the escaped platform, and "/" + channel for alpha and beta.
  std::string channelBaseURL(std::string_view channel) const;
  // The configured channel and the more stable ones.
  std::vector<std::string> getChannels() const;

  template <typename... Args>
  void Printf(const std::source_location& where, fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format("SelfUpdate: {}", fmt::format(format, std::forward<Args>(args)...)), where);
  }
  template <typename... Args>
  void Println(const std::source_location& where, const Args&... values) {
    std::string line = "SelfUpdate:";
    ((line += " ", line += fmt::format("{}", values)), ...);
    Log(line, where);
  }
  // "selfupdate V1.9.0".
  std::string String() const;

  // The update target; the owner may move all five together.
  std::filesystem::path ExecutablePath;
  std::string executableName;
  std::filesystem::path executableDir;

 private:
  explicit SelfUpdate(Config& config) : config_(&config) {}
  void Log(std::string_view line, const std::source_location& where) const;

  // Removes a staging directory this updater did not just produce.
  Status discardStaging();

  Config* config_;
  std::stop_token context_;
  std::optional<Error> rejection_;
  bool staged_ = false;  // TmpNewPath holds what StageInfo verified
};

// The channel and record of the highest version; the first met between
// equal ones; empty for an empty map.
std::pair<std::string, Info> GetLatest(const std::map<std::string, Info>& releases);

// URL query escaping: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX".
std::string QueryEscape(std::string_view text);

}  // namespace lumora::update::selfupdate
