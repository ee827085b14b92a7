#include "update/selfupdate/selfupdate.hpp"

#include <charconv>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"
#include "update/http_fetch/http_fetch.hpp"
#include "update/selfupdate/install.hpp"
#include "update/selfupdate/platform.hpp"

// GCC 12 takes the coroutine frames' own operator delete for a mismatch
// when a coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#ifndef LUMORA_RELEASE_SERVER_URL
#error "LUMORA_RELEASE_SERVER_URL must be set by the build"
#endif

namespace lumora::update::selfupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCodeCatalogHTTPStatus = "update-catalogue-http-status:";
constexpr std::size_t kReadChunk = 64 * 1024;

Error CatalogStatusError(int status) {
  return Error(fmt::format(fmt::runtime(kErrCatalogHTTPStatus), status),
               std::string(kCodeCatalogHTTPStatus) + std::to_string(status));
}

// "alpha", "beta", "stable". Coroutine arguments are built by a call:
// GCC 12 mishandles braced lists there.
std::vector<std::string> AllChannels() {
  return {std::string(kChannelAlpha), std::string(kChannelBeta), std::string(kChannelStable)};
}

bool Is404(const Error& e) { return CatalogHTTPStatus(e) == 404; }

Result<Info> DecodeInfo(const json& doc) {
  auto info = InfoFromJson(doc);
  if (!info) return Error(std::string(kErrCatalogJSON));
  return info;
}

Result<std::vector<Info>> DecodeList(const json& doc) {
  std::vector<Info> list;
  if (doc.is_null()) return list;
  if (!doc.is_array()) return Error(std::string(kErrCatalogJSON));
  for (const json& item : doc) {
    auto info = InfoFromJson(item);
    if (!info) return Error(std::string(kErrCatalogJSON));
    list.push_back(std::move(*info));
  }
  return list;
}

// The running executable, absolute with links resolved; empty when unknown.
fs::path RunningExecutable() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

std::string_view ReleaseServerURL() { return LUMORA_RELEASE_SERVER_URL; }

std::string ReleaseApiURL() {
  std::string base(ReleaseServerURL());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kReleaseApiPath);
}

