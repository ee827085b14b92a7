#include "entry/admin_console/admin_console.hpp"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "app/entry_ports/entry_ports.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/preferences/preferences.hpp"

namespace lumora::entry::admin_console {
namespace {

namespace store = app::entry_ports::access::store;

// Equal length and equal bytes, every byte compared whatever the first
// difference.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Overwrites a copy of a password before its memory is given back.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown does not stop the read
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// read(2) resumed after signals: the byte count, 0 at the end of input.
Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno("read password", errno));
  }
}

// Turns the terminal's echo off for its lifetime and restores the settings
// it found.
class EchoOff {
 public:
  static Result<std::unique_ptr<EchoOff>> For(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return Fail(Error::FromErrno("read terminal settings", errno));
    termios quiet = saved;
    // Line editing, Ctrl-C and the Enter key work as usual; only the
    // characters typed are no longer shown.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(Error::FromErrno("turn off terminal echo", errno));
    return std::unique_ptr<EchoOff>(new EchoOff(fd, saved));
  }
  ~EchoOff() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// One prompt and one line typed without echo, up to its line feed.
Result<std::string> ReadHidden(const PasswordSource& source, std::string_view prompt) {
  std::string line;
  {
    auto quiet = EchoOff::For(source.input);
    if (!quiet) return std::move(quiet).error();
    // Shown once the echo is off, so that nothing typed after the prompt
    // appears.
    WriteAll(source.prompts, prompt);
    for (;;) {
      char c = 0;
      auto n = ReadSome(source.input, &c, 1);
      if (!n) {
        Wipe(line);
        return std::move(n).error();
      }
      if (*n == 0) {
        if (line.empty()) return Fail("read password: end of input");
        break;
      }
      if (c == '\n') break;
      line.push_back(c);
    }
  }
  WriteAll(source.prompts, "\n");
  return line;
}

Result<std::string> ReadFromTerminal(const PasswordSource& source) {
  auto first = ReadHidden(source, kNewPasswordPrompt);
  if (!first) return first;
  auto second = ReadHidden(source, kConfirmPasswordPrompt);
  if (!second) {
    Wipe(*first);
    return second;
  }
  const bool same = SameSecret(*first, *second);
  Wipe(*second);
  if (!same) {
    Wipe(*first);
    return Fail(std::string(kConfirmationMismatch));
  }
  return first;
}

// The first two lines within the input's first kMaxPipedPasswordInput
// bytes; reading stops once both are complete.
Result<std::string> ReadFromPipe(const PasswordSource& source) {
  std::string input;
  input.reserve(kMaxPipedPasswordInput);
  std::size_t line_feeds = 0;
  while (input.size() < kMaxPipedPasswordInput && line_feeds < 2) {
    char buffer[kMaxPipedPasswordInput];
    auto n = ReadSome(source.input, buffer, kMaxPipedPasswordInput - input.size());
    if (!n) {
      Wipe(input);
      return std::move(n).error();
    }
    if (*n == 0) break;
    const std::string_view chunk(buffer, *n);
    for (char c : chunk) line_feeds += c == '\n' ? 1 : 0;
    input.append(chunk);
    OPENSSL_cleanse(buffer, *n);
  }

  std::vector<std::string_view> lines;
  std::string_view rest = input;
  while (!rest.empty() && lines.size() < 2) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.size() != 2 || !SameSecret(lines[0], lines[1])) {
    Wipe(input);
    return Fail(std::string(kProvideTwice));
  }
  std::string password(lines[0]);
  Wipe(input);
  return password;
}

}  // namespace

namespace {

// `text` as one word of a POSIX shell: as it is when it holds only
// characters no shell treats specially, else in single quotes.
std::string ShellWord(std::string_view text) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:,@%";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string_view::npos) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string initialPasswordHint(std::string_view executable, std::string_view dataPath) {
  const std::string program = executable.empty() ? std::string("zk-lumora-runtime") : ShellWord(executable);
  return "The first web login is \"admin\" with the password generated at the first start. To print it, "
         "stop the runtime and run in a terminal: DATA_PATH=" +
         ShellWord(dataPath) + " " + program + " -show-initial-admin-password";
}

int showInitialAdminPassword(const ShowRequest& request, std::ostream& out, std::ostream& err) {
  // Only a person at the terminal gets the password: never a service's log,
  // a pipe or a run that does something else at the same time.
  if (request.resetLocalAdmin || request.serviceControlMode || request.fromService ||
      request.privilegedHelper || !request.stdoutIsTerminal) {
    err << kShowRefused << '\n' << std::flush;
    return 1;
  }
  auto password = app::entry_ports::access::ReadInitialAdminPassword(request.dataPath);
  if (!password) {
    err << kShowUnavailable << '\n' << std::flush;
    return 1;
  }
  out << kAdministratorLine << '\n' << *password << '\n' << std::flush;
  return 0;
}

Result<std::string> readLocalAdministratorPassword(const PasswordSource& source) {
  if (::isatty(source.input) == 1) return ReadFromTerminal(source);
  return ReadFromPipe(source);
}

Result<std::string> readLocalAdministratorPassword() {
  return readLocalAdministratorPassword(PasswordSource{});
}

Status resetLocalAdministratorPassword(const ResetRequest& request) {
  auto password = readLocalAdministratorPassword(request.source);
  if (!password) return std::move(password).error();
  // The password's copies are overwritten on every way out.
  const std::unique_ptr<std::string, void (*)(std::string*)> wipe(&*password,
                                                                  [](std::string* s) { Wipe(*s); });

  LUMORA_TRY(app::entry_ports::access::ValidatePassword(*password));

  // A file that cannot be read leaves the defaults.
  foundation::preferences::Preferences prefs = foundation::preferences::Preferences::New(
      (std::filesystem::path(request.dataPath) / std::string(foundation::preferences::kPreferencesFileName))
          .string());

  auto opened = store::Store::Open(
      request.dataPath,
      store::LegacyConfig{.RequireAuth = prefs.SettingsRequireAuth, .PasswordHash = prefs.SettingsPassword},
      store::OpenOptions{.clock = foundation::clock::SystemClock(),
                         .lock_wait = request.lockWait,
                         .durable = request.durable});
  if (!opened) return std::move(opened).error().Wrap(kOpenStoreContext);
  const std::shared_ptr<store::Store> st = std::move(*opened);
  const std::unique_ptr<store::Store, void (*)(store::Store*)> close(st.get(), [](store::Store* s) {
    if (Status closed = s->Close(); !closed) foundation::logger::Error(closed.error());
  });

  auto admin = st->UserByUsername(store::kAdminUsername);
  if (!admin) return std::move(admin).error();
  LUMORA_TRY(st->SetPassword(admin->ID, *password, /*allowDefault=*/false));

  // The older single-password mode, which a later start falls back to when
  // it finds no store and cannot create one, accepts the same password.
  auto hash = foundation::crypto::HashPassword(*password);
  if (!hash) return std::move(hash).error();
  prefs.SettingsRequireAuth = true;
  prefs.SettingsPassword = std::move(*hash);
  if (Status saved = prefs.Save(); !saved) return std::move(saved).error().Wrap(kWriteShadowContext);

  return st->RecordAudit(store::AuditEvent{
      .Action = std::string(kResetAuditAction),
      .Resource = admin->ID,
      .Result = std::string(kResetAuditResult),
      .Reason = std::string(kResetAuditReason),
  });
}

}  // namespace lumora::entry::admin_console
