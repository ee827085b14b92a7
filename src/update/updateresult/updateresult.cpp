#include "update/updateresult/updateresult.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/json_input/json_input.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "update/rollback/rollback.hpp"
#include "update/selfupdate/compatibility.hpp"

namespace lumora::update::updateresult {
namespace {

namespace fs = std::filesystem;
namespace text = foundation::text;
using foundation::clock::WallTime;

constexpr std::array<std::string_view, 3> kIncompatibleMarkers = {
    "compatibility probe", "incompatible with this host", "does not match host update platform"};
constexpr std::array<std::string_view, 5> kPermissionMarkers = {"permission denied", "access is denied",
                                                                "requires elevated permissions",
                                                                "operation not permitted", "elevation"};
constexpr std::array<std::string_view, 10> kDownloadMarkers = {
    "download",         "dial tcp",    "no such host",  "network is unreachable", "connection refused",
    "connection reset", "i/o timeout", "tls handshake", "bad http status",        "unexpected http status"};

template <std::size_t N>
bool ContainsAny(std::string_view lower, const std::array<std::string_view, N>& markers) {
  for (std::string_view m : markers)
    if (lower.find(m) != std::string_view::npos) return true;
  return false;
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

UpdateResult Failure(std::string_view code, std::string_view message) {
  UpdateResult r;
  r.status = std::string(kStatusFailed);
  r.code = std::string(code);
  r.message = std::string(message);
  return r;
}

// A text member; absent, null and empty all read as "".
bool ReadText(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

void LogFailure(std::string_view context, const Error& error) {
  foundation::logger::Info(context);
  foundation::logger::Error(error);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const UpdateResult& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["status"] = r.status;
  if (!r.code.empty()) j["code"] = r.code;
  if (!r.message.empty()) j["message"] = r.message;
  if (!r.channel.empty()) j["channel"] = r.channel;
  if (!r.fromVersion.empty()) j["fromVersion"] = r.fromVersion;
  if (!r.targetVersion.empty()) j["targetVersion"] = r.targetVersion;
  j["timestamp"] = foundation::clock::FormatRFC3339(r.timestamp);
}

std::string EncodeStoredUpdateResult(const storedUpdateResult& stored) {
  nlohmann::ordered_json j = stored.result;
  if (stored.connectionId != 0) j["connectionId"] = stored.connectionId;
  if (stored.remoteReported) j["remoteReported"] = true;
  return j.dump();
}

Result<storedUpdateResult> DecodeStoredUpdateResult(std::string_view data) {
  const auto invalid = [] { return Fail(Error(std::string(kErrInvalidResult))); };
  auto doc = foundation::json_input::ParseFirst(data.substr(0, std::min(data.size(), updateResultMaxBytes)));
  if (!doc || !doc->is_object()) return invalid();
  storedUpdateResult s;
  UpdateResult& r = s.result;
  std::string timestamp;
  if (!ReadText(*doc, "id", r.id) || !ReadText(*doc, "status", r.status) || !ReadText(*doc, "code", r.code) ||
      !ReadText(*doc, "message", r.message) || !ReadText(*doc, "channel", r.channel) ||
      !ReadText(*doc, "fromVersion", r.fromVersion) || !ReadText(*doc, "targetVersion", r.targetVersion) ||
      !ReadText(*doc, "timestamp", timestamp))
    return invalid();
  if (auto it = doc->find("connectionId"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return invalid();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return invalid();
    s.connectionId = it->get<std::int64_t>();
  }
  if (auto it = doc->find("remoteReported"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return invalid();
    s.remoteReported = it->get<bool>();
  }
  if (r.id.empty() || timestamp.empty()) return invalid();
  auto when = foundation::clock::ParseRFC3339(timestamp);
  if (!when || *when == WallTime{}) return invalid();
  r.timestamp = *when;
  return s;
}

UpdateResult updateFailureForError(const Status& error) {
  if (error) return Failure(kCodeInstallation, kMessageInstallation);
  const Error& e = error.error();
  const std::string lower = text::ToLower(e.message());
  if (rollback::isUpdateIntegrityViolation(e)) return Failure(kCodeIntegrity, kMessageIntegrity);
  if (selfupdate::IsIncompatibleRelease(e) ||
      lower.find(text::ToLower(selfupdate::kErrIncompatibleRelease)) != std::string::npos ||
      lower.find(text::ToLower(selfupdate::kErrCompatibilityMetadataRequired)) != std::string::npos ||
      ContainsAny(lower, kIncompatibleMarkers))
    return Failure(kCodeIncompatible, kMessageIncompatible);
  if (e.Is(std::errc::permission_denied) || e.Is(std::errc::operation_not_permitted) ||
      ContainsAny(lower, kPermissionMarkers))
    return Failure(kCodePermission, kMessagePermission);
  if (ContainsAny(lower, kDownloadMarkers)) return Failure(kCodeDownload, kMessageDownload);
  return Failure(kCodeInstallation, kMessageInstallation);
}

bool versionsEqual(std::string_view a, std::string_view b) {
  const auto bare = [](std::string_view v) {
    v = text::TrimSpace(v);
    if (v.starts_with('v')) v.remove_prefix(1);
    return v;
  };
  return bare(a) == bare(b);
}

bool reusableUpdateResult(const storedUpdateResult* previous, const storedUpdateResult& next, WallTime now) {
  if (previous == nullptr) return false;
  const UpdateResult& p = previous->result;
  const UpdateResult& n = next.result;
  return p.status == kStatusPending && now - p.timestamp <= updateResultReuseFor &&
         previous->connectionId == next.connectionId && p.channel == n.channel &&
         (p.targetVersion == n.targetVersion || p.targetVersion.empty() || n.targetVersion.empty());
}

UpdateResults::UpdateResults(Config config) : config_(std::move(config)) {}

std::optional<fs::path> UpdateResults::updateResultPath() const {
  const std::string_view dir = text::TrimSpace(config_.dataPath);
  if (dir.empty()) return std::nullopt;
  return fs::path(dir) / kResultFileName;
}

std::string UpdateResults::newUpdateResultID() {
  if (config_.random) {
    if (auto bytes = config_.random(8); bytes && bytes->size() == 8) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string id;
      for (unsigned char c : *bytes) {
        id += kHex[c >> 4];
        id += kHex[c & 15];
      }
      return id;
    }
  }
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count());
}

Result<storedUpdateResult> UpdateResults::readStoredUpdateResultLocked() {
  const auto path = updateResultPath();
  if (!path) return Fail(Error(std::string(kErrNoResultPath)));
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path->string()), errno));
  // One byte past the limit tells a longer file, which reads as invalid.
  std::string data(updateResultMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return Fail(Error::FromErrno(fmt::format("read {}", path->string()), errnum));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(std::min(got, updateResultMaxBytes));
  return DecodeStoredUpdateResult(data);
}

Status UpdateResults::writeStoredUpdateResultLocked(const storedUpdateResult& stored) {
  const auto path = updateResultPath();
  if (!path) return Fail(Error(std::string(kErrNoResultPath)));
  const fs::path dir = path->parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir.string(), ec.message()), ec));
    ::chmod(dir.c_str(), 0770);
  }
  const std::string body = EncodeStoredUpdateResult(stored);
  std::string temporary = (dir / ".last-update-result-XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("create temporary file in {}", dir.string()), errno));
  const auto fail = [&](std::string_view what, int errnum) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return Fail(Error::FromErrno(fmt::format("{} {}", what, temporary), errnum));
  };
  if (::fchmod(fd, 0640) != 0) return fail("chmod", errno);
  for (std::size_t done = 0; done < body.size();) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    return Fail(Error::FromErrno(fmt::format("close {}", temporary), errnum));
  }
  if (::rename(temporary.c_str(), path->c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    return Fail(Error::FromErrno(fmt::format("rename {}", temporary), errnum));
  }
  return Ok();
}

