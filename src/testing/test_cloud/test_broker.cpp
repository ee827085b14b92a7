#include "testing/test_cloud/test_broker.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/text/text.hpp"
#include "platform/process_launcher/process_launcher.hpp"
#include "platform/process_launcher/run_process.hpp"
#include "testing/test_cloud/test_ca.hpp"

namespace lumora::testing::test_cloud {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::process_launcher;
using namespace std::chrono_literals;

constexpr auto kStartDeadline = 20s;
constexpr auto kStopDeadline = 10s;

// A port that was free a moment ago on `address`.
Result<std::uint16_t> FreePort(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Fail("invalid broker address " + address);
  }
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("bind", err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Status WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return Fail("unable to write " + path.string());
  return Ok();
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status Run(const std::vector<std::string>& argv) {
  auto out = pl::RunProcess(argv, {.timeout = 30s});
  if (!out) return std::move(out).error();
  if (!out->Success()) return Fail(fmt::format("{} failed: {}", argv.front(), out->output));
  return Ok();
}

int CountOccurrences(std::string_view text, std::string_view part) {
  if (part.empty()) return 0;
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

struct TestBroker::Impl {
  TestBrokerOptions options;
  fs::path dir;
  fs::path ca_file;
  fs::path config;
  fs::path log;
  std::uint16_t port = 0;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;

  mutable std::mutex mu;
  int pid = -1;  // guarded by mu

  ~Impl() {
    StopLocked();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  void Own(const fs::path& path) const {
    if (uid && gid) (void)::chown(path.c_str(), *uid, *gid);
  }

  Status Prepare(const TestCa& ca, const fs::path& parent) {
    std::string pattern = (parent / "broker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::FromErrno("create broker directory", errno));
    dir = pattern;
    ca_file = ca.ca_file();
    // As root the broker drops to its own user before it opens its
    // listener, which a port below 1024 does not allow: there it stays root
    // (the fixed ports of the tests are those of a private namespace).
    // Otherwise everything it reads or writes belongs to that user.
    const bool privilegedPort = options.port != 0 && options.port < 1024;
    if (::geteuid() == 0 && !privilegedPort) {
      if (const passwd* pw = ::getpwnam("mosquitto"); pw != nullptr) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
      }
    }
    auto issued = ca.IssueServer(fs::path(dir).filename().string(), {"localhost"}, {options.bind_address});
    if (!issued) return std::move(issued).error();
    std::error_code ec;
    fs::copy_file(issued->cert_file, dir / "broker.pem", fs::copy_options::overwrite_existing, ec);
    if (!ec)
      fs::copy_file(issued->key_file, dir / "broker-key.pem", fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Error::FromCode(ec).Wrap("copy the broker certificate"));
    fs::remove(issued->cert_file, ec);
    fs::remove(issued->key_file, ec);

    const fs::path passwords = dir / "passwd";
    LUMORA_TRY(WriteFile(passwords, ""));
    for (const auto& [user, password] : options.users) {
      LUMORA_TRY(Run({"mosquitto_passwd", "-b", passwords.string(), user, password}));
    }
    if (options.port == 0) {
      auto free = FreePort(options.bind_address);
      if (!free) return std::move(free).error();
      port = *free;
    } else {
      port = options.port;
    }
    log = dir / "broker.log";
    config = dir / "mosquitto.conf";
    std::string conf = fmt::format(
        "per_listener_settings false\n"
        "allow_anonymous false\n"
        "password_file {}\n"
        "persistence false\n"
        "log_dest file {}\n"
        "log_type all\n"
        "connection_messages true\n"
        "{}"
        "listener {} {}\n"
        "certfile {}\n"
        "keyfile {}\n",
        passwords.string(), log.string(),
        uid                                  ? "user mosquitto\n"
        : ::geteuid() == 0 && privilegedPort ? "user root\n"
                                             : "",
        port, options.bind_address, (dir / "broker.pem").string(), (dir / "broker-key.pem").string());
    LUMORA_TRY(WriteFile(config, conf));
    for (const fs::path& p : {dir, passwords, config, dir / "broker.pem", dir / "broker-key.pem"}) Own(p);
    fs::permissions(passwords, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::permissions(dir / "broker-key.pem", fs::perms::owner_read | fs::perms::owner_write, ec);
    return Ok();
  }

  Status Launch() {
    std::lock_guard lock(mu);
    if (pid > 0) return Ok();
    // The log starts anew with each run, so that a wait sees only this one.
    LUMORA_TRY(WriteFile(log, ""));
    Own(log);
    pl::LaunchOptions launch;
    launch.argv = {"mosquitto", "-c", config.string()};
    launch.search_path = true;
    launch.stdout_target =
        pl::StdioTarget::OpenPath((dir / "stdout.log").string(), O_WRONLY | O_CREAT | O_APPEND);
    launch.stderr_target = launch.stdout_target;
    auto started = pl::SystemLauncher().Launch(launch);
    if (!started) return std::move(started).error();
    pid = *started;
    const auto end = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < end) {
      if (ReadWhole(log).find(" running") != std::string::npos) return Ok();
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return Fail("the broker ended at start: " + ReadWhole(dir / "stdout.log") + ReadWhole(log));
      }
      std::this_thread::sleep_for(5ms);
    }
    return Fail("the broker did not start: " + ReadWhole(log));
  }

  void StopLocked() {
    std::lock_guard lock(mu);
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + kStopDeadline;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) break;
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid, SIGKILL);
        (void)pl::WaitForExit(pid);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid = -1;
  }

  std::vector<std::string> ClientArgs(std::string tool, const std::string& user,
                                      const std::string& password) const {
    return {std::move(tool),
            "-V",
            "5",
            "-h",
            options.bind_address,
            "-p",
            std::to_string(port),
            "--cafile",
            ca_file.string(),
            "-u",
            user,
            "-P",
            password};
  }
};

std::string TestBroker::Unavailable() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* tool : {"mosquitto", "mosquitto_passwd", "mosquitto_pub", "mosquitto_sub"}) {
    bool found = false;
    for (std::string_view rest = dirs; !found;) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      found = !dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // The broker itself lives in sbin, which a plain user's PATH may lack.
    if (!found) found = ::access((fs::path("/usr/sbin") / tool).c_str(), X_OK) == 0;
    if (!found)
      return std::string(tool) + " is not installed (Debian packages mosquitto and mosquitto-clients)";
  }
  return {};
}

