#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access_control/password/password.hpp"
#include "access_control/store/store.hpp"
#include "entry/admin_console/admin_console.hpp"
#include "foundation/clock/clock.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/preferences/preferences.hpp"
#include "testing/test_support/test_support.hpp"

namespace lumora::entry::admin_console {
namespace {

namespace fs = std::filesystem;
namespace store = access_control::store;
namespace preferences = foundation::preferences;
using namespace std::chrono_literals;

constexpr std::string_view kNewPassword = "Quiet-Harbour-42";

// A descriptor closed at the end of the scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The read end of a pipe that holds `input` and then ends.
Fd PipeHolding(std::string_view input) {
  int fds[2];
  if (::pipe(fds) != 0) return Fd();
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  while (!input.empty()) {
    const ssize_t n = ::write(writer.get(), input.data(), input.size());
    if (n <= 0) return Fd();
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  return Fd(::dup(reader.get()));
}

Result<std::string> ReadPiped(std::string_view input) {
  Fd in = PipeHolding(input);
  if (in.get() < 0) return Fail("pipe");
  return readLocalAdministratorPassword(PasswordSource{.input = in.get(), .prompts = -1});
}

TEST(AdminPasswordPipe, PipedInputGivesTheSameLineTwice) {
  const std::string at_limit(511, 'a');  // two lines of it fill the 1024 bytes exactly
  const std::string over_limit(512, 'b');
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> password;  // none: kProvideTwice
  };
  const std::vector<Case> cases = {
      {"two lines", "Pass-word-123\nPass-word-123\n", "Pass-word-123"},
      {"carriage returns", "Pass-word-123\r\nPass-word-123\r\n", "Pass-word-123"},
      {"third line ignored", "Pass-word-123\nPass-word-123\nsomething else\n", "Pass-word-123"},
      {"last line without line feed", "Pass-word-123\nPass-word-123", "Pass-word-123"},
      {"inner carriage return kept", "a\rb\na\rb\n", "a\rb"},
      {"two lines filling the limit", at_limit + "\n" + at_limit + "\n", at_limit},
      {"second line cut by the limit", over_limit + "\n" + over_limit + "\n", std::nullopt},
      {"first line longer than the limit", std::string(1100, 'c') + "\n" + "c\n", std::nullopt},
      {"one line", "Pass-word-123\n", std::nullopt},
      {"two different lines", "Pass-word-123\nPass-word-124\n", std::nullopt},
      {"one a prefix of the other", "Pass-word-123\nPass-word-1234\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ReadPiped(c.input);
    if (c.password) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.password);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kProvideTwice);
    }
  }
}