storedUpdateResult UpdateResults::beginUpdateResult(std::string_view channel, std::string_view targetVersion,
                                                    std::int64_t connectionId) {
  storedUpdateResult next;
  next.result.id = newUpdateResultID();
  next.result.status = std::string(kStatusPending);
  next.result.channel = Trimmed(channel);
  next.result.fromVersion = Trimmed(config_.currentVersion);
  next.result.targetVersion = Trimmed(targetVersion);
  next.result.timestamp = Now();
  next.connectionId = connectionId;
  std::lock_guard lock(updateResultMu);
  if (auto stored = readStoredUpdateResultLocked(); stored && reusableUpdateResult(&*stored, next, Now())) {
    next.result.id = stored->result.id;
    next.result.fromVersion = stored->result.fromVersion;
    if (next.result.targetVersion.empty()) next.result.targetVersion = stored->result.targetVersion;
  }
  if (Status written = writeStoredUpdateResultLocked(next); !written)
    LogFailure("Unable to persist pending runtime update result", written.error());
  return next;
}

UpdateResult UpdateResults::finishUpdateResult(const std::optional<storedUpdateResult>& pending,
                                               std::string_view status, const Status& error) {
  storedUpdateResult done = pending ? *pending : beginUpdateResult("", "", 0);
  done.result.status = std::string(status);
  done.result.timestamp = Now();
  done.result.code.clear();
  done.result.message.clear();
  if (status == kStatusFailed) {
    const UpdateResult failure = updateFailureForError(error);
    done.result.code = failure.code;
    done.result.message = failure.message;
  }
  std::lock_guard lock(updateResultMu);
  if (Status written = writeStoredUpdateResultLocked(done); !written)
    LogFailure("Unable to persist runtime update result", written.error());
  return done.result;
}