std::optional<int> CatalogHTTPStatus(const Error& e) {
  if (!e.code().starts_with(kCodeCatalogHTTPStatus)) return std::nullopt;
  const std::string_view digits = std::string_view(e.code()).substr(kCodeCatalogHTTPStatus.size());
  int status = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return status;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

SelfUpdate SelfUpdate::New(Config& config) { return NewForExecutable(config, RunningExecutable()); }

SelfUpdate SelfUpdate::NewForExecutable(Config& config, const fs::path& executable) {
  SelfUpdate up(config);
  if (!executable.empty()) {
    up.ExecutablePath = executable;
    up.executableName = executable.filename().string();
    up.executableDir = executable.parent_path();
  }
  if (config.CurrentVersion.empty()) config.CurrentVersion = std::string(kDevelopmentVersion);
  if (config.Platform.empty()) config.Platform = UpdatePlatform();
  if (!config.Logger) config.Logger = downloader::StdoutLineLogger();
  if (config.TmpNewPath.empty() && !up.executableDir.empty()) config.TmpNewPath = up.executableDir / ".new";
  if (config.TmpOldPath.empty() && !up.executableDir.empty()) config.TmpOldPath = up.executableDir / ".old";
  if (!config.BeforeDownloadFunc) config.BeforeDownloadFunc = [](SelfUpdate&) {};
  if (!config.BeforeInstallFunc) config.BeforeInstallFunc = [](SelfUpdate&) {};
  if (!config.AfterInstallFunc) config.AfterInstallFunc = [](SelfUpdate&) { return true; };
  if (!config.RestartFunc) config.RestartFunc = [](SelfUpdate& u) { selfupdate::Restart(u.ExecutablePath); };
  if (!config.Downloader) config.Downloader = std::make_shared<downloader::Config>();
  if (!config.Downloader->Clock) config.Downloader->Clock = config.Clock;
  if (!config.Channel.IsValid()) config.Channel = Type(std::string(kChannelStable));
  up.Println(std::source_location::current(), up.String());

  if (!up.executableDir.empty()) {
    const fs::path flag = up.executableDir / kUpdatedFlag;
    std::error_code ec;
    if (fs::exists(flag, ec) && config.AfterInstallFunc(up)) fs::remove(flag, ec);
  }
  return up;
}

std::string SelfUpdate::String() const { return fmt::format("{} V{}", kModuleName, kModuleVersion); }

void SelfUpdate::Log(std::string_view line, const std::source_location& where) const {
  if (config_->Logger && *config_->Logger) (*config_->Logger)(line, where);
}

std::string SelfUpdate::channelBaseURL(std::string_view channel) const {
  std::string url = config_->ApiURL + "/" + QueryEscape(config_->Platform);
  if (channel == kChannelAlpha || channel == kChannelBeta) url += "/" + std::string(channel);
  return url;
}

std::vector<std::string> SelfUpdate::getChannels() const {
  const Type configured = config_->Channel;
  std::vector<std::string> out;
  for (std::string_view c : {kChannelAlpha, kChannelBeta, kChannelStable}) {
    const Type t{std::string(c)};
    if (configured.IsValid() ? t.Ordinal() >= configured.Ordinal() : c == kChannelStable) out.emplace_back(c);
  }
  return out;
}

asio::awaitable<Result<json>> SelfUpdate::fetchCatalog(std::string url) {
  auto parsed = http_fetch::ParseUrl(url);
  if (!parsed || parsed->has_userinfo || parsed->has_fragment)
    co_return Error(std::string(kErrCatalogAddress));

  http_fetch::Options options;
  options.max_redirects = 0;  // a redirect is refused, never followed
  options.phase_timeout = kCatalogPhaseTimeout;
  options.timeout = kCatalogTimeout;
  if (config_->MetadataHTTPClient) {
    options.ca_file = config_->MetadataHTTPClient->CaFile;
    const auto limit = config_->MetadataHTTPClient->Timeout;
    if (limit.count() > 0 && limit < kCatalogTimeout) options.timeout = limit;
  }
  http_fetch::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};

  auto opened = co_await http_fetch::Open(request, options, context_);
  if (!opened) {
    const Error& cause = opened.error();
    co_return Error(fmt::format(fmt::runtime(kErrCatalogRequestFailed), cause.message()), cause.sys());
  }
  http_fetch::Response& response = **opened;
  const int status = response.StatusCode();
  if (status >= 300 && status <= 399) co_return Error(std::string(kErrCatalogRedirect));
  if (status != 200) co_return CatalogStatusError(status);
  if (const auto length = response.ContentLength(); length && *length > kCatalogMaxBytes) {
    co_return Error(std::string(kErrCatalogTooLarge));
  }

  std::string body;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    const std::size_t room = static_cast<std::size_t>(kCatalogMaxBytes + 1 - body.size());
    auto n = co_await response.Read(std::span<char>(chunk.data(), std::min(chunk.size(), room)));
    if (!n) {
      const Error& cause = n.error();
      co_return Error(fmt::format(fmt::runtime(kErrCatalogRead), cause.message()), cause.sys());
    }
    if (*n == 0) break;
    body.append(chunk.data(), *n);
    if (body.size() > kCatalogMaxBytes) co_return Error(std::string(kErrCatalogTooLarge));
  }
  auto doc = foundation::json_input::Parse(body);
  if (!doc) co_return Error(std::string(kErrCatalogJSON));
  co_return std::move(*doc);
}

asio::awaitable<Result<Info>> SelfUpdate::fetchInfoURL(std::string url) {
  auto doc = co_await fetchCatalog(std::move(url));
  if (!doc) co_return std::move(doc).error();
  auto info = DecodeInfo(*doc);
  if (!info) co_return std::move(info).error();
  if (Status valid = validateInfo(*info); !valid) co_return std::move(valid).error();
  co_return std::move(*info);
}

asio::awaitable<ChannelResults<Info>> SelfUpdate::fetchInfo(std::vector<std::string> channels) {
  ChannelResults<Info> out;
  for (const std::string& channel : channels) {
    auto info = co_await fetchInfoURL(channelBaseURL(channel) + "/" + std::string(kLatestDocument));
    if (info) {
      out.values.insert_or_assign(channel, std::move(*info));
    } else {
      out.errors.insert_or_assign(channel, std::move(info).error());
    }
  }
  co_return out;
}

