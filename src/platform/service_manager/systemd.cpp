// The systemd back-end: unit files under the unit directory, systemctl for
// everything else.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "foundation/utils/fd.hpp"
#include "foundation/utils/paths.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "platform/service_manager/service_manager.hpp"

namespace lumora::platform::service_manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnitSuffix = ".service";
constexpr std::string_view kRestartSec = "RestartSec=120";
constexpr std::string_view kWantedBy = "WantedBy=multi-user.target";
// The longest unit name systemd takes, suffix included.
constexpr std::size_t kMaxUnitName = 255;

// Characters of a unit name.
bool IsUnitNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '@' || c == '-';
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// A text that fits on one line of a unit file: valid UTF-8 without a line
// break or any other control character.
bool IsUnitText(std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) return false;
  }
  return foundation::text::IsValidUtf8(text);
}

Status CheckUnitName(std::string_view what, std::string_view name) {
  bool ok = !name.empty() && name.front() != '-' && name.size() + kUnitSuffix.size() <= kMaxUnitName;
  for (const char c : name) ok = ok && IsUnitNameChar(c);
  if (!ok) return Fail(fmt::format("invalid {}: a unit name holds only letters, digits and \":_.@-\"", what));
  return Ok();
}

Status CheckText(std::string_view what, std::string_view text) {
  if (!IsUnitText(text)) {
    return Fail(fmt::format(
        "invalid {}: it holds a line break, a control character or bytes that are not UTF-8", what));
  }
  return Ok();
}

// A value written without quotes: a backslash at its end would join the
// next line to it.
Status CheckPlainValue(std::string_view what, std::string_view text) {
  LUMORA_TRY(CheckText(what, text));
  if (text.ends_with('\\')) return Fail(fmt::format("invalid {}: it ends with a backslash", what));
  return Ok();
}

bool IsEnvironmentName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

bool IsOptionName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Everything in the definition that the unit file could not carry as it
// is meant.
Status CheckDefinition(const Definition& d) {
  LUMORA_TRY(CheckUnitName("service name", d.Name));
  LUMORA_TRY(CheckPlainValue("display name", d.DisplayName));
  LUMORA_TRY(CheckPlainValue("description", d.Description));
  if (!d.Executable.starts_with('/')) return Fail("invalid executable: it must be an absolute path");
  LUMORA_TRY(CheckText("executable", d.Executable));
  // systemd refuses to run a program whose path holds any of these.
  if (d.Executable.find_first_of("\\\"'") != std::string::npos) {
    return Fail("invalid executable: its path holds a quote or a backslash");
  }
  for (const std::string& arg : d.Arguments) LUMORA_TRY(CheckText("argument", arg));
  if (!d.WorkingDirectory.empty() && !d.WorkingDirectory.starts_with('/')) {
    return Fail("invalid working directory: it must be an absolute path");
  }
  LUMORA_TRY(CheckPlainValue("working directory", d.WorkingDirectory));
  for (const std::string& dependency : d.Dependencies) LUMORA_TRY(CheckUnitName("dependency", dependency));
  for (const std::string& entry : d.Environment) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || !IsEnvironmentName(std::string_view(entry).substr(0, eq))) {
      return Fail("invalid environment entry: it must be NAME=value");
    }
    LUMORA_TRY(CheckText("environment entry", entry));
  }
  for (const auto& [name, value] : d.Options) {
    if (!IsOptionName(name)) return Fail(fmt::format("invalid option name \"{}\"", name));
    LUMORA_TRY(CheckPlainValue("option value", value));
  }
  return Ok();
}

// "%" starts a specifier in every setting; "%%" is a plain "%".
std::string EscapeSpecifiers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of a command line or an environment assignment in double
// quotes: backslash and double quote escaped, "%" doubled, and "$" doubled
// where the manager substitutes variables (the arguments, not the program's
// path).
std::string Quoted(std::string_view text, bool escape_dollar) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += escape_dollar ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A dependency as a unit name: a bare name is a service.
std::string DependencyUnit(const std::string& dependency) {
  return dependency.find('.') == std::string::npos ? dependency + std::string(kUnitSuffix) : dependency;
}

std::string UnitName(std::string_view name) { return std::string(name) + std::string(kUnitSuffix); }