TEST(AdminPasswordPipe, AReadErrorIsReturned) {
  testing::test_support::TempDir dir;
  Fd directory(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(directory.get(), 0);
  auto got = readLocalAdministratorPassword(PasswordSource{.input = directory.get(), .prompts = -1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read password: " + ErrnoText(EISDIR));
}

// A pseudo-terminal: the reader sees the terminal side, the test types on
// the other side and reads what the terminal shows.
class AdminPasswordTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    int master = -1, terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0) << ErrnoText(errno);
    master_ = std::make_unique<Fd>(master);
    terminal_ = std::make_unique<Fd>(terminal);
  }

  // Reads what the terminal shows until `text` has appeared (or 10 s).
  bool ShowsUntil(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{.fd = master_->get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_->get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void Type(std::string_view text) {
    ASSERT_EQ(::write(master_->get(), text.data(), text.size()), ssize_t(text.size()));
  }

  // Runs the reader on the terminal, types the two lines after their
  // prompts and gives the reader's answer.
  Result<std::string> Answer(std::string_view first, std::string_view second) {
    Result<std::string> got = Fail("not run");
    std::jthread reader([&] {
      got = readLocalAdministratorPassword(
          PasswordSource{.input = terminal_->get(), .prompts = terminal_->get()});
    });
    EXPECT_TRUE(ShowsUntil(kNewPasswordPrompt)) << shown_;
    Type(first);
    EXPECT_TRUE(ShowsUntil(kConfirmPasswordPrompt)) << shown_;
    Type(second);
    reader.join();
    // The line break written after the confirmation.
    EXPECT_TRUE(ShowsUntil(std::string(kConfirmPasswordPrompt) + "\r\n")) << shown_;
    return got;
  }

  bool EchoOn() const {
    termios t{};
    return ::tcgetattr(terminal_->get(), &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  std::unique_ptr<Fd> master_;
  std::unique_ptr<Fd> terminal_;
  std::string shown_;
};

TEST_F(AdminPasswordTerminal, PromptsTwiceWithoutEcho) {
  ASSERT_TRUE(EchoOn());
  auto got = Answer("Pass-word-123\n", "Pass-word-123\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Pass-word-123");
  // The prompts and a line break after each; nothing typed is shown.
  EXPECT_EQ(shown_, std::string(kNewPasswordPrompt) + "\r\n" + std::string(kConfirmPasswordPrompt) + "\r\n");
  EXPECT_TRUE(EchoOn()) << "the terminal's echo is restored";
}

TEST_F(AdminPasswordTerminal, ADifferentConfirmationIsRefused) {
  // A carriage return (the Enter key) ends the line as a line feed does;
  // the erase key edits the line as the user types.
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"different", "Pass-word-123\n", "Pass-word-321\n", false},
      {"longer", "Pass-word-123\n", "Pass-word-1234\n", false},
      {"enter key and erase", "Pass-word-123\r", "Pass-word-1234\x7f\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shown_.clear();
    auto got = Answer(c.first, c.second);
    if (c.same) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "Pass-word-123");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kConfirmationMismatch);
    }
    EXPECT_EQ(shown_.find("Pass-word"), std::string::npos) << shown_;
    EXPECT_TRUE(EchoOn());
  }
}

// A data directory whose store was created by a first start, with
// preferences of its own.
class AdminPasswordReset : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::ofstream prefs(PreferencesFile());
      prefs << "WEB_SERVER_PORT=4123\n";
    }
    auto opened =
        store::Store::Open(dir_.str(), {}, {.clock = foundation::clock::SystemClock(), .durable = false});
    ASSERT_TRUE(opened) << opened.error().message();
    auto pw = (*opened)->InitialAdminPassword();
    ASSERT_TRUE(pw) << pw.error().message();
    initial_ = *pw;
    ASSERT_TRUE((*opened)->Close());
  }

  std::string PreferencesFile() const { return dir_.File(preferences::kPreferencesFileName); }

  Status Reset(std::string_view input) {
    Fd in = PipeHolding(input);
    return resetLocalAdministratorPassword(ResetRequest{.dataPath = dir_.str(),
                                                        .source = {.input = in.get(), .prompts = -1},
                                                        .lockWait = 100ms,
                                                        .durable = false});
  }

  // Whether the store takes the password for the administrator.
  bool StoreAccepts(std::string_view password) {
    auto opened =
        store::Store::Open(dir_.str(), {}, {.clock = foundation::clock::SystemClock(), .durable = false});
    if (!opened) return false;
    const bool ok = (*opened)->Authenticate("admin", password).has_value();
    (void)(*opened)->Close();
    return ok;
  }

  std::vector<store::AuditEvent> Audit() {
    auto opened =
        store::Store::Open(dir_.str(), {}, {.clock = foundation::clock::SystemClock(), .durable = false});
    if (!opened) return {};
    auto page = (*opened)->AuditPage(1, 100);
    (void)(*opened)->Close();
    return page ? page->events : std::vector<store::AuditEvent>{};
  }

  testing::test_support::TempDir dir_;
  std::string initial_;
};