asio::awaitable<ChannelResults<std::vector<Info>>> SelfUpdate::fetchReleases(
    std::vector<std::string> channels) {
  ChannelResults<std::vector<Info>> out;
  for (const std::string& channel : channels) {
    const std::string base = channelBaseURL(channel);
    auto doc = co_await fetchCatalog(base + "/" + std::string(kReleasesDocument));
    if (!doc) {
      if (!Is404(doc.error())) {
        out.errors.insert_or_assign(channel, std::move(doc).error());
        continue;
      }
      auto latest = co_await fetchInfoURL(base + "/" + std::string(kLatestDocument));
      if (latest) {
        out.values.insert_or_assign(channel, std::vector<Info>{std::move(*latest)});
      } else {
        out.errors.insert_or_assign(channel, std::move(latest).error());
      }
      continue;
    }
    auto list = DecodeList(*doc);
    if (!list) {
      out.errors.insert_or_assign(channel, std::move(list).error());
      continue;
    }
    Status valid;
    for (const Info& info : *list) {
      valid = validateInfo(info);
      if (!valid) break;
    }
    if (!valid) {
      out.errors.insert_or_assign(channel, std::move(valid).error());
    } else {
      out.values.insert_or_assign(channel, std::move(*list));
    }
  }
  co_return out;
}

asio::awaitable<Result<Info>> SelfUpdate::fetchVersionInfo(std::string channel, std::string version) {
  const std::string v(foundation::text::TrimSpace(version));
  if (v.empty()) co_return Error(std::string(kErrVersionRequired));
  if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos ||
      v.find("..") != std::string::npos) {
    co_return Error(fmt::format(fmt::runtime(kErrInvalidVersion), foundation::text::QuoteText(v)));
  }
  const std::string base = channelBaseURL(channel);
  auto info = co_await fetchInfoURL(base + "/versions/" + QueryEscape(v) + ".json");
  if (!info && Is404(info.error())) co_return co_await fetchInfoURL(base + "/" + QueryEscape(v) + ".json");
  co_return info;
}

asio::awaitable<ChannelResults<Info>> SelfUpdate::fetchCompatibleLatest(std::vector<std::string> channels) {
  if (!config_->Compatibility) co_return co_await fetchInfo(std::move(channels));
  const CompatibilityPolicy& policy = *config_->Compatibility;
  auto releases = co_await fetchReleases(std::move(channels));
  ChannelResults<Info> out;
  out.errors = std::move(releases.errors);
  for (auto& [channel, list] : releases.values) {
    for (Info& info : list) {
      if (!info.CheckCompatibility(&policy)) continue;
      auto pick = out.values.find(channel);
      if (pick == out.values.end()) {
        out.values.emplace(channel, std::move(info));
      } else if (compareVersion(pick->second.version, info.version) < 0) {
        pick->second = std::move(info);
      }
    }
  }
  co_return out;
}

asio::awaitable<ChannelResults<Info>> SelfUpdate::GetLatestReleases() {
  co_return co_await fetchCompatibleLatest(AllChannels());
}

asio::awaitable<ChannelResults<std::vector<Info>>> SelfUpdate::GetReleases() {
  auto releases = co_await fetchReleases(AllChannels());
  if (config_->Compatibility) {
    const CompatibilityPolicy& policy = *config_->Compatibility;
    for (auto& [channel, list] : releases.values) {
      std::vector<Info> kept;
      for (Info& info : list) {
        if (info.CheckCompatibility(&policy)) kept.push_back(std::move(info));
      }
      list = std::move(kept);
    }
  }
  co_return releases;
}

asio::awaitable<ChannelResults<Info>> SelfUpdate::UpdateAvailable() {
  ChannelResults<Info> out;
  if (config_->CurrentVersion == kDevelopmentVersion) co_return out;
  auto latest = co_await fetchCompatibleLatest(getChannels());
  for (auto& [channel, info] : latest.values) {
    if (compareVersion(info.version, config_->CurrentVersion) > 0)
      out.values.emplace(channel, std::move(info));
  }
  out.errors = std::move(latest.errors);
  co_return out;
}

std::pair<std::string, Info> GetLatest(const std::map<std::string, Info>& releases) {
  std::pair<std::string, Info> best;
  bool first = true;
  for (const auto& [channel, info] : releases) {
    if (first || compareVersion(best.second.version, info.version) < 0) {
      best = {channel, info};
      first = false;
    }
  }
  return best;
}

}  // namespace lumora::update::selfupdate