// Replaces `path` with `content` in one step: a new file beside it, flushed,
// then renamed over it, mode 0644.
Status WriteFileAtomically(const std::string& path, std::string_view content) {
  const std::string dir = foundation::utils::DirName(path);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error(fmt::format("create {}: {}", dir, ErrnoText(ec.value())), ec));
  std::string temp = foundation::utils::JoinPath({dir, "." + foundation::utils::BaseName(path) + ".XXXXXX"});
  foundation::utils::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(fmt::format("create a file in {}", dir), errno));
  const auto remove_temp = [&temp] { ::unlink(temp.c_str()); };
  if (::fchmod(fd.get(), 0644) != 0) {
    Error e = Error::FromErrno(fmt::format("chmod {}", temp), errno);
    remove_temp();
    return Fail(std::move(e));
  }
  if (Status written = foundation::utils::WriteAll(fd.get(), content, temp); !written) {
    remove_temp();
    return written;
  }
  if (::fsync(fd.get()) != 0 || fd.Close() != 0) {
    Error e = Error::FromErrno(fmt::format("write {}", temp), errno);
    remove_temp();
    return Fail(std::move(e));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = Error::FromErrno(fmt::format("rename {} to {}", temp, path), errno);
    remove_temp();
    return Fail(std::move(e));
  }
  foundation::utils::SyncDirectory(dir);
  return Ok();
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdHost host) : host_(std::move(host)) {}

  lumora::Status Install(const Definition& definition) override {
    LUMORA_TRY(CheckDefinition(definition));
    LUMORA_TRY(WriteFileAtomically(UnitPath(definition.Name), UnitFile(definition)));
    if (host_.root.empty()) LUMORA_TRY(Systemctl({"daemon-reload"}));
    return Systemctl(RootArgs({"enable", UnitName(definition.Name)}));
  }

  lumora::Status Uninstall(std::string_view name) override {
    LUMORA_TRY(CheckUnitName("service name", name));
    LUMORA_TRY(RequireUnitFile(name));
    LUMORA_TRY(Systemctl(RootArgs({"disable", UnitName(name)})));
    const std::string path = UnitPath(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Fail(Error::FromErrno("remove " + path, errno));
    foundation::utils::SyncDirectory(foundation::utils::DirName(path));
    if (host_.root.empty()) LUMORA_TRY(Systemctl({"daemon-reload"}));
    return Ok();
  }

  lumora::Status Start(std::string_view name) override { return Control("start", name); }
  lumora::Status Stop(std::string_view name) override { return Control("stop", name); }
  lumora::Status Restart(std::string_view name) override { return Control("restart", name); }

  Result<State> Status(std::string_view name) override {
    LUMORA_TRY(CheckUnitName("service name", name));
    LUMORA_TRY(RequireUnitFile(name));
    const std::vector<std::string> args = {"is-active", UnitName(name)};
    Result<process_launcher::ProcessOutput> run = Run(args);
    if (!run) return std::move(run).error();
    // is-active answers with one state word and an exit status that is not
    // 0 for every state but "active"; anything else is an error of
    // systemctl itself (no manager to ask, say).
    const std::string_view word = foundation::text::TrimSpace(run->output);
    const bool is_word =
        !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
    if (!is_word) return Fail(RunError(args, *run));
    if (word == "active" || word == "activating" || word == "reloading") return State::kRunning;
    if (word == "failed") return Fail(Error(std::string(kErrFailedState), std::string(kCodeFailedState)));
    return State::kStopped;
  }

 private:
  std::string UnitPath(std::string_view name) const {
    return host_.root + foundation::utils::JoinPath({host_.unitDirectory, UnitName(name)});
  }

  lumora::Status RequireUnitFile(std::string_view name) const {
    const std::string path = UnitPath(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Ok();
    if (errno == ENOENT || errno == ENOTDIR) {
      return Fail(Error(std::string(kErrNotInstalled), std::string(kCodeNotInstalled)));
    }
    return Fail(Error::FromErrno("stat " + path, errno));
  }

  // The unit-file commands act on the root directory when there is one.
  std::vector<std::string> RootArgs(std::vector<std::string> args) const {
    if (!host_.root.empty()) args.insert(args.begin(), "--root=" + host_.root);
    return args;
  }

  lumora::Status Control(std::string_view verb, std::string_view name) {
    LUMORA_TRY(CheckUnitName("service name", name));
    return Systemctl({std::string(verb), UnitName(name)});
  }

  Result<process_launcher::ProcessOutput> Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(host_.systemctl);
    argv.insert(argv.end(), args.begin(), args.end());
    Result<process_launcher::ProcessOutput> run = process_launcher::RunProcess(argv);
    if (!run) return Fail(run.error().Wrap(Command(args)));
    return run;
  }

  lumora::Status Systemctl(const std::vector<std::string>& args) const {
    Result<process_launcher::ProcessOutput> run = Run(args);
    if (!run) return std::move(run).error();
    if (!run->Success()) return Fail(RunError(args, *run));
    return Ok();
  }

  static std::string Command(const std::vector<std::string>& args) {
    return fmt::format("systemctl {}", fmt::join(args, " "));
  }

  // "systemctl <args>: exit status 1: <output>", the output trimmed and
  // left out when blank.
  static Error RunError(const std::vector<std::string>& args, const process_launcher::ProcessOutput& run) {
    const std::string_view output = foundation::text::TrimSpace(run.output);
    if (output.empty()) return Error(fmt::format("{}: {}", Command(args), run.StatusText()));
    return Error(fmt::format("{}: {}: {}", Command(args), run.StatusText(), output));
  }

  const SystemdHost host_;
};

}  // namespace

std::string UnitFile(const Definition& definition) {
  std::string out = "[Unit]\n";
  const std::string& description =
      definition.Description.empty() ? definition.DisplayName : definition.Description;
  out += fmt::format("Description={}\n", EscapeSpecifiers(description));
  if (!definition.Dependencies.empty()) {
    std::vector<std::string> units;
    units.reserve(definition.Dependencies.size());
    for (const std::string& dependency : definition.Dependencies) units.push_back(DependencyUnit(dependency));
    out += fmt::format("After={}\n", fmt::join(units, " "));
    out += fmt::format("Requires={}\n", fmt::join(units, " "));
  }
  out += "\n[Service]\n";
  out += "ExecStart=" + Quoted(definition.Executable, false);
  for (const std::string& arg : definition.Arguments) out += " " + Quoted(arg, true);
  out += "\n";
  if (!definition.WorkingDirectory.empty()) {
    out += fmt::format("WorkingDirectory={}\n", EscapeSpecifiers(definition.WorkingDirectory));
  }
  for (const std::string& entry : definition.Environment) out += "Environment=" + Quoted(entry, false) + "\n";
  for (const auto& [name, value] : definition.Options) out += fmt::format("{}={}\n", name, value);
  if (!definition.Options.contains("RestartSec")) out += fmt::format("{}\n", kRestartSec);
  out += "\n[Install]\n";
  out += fmt::format("{}\n", kWantedBy);
  return out;
}

std::shared_ptr<ServiceManager> NewSystemdServiceManager(SystemdHost host) {
  return std::make_shared<SystemdServiceManager>(std::move(host));
}

}  // namespace lumora::platform::service_manager
