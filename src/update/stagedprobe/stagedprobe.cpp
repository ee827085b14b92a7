#include "update/stagedprobe/stagedprobe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/drm_library/drm_library.hpp"
#include "foundation/application/application.hpp"
#include "foundation/json_input/json_input.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "platform/process_launcher/environment.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "update/selfupdate/platform.hpp"
#include "update/updatecompat/updatecompat.hpp"

namespace lumora::update::stagedprobe {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::process_launcher;
using foundation::text::TrimSpace;

constexpr std::string_view kLibraryPathPrefix = "LD_LIBRARY_PATH=";
constexpr std::string_view kLocalePrefix = "LC_ALL=";
constexpr std::string_view kLocaleEntry = "LC_ALL=C";
constexpr std::string_view kLddName = "ldd";
constexpr std::string_view kLddNotFound = "not found";
constexpr std::string_view kLddNotDynamic = "not a dynamic executable";
constexpr std::string_view kLddStatic = "statically linked";
constexpr std::array<std::string_view, 3> kDRMTapPlatforms = {"linux-amd64", "linux-arm64",
                                                              "linux-arm64-yocto-desktop"};

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// ldd from PATH, searched the way a shell does but in absolute directories
// only: a relative entry would run whatever the working directory holds.
std::optional<fs::path> FindLdd() {
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  std::string_view rest(search);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const fs::path candidate = fs::path(std::string(dir)) / std::string(kLddName);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Whether the file begins with the ELF magic. A file shorter than four
// bytes, or one that cannot be read, is not. Opened without blocking, so
// that a FIFO or a device in the tree cannot hold the test up.
Result<bool> IsElf(const fs::path& path) {
  foundation::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
  std::array<char, 4> magic{};
  std::size_t have = 0;
  while (have < magic.size()) {
    const ssize_t n = ::read(fd.get(), magic.data() + have, magic.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return magic == std::array<char, 4>{'\x7f', 'E', 'L', 'F'};
}

// Runs ldd on one ELF file and judges its answer.
Status CheckElf(pl::ProcessLauncher& launcher, const fs::path& ldd, const fs::path& file,
                const std::vector<std::string>& environment) {
  // The file is ldd's operand, never one of its options.
  std::string operand = file.string();
  if (operand.starts_with('-')) operand.insert(0, "./");
  pl::ProcessOptions options;
  options.environment = environment;
  Result<pl::ProcessOutput> run = pl::RunProcess(launcher, {ldd.string(), operand}, options);
  const std::string output = run ? run->output : std::string();
  const std::string name = file.filename().string();
  if (output.find(kLddNotFound) != std::string::npos)
    return Fail(fmt::format("{} has missing shared libraries: {}", name, Trimmed(output)));
  std::optional<std::string> failure;
  if (!run) {
    failure = run.error().message();
  } else if (!run->Success()) {
    failure = run->StatusText();
  }
  if (!failure) return Ok();
  const std::string lower = foundation::text::ToLower(output);
  if (lower.find(kLddNotDynamic) != std::string::npos || lower.find(kLddStatic) != std::string::npos)
    return Ok();
  return Fail(
      fmt::format("unable to resolve shared libraries for {}: {}: {}", name, *failure, Trimmed(output)));
}

// Every entry below `dir`, each directory's entries in lexical order (by
// bytes), links not followed; `visit` gets every entry that is not a
// directory. The first error ends the walk.
template <typename Visit>
Status WalkFiles(const fs::path& dir, const Visit& visit) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return Fail(Error(fmt::format("open {}: {}", dir.string(), ErrnoText(ec.value())), ec));
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& entry : entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
      return Fail(Error::FromErrno(fmt::format("lstat {}", entry.string()), errno));
    if (S_ISDIR(st.st_mode)) {
      LUMORA_TRY(WalkFiles(entry, visit));
      continue;
    }
    LUMORA_TRY(visit(entry));
  }
  return Ok();
}

// Reads one text member: null or absent leaves `out` as it is.
Status ReadText(const nlohmann::json& record, std::string_view key, std::string& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("member \"{}\" is not a text", key));
  out = it->get<std::string>();
  return Ok();
}

// Reads one integer member: null or absent leaves `out` as it is.
Status ReadInteger(const nlohmann::json& record, std::string_view key, std::int64_t& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return Ok();
  const bool fits =
      it->is_number_integer() &&
      (!it->is_number_unsigned() ||
       it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) return Fail(fmt::format("member \"{}\" is not an integer", key));
  out = it->get<std::int64_t>();
  return Ok();
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write probe record", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// The running executable's path, as the kernel names it.
Result<fs::path> RunningExecutable() {
  std::error_code ec;
  std::string link = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Fail(Error(fmt::format("readlink /proc/self/exe: {}", ErrnoText(ec.value())), ec));
  // A binary replaced on disk while it runs is named "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
  return fs::path(link);
}

}  // namespace

std::string compatibilityProbeJson(const compatibilityProbeResult& record) {
  nlohmann::ordered_json out;
  out[std::string(kKeySchema)] = record.Schema;
  out[std::string(kKeyVersion)] = record.Version;
  out[std::string(kKeyPlatform)] = record.Platform;
  out[std::string(kKeyCapabilities)] =
      nlohmann::ordered_json::parse(selfupdate::HostCapabilitiesJson(record.Capabilities));
  out[std::string(kKeyFeatures)] = record.Features;
  return out.dump();
}

Result<stagedRuntimeProbeResult> decodeStagedRuntimeProbeResult(std::string_view output) {
  auto parsed = foundation::json_input::Parse(output);
  if (!parsed) return Fail(std::move(parsed).error());
  stagedRuntimeProbeResult result;
  if (parsed->is_null()) return result;
  if (!parsed->is_object()) return Fail("probe record is not a JSON object");
  LUMORA_TRY(ReadInteger(*parsed, kKeySchema, result.Schema));
  LUMORA_TRY(ReadText(*parsed, kKeyVersion, result.Version));
  LUMORA_TRY(ReadText(*parsed, kKeyPlatform, result.Platform));
  return result;
}

std::vector<std::string> updateProbeEnvironment(const fs::path& libraryPath) {
  std::vector<std::string> env = pl::ProcessEnvironment();
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with(kLibraryPathPrefix) || entry.starts_with(kLocalePrefix);
  });
  env.push_back(std::string(kLibraryPathPrefix) + libraryPath.string());
  env.emplace_back(kLocaleEntry);
  return env;
}