TEST_F(AdminPasswordReset, SetsTheStoreTheShadowAndTheAuditLog) {
  const std::string twice = std::string(kNewPassword) + "\r\n" + std::string(kNewPassword) + "\r\n";
  Status done = Reset(twice);
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_TRUE(StoreAccepts(kNewPassword));
  EXPECT_FALSE(StoreAccepts(initial_));
  EXPECT_FALSE(store::ReadInitialAdminPassword(dir_.str())) << "the changed password is not shown any more";

  const preferences::Preferences prefs = preferences::Preferences::New(PreferencesFile());
  EXPECT_TRUE(prefs.SettingsRequireAuth);
  EXPECT_TRUE(prefs.SettingsPassword.starts_with("$2b$10$")) << prefs.SettingsPassword;
  EXPECT_TRUE(foundation::crypto::IsBcryptHash(prefs.SettingsPassword));
  EXPECT_TRUE(foundation::crypto::CheckPasswordHash(kNewPassword, prefs.SettingsPassword));
  EXPECT_EQ(prefs.WebServerPort, 4123) << "the other preferences are kept";

  auto opened =
      store::Store::Open(dir_.str(), {}, {.clock = foundation::clock::SystemClock(), .durable = false});
  ASSERT_TRUE(opened);
  auto admin = (*opened)->UserByUsername("admin");
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*opened)->Close());
  const std::vector<store::AuditEvent> events = Audit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, kResetAuditAction);
  EXPECT_EQ(events[0].Resource, admin->ID);
  EXPECT_EQ(events[0].Result, kResetAuditResult);
  EXPECT_EQ(events[0].Reason, kResetAuditReason);
}

TEST_F(AdminPasswordReset, RefusedInputChangesNothing) {
  struct Case {
    const char* what;
    std::string input;
    std::string message;
  };
  const std::string weak = "short-1A";
  const std::vector<Case> cases = {
      {"one line", std::string(kNewPassword) + "\n", std::string(kProvideTwice)},
      {"different lines", std::string(kNewPassword) + "\nQuiet-Harbour-43\n", std::string(kProvideTwice)},
      {"password rule", weak + "\n" + weak + "\n",
       std::string(access_control::password::kPasswordRuleMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status done = Reset(c.input);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
  }
  EXPECT_TRUE(StoreAccepts(initial_));
  EXPECT_EQ(store::ReadInitialAdminPassword(dir_.str()).value_or(""), initial_);
  const preferences::Preferences prefs = preferences::Preferences::New(PreferencesFile());
  EXPECT_FALSE(prefs.SettingsRequireAuth);
  EXPECT_EQ(prefs.SettingsPassword, "");
  EXPECT_TRUE(Audit().empty());
}

TEST_F(AdminPasswordReset, AStoreHeldByARunningRuntimeIsNotChanged) {
  auto held =
      store::Store::Open(dir_.str(), {}, {.clock = foundation::clock::SystemClock(), .durable = false});
  ASSERT_TRUE(held);
  Status done = Reset(std::string(kNewPassword) + "\n" + std::string(kNewPassword) + "\n");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with(std::string(kOpenStoreContext) + ": "))
      << done.error().message();
  ASSERT_TRUE((*held)->Close());

  EXPECT_TRUE(StoreAccepts(initial_));
  EXPECT_FALSE(preferences::Preferences::New(PreferencesFile()).SettingsRequireAuth);
}

TEST_F(AdminPasswordReset, AnUnsavedShadowIsReportedAfterTheStoreChanged) {
  fs::remove(PreferencesFile());
  fs::create_directory(PreferencesFile());  // neither readable nor writable as a file
  Status done = Reset(std::string(kNewPassword) + "\n" + std::string(kNewPassword) + "\n");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with(std::string(kWriteShadowContext) + ": "))
      << done.error().message();
  EXPECT_TRUE(StoreAccepts(kNewPassword)) << "the store's password is already changed";
  EXPECT_TRUE(Audit().empty());
}

TEST_F(AdminPasswordReset, ANewDataDirectoryGetsItsStore) {
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());
  Status done = Reset(std::string(kNewPassword) + "\n" + std::string(kNewPassword) + "\n");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(StoreAccepts(kNewPassword));
}

}  // namespace
}  // namespace lumora::entry::admin_console
