#include "entry/url_scheme/url_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "entry/icon/icon.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "foundation/utils/process.hpp"
#include "platform/process_launcher/run_process.hpp"

namespace lumora::entry::url_scheme {
namespace {

namespace fs = std::filesystem;
namespace utils = foundation::utils;
using namespace std::chrono_literals;

// xdg-mime is a small script; one that hangs must not hold up the start.
constexpr std::chrono::milliseconds kXdgMimeTimeout = 30s;

std::string EnvValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// Creates `dir` and every missing parent with kDirectoryMode.
Status MakeDirectories(const fs::path& dir) {
  fs::path current;
  for (const fs::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), kDirectoryMode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Unexpected(Error::FromErrno("mkdir " + current.string(), err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

// Replaces `file` whole: a temporary file beside it with kFileMode, the
// content written, then renamed over it.
Status WriteFileReplacing(const fs::path& file, std::string_view content) {
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Unexpected(Error::FromErrno("open " + file.string(), errno));
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Unexpected(Error::FromErrno(std::string(what) + " " + file.string(), err));
  };
  if (::fchmod(fd, kFileMode) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Unexpected(Error::FromErrno("close " + file.string(), err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Unexpected(Error::FromErrno("rename " + file.string(), err));
  }
  return Ok();
}

// The first executable regular file `name` in the directories of PATH;
// empty and relative entries are skipped.
std::optional<std::string> LookPath(std::string_view name) {
  const std::string search = EnvValue("PATH");
  std::string_view rest = search;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = (fs::path(dir) / name).string();
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Writes the icon into each icon directory in order; gives the first file.
Result<std::string> InstallIcon(const fs::path& dataHome) {
  const fs::path dirs[] = {dataHome / "icons" / "hicolor" / "32x32" / "apps", dataHome / "pixmaps"};
  std::string first;
  for (const fs::path& dir : dirs) {
    if (Status st = MakeDirectories(dir); !st) return Unexpected(st.error());
    const fs::path file = dir / kIconFileName;
    if (Status st = WriteFileReplacing(file, icon::ApplicationIcon()); !st) return Unexpected(st.error());
    if (first.empty()) first = file.string();
  }
  return first;
}

bool ExcludedMode(const utils::RuntimeMode& mode) {
  return mode == utils::kPrivilegedHelper || mode == utils::kUpdateHelper ||
         mode == utils::kServiceSupervisor || mode == utils::kServiceHeadless;
}

std::string CurrentExecutable() {
  auto exe = utils::GetExecutable();
  return exe ? exe->string() : std::string();
}

}  // namespace

ProcessFacts CurrentProcessFacts(const utils::RuntimeMode& mode, std::string executable) {
  return ProcessFacts{
      .mode = mode,
      .development = utils::IsDevelopment(),
      .executable = std::move(executable),
      .effectiveUid = static_cast<std::uint32_t>(::geteuid()),
  };
}

bool shouldRegisterBrowserProtocolHandler(const ProcessFacts& facts) {
  if (facts.development) return false;
  if (utils::IsTransientExecutable(facts.executable)) return false;
  if (ExcludedMode(facts.mode)) return false;
  return facts.effectiveUid != 0;
}

bool shouldRegisterBrowserProtocolHandler(const utils::RuntimeMode& mode) {
  return shouldRegisterBrowserProtocolHandler(CurrentProcessFacts(mode, CurrentExecutable()));
}

void registerBrowserProtocolHandler(const ProcessFacts& facts) {
  if (!shouldRegisterBrowserProtocolHandler(facts)) return;
  if (Status st = Register(facts.executable); !st) {
    foundation::logger::Infof(kUnableToRegister, kScheme, st.error().message());
    return;
  }
  foundation::logger::Infof(kRegistered, kScheme);
}

void registerBrowserProtocolHandler(const utils::RuntimeMode& mode) {
  registerBrowserProtocolHandler(CurrentProcessFacts(mode, CurrentExecutable()));
}

Result<std::string> DataHome() {
  const std::string configured = std::string(foundation::text::TrimSpace(EnvValue(kEnvDataHome)));
  if (!configured.empty()) return configured;
  const std::string home = EnvValue(kEnvHome);
  if (home.empty()) return Fail(std::string(kHomeUnknown));
  return (fs::path(home) / ".local" / "share").string();
}

std::string ExecValue(std::string_view executable) {
  std::string quoted = "\"";
  for (const char c : executable) {
    if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" %u";
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string DesktopEntry(std::string_view executable, std::string_view iconPath) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=ZK Lumora Runtime\n"
      "Comment=Open ZK Lumora Runtime\n"
      "Terminal=false\n"
      "Categories=Network;RemoteAccess;\n"
      "StartupNotify=true\n";
  if (!iconPath.empty()) text += fmt::format("Icon={}\n", iconPath);
  text += fmt::format("MimeType={}{};\n", kMimeTypePrefix, kScheme);
  text += fmt::format("Exec={}\n", ExecValue(executable));
  return text;
}

Status Register(std::string_view path) {
  // The executable: an absolute path that exists and is no directory.
  const std::string trimmed(foundation::text::TrimSpace(path));
  if (trimmed.empty()) return Fail(std::string(kPathEmpty));
  std::error_code ec;
  const fs::path executable = fs::absolute(trimmed, ec);
  if (ec) return Unexpected(Error("abs " + trimmed + ": " + ec.message(), ec));
  const fs::file_status status = fs::status(executable, ec);
  if (ec) return Unexpected(Error("stat " + executable.string() + ": " + ec.message(), ec));
  if (fs::is_directory(status)) return Fail(fmt::format(kPathIsDirectory, executable.string()));

  // Create the applications directory under the data home.
  auto dataHome = DataHome();
  if (!dataHome) return Unexpected(dataHome.error());
  const fs::path applications = fs::path(*dataHome) / "applications";
  if (Status st = MakeDirectories(applications); !st) return st;

  // Install the icon.
  auto iconPath = InstallIcon(*dataHome);
  if (!iconPath) return Unexpected(iconPath.error());

  // Write the desktop entry.
  const fs::path entry = applications / kDesktopEntryFileName;
  if (Status st = WriteFileReplacing(entry, DesktopEntry(executable.string(), *iconPath)); !st) return st;

  // Make the entry the default handler of the scheme with xdg-mime.
  const std::optional<std::string> xdgMime = LookPath(kXdgMime);
  if (!xdgMime) return Fail(fmt::format(kXdgMimeMissing, entry.string()));
  auto run = platform::process_launcher::RunProcess({*xdgMime, "default", std::string(kDesktopEntryFileName),
                                                     std::string(kMimeTypePrefix) + std::string(kScheme)},
                                                    {.timeout = kXdgMimeTimeout});
  if (!run) return Unexpected(run.error());
  if (run->Success()) return Ok();
  const std::string output(foundation::text::TrimSpace(run->output));
  return Fail(output.empty() ? run->StatusText() : output);
}

}  // namespace lumora::entry::url_scheme