bool platformRequiresDRMTap(std::string_view platform, bool remoteDesktop) {
  if (!remoteDesktop) return false;
  const std::string name = foundation::text::ToLower(TrimSpace(platform));
  return std::find(kDRMTapPlatforms.begin(), kDRMTapPlatforms.end(), name) != kDRMTapPlatforms.end();
}

bool platformRequiresDRMTap(std::string_view platform) {
  return platformRequiresDRMTap(platform, foundation::build_tags::Current().RemoteDesktop);
}

Status validateStagedNativeDependencies(pl::ProcessLauncher& launcher, const fs::path& stagingPath) {
  const std::optional<fs::path> ldd = FindLdd();
  if (!ldd) return Ok();
  const std::vector<std::string> environment =
      updateProbeEnvironment(stagingPath / std::string(kLibraryDirName));
  struct stat st {};
  if (::lstat(stagingPath.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("lstat {}", stagingPath.string()), errno));
  const auto visit = [&](const fs::path& file) -> Status {
    Result<bool> elf = IsElf(file);
    if (!elf) return Fail(std::move(elf).error());
    if (!*elf) return Ok();
    return CheckElf(launcher, *ldd, file, environment);
  };
  if (!S_ISDIR(st.st_mode)) return visit(stagingPath);
  return WalkFiles(stagingPath, visit);
}

Status validateStagedRuntimeCompatibility(pl::ProcessLauncher& launcher, const fs::path& executablePath,
                                          const fs::path& stagingPath, std::chrono::milliseconds limit) {
  if (Status deps = validateStagedNativeDependencies(launcher, stagingPath); !deps)
    return Fail(fmt::format("{}: {}", kErrNativeDependencies, deps.error().message()));

  const fs::path staged = stagingPath / executablePath.filename();
  pl::ProcessOptions options;
  options.environment = updateProbeEnvironment(stagingPath / std::string(kLibraryDirName));
  options.working_directory = stagingPath;
  options.timeout = limit;
  Result<pl::ProcessOutput> run =
      pl::RunProcess(launcher, {staged.string(), std::string(kProbeFlag)}, options);
  if (!run && run.error().Is(std::errc::timed_out)) return Fail(std::string(kErrProbeTimedOut));
  if (!run) return Fail(fmt::format("{}: {}: ", kErrProbeFailed, run.error().message()));
  if (!run->Success())
    return Fail(fmt::format("{}: {}: {}", kErrProbeFailed, run->StatusText(), Trimmed(run->output)));

  Result<stagedRuntimeProbeResult> record = decodeStagedRuntimeProbeResult(run->output);
  if (!record) return Fail(fmt::format("{}: {}", kErrProbeInvalidData, record.error().message()));
  if (record->Schema != kProbeSchema || TrimSpace(record->Version).empty() ||
      TrimSpace(record->Platform).empty())
    return Fail(std::string(kErrProbeIncomplete));
  const std::string ours = selfupdate::UpdatePlatform();
  if (record->Platform != ours) {
    return Fail(fmt::format("staged runtime platform {} does not match host update platform {}",
                            foundation::text::QuoteText(record->Platform),
                            foundation::text::QuoteText(ours)));
  }
  return Ok();
}

Status runUpdateCompatibilityProbe(const fs::path& executable, int out_fd) {
  const std::string platform = selfupdate::UpdatePlatform();
  if (platformRequiresDRMTap(platform)) {
    const fs::path library = executable.parent_path() / std::string(kLibraryDirName) /
                             std::string(desktop::drm_library::kLibraryFileName);
    if (Status loaded = desktop::drm_library::ProbeRuntimeLibrary(library); !loaded)
      return Fail(fmt::format("{}: {}", kErrLibraryProbe, loaded.error().message()));
  }
  compatibilityProbeResult record;
  record.Version = foundation::application::New({}).version.String();
  record.Platform = platform;
  record.Capabilities = updatecompat::Current(platform);
  record.Features = foundation::build_tags::Current();
  return WriteAll(out_fd, compatibilityProbeJson(record) + "\n");
}

Status runUpdateCompatibilityProbe() {
  Result<fs::path> executable = RunningExecutable();
  if (!executable) return Fail(std::move(executable).error());
  return runUpdateCompatibilityProbe(*executable, STDOUT_FILENO);
}

}  // namespace lumora::update::stagedprobe