TestBroker::TestBroker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestBroker::~TestBroker() = default;

Result<std::unique_ptr<TestBroker>> TestBroker::Start(const TestCa& ca, const fs::path& parent,
                                                      TestBrokerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  LUMORA_TRY(impl->Prepare(ca, parent));
  LUMORA_TRY(impl->Launch());
  return std::unique_ptr<TestBroker>(new TestBroker(std::move(impl)));
}

const std::string& TestBroker::Address() const { return impl_->options.bind_address; }
std::uint16_t TestBroker::Port() const { return impl_->port; }
const fs::path& TestBroker::CaFile() const { return impl_->ca_file; }

void TestBroker::Stop() { impl_->StopLocked(); }
Status TestBroker::Restart() { return impl_->Launch(); }
bool TestBroker::Running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pid > 0;
}

std::string TestBroker::Log() const { return ReadWhole(impl_->log); }

bool TestBroker::WaitForLog(std::string_view part, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Log().find(part) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

int TestBroker::CountInLog(std::string_view part) const { return CountOccurrences(Log(), part); }

Status TestBroker::Publish(const std::string& user, const std::string& password, const std::string& topic,
                           std::string_view payload, bool retain) const {
  // The payload goes through a file: any bytes, NUL included.
  char name[] = "/tmp/lumora-broker-payload-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return Fail(Error::FromErrno("payload file", errno));
  const bool written = ::write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
  ::close(fd);
  std::vector<std::string> argv = impl_->ClientArgs("mosquitto_pub", user, password);
  for (const char* a : {"-q", "1", "-t"}) argv.emplace_back(a);
  argv.push_back(topic);
  argv.emplace_back("-f");
  argv.emplace_back(name);
  if (retain) argv.emplace_back("-r");
  const Status st = written ? Run(argv) : Fail("unable to write the payload file");
  ::unlink(name);
  return st;
}

Result<std::string> TestBroker::Retained(const std::string& user, const std::string& password,
                                         const std::string& topic, std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv = impl_->ClientArgs("mosquitto_sub", user, password);
  const auto seconds =
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  for (const char* a : {"--retained-only", "-C", "1", "-W"}) argv.emplace_back(a);
  argv.push_back(std::to_string(seconds));
  argv.emplace_back("-t");
  argv.push_back(topic);
  auto out = pl::RunProcess(argv, {.timeout = timeout + 10s});
  if (!out) return std::move(out).error();
  if (!out->Success()) return Fail(fmt::format("no retained message on {}: {}", topic, out->output));
  return std::string(foundation::text::TrimSpace(out->output));
}

}  // namespace lumora::testing::test_cloud