std::optional<UpdateResult> UpdateResults::latestUpdateResult() {
  std::lock_guard lock(updateResultMu);
  auto stored = readStoredUpdateResultLocked();
  if (!stored) {
    if (!stored.error().Is(std::errc::no_such_file_or_directory))
      foundation::logger::Debugf("Unable to read runtime update result: {}", stored.error().message());
    return std::nullopt;
  }
  const WallTime now = Now();
  if (now - stored->result.timestamp > updateResultVisibleFor) return std::nullopt;
  if (stored->result.status == kStatusPending && !stored->result.targetVersion.empty() &&
      versionsEqual(stored->result.targetVersion, config_.currentVersion)) {
    stored->result.status = std::string(kStatusInstalled);
    stored->result.code.clear();
    stored->result.message.clear();
    stored->result.timestamp = now;
    if (Status written = writeStoredUpdateResultLocked(*stored); !written)
      foundation::logger::Debugf("Unable to reconcile runtime update result: {}", written.error().message());
  }
  return stored->result;
}

UpdateResult UpdateResults::publicUpdateFailure(const Status& error) {
  UpdateResult failure = updateFailureForError(error);
  if (auto latest = latestUpdateResult();
      latest && latest->status == kStatusFailed && latest->code == failure.code) {
    const auto apart = Now() - latest->timestamp;
    if (apart <= kPublicFailureReuse && apart >= -kPublicFailureReuse) return *latest;
  }
  return failure;
}

void UpdateResults::markUpdateResultRemoteReported(std::string_view id) {
  std::lock_guard lock(updateResultMu);
  auto stored = readStoredUpdateResultLocked();
  if (!stored || stored->result.id != id) return;
  stored->remoteReported = true;
  if (Status written = writeStoredUpdateResultLocked(*stored); !written)
    foundation::logger::Debugf("Unable to mark runtime update result as reported: {}",
                               written.error().message());
}

namespace {

std::string ReportData(const UpdateResult& failure) {
  nlohmann::ordered_json j;
  j["error"] = failure.code;
  j["message"] = failure.message;
  j["updateResult"] = failure;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void UpdateResults::manageUpdateError(std::int64_t connectionId, const Status& error,
                                      const ReportFn& report) {
  if (!report || connectionId <= 0) return;
  const UpdateResult failure = publicUpdateFailure(error);
  if (Status sent = report(connectionId, ReportData(failure)); !sent) {
    LogFailure(fmt::format("Unable to report runtime update error for connection #{}", connectionId),
               sent.error());
    return;
  }
  if (!failure.id.empty()) markUpdateResultRemoteReported(failure.id);
}

void UpdateResults::reportStoredUpdateFailure(const ReportFn& report, std::stop_token stop) {
  if (!report) return;
  storedUpdateResult stored;
  {
    std::lock_guard lock(updateResultMu);
    auto read = readStoredUpdateResultLocked();
    if (!read) return;
    stored = std::move(*read);
  }
  if (stored.result.status != kStatusFailed || stored.connectionId <= 0 || stored.remoteReported ||
      Now() - stored.result.timestamp > updateResultRemoteReportFor)
    return;
  const std::string data = ReportData(stored.result);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Status sent = report(stored.connectionId, data);
    if (sent || text::ToLower(sent.error().message()).find("connection not found") != std::string::npos) {
      markUpdateResultRemoteReported(stored.result.id);
      return;
    }
    LogFailure(fmt::format("Unable to report failed runtime update for connection #{} (attempt {}/3)",
                           stored.connectionId, attempt),
               sent.error());
    if (attempt < 3 && !config_.clock->SleepFor(std::chrono::seconds(attempt), stop)) return;
  }
}

UpdateResults::MonitorStep UpdateResults::monitorUpdateResultStep(std::int64_t connectionId) {
  if (connectionId <= 0) return MonitorStep::kDone;
  std::lock_guard lock(updateResultMu);
  auto stored = readStoredUpdateResultLocked();
  if (!stored || stored->connectionId != connectionId) return MonitorStep::kWait;
  if (stored->result.status == kStatusFailed) return MonitorStep::kReport;
  if (stored->result.status == kStatusInstalled) return MonitorStep::kDone;
  return MonitorStep::kWait;
}

}  // namespace lumora::update::updateresult
